// Whether a probed location names an existing entry, with a working statx.

#include "existence_support.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brindlot::testing {
namespace {

using namespace std::string_view_literals;

// Members are in the order statx, checks, stat: a single statx call, no check beside it and no
// hand-over to stat.
constexpr CallCount one_statx{1, 0, 0};
constexpr CallCount no_call{0, 0, 0};

// GoogleTest builds a new fixture for each test, so each one starts with its own untouched scratch
// folder and may add or remove entries freely.
class Existence : public ::testing::Test {
protected:
  // The process's first failing statx is judged, by one check call, before
  // any test counts calls; a working statx faults on it and stays in use.
  static void SetUpTestSuite() {
    // The empty location makes statx fail, which brings on the check. The total is 2 because
    // CallCount::statx includes checks: the query itself and one check. Without this step the
    // first absent case of a later test would count {2, 1, 0} and miss one_statx.
    EXPECT_EQ(observe(""), (Observed{"absent ENOENT", {2, 1, 0}}));
  }

  void SetUp() override {
    scratch.file("tool");
    scratch.file("data", 0644);
    scratch.directory("dir");
    scratch.symlink("tool", "link");
    scratch.symlink("missing", "dangling");
    // The two links name each other, so following either never reaches an entry. A link may be
    // made before its target exists, which is why loop_a can come first.
    scratch.symlink("loop_b", "loop_a");
    scratch.symlink("loop_a", "loop_b");
    scratch.file("named\n");
  }

  ScratchDir scratch;
};

struct Case {
  // Shown only when a case fails; several locations hold line ends that are hard to read in a
  // message.
  std::string label;
  std::string location;
  std::string answer;
};

TEST_F(Existence, AnswersWithOneStatxCallEach) {
  // One byte over the longest allowed component.
  const std::string too_long_component(NAME_MAX + 1, 'a');
  std::string beyond_path_max = scratch.root() + "/";
  // Each "./" leads back to the same folder, so the finished path would name the existing tool;
  // its length alone makes the call fail.
  while (beyond_path_max.size() <= PATH_MAX) {
    beyond_path_max += "./";
  }
  beyond_path_max += "tool";

  const std::vector<Case> cases = {
      {"regular file", scratch.path("tool"), "present"},
      {"no execute permission", scratch.path("data"), "present"},
      {"directory", scratch.path("dir"), "present"},
      {"device", "/dev/null", "present"},
      {"link to a file", scratch.path("link"), "present"},
      {"dangling link", scratch.path("dangling"), "absent ENOENT"},
      {"loop of links", scratch.path("loop_a"), "absent ELOOP"},
      {"missing", scratch.path("missing"), "absent ENOENT"},
      {"empty", "", "absent ENOENT"},
      {"file as a folder", scratch.path("data/x"), "absent ENOTDIR"},
      {"line feed ends an existing name", scratch.path("named\n"), "present"},
      {"the same name without it", scratch.path("named"), "absent ENOENT"},
      {"line feed after a name", scratch.path("tool\n"), "absent ENOENT"},
      {"carriage return after a name", scratch.path("tool\r"), "absent ENOENT"},
      {"several lines", scratch.path("tool\n") + scratch.path("tool"), "absent ENOENT"},
      {"component over NAME_MAX", scratch.path(too_long_component), "absent ENAMETOOLONG"},
      {"over PATH_MAX", beyond_path_max, "absent ENAMETOOLONG"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(observe(c.location), (Observed{c.answer, one_statx})) << c.label;
  }
}

TEST_F(Existence, ANulByteAnywhereIsAbsentWithoutASystemCall) {
  const std::string tool = scratch.path("tool");
  // The sv suffix keeps the NUL in the string; built from a plain "\0" literal it would be empty.
  // A C call would stop at the NUL and find the existing tool or root folder in four of these
  // cases, so passing the bytes on would wrongly give "present". The padded case is also too long
  // for the fixed copy.
  const std::string cases[] = {
      std::string("\0"sv),
      tool + '\0',
      std::string("\0"sv) + tool,
      scratch.root() + '\0' + "/tool",
      scratch.padded("tool", 500) + '\0',
  };
  for (const std::string& location : cases) {
    EXPECT_EQ(observe(location), (Observed{absent_nul_byte, no_call})) << location.size();
  }
}

// 383 bytes is the longest location that fits the fixed copy.
TEST_F(Existence, AnswersAlikeEitherSideOfTheFixedCopy) {
  for (const std::string_view entry : {"tool"sv, "dir"sv, "dangling"sv, "missing"sv}) {
    // The unpadded path sets the expected result, call counts included, so a longer location may
    // not cost additional calls either.
    const Observed short_form = observe(scratch.path(entry));
    // 383 is the last length that fits and 384 the first that does not. The padding is a run of
    // slashes, which path lookup treats as one.
    for (const std::size_t length : {383u, 384u, 385u, 1000u}) {
      const std::string location = scratch.padded(entry, length);
      ASSERT_EQ(location.size(), length);
      EXPECT_EQ(observe(location), short_form) << entry << " in " << length << " bytes";
    }
  }
}

TEST_F(Existence, EachTestQueriesAfresh) {
  const std::string location = scratch.path("flatpak");
  // The same location is asked three times while the entry appears and goes away; a remembered
  // answer would fail the second or third check.
  EXPECT_EQ(describe(test_existence(location)), "absent ENOENT");
  scratch.file("flatpak");
  EXPECT_EQ(describe(test_existence(location)), "present");
  scratch.remove("flatpak");
  EXPECT_EQ(describe(test_existence(location)), "absent ENOENT");
}

TEST_F(Existence, ARelativeLocationStartsAtTheWorkingDirectory) {
  const std::filesystem::path previous = std::filesystem::current_path();
  // The working directory belongs to the whole process. The checks below are EXPECT, not ASSERT,
  // so a mismatch still reaches the line that restores it.
  std::filesystem::current_path(scratch.path("dir"));
  const std::vector<Case> cases = {
      {"sibling folder's file", "../tool", "present"},
      {"own folder", ".", "present"},
      {"name that exists only beside the folder", "tool", "absent ENOENT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(observe(c.location), (Observed{c.answer, one_statx})) << c.label;
  }
  // Must come before the fixture removes the scratch folder, or later tests would run in a deleted
  // directory.
  std::filesystem::current_path(previous);
}

} // namespace
} // namespace brindlot::testing
