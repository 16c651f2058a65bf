#pragma once

#include <cstddef>

namespace brindlot {

// Reports that `size` bytes could not be allocated and aborts.
[[noreturn]] void out_of_memory(std::size_t size) noexcept;

} // namespace brindlot
