/*
 * Starts the program in a forked child with chosen descriptors, signals and limits, collects its
 * output and reports how it ended. run_brindlot first has prepare turn each Stream into a
 * descriptor for the child and, for an output pipe, a reading end that the parent keeps. Argument
 * and environment lists are finished before the fork; the child then only rearranges its
 * descriptors and state and executes. The parent closes its copies of the child's descriptors,
 * lets drain read both pipes to their end, and only then reaps the child, since a child blocked on
 * a full pipe would never exit.
 */
#include "run_brindlot.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace brindlot::testing {

namespace {

// Both ends of a pipe share one inode, so the name taken from either end equals what /proc/self/fd
// shows for the other.
std::string pipe_name(int fd) {
  struct stat status {};
  ::fstat(fd, &status);
  return "pipe:[" + std::to_string(status.st_ino) + "]";
}

// The descriptor the child should get as `target`, or -1 for closed.
// `keep` receives the harness's end of a pipe.
int prepare(const Stream& stream, int target, int& keep, std::string& pipe_target) {
  switch (stream.kind) {
  case StreamKind::pipe:
  case StreamKind::broken_pipe: {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2");
    }
    pipe_target = pipe_name(ends[0]);
    const bool input = target == 0;
    keep = input ? ends[1] : ends[0];
    // Closing the writing end of stdin at once makes the child read end of file straight away;
    // closing the reading end of an output makes the child's writes meet a broken pipe. For stdin,
    // pipe and broken_pipe therefore come to the same.
    if (stream.kind == StreamKind::broken_pipe || input) {
      ::close(keep);
      keep = -1;
    }
    return input ? ends[0] : ends[1];
  }
  case StreamKind::closed:
    return -1;
  case StreamKind::null_device:
    return ::open("/dev/null", O_RDWR | O_CLOEXEC);
  case StreamKind::read_only:
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  case StreamKind::file:
    return ::open(stream.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  case StreamKind::device_full:
    return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  }
  return -1;
}

void drain(std::array<int, 2> fds, std::string& out, std::string& err) {
  std::array<std::string*, 2> sinks{&out, &err};
  for (;;) {
    std::array<pollfd, 2> entries{};
    int open = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // poll skips a negative descriptor and leaves its revents zero, so a finished stream can
      // keep its slot.
      entries[i] = {fds[i], POLLIN, 0};
      open += fds[i] >= 0;
    }
    if (open == 0) {
      return;
    }
    // A run that hangs for a minute is a failure, not something to wait out.
    const int ready = ::poll(entries.data(), entries.size(), 60'000);
    if (ready == 0) {
      throw std::runtime_error("brindlot produced no output for 60 s");
    }
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::runtime_error("poll");
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not just POLLIN: a closed writer may show up as POLLHUP alone,
      // and the read of zero bytes then retires the descriptor.
      if (fds[i] < 0 || entries[i].revents == 0) {
        continue;
      }
      char buffer[65536];
      const ssize_t count = ::read(fds[i], buffer, sizeof buffer);
      if (count > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
}

// Adds `library` to the LD_PRELOAD of `environment`, after any already there.
void with_preload(std::vector<std::string>& environment, const std::string& library) {
  for (std::string& variable : environment) {
    if (variable.starts_with("LD_PRELOAD=")) {
      variable += ":" + library;
      return;
    }
  }
  environment.push_back("LD_PRELOAD=" + library);
}

} // namespace

std::vector<std::string> base_environment() {
  std::vector<std::string> environment;
  if (const char* preload = std::getenv("BRINDLOT_TEST_PRELOAD")) {
    environment.push_back(std::string("LD_PRELOAD=") + preload);
  }
#ifdef BRINDLOT_SANITIZED
  // Preload libraries of the tests come before the sanitizer runtime.
  environment.emplace_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1");
#endif
  return environment;
}

RunResult run_brindlot(const RunOptions& options) {
  RunResult result;
  std::array<int, 3> child_fds{};
  std::array<int, 3> kept{-1, -1, -1};
  const std::array<const Stream*, 3> streams{&options.in, &options.out, &options.err};
  std::array<std::string*, 3> targets{&result.in_target, &result.out_target, &result.err_target};
  for (int i = 0; i < 3; ++i) {
    if (i == 2 && options.err_joins_out) {
      child_fds[2] = child_fds[1];
      result.err_target = result.out_target;
      continue;
    }
    child_fds[i] = prepare(*streams[i], i, kept[i], *targets[i]);
  }

  // execvpe looks for a first word without a slash along the test process's own PATH, not the one
  // in options.environment.
  std::vector<std::string> argument_texts = options.wrapper;
  argument_texts.emplace_back(BRINDLOT_BINARY);
  argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  // The pointers lead into the strings themselves, so argument_texts must not change from here
  // until the exec.
  for (auto& text : argument_texts) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> environment_texts = options.environment;
  std::string fault_mark;
  if (!options.fault.empty()) {
    fault_mark = (std::filesystem::temp_directory_path() / "fake-fault-XXXXXX").string();
    const int mark = ::mkstemp(fault_mark.data());
    if (mark < 0) {
      throw std::runtime_error("mkstemp");
    }
    ::close(mark);
    with_preload(environment_texts, FAKE_FAULT_LIBRARY);
    environment_texts.push_back("FAKE_FAULT=" + options.fault);
    environment_texts.push_back("FAKE_FAULT_MARK=" + fault_mark);
  }
  std::vector<char*> envp;
  for (auto& text : environment_texts) {
    envp.push_back(text.data());
  }
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork");
  }
  if (pid == 0) {
    // Move the chosen descriptors clear of 0..2 first, so that placing
    // one cannot clobber another.
    std::array<int, 3> high{};
    for (int i = 0; i < 3; ++i) {
      high[i] = child_fds[i] < 0 ? -1 : ::fcntl(child_fds[i], F_DUPFD, 100 + i);
    }
    for (int i = 0; i < 3; ++i) {
      if (high[i] < 0) {
        ::close(i);
      } else if (::dup2(high[i], i) < 0) {
        ::_exit(126);
      }
    }
    ::close_range(3, ~0U, 0);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Blocked and ignored signals survive exec, so the test process's own would otherwise reach
    // the program. SIGCHLD can be set to ignored only after this loop, which would undo it.
    for (int sig = 1; sig < NSIG; ++sig) {
      ::signal(sig, SIG_DFL);
    }
    if (options.ignore_sigchld) {
      ::signal(SIGCHLD, SIG_IGN);
    }
    // The limits come last: with a low descriptor limit already in force, the duplicates from 100
    // upwards could not be made.
    if (options.descriptor_limit) {
      const rlimit limit{*options.descriptor_limit, *options.descriptor_limit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (options.address_space_limit) {
      const rlimit limit{*options.address_space_limit, *options.address_space_limit};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // While the parent still held a writing end, drain would wait for an end of file that cannot
  // come. With err_joins_out, entry 2 is the same number as entry 1 and must not be closed twice.
  for (int i = 0; i < 3; ++i) {
    if (child_fds[i] >= 0 && !(i == 2 && options.err_joins_out)) {
      ::close(child_fds[i]);
    }
  }
  try {
    drain({kept[1], kept[2]}, result.out, result.err);
  } catch (...) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!fault_mark.empty()) {
      std::filesystem::remove(fault_mark);
    }
    throw;
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      throw std::runtime_error("waitpid");
    }
  }
  result.max_resident_kib = usage.ru_maxrss;
  if (!fault_mark.empty()) {
    // mkstemp made the mark empty, so any content now counts as proof that the fault struck. The
    // file is removed before the throw below, which would otherwise leave it behind.
    const bool struck = std::filesystem::file_size(fault_mark) != 0;
    std::filesystem::remove(fault_mark);
    if (!struck) {
      throw std::runtime_error("the fault " + options.fault + " never struck");
    }
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

} // namespace brindlot::testing
