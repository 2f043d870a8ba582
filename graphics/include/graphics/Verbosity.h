// The graphics verbosity: one process-wide word, 0 at load, set by the graphics start-up (and by
// tests). Gated lines are written only while it is at least 1, and, like every line, only when
// the log level allows them.
#pragma once

#include <atomic>

namespace graphics {

namespace detail {
extern std::atomic<unsigned> verbosityWord;
}

// Read inline: gated lines sit on hot paths (make-current, the current-context query).
inline unsigned verbosity() { return detail::verbosityWord.load(std::memory_order_relaxed); }
void setVerbosity(unsigned value);

// A log line written only while the verbosity is at least 1.
void gatedLog(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A line straight to the host's debug log (not through the logger), while the verbosity is at
// least 1.
void gatedDebugPrint(int level, const char* text);

}  // namespace graphics
