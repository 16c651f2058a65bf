// The command runner. CTest runs every case twice: once as it is, and once
// with a preload that reports an old C library, so that both ways of
// starting a child go through the same cases.

#include "command.hpp"
#include "error.hpp"
#include "fake_system.hpp"
#include "fixtures/record.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brindlot {
namespace {

namespace fs = std::filesystem;

constexpr const char* tool_binary = FAKE_TOOL_BINARY;

SpawnRoute route_in_effect() { return choose_spawn_route(::gnu_get_libc_version()); }

// The number of an OS error; -1 for an error without one.
int error_number(const Error& error) {
  const auto* os = std::get_if<OsError>(&error);
  return os == nullptr ? -1 : os->number;
}

bool is_nul_byte_error(const Error& error) {
  const auto* fixed = std::get_if<FixedMessageError>(&error);
  return fixed != nullptr && fixed->category == nul_byte_error.category &&
         fixed->text == nul_byte_error.text;
}

// True while this process has a child, running or unreaped.
bool has_children() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD;
}

std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* const listing = ::opendir("/proc/self/fd");
  EXPECT_NE(listing, nullptr);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && std::stoi(name) != ::dirfd(listing)) {
      fds.insert(std::stoi(name));
    }
  }
  ::closedir(listing);
  return fds;
}

// What a child inherits through exec: the descriptors without close-on-exec.
std::set<int> inheritable_descriptors() {
  std::set<int> fds;
  for (const int fd : open_descriptors()) {
    if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
      fds.insert(fd);
    }
  }
  return fds;
}

std::uint64_t signal_mask(std::string_view status, std::string_view key) {
  const std::size_t start = status.find(key);
  EXPECT_NE(start, std::string_view::npos) << key;
  return std::stoull(std::string(status.substr(start + key.size())), nullptr, 16);
}

constexpr std::uint64_t signal_bit(int signal) { return std::uint64_t{1} << (signal - 1); }

// A record's list of signal numbers ("-" for none) as a mask like SigBlk's.
std::uint64_t signal_list_mask(std::string_view list) {
  std::uint64_t mask = 0;
  if (list == "-") {
    return mask;
  }
  for (std::size_t begin = 0; begin <= list.size();) {
    const std::size_t comma = std::min(list.find(',', begin), list.size());
    mask |= signal_bit(std::stoi(std::string(list.substr(begin, comma - begin))));
    begin = comma + 1;
  }
  return mask;
}

std::string seq_output(int last) {
  std::string text;
  for (int i = 1; i <= last; ++i) {
    text += std::to_string(i) + "\n";
  }
  return text;
}

class TemporaryDirectory {
public:
  TemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "command_test.XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TemporaryDirectory() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

  // A file with `content` and permission bits `mode`.
  fs::path file(const std::string& name, std::string_view content, fs::perms mode) const {
    const fs::path path = path_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, mode);
    return path;
  }

private:
  fs::path path_;
};

