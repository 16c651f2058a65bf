// The nine probes: how `which` is asked, what its answers become, and how
// the run stops when a probe fails.

#include "banners.hpp"
#include "fake_system.hpp"
#include "run_brindlot.hpp"
#include "source_position.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>

namespace brindlot::testing {
namespace {

// The order counts: the recorded `which` calls are compared with this list index by index, so it
// has to follow the order in which the program probes.
const std::vector<std::string> probe_names = {"sudo",    "apt",     "dnf",  "pacman",    "urpmi",
                                              "zypper", "flatpak", "snap", "pip-review"};

// Finds the position through the source text of the probe's own argument, so the expected reports
// carry no fixed line numbers; rewording that call in src/main.cpp breaks the lookup.
std::string capture_position(const std::string& name) {
  return position_of("src/main.cpp", "add_argument(\"" + name + "\")", "demand");
}

std::string decoding_position(const std::string& name) {
  // A hyphen cannot stand in a C++ identifier, so "pip-review" is searched for as
  // `decode_utf8(pip_review_probe`; the other names serve as they are.
  std::string variable = name == "pip-review" ? "pip_review" : name;
  return position_of("src/main.cpp", "decode_utf8(" + variable + "_probe", "demand");
}

// Keeps the log's order, which the callers rely on when they match calls to probes or count how
// far a run got.
std::vector<Record> which_calls(const FakeSystem& fake) {
  std::vector<Record> calls;
  for (const Record& record : fake.log()) {
    if (record.name() == "which") {
      calls.push_back(record);
    }
  }
  return calls;
}

TEST(Probes, AskWhichForEachNameInTurnWithNoStreamOfTheirOwnAndNothingPrinted) {
  FakeSystem fake;
  for (const auto& name : probe_names) {
    // Each probe gets a location of its own under a directory that is never made, so all nine
    // answers are decoded and yet no update command starts.
    fake.answer(name, fake.root() + "/absent/" + name + "\n");
  }
  const RunResult result = fake.run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, nothing_found_output);
  EXPECT_EQ(result.err, "");

  const std::vector<Record> calls = which_calls(fake);
  // Fatal on a mismatch, since the loop below indexes `probe_names` by the position of the call.
  ASSERT_EQ(calls.size(), probe_names.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(probe_names[i]);
    EXPECT_EQ(calls[i].argv, (std::vector<std::string>{"which", probe_names[i]}));
    EXPECT_EQ(calls[i].fields.at("fd0"), "/dev/null,r");
    EXPECT_TRUE(calls[i].fields.at("fd1").starts_with("pipe:")) << calls[i].fields.at("fd1");
    EXPECT_TRUE(calls[i].fields.at("fd2").starts_with("pipe:")) << calls[i].fields.at("fd2");
    EXPECT_NE(calls[i].fields.at("fd1"), calls[i].fields.at("fd2"));
    // The program's own standard output can be a pipe too, so the "pipe:" prefix alone would not
    // tell a capture from an inherited stream.
    EXPECT_NE(calls[i].fields.at("fd1"), result.out_target + ",w");
    EXPECT_EQ(calls[i].fields.at("fds"), "0,1,2") << "no descriptor of the program leaks";
    // The start-up ignores SIGPIPE, and an ignored signal stays ignored across exec, so "default"
    // shows that it was reset for the child.
    EXPECT_EQ(calls[i].fields.at("sigpipe"), "default");
    // Compared with the test process's own group and session, so this holds only while neither the
    // harness nor the program moves to new ones.
    EXPECT_EQ(calls[i].fields.at("pgid"), std::to_string(::getpgrp())) << "the program's group";
    EXPECT_EQ(calls[i].fields.at("sid"), std::to_string(::getsid(0))) << "the program's session";
  }
}

TEST(Probes, WhatWhichSaysOnItsErrorStreamOrByItsStatusIsIgnored) {
  FakeSystem fake;
  const std::string sudo = fake.install("sudo");
  fake.answer_stderr("sudo", "which: some complaint\n");
  fake.answer_status("sudo", 1);
  const std::string apt = fake.install("apt");
  fake.answer_status("apt", 3);
  fake.answer_stderr("dnf", "which: no dnf in (/nowhere)\n");
  fake.answer_status("dnf", 1);
  const RunResult result = fake.run();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  const auto starts = fake.tool_starts();
  ASSERT_FALSE(starts.empty());
  // Both locations come from probes that exited with a failure status, 1 for sudo and 3 for apt,
  // so the printed answer alone decided.
  EXPECT_EQ(starts[0].argv, (std::vector<std::string>{sudo, apt, "update", "-y"}));
}

TEST(Probes, WithoutWhichTheRunStopsAtTheFirstProbe) {
  FakeSystem fake;
  std::filesystem::remove(fake.bin() + "/which");
  const RunResult result = fake.run();
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.out, start_banners);
  EXPECT_TRUE(result.err.starts_with(
      "thread 'main' stopped: a required operation failed: os error { number: 2, category: "
      "not_found, text: \"No such file or directory\" } at " + capture_position("sudo") + "\n"))
      << result.err;
  EXPECT_TRUE(result.err.ends_with("\nnote: run with BRINDLOT_BACKTRACE=1 to show a stack trace\n"));
  // One line feed ends the report and one ends the note, so nothing else reached the error stream.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2);
}

