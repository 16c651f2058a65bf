#pragma once

#include "error.hpp"

#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace brindlot {

// What a failing operation gave instead of success.
using StopCause = std::variant<OsError, FixedMessageError, DecodingError>;

// Thrown by the stop once its report is written; only the start-up
// procedure catches it, so the main routine ends at once.
struct FatalStopped {};

[[nodiscard]] std::string long_form(const StopCause& cause);
[[nodiscard]] std::string short_form(const Error& error);

// The three forms of message a report can carry.
[[nodiscard]] std::string general_message(const StopCause& cause);
[[nodiscard]] std::string printing_message(const Error& error);
[[nodiscard]] std::string error_pipe_read_message(OsError error);
[[nodiscard]] std::string error_pipe_length_message(std::size_t length);
[[nodiscard]] std::string error_pipe_tag_message(std::string_view report);
[[nodiscard]] std::string error_pipe_reap_message(OsError error);

// Writes the failure report for `message` at `where` on descriptor 2 and
// ends the run with status 101.
[[noreturn]] void fatal_stop(std::string_view message, std::source_location where);

inline StopCause to_stop_cause(const Error& error) {
  return std::visit([](const auto& e) -> StopCause { return e; }, error);
}
inline StopCause to_stop_cause(const OsError& error) { return error; }
inline StopCause to_stop_cause(const DecodingError& error) { return error; }

// The value of a result whose success is required; a failure is a fatal
// stop at the caller's position. Inlined even unoptimised, so that a stack
// trace begins at the step that made the demand.
template <typename T, typename E>
[[gnu::always_inline]] inline T demand(std::expected<T, E>&& result,
                                      std::source_location where = std::source_location::current()) {
  if (!result) {
    fatal_stop(general_message(to_stop_cause(result.error())), where);
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  }
}

} // namespace brindlot
