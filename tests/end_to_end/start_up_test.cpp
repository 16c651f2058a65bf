// The run's frame: standard descriptors at entry, the banners on every
// kind of standard output, and the report of a stop while printing.

#include "banners.hpp"
#include "fake_system.hpp"
#include "run_brindlot.hpp"
#include "source_position.hpp"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <filesystem>

namespace brindlot::testing {
namespace {

const std::string note_line = "note: run with BRINDLOT_BACKTRACE=1 to show a stack trace\n";

std::string printing_report(std::string_view cause) {
  return "thread 'main' stopped: failed printing to stdout: " + std::string(cause) + " at " +
         position_of("src/banner.cpp", "fatal_stop(printing_message", "current") + "\n";
}

class StartUp : public ::testing::Test {
protected:
  RunResult run(const RunOptions& options) { return fake.run(options); }
  FakeSystem fake;
};

TEST_F(StartUp, PrintsEveryBannerWhateverStandardOutputIsAndWhateverTheArguments) {
  const std::string file = fake.root() + "/out";
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {}, {"--help"}, {"-y", "a b", "*", ""}}) {
    SCOPED_TRACE(arguments.size());
    RunOptions to_pipe;
    to_pipe.arguments = arguments;
    const RunResult piped = run(to_pipe);
    EXPECT_EQ(piped.exit_status, 0);
    EXPECT_EQ(piped.out, nothing_found_output);
    // Counted apart from the banner texts above, which could share a fault
    // with the program's.
    EXPECT_EQ(piped.out.size(), 878u);
    EXPECT_EQ(piped.out.substr(0, 55 + 130 + 66), start_banners);
    EXPECT_EQ(piped.err, "");

    RunOptions to_file;
    to_file.arguments = arguments;
    to_file.out = {StreamKind::file, file};
    const RunResult filed = run(to_file);
    EXPECT_EQ(filed.exit_status, 0);
    EXPECT_EQ(read_file(file), nothing_found_output);
  }
}

// A closed descriptor reaches the children as the null device, read and
// write, whether poll answers or refuses and each descriptor is asked by
// itself; one that was open reaches them untouched, even a pipe whose
// other end has gone, for which poll reports a hang-up or an error.
TEST_F(StartUp, ClosedStandardDescriptorsAreReopenedOnTheNullDevice) {
  using enum StreamKind;
  struct Case {
    std::array<StreamKind, 3> streams;
    std::string fault;
  };
  const Case cases[] = {
      {{pipe, closed, pipe}, ""},
      {{closed, closed, closed}, ""},
      {{closed, closed, closed}, "poll-start-up:EINVAL"},
      {{closed, closed, closed}, "poll-start-up:EAGAIN"},
      {{closed, closed, closed}, "poll-start-up:ENOMEM"},
      {{closed, pipe, closed}, "poll-start-up:EINVAL"},
      {{pipe, pipe, broken_pipe}, ""},
  };
  fake.install("pip-review");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << &c - cases);
    RunOptions options;
    options.fault = c.fault;
    std::array<Stream*, 3> streams{&options.in, &options.out, &options.err};
    for (std::size_t fd = 0; fd < 3; ++fd) {
      *streams[fd] = {c.streams[fd]};
    }
    const RunResult result = run(options);
    EXPECT_EQ(result.exit_status, 0);
    if (c.streams[1] == pipe) {
      EXPECT_EQ(result.out, nothing_found_output + "[pip-review]\n");
    }
    EXPECT_EQ(result.err, "");
    const std::vector<Record> started = fake.tool_starts();
    ASSERT_FALSE(started.empty());
    const Record& child = started.back();
    const std::array<std::string, 3> own{result.in_target + ",r", result.out_target + ",w",
                                         result.err_target + ",w"};
    for (std::size_t fd = 0; fd < 3; ++fd) {
      EXPECT_EQ(child.fields.at("fd" + std::to_string(fd)),
                c.streams[fd] == closed ? "/dev/null,rw" : own[fd])
          << "fd " << fd;
    }
    EXPECT_EQ(child.fields.at("fds"), "0,1,2");
  }
}

// Nothing is written and nothing started: there is no safe place left for
// either.
TEST_F(StartUp, AClosedDescriptorThatCannotBeReopenedAbortsTheProcess) {
  fake.install("pip-review");
  const RunResult result = run({.out = {StreamKind::closed}, .fault = "open-null:EMFILE"});
  EXPECT_EQ(result.exit_status, std::nullopt);
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(fake.log().empty()) << "no child may start";
}

