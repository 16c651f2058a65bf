#pragma once
// Finds where a step is written in the program's source, so that a test can
// say which position a failure report must carry.

#include <fstream>
#include <stdexcept>
#include <string>

namespace brindlot::testing {

// "FILE:LINE:COLUMN" of the call of `call` on the only line of FILE
// (relative to the project root) that contains `needle`. g++ places a call
// at its opening parenthesis, which is the column given.
inline std::string position_of(const std::string& file, const std::string& needle,
                               const std::string& call) {
  std::ifstream source(std::string(BRINDLOT_SOURCE_DIR) + "/" + file);
  std::string line;
  std::string found;
  for (int number = 1; std::getline(source, line); ++number) {
    if (line.find(needle) == std::string::npos) {
      continue;
    }
    if (!found.empty()) {
      throw std::runtime_error(needle + " appears more than once in " + file);
    }
    const std::size_t at = line.find(call + "(");
    if (at == std::string::npos) {
      throw std::runtime_error("no call of " + call + " beside " + needle + " in " + file);
    }
    found = file + ":" + std::to_string(number) + ":" + std::to_string(at + call.size() + 1);
  }
  if (found.empty()) {
    throw std::runtime_error(needle + " not found in " + file);
  }
  return found;
}

} // namespace brindlot::testing
