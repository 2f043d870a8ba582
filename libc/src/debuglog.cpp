/*
 * Sends formatted debug text to the host's debug print call, filtered by a global level. Lines
 * longer than 128 characters are split into pieces of at most 124, each full piece marked "+++".
 * Whether a tracer is attached is also tracked, and the answer is cached for 250 ms of the tick
 * clock; debug_abort uses a fresh check to raise SIGTRAP before aborting. set_main_thread must
 * store a thread before is_main_thread can match it.
 */
#include "zlibc/debuglog.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zlibc/pthread.h"
#include "zlibc/stdio.h"
#include "zlibc/string.h"
#include "zlibc/syscalls.h"

namespace zlibc {
namespace {

constexpr std::size_t kLineBuffer = 512;
constexpr std::size_t kWholeLine = 128;
constexpr std::size_t kPiece = 124;
constexpr char kContinued[] = "+++";
constexpr std::uint64_t kDebuggerLookMs = 250;

using detail::gLevel;

void send(unsigned level, const char* text) { sys_debug_print(static_cast<int>(level), text); }

// When the debugger answer was looked up, in milliseconds of the tick clock.
std::atomic<std::uint64_t> gLookMs{0};

std::uint64_t tickMs() {
    static const std::uint32_t frequency = sys_tick_frequency();
    // Ticks are scaled to milliseconds; a reported frequency of 0 is treated as 1000, so each tick
    // then counts as one millisecond.
    return std::uint64_t{sys_tick_count()} * 1000 / (frequency != 0 ? frequency : 1000);
}

// TracerPid of this process, read from the Linux /proc (not the simulated file system).
bool tracerAttached() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return false;
    char line[256];
    bool attached = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            // A nonzero TracerPid means another process is tracing this one; a file without that
            // line leaves false.
            attached = std::atoi(line + 10) != 0;
            break;
        }
    }
    std::fclose(f);
    return attached;
}

std::atomic<pthread_t> gMainThread{0};

}  // namespace

void debug_log(unsigned level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    debug_vlog(level, format, ap);
    va_end(ap);
}

void debug_vlog(unsigned level, const char* format, va_list args) {
    if (level > gLevel.load(std::memory_order_relaxed)) return;
    char line[kLineBuffer];
    const int n = vsnprintf(line, sizeof line, format, args);
    // When formatting fails, the marker goes out at level 0, followed by the raw format string cut
    // to the buffer.
    if (n < 0) {
        send(0, "FORMAT ERROR");
        copy_string_bounded(line, format, sizeof line);
        send(0, line);
        return;
    }
    const std::size_t length = std::strlen(line);
    if (length <= kWholeLine) {
        send(level, line);
        return;
    }
    char piece[kPiece + sizeof kContinued];
    // For example, 300 characters go out as pieces at offsets 0, 124 and 248: the first two end in
    // "+++" and the last carries the remaining 52. A final piece of exactly 124 characters still
    // gets the marker.
    for (std::size_t offset = 0; offset < length; offset += kPiece) {
        const std::size_t rest = length - offset;
        if (rest >= kPiece) {
            std::memcpy(piece, line + offset, kPiece);
            std::memcpy(piece + kPiece, kContinued, sizeof kContinued);
        } else {
            std::memcpy(piece, line + offset, rest);
            piece[rest] = '\0';
        }
        send(level, piece);
    }
}

void debug_set_level(unsigned level) { gLevel.store(level, std::memory_order_relaxed); }

namespace detail {

std::atomic<unsigned> gLevel{0};

std::atomic<unsigned> gDebuggerState{0};
std::atomic<unsigned> gDebuggerAsks{0};

bool debugger_look_if_due() {
    const unsigned state = gDebuggerState.load(std::memory_order_relaxed);
    // State 0 means never looked, 1 means not attached and 2 means attached. A known state younger
    // than 250 ms is reused; otherwise the process status is read again.
    if (state != 0 && tickMs() - gLookMs.load(std::memory_order_relaxed) < kDebuggerLookMs) return state == 2;
    return debugger_check();
}

}  // namespace detail

bool debugger_check() {
    const bool attached = tracerAttached();
    gLookMs.store(tickMs(), std::memory_order_relaxed);
    detail::gDebuggerState.store(attached ? 2 : 1, std::memory_order_relaxed);
    return attached;
}

void debug_abort() {
    // A fresh check, not the cached one, decides whether to stop in the debugger before aborting.
    if (debugger_check()) std::raise(SIGTRAP);
    std::abort();
}

void debug_crash(const char* kind, const char* file, int line, const char* function) {
    debug_log(0, "%s Crashed @ %s, %d, %s\n", kind, file, line, function);
    debug_abort();
}

void set_main_thread() { gMainThread.store(pthread_self(), std::memory_order_relaxed); }

bool is_main_thread() { return pthread_equal(pthread_self(), gMainThread.load(std::memory_order_relaxed)) != 0; }

}  // namespace zlibc
