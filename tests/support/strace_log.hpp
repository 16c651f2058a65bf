#pragma once
// Reads what `strace -f` recorded of a run, one list of system calls per
// process, so that a test can say which calls the program made and in
// what order.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlot::testing {

struct SystemCall {
  std::string name;
  // As strace printed them, split at the commas between arguments.
  std::vector<std::string> arguments;
  // None when strace printed "?" (the call did not return).
  std::optional<long long> result;
  // The whole call, its two halves joined where strace split it.
  std::string line;

  const std::string& argument(std::size_t index) const;
  // Whether the '|'-separated flags of argument `index` include `flag`.
  bool has_flag(std::size_t index, std::string_view flag) const;
};

struct StraceLog {
  int first_pid = 0; // the process that strace started
  std::map<int, std::vector<SystemCall>> calls;

  const std::vector<SystemCall>& of(int pid) const;
  // The program a process became: the path of its successful execve.
  std::string program_of(int pid) const;
};

// strace, with the options that read_strace_log understands, to put in
// front of the program; it writes its log to `log_path`.
std::vector<std::string> strace_wrapper(const std::string& log_path);

StraceLog read_strace_log(const std::string& log_path);

// The bytes of a string argument, which strace printed as "\xNN" escapes;
// none for an argument that is not a string (NULL, an address).
std::optional<std::string> string_argument(std::string_view argument);

} // namespace brindlot::testing
