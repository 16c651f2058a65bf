// Memory and descriptors over a whole run: memcheck finds nothing wrong in
// a run that starts every tool, and a probe that writes far more than a
// pipe holds on both streams is captured whole, in little more memory
// than the bytes themselves.

#include "banners.hpp"
#include "fake_system.hpp"
#include "run_brindlot.hpp"
#include "search_path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace brindlot::testing {
namespace {

// The descriptors that memcheck lists as open at exit ("Open file
// descriptor 4: /dev/null"), each with what it names.
std::vector<std::pair<int, std::string>> open_at_exit(const std::string& log) {
  std::vector<std::pair<int, std::string>> open;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t start = line.find("== Open ");
    const std::size_t colon = line.find(':', start);
    if (start == std::string::npos || colon == std::string::npos) {
      continue;
    }
    const std::string head = line.substr(0, colon);
    const std::size_t target = line.find_first_not_of(' ', colon + 1);
    open.emplace_back(std::stoi(head.substr(head.rfind(' ') + 1)),
                      target == std::string::npos ? "" : line.substr(target));
  }
  return open;
}

TEST(Memory, AFullRunUnderMemcheckHasNoInvalidAccessNoDefiniteLeakAndNoStrayDescriptor) {
#ifdef BRINDLOT_SANITIZED
  GTEST_SKIP() << "valgrind cannot run a program built with AddressSanitizer";
#endif
  ASSERT_TRUE(on_search_path("valgrind")) << "this test needs valgrind (Debian package valgrind)";
  FakeSystem fake;
  for (const char* name : {"sudo", "apt", "dnf", "pacman", "urpmi", "zypper", "flatpak", "snap",
                           "pip-review"}) {
    fake.install(name);
  }
  const std::string log_path = fake.root() + "/memcheck.log";
  const RunResult result =
      fake.run({.wrapper = {"valgrind", "--error-exitcode=99", "--leak-check=full",
                            "--errors-for-leak-kinds=definite", "--track-fds=yes",
                            "--log-file=" + log_path}});
  const std::string log = read_file(log_path);
  ASSERT_EQ(result.exit_status, 0) << log;
  EXPECT_EQ(result.err, "");
  const auto log_records = fake.log();
  EXPECT_EQ(std::count_if(log_records.begin(), log_records.end(),
                          [](const Record& record) { return record.event == "end"; }),
            11)
      << "every update command ran to its end";
  EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log;
  EXPECT_EQ(log.find("definitely lost: "), log.find("definitely lost: 0 bytes in 0 blocks")) << log;

  ASSERT_NE(log.find("FILE DESCRIPTORS: "), std::string::npos) << log;
  std::vector<std::pair<int, std::string>> stray;
  for (const auto& [fd, target] : open_at_exit(log)) {
    // memcheck counts its own log file among what the program inherited;
    // the harness starts it with nothing open above 2, so that is all
    // there can be.
    if (fd > 2 && target != log_path) {
      stray.emplace_back(fd, target);
    }
  }
  EXPECT_TRUE(stray.empty()) << log;
}

TEST(Memory, ACaptureOf64MiBOnEachStreamCompletesInAboutTwiceItsSize) {
  constexpr long mib_per_stream = 64;
  FakeSystem fake;
  std::filesystem::copy_file(FLOODING_WHICH_BINARY, fake.bin() + "/which",
                             std::filesystem::copy_options::overwrite_existing);
  // The apt location becomes 64 MiB of text: no path, so its block finds
  // nothing, like every other.
  const RunResult result = fake.run(
      {.environment = {"FLOOD_NAME=apt", "FLOOD_MIB=" + std::to_string(mib_per_stream)}});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, nothing_found_output);
  EXPECT_EQ(result.err, "");

  const long captured_kib = 2 * mib_per_stream * 1024;
  EXPECT_GE(result.max_resident_kib, captured_kib) << "the capture is held until the run ends";
#ifndef BRINDLOT_SANITIZED
  // The sanitizer's shadow memory would count too.
  EXPECT_LE(result.max_resident_kib, 2 * captured_kib + 8 * 1024);
#endif
}

} // namespace
} // namespace brindlot::testing
