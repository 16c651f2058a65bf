/*
 * Turns strace's text log into parsed calls, grouped by process, and answers questions about them.
 * The reader relies on the options in strace_wrapper: they put a pid before each call and print
 * strings in hex, which string_argument turns back into bytes. read_strace_log joins the halves of
 * interrupted calls before parse_call sees them. Order is kept within a process, not between
 * processes.
 */
#include "strace_log.hpp"

#include "fake_system.hpp"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace brindlot::testing {

namespace {

constexpr std::string_view unfinished_tail = " <unfinished ...>";

// "name(arguments) = result ...", the arguments split at the commas that
// stand outside brackets and strings.
SystemCall parse_call(const std::string& text) {
  SystemCall call;
  call.line = text;
  const std::size_t open = text.find('(');
  if (open == std::string::npos) {
    throw std::runtime_error("not a system call: " + text);
  }
  call.name = text.substr(0, open);
  // Commas count only at depth 0 and outside strings, so `openat(AT_FDCWD, "a,b", O_RDONLY) = 3`
  // has three arguments.
  int depth = 0;
  bool in_string = false;
  std::string current;
  std::size_t i = open + 1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      current += c;
      // The escaped character is taken together with its backslash, so that \" does not end the
      // string.
      if (c == '\\' && i + 1 < text.size()) {
        current += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (depth == 0 && (c == ',' || c == ')')) {
      // An empty piece adds nothing, so `getpid()` has no arguments.
      const std::size_t start = current.find_first_not_of(' ');
      if (start != std::string::npos) {
        call.arguments.push_back(current.substr(start));
      }
      current.clear();
      if (c == ')') {
        break;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    }
    current += c;
  }
  // The search starts at the closing parenthesis, so a "= " inside the arguments is not taken for
  // the result.
  const std::size_t equals = text.find("= ", i);
  if (equals == std::string::npos) {
    throw std::runtime_error("no result in: " + text);
  }
  const std::string result = text.substr(equals + 2, text.find(' ', equals + 2) - equals - 2);
  if (result != "?") {
    // Base 0 reads decimal results as well as 0x addresses; for "= -1 ENOENT (...)" the text ends
    // at the space and gives -1.
    call.result = std::strtoll(result.c_str(), nullptr, 0);
  }
  return call;
}

} // namespace

const std::string& SystemCall::argument(std::size_t index) const {
  if (index >= arguments.size()) {
    throw std::runtime_error("no argument " + std::to_string(index) + " in: " + line);
  }
  return arguments[index];
}

// Compares whole flags: "O_RDONLY|O_CLOEXEC" holds "O_CLOEXEC" but not "O_CLO".
bool SystemCall::has_flag(std::size_t index, std::string_view flag) const {
  std::string_view flags = argument(index);
  for (;;) {
    const std::size_t bar = flags.find('|');
    if (flags.substr(0, bar) == flag) {
      return true;
    }
    if (bar == std::string_view::npos) {
      return false;
    }
    flags.remove_prefix(bar + 1);
  }
}

const std::vector<SystemCall>& StraceLog::of(int pid) const {
  // Static, because the returned reference must outlive the call.
  static const std::vector<SystemCall> none;
  const auto found = calls.find(pid);
  return found == calls.end() ? none : found->second;
}

std::string StraceLog::program_of(int pid) const {
  // Failed tries along PATH have result -1 and are passed over; the first success counts.
  for (const SystemCall& call : of(pid)) {
    if (call.name == "execve" && call.result == 0) {
      return string_argument(call.argument(0)).value_or("");
    }
  }
  return "";
}

// The program to run is appended to this list, so log_path must directly follow -o.
std::vector<std::string> strace_wrapper(const std::string& log_path) {
  // Children followed; every byte of a string in hex, and whole strings,
  // so that paths and banners can be compared byte for byte; no notes on
  // processes attaching or ending among the calls.
  return {"strace", "-f", "-qq", "-xx", "-s", "4096", "-o", log_path};
}

StraceLog read_strace_log(const std::string& log_path) {
  StraceLog log;
  // The first half of a call that another process interrupted, by pid.
  std::map<int, std::string> pending;
  std::istringstream lines(read_file(log_path));
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t space = line.find(' ');
    const int pid = std::atoi(line.substr(0, space).c_str());
    // strace pads short pids.
    std::string text = line.substr(line.find_first_not_of(' ', space));
    if (log.first_pid == 0) {
      log.first_pid = pid;
    }
    // These lines hold no call, and parse_call would throw on them.
    if (text.starts_with("---") || text.starts_with("+++")) {
      continue; // a signal delivered, or the process gone
    }
    // `read(3,  <unfinished ...>` and the later `<... read resumed>"\x61", 1) = 1` become `read(3,
    // "\x61", 1) = 1`.
    if (text.starts_with("<... ")) {
      const std::size_t resumed = text.find("resumed>");
      text = pending[pid] + text.substr(resumed + std::string_view("resumed>").size());
      pending.erase(pid);
    }
    // Checked after the join, so a joined call that is cut off again goes back to pending whole. A
    // half that is never resumed does not reach the log.
    if (text.ends_with(unfinished_tail)) {
      pending[pid] = text.substr(0, text.size() - unfinished_tail.size());
      continue;
    }
    log.calls[pid].push_back(parse_call(text));
  }
  return log;
}

std::optional<std::string> string_argument(std::string_view argument) {
  if (argument.size() < 2 || argument.front() != '"') {
    return std::nullopt;
  }
  std::string bytes;
  for (std::size_t i = 1; i < argument.size() && argument[i] != '"'; ++i) {
    // Each escape takes four characters, three skipped here and one by the loop: `"\x2f\x61"`
    // gives "/a". Anything after the closing quote is ignored.
    if (argument[i] == '\\' && i + 3 < argument.size() && argument[i + 1] == 'x') {
      bytes += static_cast<char>(std::stoi(std::string(argument.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      bytes += argument[i];
    }
  }
  return bytes;
}

} // namespace brindlot::testing
