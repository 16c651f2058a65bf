#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

namespace brindlot {

// The class of an error, as the failure report names it.
enum class ErrorCategory {
  not_found,
  permission_denied,
  connection_refused,
  connection_reset,
  host_unreachable,
  network_unreachable,
  connection_aborted,
  not_connected,
  address_in_use,
  address_not_available,
  network_down,
  broken_pipe,
  already_exists,
  would_block,
  not_a_directory,
  is_a_directory,
  directory_not_empty,
  read_only_filesystem,
  filesystem_loop,
  stale_file_handle,
  invalid_input,
  timed_out,
  storage_full,
  not_seekable,
  quota_exceeded,
  file_too_large,
  resource_busy,
  executable_file_busy,
  deadlock,
  crosses_devices,
  too_many_links,
  invalid_filename,
  argument_list_too_long,
  interrupted,
  unsupported,
  out_of_memory,
  write_zero,
  uncategorized,
};

[[nodiscard]] std::string_view category_name(ErrorCategory category) noexcept;
[[nodiscard]] ErrorCategory category_of_errno(int number) noexcept;

// An operating-system error number (errno).
struct OsError {
  int number;
};

// An error without a system number: a category and a constant text.
struct FixedMessageError {
  ErrorCategory category;
  std::string_view text;
};

inline constexpr FixedMessageError nul_byte_error{
    ErrorCategory::invalid_input, "nul byte found in provided data"};
inline constexpr FixedMessageError write_zero_error{
    ErrorCategory::write_zero, "failed to write whole buffer"};

// What a start, a wait, an existence test or a banner write fails with.
using Error = std::variant<OsError, FixedMessageError>;

// Captured bytes that are not well-formed UTF-8, with where they go wrong.
// The bytes are borrowed from the capture that produced them.
struct DecodingError {
  std::string_view bytes;
  std::size_t valid_up_to;
  // 1 to 3; none when the bytes end inside a sequence valid so far.
  std::optional<std::size_t> error_length;
};

} // namespace brindlot
