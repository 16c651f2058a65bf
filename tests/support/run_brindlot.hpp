#pragma once
// Runs the built program as a user would, with the environment and the
// standard descriptors a test chooses, and hands back what it did.

#include <sys/resource.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brindlot::testing {

enum class StreamKind {
  pipe,        // read by the harness (stdout, stderr) or empty (stdin)
  closed,
  null_device, // "/dev/null" read and write
  read_only,   // "/dev/null" open for reading only
  file,        // `path`, created or truncated, write-only
  device_full, // "/dev/full"
  broken_pipe, // a pipe whose reader has gone
};

struct Stream {
  Stream(StreamKind kind = StreamKind::pipe, std::string path = {})
      : kind(kind), path(std::move(path)) {}
  StreamKind kind;
  std::string path;
};

struct RunOptions {
  std::vector<std::string> wrapper{};     // a program that runs brindlot (strace, valgrind)
  std::vector<std::string> arguments{};   // after argv[0]
  std::vector<std::string> environment{}; // the whole environment
  Stream in{StreamKind::null_device};
  Stream out{StreamKind::pipe};
  Stream err{StreamKind::pipe};
  bool err_joins_out = false; // stderr the same descriptor as stdout
  bool ignore_sigchld = false;
  std::optional<rlim_t> descriptor_limit{};
  std::optional<rlim_t> address_space_limit{};
  // One call of the program made to fail once: FAKE_FAULT, as
  // tests/preload/fake_fault.cpp reads it. A fault that never struck
  // makes the run throw.
  std::string fault{};
};

struct RunResult {
  std::optional<int> exit_status; // none when ended by a signal
  int signal = 0;
  long max_resident_kib = 0;
  std::string out;
  std::string err;
  // "pipe:[inode]" of the pipes the harness gave as stdin, stdout and
  // stderr, for comparing with what a child saw.
  std::string in_target, out_target, err_target;
};

RunResult run_brindlot(const RunOptions& options);

// The environment variables every run needs beyond PATH (sanitizer
// settings in that build); empty otherwise.
std::vector<std::string> base_environment();

} // namespace brindlot::testing
