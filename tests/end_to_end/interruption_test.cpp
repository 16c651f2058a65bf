// Interrupted system calls and short writes: an interrupted call is
// repeated and a short write is followed by one of the rest, so a run in
// which one of them strikes once ends exactly as a run without.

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

TEST(Interruptions, AnInterruptedCallOrAShortWriteIsCompletedAndTheRunEndsAsWithout) {
  const RunResult plain = run_with_apt_only("");
  ASSERT_EQ(plain.exit_status, 101);
  ASSERT_EQ(plain.out, start_banners + apt_banner);

  for (const std::string fault :
       {"write-stdout:EINTR", "write-stderr:EINTR", "poll-start-up:EINTR", "poll-capture:EINTR",
        "read:EINTR", "waitpid:EINTR", "open-null:EINTR",
        // The first banner, and the first piece of the report.
        "write-stdout:short", "write-stderr:short"}) {
    SCOPED_TRACE(fault);
    const RunResult faulted = run_with_apt_only(fault);
    EXPECT_EQ(faulted.exit_status, plain.exit_status);
    EXPECT_EQ(faulted.out, plain.out);
    EXPECT_EQ(faulted.err, plain.err);
  }
}

} // namespace
} // namespace brindlot::testing
