#pragma once
// A temporary folder that stands in for the machine: a fake `which` and
// fake tools on a PATH of their own, and the log they all write.

#include "run_brindlot.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brindlot::testing {

// One process's line in the log (see tests/fixtures/record.hpp).
struct Record {
  std::string event; // "start" or "end"
  std::map<std::string, std::string> fields;
  std::vector<std::string> argv;
  std::string name() const { return fields.at("name"); }
};

// The records in the text of a log, in order.
std::vector<Record> parse_records(std::string_view log);

class FakeSystem {
public:
  FakeSystem();
  ~FakeSystem();
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  const std::string& root() const { return root_; }
  const std::string& bin() const { return bin_; }

  // What `which NAME` prints on stdout, byte for byte.
  void answer(std::string_view name, std::string_view bytes);
  void answer_stderr(std::string_view name, std::string_view bytes);
  void answer_status(std::string_view name, int status);
  // `which NAME` answers only after this long.
  void delay_answer(std::string_view name, int milliseconds);

  // Installs the fake tool at bin/NAME and answers `which NAME` with its
  // path and a line feed. Gives the path.
  std::string install(std::string_view name);
  // Installs the fake tool at `path` (outside the PATH folder).
  void install_at(const std::string& path);

  // PATH on the fake folder only, the log, the answers, and `extra`.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;

  // Runs the program on this fake machine; `options.environment` holds
  // only what comes on top of environment().
  RunResult run(RunOptions options = {}) const;

  std::vector<Record> log() const;
  // Only the records of processes other than `which`.
  std::vector<Record> tool_starts() const;

private:
  std::string root_;
  std::string bin_;
  std::string answers_;
};

std::string percent_decode(std::string_view text);
void write_file(const std::string& path, std::string_view bytes);
std::string read_file(const std::string& path);

} // namespace brindlot::testing