class ScopedEnvironment {
public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* const old = std::getenv(name)) {
      old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

// The fake tool's log, in a folder of its own, which FAKE_LOG names while
// this lives.
class ToolLog {
public:
  ToolLog() : path_(directory_.path() / "log"), variable_("FAKE_LOG", path_.string()) {}

  // The start record of the one run of the tool since the last take.
  testing::Record take_start() {
    std::vector<testing::Record> starts;
    for (testing::Record& record : testing::parse_records(testing::read_file(path_.string()))) {
      if (record.event == "start") {
        starts.push_back(std::move(record));
      }
    }
    fs::remove(path_);
    EXPECT_EQ(starts.size(), 1u);
    return starts.empty() ? testing::Record{} : std::move(starts.front());
  }

private:
  TemporaryDirectory directory_;
  fs::path path_;
  ScopedEnvironment variable_;
};

class ScopedWorkingDirectory {
public:
  explicit ScopedWorkingDirectory(const fs::path& path) : old_(fs::current_path()) {
    fs::current_path(path);
  }
  ~ScopedWorkingDirectory() { fs::current_path(old_); }

private:
  fs::path old_;
};

class ScopedDisposition {
public:
  ScopedDisposition(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    EXPECT_EQ(::sigaction(signal, &action, &old_), 0);
  }
  ~ScopedDisposition() { ::sigaction(signal_, &old_, nullptr); }

private:
  int signal_;
  struct sigaction old_ {};
};

class ScopedBlockedSignal {
public:
  explicit ScopedBlockedSignal(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    EXPECT_EQ(::sigprocmask(SIG_BLOCK, &set, &old_), 0);
  }
  ~ScopedBlockedSignal() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

private:
  sigset_t old_;
};

// Leaves exactly `free_slots` descriptor numbers usable: the limit is set
// two above the highest open descriptor, every hole below it is filled,
// then the limit is raised by `free_slots`. The one filler always above the
// inherited descriptors matters: fillers close at exec, and a child started
// under the shortage needs a slot to load its libraries.
class DescriptorShortage {
public:
  explicit DescriptorShortage(int free_slots) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    const int filled_limit = *open_descriptors().rbegin() + 2;
    set_limit(filled_limit);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      fillers_.emplace_back(fd);
    }
    EXPECT_EQ(errno, EMFILE);
    set_limit(filled_limit + free_slots);
  }
  ~DescriptorShortage() {
    fillers_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

private:
  void set_limit(int limit) {
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }

  rlimit saved_{};
  std::vector<UniqueFd> fillers_;
};

Command shell(std::string_view script) {
  return std::move(Command{"/bin/sh"}.add_argument("-c").add_argument(script));
}

TEST(SpawnRoute, FollowsTheLibcVersion) {
  const std::pair<std::string_view, SpawnRoute> cases[] = {
      {"2.36", SpawnRoute::posix_spawnp},      {"2.24", SpawnRoute::posix_spawnp},
      {"2.23", SpawnRoute::fork_exec},         {"3.0", SpawnRoute::posix_spawnp},
      {"2.36.1", SpawnRoute::posix_spawnp},    {"2.17", SpawnRoute::fork_exec},
      {"1.99", SpawnRoute::fork_exec},         {"2", SpawnRoute::fork_exec},
      {"2.", SpawnRoute::fork_exec},           {".24", SpawnRoute::fork_exec},
      {"x.y", SpawnRoute::fork_exec},          {"2.24x", SpawnRoute::fork_exec},
      {"-2.24", SpawnRoute::fork_exec},        {"", SpawnRoute::fork_exec},
      {"3", SpawnRoute::fork_exec},            {"236", SpawnRoute::fork_exec},
      {"2.36.\xFF", SpawnRoute::fork_exec},    {"2.36.\xE2\x82", SpawnRoute::fork_exec},
  };
  for (const auto& [version, route] : cases) {
    EXPECT_EQ(choose_spawn_route(version), route) << '"' << version << '"';
  }
}

// The preloaded run names the version it forces; the plain run must see
// the C library's own, which confstr gives without asking the preloadable
// function.
TEST(SpawnRoute, InEffectIsTheOneThisRunIsRegisteredFor) {
  if (const char* const forced = std::getenv("COMMAND_TEST_LIBC_VERSION")) {
    EXPECT_STREQ(::gnu_get_libc_version(), forced);
    EXPECT_EQ(route_in_effect(), SpawnRoute::fork_exec);
  } else {
    char own[64];
    ASSERT_GT(::confstr(_CS_GNU_LIBC_VERSION, own, sizeof own), 0u);
    EXPECT_EQ("glibc " + std::string(::gnu_get_libc_version()), own);
  }
}

