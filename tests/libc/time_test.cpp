// Wall-clock time, the library's calendar and its log lines, sleeping.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "simhost/host.h"
#include "zlibc/gate.h"
#include "zlibc/time.h"
#include "zlibc/unistd.h"

namespace {

namespace h = zlibc::host;

// Formats like printf into a 64-character buffer, cutting longer output, and returns the text; the
// attribute lets the compiler check arguments against the format.
std::string line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string line(const char* format, ...) {
    char text[64];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    return text;
}

// The three level-0 lines of one call: UTC ms, local ms, and their difference (low 32 bits).
void expectLogLines(std::int64_t utcMs, std::int64_t localMs) {
    const auto lines = simhost::debugLines();
    // Exactly three lines since the caller cleared the log.
    ASSERT_EQ(lines.size(), 3u);
    // The unsigned casts keep the low 32 bits that %u prints: a -5 hour offset of -18000000 ms
    // becomes 4294967296 - 18000000 = 4276967296.
    const std::string want[3] = {
        line("localtime_r: time %u.", static_cast<unsigned>(utcMs)),
        line("localtime_r: adjusted time %u.", static_cast<unsigned>(localMs)),
        line("localtime_r: TZ and DST offset %u.", static_cast<unsigned>(localMs - utcMs)),
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i].level, 0);
        EXPECT_EQ(lines[i].text, want[i]);
    }
}

// Compares each calendar field with the oracle. Daylight saving must be 0, since the callers run
// with a zone without daylight time.
void expectSameCalendar(const zlibc::tm& got, const std::tm& want) {
    EXPECT_EQ(got.tm_sec, want.tm_sec);
    EXPECT_EQ(got.tm_min, want.tm_min);
    EXPECT_EQ(got.tm_hour, want.tm_hour);
    EXPECT_EQ(got.tm_mday, want.tm_mday);
    EXPECT_EQ(got.tm_mon, want.tm_mon);
    EXPECT_EQ(got.tm_year, want.tm_year);
    EXPECT_EQ(got.tm_wday, want.tm_wday);
    EXPECT_EQ(got.tm_yday, want.tm_yday);
    EXPECT_EQ(got.tm_isdst, 0);
}

TEST(LocalTime, AgreesWithGlibcOverRandomTimesAndYearBoundaries) {
    simhost::setTimeZone(0, false);  // the host's zone is UTC; glibc's gmtime_r is the oracle
    // Epoch start, the largest 32-bit time, and the first and last second of 2000-02-29.
    std::vector<std::int32_t> times = {0, 0x7FFFFFFF, 951782400, 951868800 - 1};
    for (int year = 1971; year <= 2038; ++year) {
        std::tm jan1{};
        jan1.tm_year = year - 1900;
        jan1.tm_mday = 1;
        const std::time_t t = timegm(&jan1);
        // For each year: the last second of the year before and, while it fits in 32 bits, the
        // year's first second.
        times.push_back(static_cast<std::int32_t>(t - 1));
        if (t <= 0x7FFFFFFF) times.push_back(static_cast<std::int32_t>(t));
    }
    std::mt19937 rng(20261214);
    std::uniform_int_distribution<std::int32_t> any(0, 0x7FFFFFFF);
    for (int i = 0; i < 20000; ++i) times.push_back(any(rng));

    for (const std::int32_t t : times) {
        SCOPED_TRACE(t);
        simhost::clearDebugLines();
        zlibc::tm got{};
        const zlibc::time_t in = t;
        ASSERT_EQ(zlibc::localtime_r(&in, &got), &got);
        const std::time_t tt = t;
        std::tm want{};
        gmtime_r(&tt, &want);
        expectSameCalendar(got, want);
        // With a zero offset, local and UTC milliseconds are equal.
        expectLogLines(std::int64_t{t} * 1000, std::int64_t{t} * 1000);
        // Stops at the first failing time so one fault does not flood the output.
        if (HasFailure()) return;
    }
}

TEST(LocalTime, EdgeCases) {
    // A host that cannot give local time: UTC, daylight flag 0.
    simhost::setTimeZone(60, true);
    // The failed local-time query makes localtime_r fall back to UTC and ignore the configured
    // offset and daylight flag.
    simhost::failNext(h::kGetLocalTime, h::kEINVAL);
    simhost::clearDebugLines();
    zlibc::time_t t = 0;
    zlibc::tm got{};
    zlibc::localtime_r(&t, &got);
    EXPECT_EQ(got.tm_year, 70);
    EXPECT_EQ(got.tm_mon, 0);
    EXPECT_EQ(got.tm_mday, 1);
    EXPECT_EQ(got.tm_hour, 0);
    EXPECT_EQ(got.tm_wday, 4);  // Thursday
    EXPECT_EQ(got.tm_yday, 0);
    EXPECT_EQ(got.tm_isdst, 0);
    expectLogLines(0, 0);

    // The zone offset and the daylight hour move the calendar and raise the flag.
    simhost::setTimeZone(90, true);
    simhost::clearDebugLines();
    // 90 minutes plus the daylight hour is 150 minutes after midnight: 02:30, or 9000000 ms.
    zlibc::localtime_r(&t, &got);
    EXPECT_EQ(got.tm_hour, 2);
    EXPECT_EQ(got.tm_min, 30);
    EXPECT_EQ(got.tm_isdst, 1);
    expectLogLines(0, 9000000);

    // A zone west of UTC: the offset line shows the low 32 bits of a negative difference.
    simhost::setTimeZone(-300, false);
    simhost::clearDebugLines();
    t = 951782400;  // 2000-02-29 00:00 UTC
    // Five hours back from 2000-02-29 00:00 is 19:00 on the 28th.
    zlibc::localtime_r(&t, &got);
    EXPECT_EQ(got.tm_mday, 28);
    EXPECT_EQ(got.tm_hour, 19);
    expectLogLines(951782400000, 951782400000 - 18000000);
    EXPECT_EQ(simhost::debugLines()[2].text, "localtime_r: TZ and DST offset 4276967296.");

    // Times before 1970 give no meaningful date, but a defined one (the sanitizer build checks).
    for (const zlibc::time_t before : {-1, -86400, INT32_MIN}) EXPECT_EQ(zlibc::localtime_r(&before, &got), &got);

    simhost::setTimeZone(0, false);
    zlibc::localtime_r(&t, &got);
    // Back in UTC with the same t: year 100 is 2000, month 1 is February, and day 59 of the year
    // follows 31 January and 28 February days.
    EXPECT_EQ(got.tm_year, 100);
    EXPECT_EQ(got.tm_mon, 1);
    EXPECT_EQ(got.tm_mday, 29);
    EXPECT_EQ(got.tm_yday, 59);
}

