// The process-wide log: levels 0 error, 1 warning, 2 verbose; lines reach the host's debug log.
// Also the fatal routine of the bridge and utility code.
#pragma once

#include <cstdarg>

#include "zlibc/debuglog.h"

namespace hollowreed::quemo {

// A line is written when its level is not above the current level (0 at load). The text is
// formatted into 512 bytes (cut at 511 characters); a text longer than 128 characters goes out
// in 124-character pieces, each ended by "+++" when at least 124 characters remain at its start.
void log(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vlog(unsigned level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// Stores the level and logs "Log level set to <level>" at level 0.
void setLogLevel(unsigned level);
unsigned getLogLevel();
// Whether a line of this level would be written now (an inline read: hot paths ask it before a
// line whose arguments cost nothing, to skip the call).
inline bool willLog(unsigned level) { return level <= zlibc::debug_level(); }

// Logs "QUEMO Crashed @ <file>, <line>, <function>" at level 0, traps when a debugger is
// attached, then aborts. `file` is the source path cut to its layer ("util/IOMultiplexer").
[[noreturn]] void crash(const char* file, int line, const char* function);

}  // namespace hollowreed::quemo
