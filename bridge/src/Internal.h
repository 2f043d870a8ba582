// Helpers shared by the bridge transport's sources.
#pragma once

#include <cstdint>

#include "zlibc/time.h"

namespace hollowreed::bridge::detail {

// The host's wall clock in microseconds.
inline std::int64_t nowMicroseconds() {
    zlibc::timeval tv{};
    zlibc::gettimeofday(&tv, nullptr);
    return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// A short busy wait that leaves the processor's other threads their share: `times` pauses.
inline void spinPause(int times) {
    for (int i = 0; i < times; ++i) __builtin_ia32_pause();
}

// Logs the formatted line at level 0, then ends the process through hollowreed::quemo::crash with
// the source path, line and function.
[[noreturn]] void fail(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace hollowreed::bridge::detail
