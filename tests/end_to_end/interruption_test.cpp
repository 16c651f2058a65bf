// Interrupted system calls: each is repeated, so a run in which one of the
// program's calls fails once with EINTR ends exactly as a run without.

#include "banners.hpp"
#include "fake_system.hpp"
#include "run_brindlot.hpp"

#include <gtest/gtest.h>

namespace brindlot::testing {
namespace {

// apt but no sudo: every probe is captured, then the first apt command
// cannot start and the report follows, so the run passes through every
// call that is repeated when interrupted.
RunResult run_with_apt_only(const std::string& fault) {
  FakeSystem fake;
  fake.install("apt");
  return fake.run({.fault = fault});
}

TEST(Interruptions, AnInterruptedCallIsRepeatedAndTheRunEndsAsWithout) {
  const RunResult plain = run_with_apt_only("");
  ASSERT_EQ(plain.exit_status, 101);
  ASSERT_EQ(plain.out, start_banners + apt_banner);

  for (const std::string place : {"write-stdout", "write-stderr", "poll-start-up", "poll-capture",
                                  "read", "waitpid", "open-null"}) {
    SCOPED_TRACE(place);
    const RunResult interrupted = run_with_apt_only(place + ":EINTR");
    EXPECT_EQ(interrupted.exit_status, plain.exit_status);
    EXPECT_EQ(interrupted.out, plain.out);
    EXPECT_EQ(interrupted.err, plain.err);
  }
}

} // namespace
} // namespace brindlot::testing
