// The run as the kernel sees it, through strace: how the banners are
// written, that the program's descriptors do not leak into children, what
// the start-up does first, one statx per existence test, one child at a
// time, and a capture that sleeps until its child has something for it.

#include "banners.hpp"
#include "fake_system.hpp"
#include "run_brindlot.hpp"
#include "search_path.hpp"
#include "strace_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace brindlot::testing {
namespace {

const std::vector<std::string> tool_names = {"sudo",    "apt",     "dnf",  "pacman",    "urpmi",
                                             "zypper", "flatpak", "snap", "pip-review"};

// The fourteen banners one by one, cut from the whole output of a run
// that finds nothing: each ends with its closing sequences and line feeds.
std::vector<std::string> banner_lines() {
  constexpr std::string_view closing = "\x1b[27m\n";
  std::vector<std::string> lines;
  std::string_view rest = nothing_found_output;
  while (!rest.empty()) {
    std::size_t end = rest.find(closing) + closing.size();
    if (end < rest.size() && rest[end] == '\n') {
      ++end;
    }
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return lines;
}

bool is_spawn(const SystemCall& call) {
  return call.name == "clone" || call.name == "clone3" || call.name == "vfork" || call.name == "fork";
}

bool is_stream_write(const SystemCall& call) {
  static const std::set<std::string> writes = {"write",   "writev",   "pwrite64",
                                               "pwritev", "pwritev2", "sendfile"};
  return writes.contains(call.name) && (call.argument(0) == "1" || call.argument(0) == "2");
}

bool is_start_up_poll(const SystemCall& call) {
  return call.name == "poll" &&
         call.argument(0) == "[{fd=0, events=0}, {fd=1, events=0}, {fd=2, events=0}]" &&
         call.argument(1) == "3" && call.argument(2) == "0";
}

// The path an open or openat names.
std::optional<std::string> opened_path(const SystemCall& call) {
  if (call.name == "open") {
    return string_argument(call.argument(0));
  }
  if (call.name == "openat") {
    return string_argument(call.argument(1));
  }
  return std::nullopt;
}

// Whether a call that made a descriptor left it open across exec.
bool makes_inheritable_descriptor(const SystemCall& call) {
  if (!call.result || *call.result < 0) {
    return false;
  }
  if (call.name == "open" || call.name == "pipe2") {
    return !call.has_flag(1, "O_CLOEXEC");
  }
  if (call.name == "openat" || call.name == "dup3") {
    return !call.has_flag(2, "O_CLOEXEC");
  }
  if (call.name == "socket") {
    return !call.has_flag(1, "SOCK_CLOEXEC");
  }
  if (call.name == "fcntl") {
    return call.argument(1) == "F_DUPFD";
  }
  return call.name == "creat" || call.name == "pipe" || call.name == "dup" || call.name == "dup2";
}

// A statx call in a form that names its path by its bytes.
std::string describe_statx(const SystemCall& call) {
  const auto path = string_argument(call.argument(1));
  std::string text = "statx(" + call.argument(0) + ", " +
                     (path ? "\"" + *path + "\"" : call.argument(1)) + ", " + call.argument(2) +
                     ", " + call.argument(3);
  return text + (call.argument(4) == "NULL" ? ", NULL)" : ", ...)");
}

std::string statx_of(const std::string& path) {
  return "statx(AT_FDCWD, \"" + path + "\", AT_STATX_SYNC_AS_STAT, STATX_ALL, ...)";
}

struct TracedRun {
  RunResult result;
  StraceLog log;
  // The program's own process: children are processes of their own.
  std::vector<SystemCall> calls;
};

TracedRun traced_run(const FakeSystem& fake, RunOptions options = {}) {
  const std::string log_path = fake.root() + "/strace.log";
  options.wrapper = strace_wrapper(log_path);
  options.environment = fake.environment(options.environment);
  // LeakSanitizer cannot work under a tracer; the other tests of the
  // sanitizer build look for leaks.
  for (std::string& variable : options.environment) {
    if (variable.starts_with("ASAN_OPTIONS=")) {
      variable += ":detect_leaks=0";
    }
  }
  TracedRun run{run_brindlot(options), {}, {}};
  run.log = read_strace_log(log_path);
  run.calls = run.log.of(run.log.first_pid);
  return run;
}

// The calls held to the program's rule on descriptors. The dynamic loader
// opens close-on-exec too, so in the plain build they are the whole
// process; the sanitizer runtime reads /proc files without that flag
// before the program starts, so there they begin at the start-up's poll.
std::vector<SystemCall> program_calls(const std::vector<SystemCall>& calls) {
#ifdef BRINDLOT_SANITIZED
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (is_start_up_poll(calls[i])) {
      return {calls.begin() + static_cast<std::ptrdiff_t>(i), calls.end()};
    }
  }
  return {};
#else
  return calls;
#endif
}

std::map<std::string, std::string> install_every_tool(FakeSystem& fake) {
  std::map<std::string, std::string> paths;
  for (const std::string& name : tool_names) {
    paths[name] = fake.install(name);
  }
  return paths;
}

class SystemCalls : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(on_search_path("strace")) << "these tests need strace (Debian package strace)";
  }
};

