// Helpers shared by the bridge transport's sources.
#pragma once

namespace hollowreed::bridge::detail {

// Logs "QUEMO Crashed @ file, line, function" at level 0, traps when a debugger is attached and
// aborts.
[[noreturn]] void crash(const char* file, int line, const char* function);

// Logs the format (with one int value) at level 0, then crash().
[[noreturn]] void fail(const char* file, int line, const char* function, const char* format, int value = 0);

// The calling thread's errno as the host left it.
int lastError();

}  // namespace hollowreed::bridge::detail
