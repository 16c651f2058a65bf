#include "banner.hpp"

#include "error.hpp"
#include "fatal_stop.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <source_location>

namespace brindlot {

namespace {

// Writes every byte of `line`, or says why not; none means written or dropped.
std::optional<Error> write_line(std::string_view line) noexcept {
  while (!line.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
    if (written > 0) {
      line.remove_prefix(static_cast<std::size_t>(written));
    } else if (written == 0) {
      return write_zero_error;
    } else if (errno == EBADF) {
      // Standard output open for reading only: the banners are not wanted.
      return std::nullopt;
    } else if (errno != EINTR) {
      return OsError{errno};
    }
  }
  return std::nullopt;
}

} // namespace

void print_banner(std::string_view line) {
  if (const auto failure = write_line(line)) {
    fatal_stop(printing_message(*failure), std::source_location::current());
  }
}

} // namespace brindlot
