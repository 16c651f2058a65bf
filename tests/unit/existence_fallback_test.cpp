// The hand-over from statx to stat on a system where statx cannot be used.
// It is decided once per process, so CTest runs this once per scenario, with
// FAKE_STATX naming the way statx fails (see tests/existence.cmake).

#include "existence_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace brindlot::testing {
namespace {

struct Scenario {
  std::string_view mode;
  // The first test of the run, on an existing file, where the failure is judged.
  Observed first;
  // Whether statx answers from then on; otherwise stat does.
  bool statx_kept;
};

const Scenario scenarios[] = {
    {"enosys", {"present", {1, 0, 1}}, false},
    {"eperm-check-einval", {"present", {2, 1, 1}}, false},
    {"eperm-check-efault", {"absent EPERM", {2, 1, 0}}, true},
};

struct Later {
  std::string location;
  std::string real_answer;
};

TEST(Fallback, TheFirstFailingStatxDecidesForTheRun) {
  const char* mode = std::getenv("FAKE_STATX");
  ASSERT_NE(mode, nullptr) << "run through CTest, which sets FAKE_STATX";
  const Scenario* scenario = nullptr;
  for (const Scenario& s : scenarios) {
    if (s.mode == mode) {
      scenario = &s;
    }
  }
  ASSERT_NE(scenario, nullptr) << "no scenario for FAKE_STATX=" << mode;

  ScratchDir scratch;
  scratch.file("tool");
  scratch.directory("dir");
  scratch.symlink("missing", "dangling");

  EXPECT_EQ(observe(scratch.path("tool")), scenario->first);

  const std::vector<Later> later = {
      {scratch.path("tool"), "present"},
      {scratch.path("dir"), "present"},
      {scratch.path("missing"), "absent ENOENT"},
      {scratch.path("dangling"), "absent ENOENT"},
      {"", "absent ENOENT"},
      {scratch.padded("tool", 600), "present"},
  };
  for (const Later& query : later) {
    const Observed expected = scenario->statx_kept
                                  ? Observed{"absent EPERM", {1, 0, 0}}
                                  : Observed{query.real_answer, {0, 0, 1}};
    EXPECT_EQ(observe(query.location), expected) << query.location;
  }
  EXPECT_EQ(observe(scratch.path("tool") + '\0'), (Observed{absent_nul_byte, {0, 0, 0}}));
}

} // namespace
} // namespace brindlot::testing
