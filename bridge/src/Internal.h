// Helpers shared by the bridge transport's sources.
#pragma once

namespace hollowreed::bridge::detail {

// Logs the formatted line at level 0, then ends the process through hollowreed::quemo::crash with
// the source path, line and function.
[[noreturn]] void fail(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace hollowreed::bridge::detail
