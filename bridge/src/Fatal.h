// The bridge transport's fatal routine: logs where it happened and ends the process.
#pragma once

namespace hollowreed::bridge::detail {

// Logs "QUEMO Crashed @ file, line, function" at level 0, traps when a debugger is attached and
// aborts.
[[noreturn]] void crash(const char* file, int line, const char* function);

}  // namespace hollowreed::bridge::detail
