#pragma once

#include <string_view>

namespace brindlot {

// Hands the whole line to descriptor 1 before returning. A descriptor not
// open for writing drops the line silently; any other failure is a fatal stop.
void print_banner(std::string_view line);

} // namespace brindlot