TEST(Command, PassesProgramAndArgumentsByteForByte) {
  const std::vector<std::string> arguments = {
      "two words", "\"double\" 'single'", "*.cpp ?[ab]", "carriage\rreturn", "inner\nline\n",
      "",          "$HOME `id`",          "-",           "\xC3\xBC\xE2\x82\xAC"};
  Command command{tool_binary};
  std::string scratch;
  for (const std::string& argument : arguments) {
    scratch = argument;
    command.add_argument(scratch);
    scratch.assign(32, '#'); // the invocation keeps its own copy
  }
  std::vector<std::string> expected{tool_binary};
  expected.insert(expected.end(), arguments.begin(), arguments.end());

  ToolLog log;
  // A start leaves the invocation as it was, so it can run again.
  for (int run = 0; run < 2; ++run) {
    const auto captured = command.capture();
    ASSERT_TRUE(captured.has_value()) << error_number(captured.error());
    EXPECT_EQ(captured->status, 0);
    EXPECT_EQ(log.take_start().argv, expected);
    EXPECT_EQ(captured->err.view(), "");
  }
}

TEST(Command, SearchesThePathOnlyForAProgramWithoutSlash) {
  const TemporaryDirectory directory;
  fs::create_directories(directory.path() / "bin");
  fs::create_symlink(tool_binary, directory.path() / "bin" / "tool");
  const ScopedWorkingDirectory cwd(directory.path());
  ToolLog log;

  {
    const ScopedEnvironment path("PATH", (directory.path() / "bin").string());
    const auto found = Command{"tool"}.add_argument("x").capture();
    ASSERT_TRUE(found.has_value()) << error_number(found.error());
    EXPECT_EQ(log.take_start().argv, (std::vector<std::string>{"tool", "x"}));
  }

  const ScopedEnvironment path("PATH", "/nonexistent");
  const auto relative = Command{"bin/tool"}.capture();
  ASSERT_TRUE(relative.has_value()) << error_number(relative.error());
  EXPECT_EQ(log.take_start().argv, std::vector<std::string>{"bin/tool"});

  // The working directory is not searched for a bare name.
  const ScopedWorkingDirectory bin(directory.path() / "bin");
  const auto bare = Command{"tool"}.capture();
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(error_number(bare.error()), ENOENT);
}

TEST(Command, RefusedProgramFailsTheStartAndLeavesNothingBehind) {
  const TemporaryDirectory directory;
  const fs::path not_executable =
      directory.file("data.txt", "echo no\n", fs::perms::owner_read | fs::perms::owner_write);
  const std::pair<std::string, int> cases[] = {
      {"", ENOENT},
      {"/nonexistent/program", ENOENT},
      {"no-such-program-anywhere", ENOENT},
      {not_executable.string(), EACCES},
      {directory.path().string(), EACCES},
  };
  const std::set<int> before = open_descriptors();
  for (const auto& [program, number] : cases) {
    const auto started = Command{program}.add_argument("x").start();
    ASSERT_FALSE(started.has_value()) << '"' << program << '"';
    EXPECT_EQ(error_number(started.error()), number) << '"' << program << '"';
    const auto captured = Command{program}.capture();
    ASSERT_FALSE(captured.has_value()) << '"' << program << '"';
    EXPECT_EQ(error_number(captured.error()), number) << '"' << program << '"';
    EXPECT_EQ(open_descriptors(), before) << '"' << program << '"';
    EXPECT_FALSE(has_children()) << '"' << program << '"';
  }
}

