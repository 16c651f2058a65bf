#pragma once
// Whether a tool the tests put in front of the program (strace, valgrind)
// is on the test process's own search path, as the harness looks for it.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace brindlot::testing {

inline bool on_search_path(const std::string& program) {
  const char* const search_path = std::getenv("PATH");
  std::string_view rest = search_path != nullptr ? search_path : "";
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string candidate = std::string(rest.substr(0, colon)) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    if (colon == std::string_view::npos) {
      return false;
    }
    rest.remove_prefix(colon + 1);
  }
}

} // namespace brindlot::testing
