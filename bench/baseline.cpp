// The least work that a run of brindlot cannot avoid, as a yardstick for
// bench/run. It makes the same system calls with the same children and
// writes the same bytes in the same pieces, and leaves out everything a
// program adds around them: no error reports, no decoding, no objects.
//
//   baseline                  the whole run: 3 start banners, 9 probes of
//                             `which`, then the 11 further banners with the
//                             update commands of every tool that was found
//   baseline capture PROGRAM ARGUMENT
//                             one probe-like capture of PROGRAM ARGUMENT
//
// Any failure ends it with status 1 and no message: it is only ever run
// by the benchmark, whose set-up makes every call succeed.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

[[noreturn]] void fail() { std::_Exit(1); }

// Captured bytes are kept until the end, as brindlot keeps its probes';
// the exit releases them.
struct Buffer {
  char* data = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
};

void make_room(Buffer& buffer) {
  if (buffer.size == buffer.capacity) {
    buffer.capacity = buffer.capacity == 0 ? 4096 : 2 * buffer.capacity;
    buffer.data = static_cast<char*>(std::realloc(buffer.data, buffer.capacity));
    if (buffer.data == nullptr) {
      fail();
    }
  }
}

// One read of all the free space; false at end of file.
bool read_once(int fd, Buffer& buffer) {
  make_room(buffer);
  ssize_t count;
  do {
    count = ::read(fd, buffer.data + buffer.size, buffer.capacity - buffer.size);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    fail();
  }
  buffer.size += static_cast<std::size_t>(count);
  return count > 0;
}

// The children get SIGPIPE back at its default action, as brindlot's do.
pid_t spawn(char* const argv[], const posix_spawn_file_actions_t* actions) {
  posix_spawnattr_t attributes;
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  if (posix_spawnattr_init(&attributes) != 0 ||
      posix_spawnattr_setsigdefault(&attributes, &default_signals) != 0 ||
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF) != 0) {
    fail();
  }
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], actions, &attributes, argv, environ) != 0) {
    fail();
  }
  posix_spawnattr_destroy(&attributes);
  return pid;
}

void wait_for(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      fail();
    }
  }
}