TEST_F(SystemCalls, TheProgramWritesOnlyItsBannersEachInOneWriteAndNothingWhileProbing) {
  for (const bool every_tool : {false, true}) {
    SCOPED_TRACE(every_tool ? "every tool present, which talking on stderr" : "nothing found");
    FakeSystem fake;
    if (every_tool) {
      for (const std::string& name : tool_names) {
        fake.install(name);
        fake.answer_stderr(name, "which: looked for " + name + "\n");
      }
    }
    const TracedRun run = traced_run(fake);
    ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "");

    std::vector<std::string> written;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < run.calls.size(); ++i) {
      const SystemCall& call = run.calls[i];
      if (!is_stream_write(call)) {
        continue;
      }
      const std::string bytes = string_argument(call.argument(1)).value_or("");
      EXPECT_EQ(call.name + "(" + call.argument(0) + ", ..., " + call.argument(2) + ")",
                "write(1, ..., " + std::to_string(bytes.size()) + ")");
      EXPECT_EQ(call.result, static_cast<long long>(bytes.size())) << call.line;
      written.push_back(bytes);
      positions.push_back(i);
    }
    ASSERT_EQ(written, banner_lines());

    // The nine probes come between start banner 3 and the apt banner.
    int probes = 0;
    for (std::size_t i = positions[2]; i < positions[3]; ++i) {
      if (is_spawn(run.calls[i])) {
        ++probes;
        EXPECT_EQ(run.log.program_of(static_cast<int>(*run.calls[i].result)), fake.bin() + "/which");
      }
    }
    EXPECT_EQ(probes, 9);
  }
}

TEST_F(SystemCalls, EveryDescriptorOfTheProgramIsCloseOnExecButAStandardOneReopenedAtStart) {
  for (const bool stdout_closed : {false, true}) {
    SCOPED_TRACE(stdout_closed ? "stdout closed at entry" : "standard descriptors open");
    FakeSystem fake;
    install_every_tool(fake);
    RunOptions options;
    if (stdout_closed) {
      options.out = {StreamKind::closed};
    }
    const TracedRun run = traced_run(fake, options);
    ASSERT_EQ(run.result.exit_status, 0) << run.result.err;

    std::vector<std::string> inheritable;
    int close_on_exec = 0;
    for (const SystemCall& call : program_calls(run.calls)) {
      if (makes_inheritable_descriptor(call)) {
        inheritable.push_back(call.name + "(\"" + opened_path(call).value_or("?") + "\", " +
                              call.arguments.back() + ") = " + std::to_string(*call.result));
      } else if (call.name == "open" || call.name == "openat" || call.name == "pipe2") {
        ++close_on_exec;
      }
    }
    // 9 captures (a null device and two pipes each) on top of the loader's.
    EXPECT_GE(close_on_exec, 27);
    if (stdout_closed) {
      EXPECT_EQ(inheritable, std::vector<std::string>{"openat(\"/dev/null\", O_RDWR) = 1"});
    } else {
      EXPECT_EQ(inheritable, std::vector<std::string>{});
    }
  }
}

TEST_F(SystemCalls, TheStartUpPollsTheStandardDescriptorsBeforeAnythingElseOfItsOwn) {
  FakeSystem fake;
  install_every_tool(fake);
  const TracedRun run = traced_run(fake, {.out = {StreamKind::closed}});
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;

  std::vector<std::size_t> polls;
  for (std::size_t i = 0; i < run.calls.size(); ++i) {
    if (is_start_up_poll(run.calls[i])) {
      polls.push_back(i);
    }
  }
  ASSERT_EQ(polls.size(), 1u);
  const std::size_t poll = polls[0];
  EXPECT_EQ(run.calls[poll].result, 1) << run.calls[poll].line;
  EXPECT_NE(run.calls[poll].line.find("revents=POLLNVAL"), std::string::npos) << run.calls[poll].line;

  for (std::size_t i = 0; i < poll; ++i) {
    const SystemCall& call = run.calls[i];
    const bool own = is_stream_write(call) || call.name == "pipe2" || call.name == "statx" ||
                     is_spawn(call) || opened_path(call) == "/dev/null" ||
                     (call.name == "rt_sigaction" && call.argument(0) == "SIGPIPE");
    EXPECT_FALSE(own) << "before the start-up poll: " << call.line;
  }
  // Then the reopening, then SIGPIPE ignored, and only then the first banner.
  const auto first = [&](auto matches) {
    const auto found = std::find_if(run.calls.begin(), run.calls.end(), matches);
    return static_cast<std::size_t>(found - run.calls.begin());
  };
  const std::size_t reopening =
      first([](const SystemCall& call) { return opened_path(call) == "/dev/null"; });
  const std::size_t ignoring = first([](const SystemCall& call) {
    return call.name == "rt_sigaction" && call.argument(0) == "SIGPIPE";
  });
  const std::size_t banner = first(is_stream_write);
  EXPECT_EQ(reopening, poll + 1) << "the closed descriptor is reopened at once";
  EXPECT_GT(ignoring, reopening);
  ASSERT_LT(ignoring, banner);
  EXPECT_TRUE(run.calls[ignoring].argument(1).starts_with("{sa_handler=SIG_IGN"))
      << run.calls[ignoring].line;
  EXPECT_LT(banner, run.calls.size());
}

