#pragma once

namespace brindlot {

// Makes the process-wide settings, runs `main_routine` and gives the exit
// status: 0 when it returns, 101 when a fatal stop ended it.
[[nodiscard]] int start_up(void (*main_routine)());

} // namespace brindlot