TEST(TimeOfDay, SplitsTheHostsMilliseconds) {
    simhost::setHook(h::kTimeMs, [](const simhost::Args& a) {
        *reinterpret_cast<std::int64_t*>(a.a[0]) = 1234567891234;
        return std::optional<std::intptr_t>(0);
    });
    zlibc::timeval tv{};
    EXPECT_EQ(zlibc::gettimeofday(&tv, nullptr), 0);
    EXPECT_EQ(tv.tv_sec, 1234567891);
    EXPECT_EQ(tv.tv_usec, 234000);
    simhost::failNext(h::kTimeMs, h::kEIO);
    // A failed host query makes gettimeofday return -1.
    EXPECT_EQ(zlibc::gettimeofday(&tv, nullptr), -1);
}

// Every nanosleep request, answered by the test: completed, interrupted with time left, or failed.
struct SleepHost {
    // Every request the library passed to the host, in order.
    std::vector<h::TimeSpec32> requests;
    // 0 answers success; otherwise this code goes to the thread's err and the call returns -1.
    int err = 0;
    // Time left, written on failure to the remainder argument when one is given.
    h::TimeSpec32 left{0, 0};
    SleepHost() {
        simhost::setHook(h::kNanosleep, [this](const simhost::Args& a) {
            requests.push_back(*reinterpret_cast<const h::TimeSpec32*>(a.a[0]));
            if (err == 0) return std::optional<std::intptr_t>(0);
            if (auto* rem = reinterpret_cast<h::TimeSpec32*>(a.a[1])) *rem = left;
            GetTcb()->err = err;
            return std::optional<std::intptr_t>(-1);
        });
    }
};

TEST(Sleep, RequestsAndResults) {
    SleepHost host;
    struct Case {
        unsigned micro;
        int err;
        int result;
        std::vector<h::TimeSpec32> asked;
    } usleeps[] = {
        {0, 0, 0, {}},
        {1, 0, 0, {{0, 1000}}},
        {999999, 0, 0, {{0, 999999000}}},
        {1000000, 0, 0, {{1, 0}}},
        {1500000, 0, 0, {{1, 0}}},
        {2000, h::kEINTR, -1, {{0, 2000000}}},
    };
    // usleep(0) makes no host call; below one second the microseconds become nanoseconds, 1000000
    // and 1500000 both ask for {1, 0}, and EINTR gives -1.
    for (const Case& c : usleeps) {
        SCOPED_TRACE(c.micro);
        host.requests.clear();
        host.err = c.err;
        EXPECT_EQ(zlibc::usleep(c.micro), c.result);
        ASSERT_EQ(host.requests.size(), c.asked.size());
        for (std::size_t i = 0; i < c.asked.size(); ++i) {
            EXPECT_EQ(host.requests[i].sec, c.asked[i].sec);
            EXPECT_EQ(host.requests[i].nsec, c.asked[i].nsec);
        }
    }

    struct SleepCase {
        unsigned seconds;
        int err;
        h::TimeSpec32 left;
        unsigned result;
    } sleeps[] = {
        {0, 0, {0, 0}, 0},
        {5, 0, {0, 0}, 0},
        {5, h::kEINTR, {2, 1}, 3},  // seconds left, plus one for the nanoseconds
        {5, h::kEINTR, {2, 0}, 2},
        {5, h::kEINVAL, {0, 0}, 5},  // any other failure: the seconds asked for
    };
    for (const SleepCase& c : sleeps) {
        SCOPED_TRACE(c.seconds);
        host.requests.clear();
        host.err = c.err;
        host.left = c.left;
        EXPECT_EQ(zlibc::sleep(c.seconds), c.result);
        // sleep(0) makes no host call; any other count asks for whole seconds with zero
        // nanoseconds.
        ASSERT_EQ(host.requests.size(), c.seconds == 0 ? 0u : 1u);
        if (c.seconds != 0) {
            EXPECT_EQ(host.requests[0].sec, static_cast<std::int32_t>(c.seconds));
            EXPECT_EQ(host.requests[0].nsec, 0);
        }
    }
}

}  // namespace
