/*
 * Sorts Linux error numbers into a small set of portable categories and gives each category a
 * fixed text for failure reports. The two switches are usually chained: an errno goes through
 * category_of_errno, and the result goes through category_name. Both are pure lookups that keep no
 * state and cannot fail, because an unknown input ends in the uncategorized answer. A new category
 * needs an enumerator in the header and a case in each switch that should know it.
 */
#include "error.hpp"

#include <cerrno>

namespace brindlot {

// Returns a view of a string literal, so the text needs no owner and stays valid for the whole
// run. The switch has no default on purpose of coverage: a compiler that warns about unhandled
// enumerators can then point out a category added without a name.
std::string_view category_name(ErrorCategory category) noexcept {
  switch (category) {
  case ErrorCategory::not_found: return "not_found";
  case ErrorCategory::permission_denied: return "permission_denied";
  case ErrorCategory::connection_refused: return "connection_refused";
  case ErrorCategory::connection_reset: return "connection_reset";
  case ErrorCategory::host_unreachable: return "host_unreachable";
  case ErrorCategory::network_unreachable: return "network_unreachable";
  case ErrorCategory::connection_aborted: return "connection_aborted";
  case ErrorCategory::not_connected: return "not_connected";
  case ErrorCategory::address_in_use: return "address_in_use";
  case ErrorCategory::address_not_available: return "address_not_available";
  case ErrorCategory::network_down: return "network_down";
  case ErrorCategory::broken_pipe: return "broken_pipe";
  case ErrorCategory::already_exists: return "already_exists";
  case ErrorCategory::would_block: return "would_block";
  case ErrorCategory::not_a_directory: return "not_a_directory";
  case ErrorCategory::is_a_directory: return "is_a_directory";
  case ErrorCategory::directory_not_empty: return "directory_not_empty";
  case ErrorCategory::read_only_filesystem: return "read_only_filesystem";
  case ErrorCategory::filesystem_loop: return "filesystem_loop";
  case ErrorCategory::stale_file_handle: return "stale_file_handle";
  case ErrorCategory::invalid_input: return "invalid_input";
  case ErrorCategory::timed_out: return "timed_out";
  case ErrorCategory::storage_full: return "storage_full";
  case ErrorCategory::not_seekable: return "not_seekable";
  case ErrorCategory::quota_exceeded: return "quota_exceeded";
  case ErrorCategory::file_too_large: return "file_too_large";
  case ErrorCategory::resource_busy: return "resource_busy";
  case ErrorCategory::executable_file_busy: return "executable_file_busy";
  case ErrorCategory::deadlock: return "deadlock";
  case ErrorCategory::crosses_devices: return "crosses_devices";
  case ErrorCategory::too_many_links: return "too_many_links";
  case ErrorCategory::invalid_filename: return "invalid_filename";
  case ErrorCategory::argument_list_too_long: return "argument_list_too_long";
  case ErrorCategory::interrupted: return "interrupted";
  case ErrorCategory::unsupported: return "unsupported";
  case ErrorCategory::out_of_memory: return "out_of_memory";
  // No errno maps to this category; it comes from the constant write_zero_error, which carries its
  // own category.
  case ErrorCategory::write_zero: return "write_zero";
  case ErrorCategory::uncategorized: return "uncategorized";
  }
  // Reached only when the value matches no enumerator, for example after a cast from an integer;
  // without it such a call would run off the end of the function.
  return "uncategorized";
}

// Takes the errno value itself, positive as the C library stores it. A negated number such as -2
// matches no case and comes out as uncategorized, while 2 (ENOENT) gives not_found.
ErrorCategory category_of_errno(int number) noexcept {
  switch (number) {
  case ENOENT: return ErrorCategory::not_found;
  // Falls through to EACCES, so the two kinds of refusal share one category; the report still
  // tells them apart by number.
  case EPERM:
  case EACCES: return ErrorCategory::permission_denied;
  case ECONNREFUSED: return ErrorCategory::connection_refused;
  case ECONNRESET: return ErrorCategory::connection_reset;
  case EHOSTUNREACH: return ErrorCategory::host_unreachable;
  case ENETUNREACH: return ErrorCategory::network_unreachable;
  case ECONNABORTED: return ErrorCategory::connection_aborted;
  case ENOTCONN: return ErrorCategory::not_connected;
  case EADDRINUSE: return ErrorCategory::address_in_use;
  case EADDRNOTAVAIL: return ErrorCategory::address_not_available;
  case ENETDOWN: return ErrorCategory::network_down;
  case EPIPE: return ErrorCategory::broken_pipe;
  case EEXIST: return ErrorCategory::already_exists;
  // On Linux EWOULDBLOCK has the same value as EAGAIN, so this case covers both, and a separate
  // label for it would not compile.
  case EAGAIN: return ErrorCategory::would_block;
  case ENOTDIR: return ErrorCategory::not_a_directory;
  case EISDIR: return ErrorCategory::is_a_directory;
  case ENOTEMPTY: return ErrorCategory::directory_not_empty;
  case EROFS: return ErrorCategory::read_only_filesystem;
  case ELOOP: return ErrorCategory::filesystem_loop;
  case ESTALE: return ErrorCategory::stale_file_handle;
  case EINVAL: return ErrorCategory::invalid_input;
  case ETIMEDOUT: return ErrorCategory::timed_out;
  case ENOSPC: return ErrorCategory::storage_full;
  case ESPIPE: return ErrorCategory::not_seekable;
  case EDQUOT: return ErrorCategory::quota_exceeded;
  case EFBIG: return ErrorCategory::file_too_large;
  case EBUSY: return ErrorCategory::resource_busy;
  case ETXTBSY: return ErrorCategory::executable_file_busy;
  case EDEADLK: return ErrorCategory::deadlock;
  case EXDEV: return ErrorCategory::crosses_devices;
  case EMLINK: return ErrorCategory::too_many_links;
  case ENAMETOOLONG: return ErrorCategory::invalid_filename;
  case E2BIG: return ErrorCategory::argument_list_too_long;
  case EINTR: return ErrorCategory::interrupted;
  case ENOSYS: return ErrorCategory::unsupported;
  case ENOMEM: return ErrorCategory::out_of_memory;
  // Numbers without a case, such as EIO or EBADF, land here, and so does 0.
  default: return ErrorCategory::uncategorized;
  }
}

} // namespace brindlot