TEST(Probes, AnAnswerThatIsNotUtf8StopsTheRunAtThatProbesDecoding) {
  struct Case {
    std::string answer;
    std::string bytes;
    std::string outcome;
  };
  // In the first answer 0xE9 (233) opens a three-byte sequence, but the line feed after it cannot
  // continue one: three valid bytes, then a fault of length 1. In the second 0xC3 (195) needs one
  // more byte and the input ends, so there is no length. The 10 in the first byte list shows that
  // decoding sees the answer before its line feed is trimmed.
  const Case cases[] = {
      {"/b/\xE9\n", "[47, 98, 47, 233, 10]", "{ valid_up_to: 3, error_length: some(1) }"},
      {"/b/\xC3", "[47, 98, 47, 195]", "{ valid_up_to: 3, error_length: none }"},
  };
  for (const Case& c : cases) {
    FakeSystem fake;
    fake.answer("apt", c.answer);
    const RunResult result = fake.run();
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.out, start_banners);
    EXPECT_TRUE(result.err.starts_with("thread 'main' stopped: a required operation failed: utf-8 error { bytes: " +
                                       c.bytes + ", outcome: " + c.outcome + " } at " +
                                       decoding_position("apt") + "\n"))
        << result.err;
    // The two are sudo and apt: an answer is decoded before the next name is asked.
    EXPECT_EQ(which_calls(fake).size(), 2u) << "the later probes do not run";
  }
}

TEST(Probes, WithChildTerminationIgnoredTheFirstWaitFails) {
  FakeSystem fake;
  RunOptions options;
  // With SIGCHLD ignored, a disposition that exec keeps, the kernel reaps children by itself, so
  // waiting for one fails with ECHILD, number 10.
  options.ignore_sigchld = true;
  const RunResult result = fake.run(options);
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.out, start_banners);
  EXPECT_TRUE(result.err.starts_with(
      "thread 'main' stopped: a required operation failed: os error { number: 10, category: "
      "uncategorized, text: \"No child processes\" } at " + capture_position("sudo") + "\n"))
      << result.err;
  // The child did run; it is the wait after it that fails.
  EXPECT_EQ(which_calls(fake).size(), 1u);
}

// The capture reports the read that failed itself, at its own position,
// rather than handing it back to the probe.
TEST(Probes, AFailedReadOfACapturePipeStopsTheRunAtTheCapturesRead) {
  const std::pair<std::string, std::string> cases[] = {
      {"read-capture:EIO",
       R"(os error { number: 5, category: uncategorized, text: "Input/output error" })"},
      {"read-capture:EINVAL",
       R"(os error { number: 22, category: invalid_input, text: "Invalid argument" })"},
  };
  for (const auto& [fault, cause] : cases) {
    SCOPED_TRACE(fault);
    FakeSystem fake;
    const RunResult result = fake.run({.fault = fault});
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.out, start_banners);
    EXPECT_TRUE(result.err.starts_with(
        "thread 'main' stopped: a required operation failed: " + cause + " at " +
        position_of("src/command.cpp", "fatal_stop(general_message(read", "current") + "\n"))
        << result.err;
    EXPECT_EQ(which_calls(fake).size(), 1u);
  }
}

TEST(Probes, EachDemandHasItsOwnPosition) {
  std::set<std::string> positions;
  for (const auto& name : probe_names) {
    positions.insert(capture_position(name));
    positions.insert(decoding_position(name));
  }
  // Nine captures and nine decodings make 18 distinct positions. If two coincided, the tests above
  // could not tell which probe had stopped the run.
  EXPECT_EQ(positions.size(), 2 * probe_names.size());
}

// Under a limit on the address space, with the size that could not be had
// in the message: the capture's buffer doubling past the limit, and the
// copy of a huge sudo location that the apt command is built with.
TEST(Probes, RunningOutOfMemoryAbortsWithTheSizeAskedFor) {
#ifdef BRINDLOT_SANITIZED
  GTEST_SKIP() << "the sanitizer runtime cannot live under a small address-space limit";
#else
  constexpr std::size_t mib = 1 << 20;
  struct Case {
    std::size_t sudo_answer;
    bool apt_present;
    rlim_t limit;
    std::size_t failed_size;
    std::string printed;
  };
  // In the second case the 64 MiB buffer and the 48 MiB copy would need 112 MiB under a limit of
  // 104; the extra byte asked for is the string's terminator. In the last, a buffer of 64 MiB asks
  // for 128 MiB, printed as 134217728.
  const Case cases[] = {
      // Grown to 32 MiB, the buffer cannot double again.
      {64 * mib, false, 48 * mib, 64 * mib, start_banners},
      // The 64 MiB buffer fits; another 48 MiB for the copy does not.
      {48 * mib, true, 104 * mib, 48 * mib + 1, start_banners + apt_banner},
      // A size of nine digits.
      {128 * mib, false, 96 * mib, 128 * mib, start_banners},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failed_size);
    FakeSystem fake;
    // Plain ASCII with no line feed: it decodes without a fault and trimming takes nothing off, so
    // the copy is exactly as long as the answer.
    fake.answer("sudo", std::string(c.sudo_answer, 'x'));
    if (c.apt_present) {
      fake.install("apt");
    }
    RunOptions options;
    options.address_space_limit = c.limit;
    const RunResult result = fake.run(options);
    // A process ended by a signal has no exit status, which sets this abort apart from a fatal
    // stop with its 101.
    EXPECT_EQ(result.exit_status, std::nullopt);
    EXPECT_EQ(result.signal, SIGABRT);
    // The whole error stream is compared, so neither a stop report nor the stack trace note may
    // accompany the message.
    EXPECT_EQ(result.err, "memory allocation of " + std::to_string(c.failed_size) + " bytes failed\n");
    EXPECT_EQ(result.out, c.printed);
  }
#endif
}

} // namespace
} // namespace brindlot::testing
