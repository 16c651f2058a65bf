#pragma once

#include "error.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

namespace brindlot {

// Where a byte string stops being well-formed UTF-8 (RFC 3629).
struct Utf8Fault {
  std::size_t valid_up_to;                 // length of the longest valid prefix
  std::optional<std::size_t> error_length; // 1 to 3; none: ends inside a sequence
};

// None when `bytes` is well-formed UTF-8.
[[nodiscard]] std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) noexcept;

// The bytes themselves when well-formed, else the decoding error over them.
[[nodiscard]] std::expected<std::string_view, DecodingError>
decode_utf8(std::string_view bytes) noexcept;

// Drops one final LF and then one CR before it; a prefix of `text`.
[[nodiscard]] std::string_view trim_location(std::string_view text) noexcept;

} // namespace brindlot
