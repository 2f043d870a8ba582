// Process, clock, time, sleep and debug-log calls.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "internal.h"

namespace simhost {
namespace h = zlibc::host;
using namespace detail;

namespace {

// When set, tickCount answers the stored gTicks as they stand, ignoring gTickHz; useTestClock,
// setTicks and advanceTicks are the only writers of gTicks.
std::atomic<bool> gTestClock{false};
std::atomic<std::uint32_t> gTicks{0};
// Read by tickCount and tickFrequency; setTickFrequency turns a zero into 1000, so it is never
// zero.
std::atomic<std::uint32_t> gTickHz{1000};
// Together with gDst, this is the only input getLocalTime adds to the caller's UTC value.
std::atomic<std::int32_t> gTzMinutes{0};
std::atomic<bool> gDst{false};
std::atomic<std::uint32_t> gDebugSetting{0};
std::atomic<int> gQuiet{-1};  // -1 until setDebugQuiet: ZEPHRIN_HOST_QUIET decides

// The most lines kept for debugLines(); older ones are dropped, so a long run stays bounded.
constexpr std::size_t kKeptDebugLines = 1u << 16;

// One buffer shared by all threads: debugPrint appends, debugLines copies and clearDebugLines
// empties it, each under the lock.
struct Log {
    std::mutex lock;
    std::vector<DebugLine> lines;
};
Log& debugLog() {
    // Allocated once and never destroyed, so the reference stays valid even after static
    // destructors have run.
    static Log* l = new Log;
    return *l;
}


std::intptr_t debugSettings(const Args& a) {
    auto* block = ptr<std::uint32_t>(a.a[0]);
    if (block == nullptr) return fail(h::kEFAULT);
    // The caller's block must hold kDebugSettingsWords words; everything is zeroed before the one
    // stored setting goes into word 62.
    for (int i = 0; i < h::kDebugSettingsWords; ++i) block[i] = 0;
    block[62] = gDebugSetting.load();
    return 0;
}

std::intptr_t tickCount(const Args&) {
    if (gTestClock.load()) return static_cast<std::intptr_t>(gTicks.load());
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 5 s and 250,000,000 ns at 1000 Hz gives 5000 + 250 = 5250 ticks; the count is
    // cut to 32 bits, so it wraps.
    return static_cast<std::intptr_t>(
        ticksAt(static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec), gTickHz.load()));
}

std::intptr_t tickFrequency(const Args&) { return gTickHz.load(); }

std::atomic<LibraryExitHandler> gLibraryExit{nullptr};

// The process ends once: when another thread began its end (simhost::beginEnd), that thread ends
// it, and this one waits, so that two removals never run at once. A program that took the
// library's end (onLibraryExit) ends it its own way, by the same rule.
[[noreturn]] std::intptr_t exitProcess(const Args& a) {
    // A handler that returns lets the normal end below go on.
    if (const LibraryExitHandler handler = gLibraryExit.load()) handler(i32(a.a[0]));
    if (!beginEnd()) holdIfEnding();
    std::fflush(stderr);
    flushConsole();
    removeCreatedObjects();
    ::_exit(i32(a.a[0]));
}

std::intptr_t getPid(const Args&) { return ::getpid(); }
// Always 4096, whatever the Linux page size is.
std::intptr_t pageSize(const Args&) { return 4096; }

std::intptr_t timeMs(const Args& a) {
    auto* out = ptr<std::int64_t>(a.a[0]);
    if (out == nullptr) return fail(h::kEFAULT);
    timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return failErrno();
    *out = static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return 0;
}

std::intptr_t clockCall(const Args&) { return static_cast<std::intptr_t>(::clock()); }

std::intptr_t debugPrint(const Args& a) {
    const int level = i32(a.a[0]);
    const char* text = ptr<const char>(a.a[1]);
    if (text == nullptr) return fail(h::kEFAULT);
    holdIfEnding();  // the process's last lines are those of the thread that ends it
    Log& l = debugLog();
    std::lock_guard g(l.lock);
    // At 65,536 lines the oldest half is erased in one step, so the cost of shifting comes once
    // per 32,768 lines rather than with every line.
    if (l.lines.size() >= kKeptDebugLines) l.lines.erase(l.lines.begin(), l.lines.begin() + kKeptDebugLines / 2);
    l.lines.push_back({level, text});
    // Read once, on the first call. With gQuiet at -1 a line is printed unless ZEPHRIN_HOST_QUIET
    // is set; 0 always prints and 1 never does.
    static const bool envQuiet = std::getenv("ZEPHRIN_HOST_QUIET") != nullptr;
    const int quiet = gQuiet.load();
    if (quiet < 0 ? !envQuiet : quiet == 0) consoleLine(2, std::to_string(level) + ": " + text + "\n");
    return 0;
}

std::intptr_t schedYield(const Args&) { return ::sched_yield(); }

std::intptr_t nanoSleep(const Args& a) {
    const auto* req = ptr<const h::TimeSpec32>(a.a[0]);
    auto* rem = ptr<h::TimeSpec32>(a.a[1]);
    if (req == nullptr) return fail(h::kEFAULT);
    // Checked here so that nanosleep only ever sees a normalized request.
    if (req->sec < 0 || req->nsec < 0 || req->nsec > 999999999) return fail(h::kEINVAL);
    timespec r{req->sec, req->nsec}, left{};
    if (::nanosleep(&r, &left) == 0) return 0;
    // errno is saved before anything else can overwrite it; rem is only written when the sleep
    // ends early or fails.
    const int e = errno;
    if (rem != nullptr) *rem = {static_cast<std::int32_t>(left.tv_sec), static_cast<std::int32_t>(left.tv_nsec)};
    return fail(hostErrno(e));
}

std::intptr_t getLocalTime(const Args& a) {
    const auto* utc = ptr<const std::int64_t>(a.a[0]);
    auto* local = ptr<std::int64_t>(a.a[1]);
    auto* dst = ptr<std::int32_t>(a.a[2]);
    if (utc == nullptr || local == nullptr) return fail(h::kEFAULT);
    const bool daylight = gDst.load();
    *local = *utc + static_cast<std::int64_t>(gTzMinutes.load()) * 60000 + (daylight ? 3600000 : 0);
    if (dst != nullptr) *dst = daylight ? 1 : 0;
    return 0;
}

}  // namespace