// With no descriptor to spare, any attempt to open one would fail with
// EMFILE: the refusal comes first.
TEST(Command, NulByteIsRefusedBeforeAnythingIsOpened) {
  const std::set<int> before = open_descriptors();
  {
    const DescriptorShortage shortage(0);
    const Command commands[] = {
        Command{std::string_view("/bin/tr\0ue", 10)},
        std::move(Command{"/bin/true"}.add_argument("a").add_argument(std::string_view("b\0", 2))),
    };
    for (const Command& command : commands) {
      const auto started = command.start();
      ASSERT_FALSE(started.has_value());
      EXPECT_TRUE(is_nul_byte_error(started.error())) << error_number(started.error());
      const auto captured = command.capture();
      ASSERT_FALSE(captured.has_value());
      EXPECT_TRUE(is_nul_byte_error(captured.error())) << error_number(captured.error());
    }
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(has_children());
}

// The two routes differ where execvp and posix_spawnp do: only execvp hands
// a file the kernel cannot run to /bin/sh.
TEST(Command, ScriptWithoutInterpreterLineDependsOnTheRoute) {
  const TemporaryDirectory directory;
  const fs::path script = directory.file("script", "echo run by sh\n", fs::perms::owner_all);
  const auto captured = Command{script.string()}.capture();
  if (route_in_effect() == SpawnRoute::posix_spawnp) {
    ASSERT_FALSE(captured.has_value());
    EXPECT_EQ(error_number(captured.error()), ENOEXEC);
  } else {
    ASSERT_TRUE(captured.has_value()) << error_number(captured.error());
    EXPECT_EQ(captured->status, 0);
    EXPECT_EQ(captured->out.view(), "run by sh\n");
  }
  EXPECT_FALSE(has_children());
}

TEST(Capture, GivesBothStreamsAndTheRawStatus) {
  struct Case {
    std::string_view script;
    std::string_view out;
    std::string_view err;
    int status;
  };
  const Case cases[] = {
      {"exit 0", "", "", 0},
      {"exit 3", "", "", 3 << 8},
      {"kill -TERM $$", "", "", SIGTERM},
      {"echo out; echo err >&2; echo more", "out\nmore\n", "err\n", 0},
      {"printf 'no newline'", "no newline", "", 0},
      // The capture lasts until the last writer, a descendant, lets go.
      {"(sleep 0.3; echo late; echo late >&2) & echo early", "early\nlate\n", "late\n", 0},
      // One stream ends long before the other, which is then read to its
      // end by a blocking read.
      {"exec 2>&-; sleep 0.2; echo late", "late\n", "", 0},
      {"echo early; exec >&-; sleep 0.2; echo late >&2", "early\n", "late\n", 0},
  };
  for (const Case& c : cases) {
    const auto captured = shell(c.script).capture();
    ASSERT_TRUE(captured.has_value()) << c.script << ": " << error_number(captured.error());
    EXPECT_EQ(captured->out.view(), c.out) << c.script;
    EXPECT_EQ(captured->err.view(), c.err) << c.script;
    EXPECT_EQ(captured->status, c.status) << c.script;
  }
}

// Far more than a pipe holds, so the child blocks on whichever pipe is not
// drained.
TEST(Capture, TakesLargeOutputWhicheverStreamComesFirst) {
  const std::string numbers = seq_output(500000);
  const std::pair<std::string_view, std::pair<std::string, std::string>> cases[] = {
      {"seq 1 500000 >&2; echo done", {"done\n", numbers}},
      {"seq 1 500000; seq 1 500000 >&2", {numbers, numbers}},
      {"seq 1 500000 >&2 & seq 1 500000; wait", {numbers, numbers}},
  };
  for (const auto& [script, expected] : cases) {
    const auto captured = shell(script).capture();
    ASSERT_TRUE(captured.has_value()) << script;
    EXPECT_EQ(captured->status, 0) << script;
    EXPECT_TRUE(captured->out.view() == expected.first) << script << ": " << captured->out.view().size();
    EXPECT_TRUE(captured->err.view() == expected.second) << script << ": " << captured->err.view().size();
  }
}

// The child's descriptors are its three streams as set, and what the
// program itself passes on through exec: nothing the runner opened.
TEST(Command, ChildGetsItsStreamsAsSetAndNoRunnerDescriptor) {
  enum class Operation { start, capture };
  struct Case {
    Operation operation;
    std::optional<StreamMode> out;
    std::optional<StreamMode> err;
    std::array<std::string_view, 3> expected; // "own", "null", or "pipe"
  };
  const Case cases[] = {
      {Operation::capture, std::nullopt, std::nullopt, {"null", "pipe", "pipe"}},
      {Operation::capture, StreamMode::pipe, std::nullopt, {"null", "pipe", "pipe"}},
      {Operation::capture, StreamMode::null_device, StreamMode::inherit, {"null", "null", "own"}},
      {Operation::capture, StreamMode::inherit, StreamMode::null_device, {"null", "own", "null"}},
      {Operation::capture, StreamMode::inherit, StreamMode::inherit, {"null", "own", "own"}},
      {Operation::start, std::nullopt, std::nullopt, {"own", "own", "own"}},
      {Operation::start, StreamMode::inherit, StreamMode::inherit, {"own", "own", "own"}},
      {Operation::start, StreamMode::null_device, StreamMode::pipe, {"own", "null", "pipe"}},
  };
  ToolLog log;
  // Passed on by exec, so the child must have it.
  const UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable.valid());
  std::set<int> inherited = inheritable_descriptors();
  inherited.insert({0, 1, 2});
  // As the record lists them: in order, none marked close-on-exec.
  std::string expected_fds;
  for (const int fd : inherited) {
    expected_fds += (expected_fds.empty() ? "" : ",") + std::to_string(fd);
  }

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Command command{tool_binary};
    if (c.out) {
      command.set_stdout(*c.out);
    }
    if (c.err) {
      command.set_stderr(*c.err);
    }
    if (c.operation == Operation::capture) {
      const auto captured = command.capture();
      ASSERT_TRUE(captured.has_value()) << i;
      EXPECT_EQ(captured->status, 0) << i;
    } else {
      auto child = command.start();
      ASSERT_TRUE(child.has_value()) << i;
      EXPECT_EQ(child->wait(), 0) << i;
    }

    const testing::Record record = log.take_start();
    EXPECT_EQ(record.fields.at("fds"), expected_fds) << i;
    for (int fd = 0; fd < 3; ++fd) {
      const std::string_view kind = c.expected[static_cast<std::size_t>(fd)];
      // "<target>,<r|w|rw>"
      const std::string& got = record.fields.at("fd" + std::to_string(fd));
      if (kind == "own") {
        EXPECT_EQ(got, fixture::fd_target(fd)) << i << ": fd " << fd;
      } else if (kind == "null") {
        EXPECT_EQ(got, fd == 0 ? "/dev/null,r" : "/dev/null,w") << i << ": fd " << fd;
      } else {
        EXPECT_TRUE(got.starts_with("pipe:") && got.ends_with(",w")) << i << ": fd " << fd << ": " << got;
      }
    }
    if (c.expected[1] == "pipe" && c.expected[2] == "pipe") {
      EXPECT_NE(record.fields.at("fd1"), record.fields.at("fd2")) << i;
    }
  }
}

