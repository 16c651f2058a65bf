#include "out_of_memory.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <new>
#include <string_view>

namespace brindlot {

namespace {

// Best effort: with memory gone there is nobody left to tell of a failure.
void write_to_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else {
      return;
    }
  }
}

void* allocate(std::size_t size) noexcept {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    out_of_memory(size);
  }
  return block;
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept {
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size + align - 1) / align * align;
  void* block = std::aligned_alloc(align, rounded == 0 ? align : rounded);
  if (block == nullptr) {
    out_of_memory(size);
  }
  return block;
}

} // namespace

void out_of_memory(std::size_t size) noexcept {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), size).ptr;
  write_to_stderr("memory allocation of ");
  write_to_stderr(std::string_view(digits, end));
  write_to_stderr(" bytes failed\n");
  std::abort();
}

} // namespace brindlot

// Every allocation of the program goes through these, so that running out
// of memory ends it the one way it always ends on exhaustion.
void* operator new(std::size_t size) { return brindlot::allocate(size); }
void* operator new[](std::size_t size) { return brindlot::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return brindlot::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return brindlot::allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return brindlot::allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return brindlot::allocate_aligned(size, alignment);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
