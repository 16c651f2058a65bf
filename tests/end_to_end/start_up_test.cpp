// The run's frame: standard descriptors at entry, the banners on every
// kind of standard output, and the report of a stop while printing.

#include "banners.hpp"
#include "fake_system.hpp"
#include "run_brindlot.hpp"
#include "source_position.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace brindlot::testing {
namespace {

const std::string note_line = "note: run with BRINDLOT_BACKTRACE=1 to show a stack trace\n";

// Only the beginning of the report: a note or a stack trace follows it, so callers compare with
// starts_with. The position is looked up by the text of the call in src/banner.cpp.
std::string printing_report(std::string_view cause) {
  return "thread 'main' stopped: failed printing to stdout: " + std::string(cause) + " at " +
         line_holding("src/banner.cpp", "fatal_stop(printing_message");
}

class StartUp : public ::testing::Test {
protected:
  RunResult run(const RunOptions& options) { return fake.run(options); }
  FakeSystem fake;
};

TEST(BannerBytes, FourteenLinesOf878BytesInAll) {
  // The three start banners make 251 bytes, which leaves 627 for the other eleven. Other tests
  // compare output with these constants, so an accidental change of their length shows here.
  EXPECT_EQ(start_banners.size(), 55u + 130u + 66u);
  EXPECT_EQ(nothing_found_output.size(), 878u);
}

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
    EXPECT_EQ(piped.err, "");

    RunOptions to_file;
    to_file.arguments = arguments;
    to_file.out = {StreamKind::file, file};
    const RunResult filed = run(to_file);
    EXPECT_EQ(filed.exit_status, 0);
    EXPECT_EQ(read_file(file), nothing_found_output);
  }
}

TEST_F(StartUp, ClosedStandardDescriptorsAreReopenedOnTheNullDevice) {
  for (const bool all : {false, true}) {
    RunOptions options;
    // With only descriptor 1 closed, the null device opens as 1, the lowest free number. With all
    // three closed, the opens give 0, 1 and 2 in turn, so each stream gets its own number back.
    options.out = {StreamKind::closed};
    if (all) {
      options.in = {StreamKind::closed};
      options.err = {StreamKind::closed};
    }
    const RunResult result = run(options);
    EXPECT_EQ(result.exit_status, 0) << "all closed: " << all;
    EXPECT_EQ(result.err, "");
  }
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

TEST_F(StartUp, ABrokenPipeOnStandardOutputStopsAtTheFirstBanner) {
  RunOptions options;
  // Status 101 can be reached because start_up ignores SIGPIPE: the write then returns EPIPE, 32,
  // where the signal would otherwise kill the process before it could report.
  options.out = {StreamKind::broken_pipe};
  const RunResult result = run(options);
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_TRUE(result.err.starts_with(printing_report("Broken pipe (os error 32)"))) << result.err;
  EXPECT_TRUE(result.err.ends_with("\n" + note_line)) << result.err;
  EXPECT_TRUE(fake.log().empty()) << "no probe may run";
}

TEST_F(StartUp, AFullDeviceOnStandardOutputStopsAtTheFirstBanner) {
  RunOptions options;
  options.out = {StreamKind::device_full};
  const RunResult result = run(options);
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_TRUE(result.err.starts_with(printing_report("No space left on device (os error 28)")))
      << result.err;
  EXPECT_TRUE(fake.log().empty());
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

TEST_F(StartUp, WithTooFewDescriptorsForPollEachIsCheckedByItself) {
#ifdef BRINDLOT_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime does not start under a limit of two descriptors";
#endif
  // poll refuses three entries under a limit of two; the check falls back
  // to asking each descriptor, reopens descriptor 1, and the run then
  // stops at the first probe, which needs more descriptors than allowed.
  RunOptions options;
  options.out = {StreamKind::closed};
  // A limit of two can hand out only the numbers 0 and 1, so reopening 1 works but the capture
  // fails with EMFILE, 24. Descriptor 2 is open already and stays usable, which is how the report
  // gets through.
  options.descriptor_limit = 2;
  const RunResult result = run(options);
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_NE(result.err.find("os error { number: 24, category: uncategorized"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(line_holding("src/main.cpp", "add_argument(\"sudo\")")),
            std::string::npos)
      << result.err;
}

} // namespace
} // namespace brindlot::testing