TEST(Command, ChildGetsTheProgramsSignalStateButSigpipeAtDefault) {
  const ScopedDisposition ignore_sigpipe(SIGPIPE, SIG_IGN);
  const ScopedDisposition ignore_sigusr2(SIGUSR2, SIG_IGN);
  const ScopedBlockedSignal block_sigusr1(SIGUSR1);
  const std::string own_status = testing::read_file("/proc/thread-self/status");
  const std::uint64_t own_blocked = signal_mask(own_status, "SigBlk:");
  const std::uint64_t own_ignored = signal_mask(own_status, "SigIgn:");
  ASSERT_NE(own_blocked & signal_bit(SIGUSR1), 0u);
  ASSERT_NE(own_ignored & signal_bit(SIGUSR2), 0u);
  ASSERT_NE(own_ignored & signal_bit(SIGPIPE), 0u);

  ToolLog log;
  const auto captured = Command{tool_binary}.capture();
  ASSERT_TRUE(captured.has_value());
  const testing::Record record = log.take_start();
  EXPECT_EQ(signal_list_mask(record.fields.at("blocked")), own_blocked);
  // glibc's posix_spawnp leaves its two internal signals, 32 and 33,
  // ignored in every child it starts, perhaps this test too; no caller can
  // change that, and the record, which asks sigaction, never lists them.
  const std::uint64_t c_library_internal = signal_bit(32) | signal_bit(33);
  EXPECT_EQ(signal_list_mask(record.fields.at("ignored")),
            own_ignored & ~c_library_internal & ~signal_bit(SIGPIPE));
}