// Standard input on the null device, both output streams on pipes that are
// read, as they fill, to their end; then the wait.
void capture(char* const argv[], Buffer& out, Buffer& err) {
  const int null_device = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out_pipe[2];
  int err_pipe[2];
  if (null_device < 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    fail();
  }
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0 ||
      posix_spawn_file_actions_adddup2(&actions, null_device, 0) != 0 ||
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1) != 0 ||
      posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2) != 0) {
    fail();
  }
  const pid_t pid = spawn(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(null_device);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  pollfd ends[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  Buffer* const buffers[2] = {&out, &err};
  int open_ends = 2;
  while (open_ends > 0) {
    if (::poll(ends, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail();
    }
    for (int i = 0; i < 2; ++i) {
      if (ends[i].revents != 0 && !read_once(ends[i].fd, *buffers[i])) {
        ::close(ends[i].fd);
        ends[i].fd = -1; // poll skips it from now on
        --open_ends;
      }
    }
  }
  wait_for(pid);
}

// A probed location: the output less one final line feed and a carriage
// return before it, terminated in place for the C calls.
char* location(Buffer& out) {
  if (out.size > 0 && out.data[out.size - 1] == '\n') {
    --out.size;
    if (out.size > 0 && out.data[out.size - 1] == '\r') {
      --out.size;
    }
  }
  make_room(out);
  out.data[out.size] = '\0';
  return out.data;
}

void write_banner(std::string_view line) {
  if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    fail();
  }
}

// An empty location cannot name anything, so it costs no system call.
bool exists(const char* path) {
  struct stat status;
  return path[0] != '\0' && ::stat(path, &status) == 0;
}

// An update command with the program's own three streams, waited for.
template <typename... Arguments>
void run(char* program, Arguments... arguments) {
  char* const argv[] = {program, const_cast<char*>(arguments)..., nullptr};
  wait_for(spawn(argv, nullptr));
}

char* probe(const char* name, Buffer& out, Buffer& err) {
  char* const argv[] = {const_cast<char*>("which"), const_cast<char*>(name), nullptr};
  capture(argv, out, err);
  return location(out);
}

constexpr std::string_view banner_title =
    "\x1b[37m\x1b[1m\x1b[7mbrindlot : zorvin edition\x1b[39m\x1b[22m\x1b[27m\n\n";
constexpr std::string_view banner_purpose =
    "\x1b[37m\x1b[1m\x1b[7mThis tool will locate any package managers on your system and run "
    "the update tool appropriate to it.\x1b[39m\x1b[22m\x1b[27m\n\n";
constexpr std::string_view banner_native =
    "\x1b[37m\x1b[1m\x1b[7mLooking for native package managers.\x1b[39m\x1b[22m\x1b[27m\n\n";
constexpr std::string_view banner_apt =
    "\x1b[35m\x1b[1m\x1b[7mChecking for apt\x1b[39m\x1b[22m\x1b[27m\n";
constexpr std::string_view banner_dnf =
    "\x1b[34m\x1b[1m\x1b[7mhecking for dnf\x1b[39m\x1b[22m\x1b[27m\n";
constexpr std::string_view banner_pacman =
    "\x1b[36m\x1b[1m\x1b[7mChecking for pacman\x1b[39m\x1b[22m\x1b[27m\n";
constexpr std::string_view banner_urpmi =
    "\x1b[37m\x1b[1m\x1b[7mChecking for urpmi\x1b[39m\x1b[22m\x1b[27m\n";
constexpr std::string_view banner_zypper =
    "\x1b[32m\x1b[1m\x1b[7mChecking for zypper\x1b[39m\x1b[22m\x1b[27m\n";
constexpr std::string_view banner_containers =
    "\x1b[37m\x1b[1m\x1b[7mChecking application containers\x1b[39m\x1b[22m\x1b[27m\n";
constexpr std::string_view banner_user_flatpak =
    "\x1b[34m\x1b[1m\x1b[7mChecking for user flatpak installs\x1b[39m\x1b[22m\x1b[27m\n";
constexpr std::string_view banner_system_flatpak =
    "\x1b[34m\x1b[1m\x1b[7mChecking for system flatpak installs\x1b[39m\x1b[22m\x1b[27m\n";
constexpr std::string_view banner_user_snap =
    "\x1b[35m\x1b[1m\x1b[7mChecking for user snap installation\x1b[39m\x1b[22m\x1b[27m\n";
constexpr std::string_view banner_system_snap =
    "\x1b[35m\x1b[1m\x1b[7mChecking for system snap installation\x1b[39m\x1b[22m\x1b[27m\n";
constexpr std::string_view banner_pip_review =
    "\x1b[31m\x1b[1m\x1b[7mUpdating Python user installation via pip-review"
    "\x1b[39m\x1b[22m\x1b[27m\n";

void whole_run() {
  write_banner(banner_title);
  write_banner(banner_purpose);
  write_banner(banner_native);

  Buffer out[9];
  Buffer err[9];
  char* const sudo = probe("sudo", out[0], err[0]);
  char* const apt = probe("apt", out[1], err[1]);
  char* const dnf = probe("dnf", out[2], err[2]);
  char* const pacman = probe("pacman", out[3], err[3]);
  char* const urpmi = probe("urpmi", out[4], err[4]);
  char* const zypper = probe("zypper", out[5], err[5]);
  char* const flatpak = probe("flatpak", out[6], err[6]);
  char* const snap = probe("snap", out[7], err[7]);
  char* const pip_review = probe("pip-review", out[8], err[8]);

  write_banner(banner_apt);
  if (exists(apt)) {
    run(sudo, apt, "update", "-y");
    run(sudo, apt, "upgrade", "-y");
  }
  write_banner(banner_dnf);
  if (exists(dnf)) {
    run(sudo, dnf, "--refresh", "--skip-broken", "--nobest", "-y", "update");
  }
  write_banner(banner_pacman);
  if (exists(pacman)) {
    run(sudo, pacman, "-Syu");
  }
  write_banner(banner_urpmi);
  if (exists(urpmi)) {
    run(sudo, urpmi, "--auto-update", "-y");
  }
  write_banner(banner_zypper);
  if (exists(zypper)) {
    run(sudo, zypper, "up", "-y");
  }
  write_banner(banner_containers);
  write_banner(banner_user_flatpak);
  if (exists(flatpak)) {
    run(flatpak, "update", "--user", "-y");
  }
  write_banner(banner_system_flatpak);
  if (exists(flatpak)) {
    run(sudo, flatpak, "update", "-y");
  }
  write_banner(banner_user_snap);
  if (exists(snap)) {
    run(snap, "refresh");
  }
  write_banner(banner_system_snap);
  if (exists(snap)) {
    run(sudo, snap, "refresh");
  }
  write_banner(banner_pip_review);
  if (exists(pip_review)) {
    run(pip_review, "--auto", "--local", "--user");
  }
}

} // namespace

int main(int argc, char** argv) {
  // A banner written to a reader that has gone must fail, not kill.
  signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && std::strcmp(argv[1], "capture") == 0) {
    Buffer out;
    Buffer err;
    char* const command[] = {argv[2], argv[3], nullptr};
    capture(command, out, err);
  } else if (argc == 1) {
    whole_run();
  } else {
    fail();
  }
  return 0;
}
