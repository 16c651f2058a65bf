// Stands in for the C library's statx and stat in a test process: it counts
// every call that reaches it and, as FAKE_STATX says, makes statx fail the
// way a system without a usable statx does.
//
//   unset               both go to the real functions
//   enosys              statx fails with ENOSYS
//   eperm-check-einval  statx fails with EPERM, and the check call (directory
//                       0, null path) with EINVAL
//   eperm-check-efault  statx fails with EPERM, but the check call reaches
//                       the real statx, which faults
//
// stat always goes to the real function. The C library's stat does not call
// statx through its exported name, so the counters see only outside callers.

// <sys/stat.h> is left out on purpose: its declarations promise non-null
// arguments, which would let the compiler drop the null test on `path`.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

struct stat;
struct statx;

namespace {

enum class Mode { real, enosys, eperm_check_einval, eperm_check_efault };

[[noreturn]] void give_up(std::string_view message) {
  (void)!::write(STDERR_FILENO, message.data(), message.size());
  std::abort();
}

Mode mode_from_environment() {
  const char* value = std::getenv("FAKE_STATX");
  if (value == nullptr) {
    return Mode::real;
  }
  const std::string_view name = value;
  if (name == "enosys") {
    return Mode::enosys;
  }
  if (name == "eperm-check-einval") {
    return Mode::eperm_check_einval;
  }
  if (name == "eperm-check-efault") {
    return Mode::eperm_check_efault;
  }
  give_up("fake_statx: unknown FAKE_STATX\n");
}

Mode mode() {
  static const Mode chosen = mode_from_environment();
  return chosen;
}

template <typename Function>
Function next_definition(const char* name) {
  void* found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) {
    give_up("fake_statx: no real definition to forward to\n");
  }
  return reinterpret_cast<Function>(found);
}

using StatxFunction = int (*)(int, const char*, int, unsigned int, struct statx*);
using StatFunction = int (*)(const char*, struct stat*);

unsigned long statx_calls = 0;
unsigned long statx_check_calls = 0;
unsigned long stat_calls = 0;

int fail_with(int error) {
  errno = error;
  return -1;
}

} // namespace

extern "C" {

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buffer) {
  static const auto real_statx = next_definition<StatxFunction>("statx");
  ++statx_calls;
  const bool check = dirfd == 0 && path == nullptr;
  if (check) {
    ++statx_check_calls;
  }
  switch (mode()) {
  case Mode::real:
    break;
  case Mode::enosys:
    return fail_with(ENOSYS);
  case Mode::eperm_check_einval:
    return fail_with(check ? EINVAL : EPERM);
  case Mode::eperm_check_efault:
    if (!check) {
      return fail_with(EPERM);
    }
    break;
  }
  return real_statx(dirfd, path, flags, mask, buffer);
}

int stat(const char* path, struct stat* buffer) {
  static const auto real_stat = next_definition<StatFunction>("stat");
  ++stat_calls;
  return real_stat(path, buffer);
}

// All statx calls, the check calls among them, and the stat calls so far.
unsigned long fake_statx_calls() { return statx_calls; }
unsigned long fake_statx_check_calls() { return statx_check_calls; }
unsigned long fake_stat_calls() { return stat_calls; }

} // extern "C"
