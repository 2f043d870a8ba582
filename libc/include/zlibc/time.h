// Wall-clock and calendar time over the host's clock calls.
#pragma once

#include "zlibc/types.h"

namespace zlibc {

// The calendar record: nine signed 32-bit fields in this order.
struct tm {
    std::int32_t tm_sec;    // 0-59
    std::int32_t tm_min;    // 0-59
    std::int32_t tm_hour;   // 0-23
    std::int32_t tm_mday;   // 1-31
    std::int32_t tm_mon;    // 0-11
    std::int32_t tm_year;   // years since 1900
    std::int32_t tm_wday;   // 0 = Sunday
    std::int32_t tm_yday;   // 0-365
    std::int32_t tm_isdst;  // 0 or 1
};

// Seconds and microseconds of the host's wall clock; the zone argument is ignored. 0, or -1
// when the host's clock fails.
int gettimeofday(timeval* tv, void* zone);

// The local calendar time of `*time` (seconds since 1970 UTC), computed by the library from the
// host's local time. Logs three level-0 lines per call. Returns `out`.
tm* localtime_r(const time_t* time, tm* out);

}  // namespace zlibc
