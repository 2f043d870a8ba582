// Wall-clock time, the library's own calendar, and sleeping.
#include "zlibc/time.h"

#include "zlibc/debuglog.h"
#include "zlibc/errno.h"
#include "zlibc/syscalls.h"
#include "zlibc/unistd.h"

namespace zlibc {
namespace {

// Indexed by isLeap, so entry 0 is a common year and entry 1 a leap year.
constexpr std::int32_t kDaysPerYear[2] = {365, 366};
constexpr std::int32_t kDaysPerMonth[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Gregorian rule: 2000 gives 1, 1900 gives 0, 2024 gives 1.
int isLeap(std::int32_t year) { return (year % 400 == 0 || (year % 4 == 0 && year % 100 != 0)) ? 1 : 0; }

// Leap years from 1970 to `year` (477 of them lie before 1970).
std::int32_t leapYearsThrough(std::int32_t year) {
    if (year < 1970) return 0;
    return year / 4 + year / 400 - year / 100 - 477;
}

}  // namespace

// The second argument is ignored; ms 1234 becomes tv_sec 1 and tv_usec 234000, and a host failure
// returns -1 without touching tv.
int gettimeofday(timeval* tv, void*) {
    std::int64_t ms = 0;
    if (sys_time_ms(&ms) < 0) return -1;
    if (tv != nullptr) {
        tv->tv_sec = static_cast<std::int32_t>(ms / 1000);
        tv->tv_usec = static_cast<std::int32_t>(ms % 1000 * 1000);
    }
    return 0;
}

// Times before 1970 are divided as unsigned numbers, as every other time is, and give no
// meaningful date; the arithmetic stays defined for them.
tm* localtime_r(const time_t* time, tm* out) {
    // The host works in milliseconds, so seconds are scaled before and after the local-time
    // lookup.
    const std::int64_t utc = static_cast<std::int64_t>(*time) * 1000;
    debug_log(0, "localtime_r: time %u.", static_cast<unsigned>(utc));
    std::int64_t local = 0;
    std::int32_t dst = 0;
    // When the host cannot convert, UTC is used as local time with no daylight saving.
    if (getlocaltime(&utc, &local, &dst) == -1) {
        local = utc;
        dst = 0;
    }
    debug_log(0, "localtime_r: adjusted time %u.", static_cast<unsigned>(local));
    debug_log(0, "localtime_r: TZ and DST offset %u.",
        static_cast<unsigned>(static_cast<std::uint64_t>(local) - static_cast<std::uint64_t>(utc)));

    const std::uint64_t seconds = static_cast<std::uint64_t>(local) / 1000;
    const auto days = static_cast<std::int32_t>(seconds / 86400);
    // The first guess counts 365-day years only and may overshoot by one year.
    std::int32_t year = 1970 + days / 365;
    // For 2000-12-31, days 11322 gives year 2001 and rest 11322 - 11315 - 8 = -1; the loop below
    // steps back to 2000 with rest 365.
    std::int32_t rest = days - 365 * (days / 365) - leapYearsThrough(year - 1);
    while (rest < 0) {
        --year;
        rest += kDaysPerYear[isLeap(year)];
    }
    out->tm_yday = rest;
    // The months are walked in the year's table; December is never subtracted, so rest ends within
    // it.
    const std::int32_t* months = kDaysPerMonth[isLeap(year)];
    std::int32_t month = 0;
    while (month < 11 && rest >= months[month]) rest -= months[month++];
    // rest counts from zero, while tm_mday counts from one.
    out->tm_mday = rest + 1;
    out->tm_mon = month;
    out->tm_sec = static_cast<std::int32_t>(seconds % 60);
    out->tm_min = static_cast<std::int32_t>(seconds % 3600 / 60);
    out->tm_hour = static_cast<std::int32_t>(seconds % 86400 / 3600);
    out->tm_year = year - 1900;
    out->tm_wday = static_cast<std::int32_t>((static_cast<std::int64_t>(days) + 4) % 7);  // 1970-01-01: Thursday
    out->tm_isdst = dst != 0 ? 1 : 0;
    return out;
}

unsigned sleep(unsigned seconds) {
    if (seconds == 0) return 0;
    const timespec request{static_cast<std::int32_t>(seconds), 0};
    timespec left{0, 0};
    if (nanosleep(&request, &left) == 0) return 0;
    // An interrupted sleep reports the seconds left rounded up: 2 s and 500 ns left gives 3; any
    // other failure reports the whole request.
    if (get_errno() == host::kEINTR) return static_cast<unsigned>(left.tv_sec) + (left.tv_nsec > 0 ? 1 : 0);
    return seconds;
}

int usleep(unsigned microseconds) {
    if (microseconds == 0) return 0;
    // Below one second the value becomes nanoseconds (1500 gives 1500000); from one second up only
    // whole seconds are kept, so 1500000 sleeps 1 s.
    const timespec request = microseconds < 1000000
                                 ? timespec{0, static_cast<std::int32_t>(microseconds * 1000)}
                                 : timespec{static_cast<std::int32_t>(microseconds / 1000000), 0};
    timespec left{0, 0};
    return nanosleep(&request, &left) == 0 ? 0 : -1;
}

}  // namespace zlibc