// Ignoring SIGCHLD makes the kernel reap every child itself.
TEST(Command, SigchldIgnoredMakesTheWaitFailWithEchild) {
  const ScopedDisposition ignore_sigchld(SIGCHLD, SIG_IGN);
  const auto captured = Command{"true"}.capture();
  ASSERT_FALSE(captured.has_value());
  EXPECT_EQ(error_number(captured.error()), ECHILD);

  auto child = Command{"true"}.start();
  ASSERT_TRUE(child.has_value());
  const auto first = child->wait();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().number, ECHILD);
  // No status was stored, so the next wait asks again.
  const auto second = child->wait();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().number, ECHILD);
}

// Once reaped, the pid is gone: a second waitpid could only fail.
TEST(Child, SecondWaitGivesTheStoredStatusWithoutAskingAgain) {
  auto child = shell("exit 7").start();
  ASSERT_TRUE(child.has_value());
  EXPECT_GT(child->pid(), 0);
  EXPECT_EQ(child->wait(), 7 << 8);
  int status;
  ASSERT_EQ(::waitpid(child->pid(), &status, WNOHANG), -1);
  EXPECT_EQ(child->wait(), 7 << 8);
}

// The release closes the handle's pipe end, so the child's late write
// meets a broken pipe; SIGPIPE, at its default in the child, ends it.
TEST(Child, ReleaseClosesItsEndsAndNeitherSignalsNorWaits) {
  const ScopedDisposition ignore_sigpipe(SIGPIPE, SIG_IGN);
  pid_t quiet = -1;
  pid_t writer = -1;
  {
    auto quiet_child = shell("sleep 0.3; exit 5").start();
    auto writer_child = shell("sleep 0.3; echo late").set_stdout(StreamMode::pipe).start();
    ASSERT_TRUE(quiet_child.has_value());
    ASSERT_TRUE(writer_child.has_value());
    quiet = quiet_child->pid();
    writer = writer_child->pid();
  }
  int status;
  ASSERT_EQ(::waitpid(quiet, &status, 0), quiet);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
}

// Every descriptor a start opened is closed again when a later one cannot
// be had, and no child is left. A null device that cannot be opened fails
// the start: the child never runs on the stream it would have inherited.
TEST(Command, DescriptorShortageFailsTheStartAndClosesWhatItOpened) {
  struct Case {
    bool capture;
    std::optional<StreamMode> out; // for a start
    int free_slots;
    // null device, pipe, pipe; the fork route adds its report pipe.
    bool fails_on_posix_spawnp;
  };
  const Case cases[] = {
      {true, std::nullopt, 0, true},  {true, std::nullopt, 1, true},
      {true, std::nullopt, 2, true},  {true, std::nullopt, 3, true},
      {true, std::nullopt, 4, true},  {true, std::nullopt, 5, false},
      {false, std::nullopt, 0, false}, {false, std::nullopt, 1, false},
      {false, StreamMode::null_device, 0, true}, {false, StreamMode::null_device, 1, false},
  };
  const std::set<int> before = open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capture " << c.capture << ", stdout set "
                                      << c.out.has_value() << ", free " << c.free_slots);
    const bool fails = c.fails_on_posix_spawnp || route_in_effect() == SpawnRoute::fork_exec;
    {
      const DescriptorShortage shortage(c.free_slots);
      Command command{"true"};
      if (c.out) {
        command.set_stdout(*c.out);
      }
      if (c.capture) {
        const auto captured = command.capture();
        ASSERT_EQ(captured.has_value(), !fails);
        if (fails) {
          EXPECT_EQ(error_number(captured.error()), EMFILE);
        }
      } else {
        auto child = command.start();
        ASSERT_EQ(child.has_value(), !fails);
        if (fails) {
          EXPECT_EQ(error_number(child.error()), EMFILE);
        } else {
          EXPECT_EQ(child->wait(), 0);
        }
      }
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_FALSE(has_children());
  }
}

} // namespace
} // namespace brindlot
