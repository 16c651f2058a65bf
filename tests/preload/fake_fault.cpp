// Preloaded into the program to make one of its calls fail once, with an
// outcome that no real run can be made to give at that moment. FAKE_FAULT
// names the call and the outcome as PLACE:OUTCOME.
//
//   PLACE    write-stdout, write-stderr   the first write to descriptor 1 or 2
//            poll-start-up                the first poll of three descriptors
//            poll-capture                 the first poll of two descriptors
//            read, waitpid                the first call
//            open-null                    the first open of "/dev/null"
//   OUTCOME  EINTR, EINVAL, EAGAIN, ENOMEM or EMFILE: the call fails with it
//            zero: the write accepts no byte
//
// Children inherit the preload; only the program itself is touched. A
// fault that never struck is reported on standard error at exit, so that a
// test cannot pass without its fault.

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

enum class Place { none, write_stdout, write_stderr, poll_start_up, poll_capture, read, waitpid, open_null };

struct Fault {
  Place place = Place::none;
  int error = 0; // 0: a write that accepts no byte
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
      {"read", Place::read},                 {"waitpid", Place::waitpid},
      {"open-null", Place::open_null}};
  constexpr std::pair<std::string_view, int> outcomes[] = {
      {"EINTR", EINTR}, {"EINVAL", EINVAL}, {"EAGAIN", EAGAIN},
      {"ENOMEM", ENOMEM}, {"EMFILE", EMFILE}, {"zero", 0}};
  Fault fault;
  bool outcome_known = false;
  for (const auto& [name, known] : places) {
    if (name == place) {
      fault.place = known;
    }
  }
  for (const auto& [name, error] : outcomes) {
    if (name == outcome) {
      fault.error = error;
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

// Whether this call at `place` is the one to fail.
bool strikes(Place place) {
  if (struck || fault().place != place) {
    return false;
  }
  struck = true;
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

[[gnu::destructor]] void report_a_fault_that_never_struck() {
  if (fault().place != Place::none && !struck) {
    give_up("fake_fault: FAKE_FAULT never struck\n");
  }
}

} // namespace

extern "C" {

ssize_t write(int fd, const void* bytes, size_t count) {
  static const auto real_write = next_definition<ssize_t (*)(int, const void*, size_t)>("write");
  if ((fd == STDOUT_FILENO && strikes(Place::write_stdout)) ||
      (fd == STDERR_FILENO && strikes(Place::write_stderr))) {
    return fault().error == 0 ? 0 : fail();
  }
  return real_write(fd, bytes, count);
}

int poll(pollfd* entries, nfds_t count, int timeout) {
  static const auto real_poll = next_definition<int (*)(pollfd*, nfds_t, int)>("poll");
  if ((count == 3 && strikes(Place::poll_start_up)) || (count == 2 && strikes(Place::poll_capture))) {
    return fail();
  }
  return real_poll(entries, count, timeout);
}

ssize_t read(int fd, void* bytes, size_t count) {
  static const auto real_read = next_definition<ssize_t (*)(int, void*, size_t)>("read");
  if (strikes(Place::read)) {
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
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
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
