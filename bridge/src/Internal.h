// Helpers shared by the bridge transport's sources.
#pragma once

namespace hollowreed::bridge::detail {

// Logs the format (with one int value) at level 0, then ends the process through
// hollowreed::quemo::crash with the source path, line and function.
[[noreturn]] void fail(const char* file, int line, const char* function, const char* format, int value = 0);

}  // namespace hollowreed::bridge::detail
