#pragma once
// What the existence tests share: the answer of one test together with the
// statx and stat calls it made, and a scratch folder to point it at.

#include "existence.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

// Counters of the fake_statx library that these tests link.
extern "C" {
unsigned long fake_statx_calls();
unsigned long fake_statx_check_calls();
unsigned long fake_stat_calls();
}

namespace brindlot::testing {

struct CallCount {
  unsigned long statx = 0; // every call, the checks among them
  unsigned long checks = 0;
  unsigned long stat = 0;
  bool operator==(const CallCount&) const = default;
};

// "present", "absent ENOENT", or "absent: " and the text of an error
// without a number.
inline std::string describe(const std::expected<void, Error>& answer) {
  if (answer) {
    return "present";
  }
  if (const auto* os = std::get_if<OsError>(&answer.error())) {
    const char* name = ::strerrorname_np(os->number);
    return "absent " + (name != nullptr ? std::string(name) : std::to_string(os->number));
  }
  return "absent: " + std::string(std::get<FixedMessageError>(answer.error()).text);
}

inline const std::string absent_nul_byte = "absent: " + std::string(nul_byte_error.text);

struct Observed {
  std::string answer;
  CallCount calls;
  bool operator==(const Observed&) const = default;
  friend void PrintTo(const Observed& observed, std::ostream* out) {
    *out << observed.answer << " after statx " << observed.calls.statx << " (checks "
         << observed.calls.checks << "), stat " << observed.calls.stat;
  }
};

inline Observed observe(std::string_view location) {
  const CallCount before{fake_statx_calls(), fake_statx_check_calls(), fake_stat_calls()};
  const std::string answer = describe(test_existence(location));
  return {answer,
          {fake_statx_calls() - before.statx, fake_statx_check_calls() - before.checks,
           fake_stat_calls() - before.stat}};
}

// Made with plain POSIX calls, so that setting it up goes past the fake.
class ScratchDir {
public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "existence-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    root_ = pattern;
  }
  ~ScratchDir() { std::filesystem::remove_all(root_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view name) const { return root_ + "/" + std::string(name); }

  void file(std::string_view name, mode_t mode = 0755) const {
    const int fd = ::open(path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    EXPECT_NE(fd, -1) << "open " << name << ": " << std::strerror(errno);
    if (fd != -1) {
      ::close(fd);
    }
  }
  void directory(std::string_view name) const {
    EXPECT_EQ(::mkdir(path(name).c_str(), 0755), 0) << name << ": " << std::strerror(errno);
  }
  void symlink(std::string_view target, std::string_view name) const {
    EXPECT_EQ(::symlink(std::string(target).c_str(), path(name).c_str()), 0)
        << name << ": " << std::strerror(errno);
  }
  void remove(std::string_view name) const {
    EXPECT_EQ(::unlink(path(name).c_str()), 0) << name << ": " << std::strerror(errno);
  }

  // A name for `entry` of exactly `length` bytes: the root, as many slashes
  // as it takes, and `entry`.
  std::string padded(std::string_view entry, std::size_t length) const {
    EXPECT_GT(length, root_.size() + entry.size());
    return root_ + std::string(length - root_.size() - entry.size(), '/') + std::string(entry);
  }

private:
  std::string root_;
};

} // namespace brindlot::testing