TEST_F(SystemCalls, EachExistenceTestIsOneStatxOfTheLocationAndNoneForANulByte) {
  enum class Machine { every_tool, apt_with_nul_byte, nothing };
  for (const Machine machine : {Machine::every_tool, Machine::apt_with_nul_byte, Machine::nothing}) {
    SCOPED_TRACE(static_cast<int>(machine));
    FakeSystem fake;
    std::map<std::string, std::string> paths;
    std::vector<std::string> expected;
    if (machine == Machine::nothing) {
      // The first failure is judged by one check call, once for the run.
      expected.assign(10, statx_of(""));
      expected.insert(expected.begin() + 1, "statx(0, NULL, AT_STATX_SYNC_AS_STAT, STATX_ALL, NULL)");
    } else {
      paths = install_every_tool(fake);
      for (const char* name : {"apt", "dnf", "pacman", "urpmi", "zypper", "flatpak", "flatpak",
                               "snap", "snap", "pip-review"}) {
        expected.push_back(statx_of(paths[name]));
      }
    }
    if (machine == Machine::apt_with_nul_byte) {
      fake.answer("apt", paths["apt"] + std::string("\0x\n", 3));
      expected.erase(expected.begin());
    }
    const TracedRun run = traced_run(fake);
    ASSERT_EQ(run.result.exit_status, 0) << run.result.err;

    std::vector<std::string> queries;
    for (const SystemCall& call : program_calls(run.calls)) {
      if (call.name == "statx") {
        queries.push_back(describe_statx(call));
        continue;
      }
      // No other call of the program looks at a location: the children
      // search for and start their programs themselves.
      for (const std::string& argument : call.arguments) {
        for (const auto& [name, path] : paths) {
          EXPECT_NE(string_argument(argument), path) << call.line;
        }
      }
    }
    EXPECT_EQ(queries, expected);
  }
}

TEST_F(SystemCalls, EachChildIsWaitedForBeforeTheNextOneIsMade) {
  FakeSystem fake;
  std::map<std::string, std::string> paths = install_every_tool(fake);
  const TracedRun run = traced_run(fake);
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;

  std::vector<std::string> programs;
  long long running = 0;
  for (const SystemCall& call : run.calls) {
    if (is_spawn(call)) {
      EXPECT_EQ(running, 0) << call.line << " while " << running << " runs";
      ASSERT_TRUE(call.result && *call.result > 0) << call.line;
      running = *call.result;
      programs.push_back(run.log.program_of(static_cast<int>(running)));
    } else if (call.name == "wait4" && call.result == running && running != 0) {
      EXPECT_EQ(call.argument(0), std::to_string(running)) << call.line;
      running = 0;
    }
  }
  EXPECT_EQ(running, 0) << "the last child was not waited for";

  std::vector<std::string> expected(9, fake.bin() + "/which");
  const std::string& sudo = paths["sudo"];
  for (const std::string& program : {sudo, sudo, sudo, sudo, sudo, sudo, paths["flatpak"], sudo,
                                     paths["snap"], sudo, paths["pip-review"]}) {
    expected.push_back(program);
  }
  EXPECT_EQ(programs, expected);
}

// A capture that polled without waiting would give the same output, but
// would make thousands of calls while a slow `which` runs.
TEST_F(SystemCalls, ACaptureOfASlowChildSleepsInAHandfulOfPolls) {
  FakeSystem fake;
  fake.install("sudo");
  fake.delay_answer("sudo", 300);
  const TracedRun run = traced_run(fake);
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;

  const auto spawn = std::find_if(run.calls.begin(), run.calls.end(), is_spawn);
  ASSERT_NE(spawn, run.calls.end());
  ASSERT_TRUE(spawn->result && *spawn->result > 0) << spawn->line;
  const std::string child = std::to_string(*spawn->result);
  int polls = 0;
  bool waited = false;
  for (auto call = spawn; call != run.calls.end() && !waited; ++call) {
    polls += call->name == "poll" && call->argument(1) == "2";
    waited = call->name == "wait4" && call->argument(0) == child;
  }
  EXPECT_TRUE(waited);
  EXPECT_GE(polls, 1);
  EXPECT_LE(polls, 5);
}

} // namespace
} // namespace brindlot::testing
