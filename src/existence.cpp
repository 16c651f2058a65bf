#include "existence.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <memory>

namespace brindlot {

namespace {

// A location shorter than this fits, with its terminator, on the stack.
constexpr std::size_t fixed_copy_size = 384;

enum class StatxVerdict { undecided, usable, unusable };

// Settled by the first statx call that fails and kept for the rest of the
// run. The program has a single thread, so it goes without a lock.
StatxVerdict statx_verdict = StatxVerdict::undecided;

// A kernel that implements statx faults on a null path and buffer; a filter
// or an emulation that refuses statx answers otherwise. The null arguments
// are the point of the call, so it goes through a pointer type without the
// C library's non-null promise.
bool statx_faults_on_null_arguments() {
  using StatxFunction = int (*)(int, const char*, int, unsigned int, struct statx*);
  const StatxFunction unchecked_statx = ::statx;
  return unchecked_statx(0, nullptr, 0, STATX_ALL, nullptr) == -1 && errno == EFAULT;
}

std::expected<void, Error> query_with_stat(const char* path) {
  struct stat status;
  if (::stat(path, &status) == -1) {
    return std::unexpected(OsError{errno});
  }
  return {};
}

// Follows symbolic links; a relative path starts at the working directory.
std::expected<void, Error> query_status(const char* path) {
  if (statx_verdict != StatxVerdict::unusable) {
    struct statx status;
    if (::statx(AT_FDCWD, path, 0, STATX_ALL, &status) == 0) {
      return {};
    }
    const int error = errno;
    if (statx_verdict == StatxVerdict::undecided) {
      statx_verdict = error != ENOSYS && statx_faults_on_null_arguments()
                          ? StatxVerdict::usable
                          : StatxVerdict::unusable;
    }
    if (statx_verdict == StatxVerdict::usable) {
      return std::unexpected(OsError{error});
    }
  }
  return query_with_stat(path);
}

// `buffer` holds at least location.size() + 1 bytes.
const char* terminated_copy(std::string_view location, char* buffer) {
  buffer[location.copy(buffer, location.size())] = '\0';
  return buffer;
}

} // namespace

std::expected<void, Error> test_existence(std::string_view location) {
  if (location.find('\0') != std::string_view::npos) {
    return std::unexpected(nul_byte_error);
  }
  if (location.size() < fixed_copy_size) {
    char buffer[fixed_copy_size];
    return query_status(terminated_copy(location, buffer));
  }
  // Freed on return, once the query has answered.
  const auto buffer = std::make_unique_for_overwrite<char[]>(location.size() + 1);
  return query_status(terminated_copy(location, buffer.get()));
}

} // namespace brindlot
