/*
 * Supplies wall-clock milliseconds straight from the host, and a seconds clock that is seeded from
 * the wall clock on its first call and then advances only by the host's tick counter.
 */
#include "platform/Platform.h"
#include "quemo/thread.h"
#include "zlibc/syscalls.h"

namespace Zephrin::Platform {

namespace {

// Past this many ticks from the base, the base moves up, so the unsigned difference of two
// samples stays far from wrapping.
constexpr std::uint32_t kRebaseTicks = 0xFFFFFFFFu / 4;

struct Clock {
    hollowreed::quemo::Mutex mutex;
    double baseTime = 0;
    std::uint32_t baseTick = 0;
    double secondsPerTick = 0;
};

Clock& clock() {
    static Clock c;
    return c;
}

bool gClockStarted = false;

}  // namespace

double currentUTCTimeMS() {
    std::int64_t ms = 0;
    zlibc::sys_time_ms(&ms);
    return static_cast<double>(static_cast<std::uint64_t>(ms));
}

double tickCount() {
    Clock& c = clock();
    double baseTime;
    std::uint32_t baseTick;
    double secondsPerTick;
    {
        hollowreed::quemo::MutexLocker locker(&c.mutex);
        // The first caller seeds the base under the lock, so concurrent first calls agree on one
        // base.
        if (!gClockStarted) {
            c.baseTime = currentUTCTimeMS() * 0.001;
            c.baseTick = zlibc::sys_tick_count();
            c.secondsPerTick = 1.0 / zlibc::sys_tick_frequency();
            gClockStarted = true;
        }
        baseTime = c.baseTime;
        baseTick = c.baseTick;
        secondsPerTick = c.secondsPerTick;
    }
    const std::uint32_t now = zlibc::sys_tick_count();
    // Unsigned subtraction stays correct across one wrap of the tick counter.
    const std::uint32_t delta = now - baseTick;
    const double result = delta * secondsPerTick + baseTime;
    // At 1000 ticks per second, a delta of 5000 gives baseTime + 5.0; once a delta reaches
    // kRebaseTicks, the current tick and its result become the new base.
    if (delta >= kRebaseTicks) {
        hollowreed::quemo::MutexLocker locker(&c.mutex);
        c.baseTick = now;
        c.baseTime = result;
    }
    return result;
}

}  // namespace Zephrin::Platform
