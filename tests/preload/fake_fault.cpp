// Preloaded into the program to make one of its calls fail once, with an
// outcome that no real run can be made to give at that moment. FAKE_FAULT
// names the call and the outcome as PLACE:OUTCOME.
//
//   PLACE    write-stdout, write-stderr   the first write to descriptor 1 or 2
//            poll-start-up                the first poll of three descriptors
//            poll-capture                 the first poll of two descriptors
//            read, waitpid                the first call
//            read-capture                 the first read after a poll-capture
//            open-null                    the first open of "/dev/null"
//   OUTCOME  EINTR, EINVAL, EAGAIN, ENOMEM, EMFILE or EIO: the call fails with it
//            zero: the write accepts no byte
//            short: the write accepts the first half of its bytes, at least one
//
// Children inherit the preload; only the program itself is touched. When
// the fault strikes, the preload appends a line to the file FAKE_FAULT_MARK,
// so that the harness can tell a fault that never struck, even in a run
// that ends by abort.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

enum class Place {
  none, write_stdout, write_stderr, poll_start_up, poll_capture, read, read_capture, waitpid, open_null
};

enum class Outcome { error, zero, short_write };

struct Fault {
  Place place = Place::none;
  Outcome outcome = Outcome::error;
  int error = 0;
};

// Straight to the kernel: this library's own write may be the one to fail.
[[noreturn]] void give_up(std::string_view message) {
  (void)!::syscall(SYS_write, STDERR_FILENO, message.data(), message.size());
  std::abort();
}

Fault fault_from_environment() {
  const char* const value = std::getenv("FAKE_FAULT");
  if (value == nullptr || std::string_view(program_invocation_short_name) != "brindlot") {
    return {};
  }
  const std::string_view text = value;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    give_up("fake_fault: FAKE_FAULT is not PLACE:OUTCOME\n");
  }
  const std::string_view place = text.substr(0, colon);
  const std::string_view outcome = text.substr(colon + 1);
  constexpr std::pair<std::string_view, Place> places[] = {
      {"write-stdout", Place::write_stdout}, {"write-stderr", Place::write_stderr},
      {"poll-start-up", Place::poll_start_up}, {"poll-capture", Place::poll_capture},
      {"read", Place::read},                 {"read-capture", Place::read_capture},
      {"waitpid", Place::waitpid},           {"open-null", Place::open_null}};
  struct NamedOutcome {
    std::string_view name;
    Outcome outcome;
    int error;
  };
  constexpr NamedOutcome outcomes[] = {
      {"EINTR", Outcome::error, EINTR},   {"EINVAL", Outcome::error, EINVAL},
      {"EAGAIN", Outcome::error, EAGAIN}, {"ENOMEM", Outcome::error, ENOMEM},
      {"EMFILE", Outcome::error, EMFILE}, {"EIO", Outcome::error, EIO},
      {"zero", Outcome::zero, 0},         {"short", Outcome::short_write, 0}};
  Fault fault;
  bool outcome_known = false;
  for (const auto& [name, known] : places) {
    if (name == place) {
      fault.place = known;
    }
  }
  for (const NamedOutcome& named : outcomes) {
    if (named.name == outcome) {
      fault.outcome = named.outcome;
      fault.error = named.error;
      outcome_known = true;
    }
  }
  if (fault.place == Place::none || !outcome_known) {
    give_up("fake_fault: unknown place or outcome in FAKE_FAULT\n");
  }
  return fault;
}

const Fault& fault() {
  static const Fault chosen = fault_from_environment();
  return chosen;
}

bool struck = false;
// Whether a capture has polled yet: its reads come only after.
bool capture_polled = false;

// Straight to the kernel, like give_up, and for the same reason.
void mark_struck() {
  const char* const path = std::getenv("FAKE_FAULT_MARK");
  if (path == nullptr) {
    give_up("fake_fault: FAKE_FAULT_MARK is not set\n");
  }
  constexpr std::string_view line = "struck\n";
  const long fd = ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 || ::syscall(SYS_write, fd, line.data(), line.size()) != static_cast<long>(line.size())) {
    give_up("fake_fault: cannot mark the fault as struck\n");
  }
  ::syscall(SYS_close, fd);
}

// Whether this call at `place` is the one to fail.
bool strikes(Place place) {
  if (struck || fault().place != place) {
    return false;
  }
  struck = true;
  mark_struck();
  return true;
}

int fail() {
  errno = fault().error;
  return -1;
}

template <typename Function>
Function next_definition(const char* name) {
  void* const found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) {
    give_up("fake_fault: no real definition to forward to\n");
  }
  return reinterpret_cast<Function>(found);
}

} // namespace

extern "C" {

ssize_t write(int fd, const void* bytes, size_t count) {
  static const auto real_write = next_definition<ssize_t (*)(int, const void*, size_t)>("write");
  if ((fd == STDOUT_FILENO && strikes(Place::write_stdout)) ||
      (fd == STDERR_FILENO && strikes(Place::write_stderr))) {
    switch (fault().outcome) {
    case Outcome::error:
      return fail();
    case Outcome::zero:
      return 0;
    case Outcome::short_write:
      return real_write(fd, bytes, count > 1 ? count / 2 : count);
    }
  }
  return real_write(fd, bytes, count);
}

int poll(pollfd* entries, nfds_t count, int timeout) {
  static const auto real_poll = next_definition<int (*)(pollfd*, nfds_t, int)>("poll");
  if ((count == 3 && strikes(Place::poll_start_up)) || (count == 2 && strikes(Place::poll_capture))) {
    return fail();
  }
  capture_polled = capture_polled || count == 2;
  return real_poll(entries, count, timeout);
}

ssize_t read(int fd, void* bytes, size_t count) {
  static const auto real_read = next_definition<ssize_t (*)(int, void*, size_t)>("read");
  if (strikes(Place::read) || (capture_polled && strikes(Place::read_capture))) {
    return fail();
  }
  return real_read(fd, bytes, count);
}

pid_t waitpid(pid_t pid, int* status, int options) {
  static const auto real_waitpid = next_definition<pid_t (*)(pid_t, int*, int)>("waitpid");
  if (strikes(Place::waitpid)) {
    return fail();
  }
  return real_waitpid(pid, status, options);
}

int open(const char* path, int flags, ...) {
  static const auto real_open = next_definition<int (*)(const char*, int, ...)>("open");
  mode_t mode = 0;
  // O_TMPFILE holds O_DIRECTORY, so only all of its bits mean a mode was passed.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  if (std::strcmp(path, "/dev/null") == 0 && strikes(Place::open_null)) {
    return fail();
  }
  return real_open(path, flags, mode);
}

} // extern "C"