TEST_F(StartUp, BannersToAReadOnlyStandardOutputAreDroppedSilently) {
  RunOptions options;
  // Writing to a descriptor opened only for reading fails with EBADF, which is let pass, while the
  // write errors in the next two tests stop the run.
  options.out = {StreamKind::read_only};
  const RunResult result = run(options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
}

TEST_F(StartUp, AFirstBannerThatCannotBeWrittenStopsTheRunBeforeAnyProbe) {
  struct Case {
    StreamKind out;
    std::string fault;
    std::string cause;
  };
  const Case cases[] = {
      {StreamKind::broken_pipe, "", "Broken pipe (os error 32)"},
      {StreamKind::device_full, "", "No space left on device (os error 28)"},
      // Taken for progress, it would be tried for ever.
      {StreamKind::pipe, "write-stdout:zero", "failed to write whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    const RunResult result = run({.out = {c.out}, .fault = c.fault});
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, printing_report(c.cause) + note_line);
    EXPECT_TRUE(fake.log().empty()) << "no probe may run";
  }
}

TEST_F(StartUp, AReportThatCannotBeWrittenIsLostButTheStatusStands) {
  RunOptions options;
  options.out = {StreamKind::broken_pipe};
  // The report goes to the same broken pipe and is lost, so the exit status is the one thing left
  // to check.
  options.err_joins_out = true;
  EXPECT_EQ(run(options).exit_status, 101);
}

TEST_F(StartUp, TheStackTraceSwitchChoosesTheSecondPartOfTheReport) {
  RunOptions options;
  options.out = {StreamKind::device_full};
  const RunResult unset = run(options);
  const RunResult again = run(options);
  // Later checks compare whole reports and their first lines between runs, which works only if
  // nothing in them varies from run to run.
  EXPECT_EQ(unset.err, again.err) << "the same failure gives the same report";
  EXPECT_TRUE(unset.err.ends_with(note_line));

  options.environment = {"BRINDLOT_BACKTRACE=0"};
  EXPECT_EQ(run(options).err, unset.err);

  // The part common to every setting: the cause and the position, with the line feed that ends
  // them.
  const std::string first_line = unset.err.substr(0, unset.err.find('\n') + 1);
  options.environment = {"BRINDLOT_BACKTRACE=1"};
  const RunResult short_trace = run(options);
  EXPECT_EQ(short_trace.exit_status, 101);
  EXPECT_TRUE(short_trace.err.starts_with(first_line + "stack trace:\n")) << short_trace.err;
  EXPECT_NE(short_trace.err.find("brindlot::print_banner"), std::string::npos) << short_trace.err;
  EXPECT_EQ(short_trace.err.find(note_line), std::string::npos);

  options.environment = {"BRINDLOT_BACKTRACE=full"};
  const RunResult full_trace = run(options);
  EXPECT_TRUE(full_trace.err.starts_with(first_line + "stack trace:\n")) << full_trace.err;
  EXPECT_NE(full_trace.err.find(" 0x"), std::string::npos) << full_trace.err;
  EXPECT_GT(full_trace.err.size(), short_trace.err.size());

  // Set but empty still asks for a trace; of the values tried here only 0 does the same as leaving
  // the variable unset.
  options.environment = {"BRINDLOT_BACKTRACE="};
  EXPECT_TRUE(run(options).err.starts_with(first_line + "stack trace:\n"));
}

// The names in a short stack trace, first frame first.
std::vector<std::string> short_trace_frames(const std::string& report) {
  std::vector<std::string> frames;
  const std::string heading = "stack trace:\n";
  std::size_t at = report.find(heading);
  if (at == std::string::npos) {
    return frames;
  }
  for (at += heading.size(); at < report.size();) {
    const std::size_t end = report.find('\n', at);
    const std::string line = report.substr(at, end - at);
    frames.push_back(line.substr(line.find(": ") + 2));
    at = end + 1;
  }
  return frames;
}

// From the step that failed, not the stop, down to main, and nothing of
// the C library that started it.
TEST_F(StartUp, AShortStackTraceRunsFromTheFailingStepToMain) {
  const RunResult printing =
      run({.environment = {"BRINDLOT_BACKTRACE=1"}, .out = {StreamKind::device_full}});
  const std::vector<std::string> printing_frames = short_trace_frames(printing.err);
  ASSERT_GE(printing_frames.size(), 2u) << printing.err;
  EXPECT_TRUE(printing_frames.front().starts_with("brindlot::print_banner(")) << printing.err;
  EXPECT_EQ(printing_frames[1], "brindlot::main()") << printing.err;
  EXPECT_EQ(printing_frames.back(), "main") << printing.err;

  std::filesystem::remove(fake.bin() + "/which");
  const RunResult probing = run({.environment = {"BRINDLOT_BACKTRACE=1"}});
  EXPECT_TRUE(probing.err.starts_with("thread 'main' stopped: a required operation failed: "))
      << probing.err;
  const std::vector<std::string> probing_frames = short_trace_frames(probing.err);
  ASSERT_FALSE(probing_frames.empty()) << probing.err;
  EXPECT_EQ(probing_frames.front(), "brindlot::main()") << probing.err;
  EXPECT_EQ(probing_frames.back(), "main") << probing.err;
}

TEST_F(StartUp, WithTooFewDescriptorsForPollEachIsCheckedByItself) {
#ifdef BRINDLOT_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime does not start under a limit of two descriptors";
#endif
  // poll refuses three entries under a limit of two; the check falls back
  // to asking each descriptor, reopens descriptor 1, and the run then
  // stops at the first probe, which needs more descriptors than allowed.
  RunOptions options;
  options.out = {StreamKind::closed};
  options.descriptor_limit = 2;
  const RunResult result = run(options);
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_NE(result.err.find("os error { number: 24, category: uncategorized"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(position_of("src/main.cpp", "add_argument(\"sudo\")", "demand") + "\n"),
            std::string::npos)
      << result.err;
}

} // namespace
} // namespace brindlot::testing
