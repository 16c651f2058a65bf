#include "start_up.hpp"

#include "fatal_stop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>

namespace brindlot {

namespace {

constexpr int fatal_status = 101;

// Without this a closed standard descriptor would be handed out again by
// the next open and a banner or a child's stream would land in it.
void reopen_on_null_device() {
  if (::open("/dev/null", O_RDWR, 0) == -1) {
    std::abort();
  }
}

void open_closed_standard_descriptors() {
  std::array<pollfd, 3> entries{{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}};
  while (::poll(entries.data(), entries.size(), 0) == -1) {
    switch (errno) {
    case EINTR:
      continue;
    case EINVAL:
    case EAGAIN:
    case ENOMEM:
      // poll cannot help here (too low a descriptor limit, say): ask each
      // descriptor by itself.
      for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
          reopen_on_null_device();
        }
      }
      return;
    default:
      std::abort();
    }
  }
  for (const pollfd& entry : entries) {
    if ((entry.revents & POLLNVAL) != 0) {
      reopen_on_null_device();
    }
  }
}

void ignore_broken_pipe() {
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    constexpr std::string_view report = "fatal runtime error: could not ignore SIGPIPE\n";
    static_cast<void>(::write(STDERR_FILENO, report.data(), report.size()));
    std::abort();
  }
}

} // namespace

int start_up(void (*main_routine)()) {
  open_closed_standard_descriptors();
  ignore_broken_pipe();
  try {
    main_routine();
  } catch (const FatalStopped&) {
    // The report is written; banners are never buffered, so standard
    // output has nothing left to flush.
    return fatal_status;
  }
  return 0;
}

} // namespace brindlot