void onLibraryExit(LibraryExitHandler handler) { gLibraryExit.store(handler); }

namespace detail {
void registerProcessCalls(Table& t) {
    t[h::kDebugSettings] = debugSettings;
    t[h::kTickCount] = tickCount;
    t[h::kExit] = exitProcess;
    t[h::kGetPid] = getPid;
    // Terminate shares exitProcess, so both calls end the process in exactly the same way.
    t[h::kTerminate] = exitProcess;
    t[h::kGetPageSize] = pageSize;
    t[h::kTimeMs] = timeMs;
    t[h::kClock] = clockCall;
    t[h::kDebugPrint] = debugPrint;
    t[h::kTickFrequency] = tickFrequency;
    t[h::kSchedYield] = schedYield;
    t[h::kNanosleep] = nanoSleep;
    t[h::kGetLocalTime] = getLocalTime;
}
}  // namespace detail

std::vector<DebugLine> debugLines() {
    Log& l = debugLog();
    std::lock_guard g(l.lock);
    // A copy taken under the lock, so the caller can read it while other threads keep logging.
    return l.lines;
}

void clearDebugLines() {
    Log& l = debugLog();
    std::lock_guard g(l.lock);
    l.lines.clear();
}

void setDebugQuiet(bool quiet) { gQuiet = quiet ? 1 : 0; }

// Seconds and nanoseconds apart, so the product never leaves 64 bits (nanoseconds x frequency
// would after about 213 days of uptime at 1000 Hz).
std::uint32_t ticksAt(std::uint64_t seconds, std::uint32_t nanoseconds, std::uint32_t hz) {
    return static_cast<std::uint32_t>(seconds * hz + std::uint64_t{nanoseconds} * hz / 1000000000u);
}
void setDebugSetting(std::uint32_t value) { gDebugSetting = value; }

void useTestClock(std::uint32_t startTicks) {
    // The start value is stored before the flag, so a tickCount that sees the flag also sees that
    // value.
    gTicks = startTicks;
    gTestClock = true;
}
void useRealClock() { gTestClock = false; }
void setTicks(std::uint32_t ticks) { gTicks = ticks; }
void advanceTicks(std::uint32_t delta) { gTicks.fetch_add(delta); }
// A zero restores the default of 1000 rather than making every tick count zero.
void setTickFrequency(std::uint32_t hz) { gTickHz = hz == 0 ? 1000 : hz; }
void setTimeZone(std::int32_t offsetMinutes, bool daylightSaving) {
    gTzMinutes = offsetMinutes;
    gDst = daylightSaving;
}

}  // namespace simhost
