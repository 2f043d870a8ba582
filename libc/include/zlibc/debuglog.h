// The system's low-level debug log, the debugger check and the one fatal routine. They sit in the
// system library so that every layer, the lowest included, logs and crashes the same way;
// hollowreed::quemo's log, Zephrin::Platform's log and every crash helper are built on them.
#pragma once

#include <atomic>
#include <cstdarg>

namespace zlibc {

// Levels 0 error, 1 warning, 2 verbose. A line is written when its level is not above the
// current level (0 at load). The text is formatted into 512 bytes (cut at 511 characters); a text
// longer than 128 characters goes out in 124-character pieces, each ended by "+++" when at least
// 124 characters remain at its start. Lines reach the host through sys_debug_print.
void debug_log(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void debug_vlog(unsigned level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// Only stores the level (hollowreed::quemo::setLogLevel also logs the change).
void debug_set_level(unsigned level);
namespace detail {
extern std::atomic<unsigned> gLevel;
}  // namespace detail
// Read inline: hot paths ask before they format a line that the level would drop.
inline unsigned debug_level() { return detail::gLevel.load(std::memory_order_relaxed); }

// Whether a tracer (debugger) is attached: a cached answer, looked up again (TracerPid in
// /proc/self/status) at most every 250 ms of the tick clock. The clock (a gate call) is read at
// every 1,024th ask only, so an ask costs a few loads and a store.
namespace detail {
// 0: not looked yet, 1: no debugger, 2: a debugger; and the asks since the last clock read.
extern std::atomic<unsigned> gDebuggerState;
extern std::atomic<unsigned> gDebuggerAsks;
bool debugger_look_if_due();
}  // namespace detail

inline bool debugger_attached() {
    const unsigned state = detail::gDebuggerState.load(std::memory_order_relaxed);
    // A count that two threads may bump as one: it only spaces out the clock reads.
    const unsigned asks = detail::gDebuggerAsks.load(std::memory_order_relaxed) + 1;
    detail::gDebuggerAsks.store(asks, std::memory_order_relaxed);
    if (state != 0 && asks % 1024 != 0) return state == 2;
    return detail::debugger_look_if_due();
}

// Looks now, stores the answer for debugger_attached and answers it.
bool debugger_check();

// The end of every fatal path: traps when a debugger is attached (looked up now), then aborts.
[[noreturn]] void debug_abort();
// The crash routines' line: logs "<kind> Crashed @ <file>, <line>, <function>" at level 0, then
// debug_abort (hollowreed::quemo::crash is "QUEMO", webkitCrash "Webkit").
[[noreturn]] void debug_crash(const char* kind, const char* file, int line, const char* function);

// The thread the start-up recorded as the main thread (hollowreed::quemo::setMainThread).
void set_main_thread();
bool is_main_thread();

}  // namespace zlibc
