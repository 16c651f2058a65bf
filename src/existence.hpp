#pragma once

#include "error.hpp"

#include <expected>
#include <string_view>

namespace brindlot {

// Present (success) when `location` names an existing file system entry,
// symbolic links followed; absent with the query's error otherwise.
[[nodiscard]] std::expected<void, Error> test_existence(std::string_view location);

} // namespace brindlot
