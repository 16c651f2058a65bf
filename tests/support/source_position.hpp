#pragma once
// Finds where a step is written in the program's source, so that a test can
// say which position a failure report must carry.

#include <fstream>
#include <stdexcept>
#include <string>

namespace brindlot::testing {

// "FILE:LINE:" for the only line of FILE (relative to the project root)
// that contains `needle`.
inline std::string line_holding(const std::string& file, const std::string& needle) {
  std::ifstream source(std::string(BRINDLOT_SOURCE_DIR) + "/" + file);
  std::string line;
  std::string found;
  for (int number = 1; std::getline(source, line); ++number) {
    if (line.find(needle) != std::string::npos) {
      if (!found.empty()) {
        throw std::runtime_error(needle + " appears more than once in " + file);
      }
      found = file + ":" + std::to_string(number) + ":";
    }
  }
  if (found.empty()) {
    throw std::runtime_error(needle + " not found in " + file);
  }
  return found;
}

} // namespace brindlot::testing
