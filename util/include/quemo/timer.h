// One-shot timers fired on the main thread from one process-wide queue ordered by deadline.
// Time is the host's 32-bit tick counter; deadline arithmetic is modulo 2^32. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include <new>

#include "quemo/handlemap.h"
#include "zlibc/stdlib.h"

namespace hollowreed::quemo {

inline constexpr std::uint32_t tickRange = 0xFFFFFFFF;
// Computed from the host's tick frequency on first use.
double msPerTick();
double ticksPerMs();
double maxDelayMs();  // a quarter of the tick range, in ms

class Timer {
public:
    // Timers come from the system library's heap seam (the main heap in a program that runs on
    // it). A failed allocation makes the new-expression answer null; callers check.
    static void* operator new(std::size_t size) noexcept { return zlibc::malloc(size); }
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return zlibc::malloc(size); }
    static void* operator new(std::size_t, void* place) noexcept { return place; }
    static void operator delete(void* block) noexcept { zlibc::free(block); }
    static void operator delete(void*, void*) noexcept {}

    using Callback = void (*)(Timer* timer, void* argument);

    Timer(Callback callback, void* argument);
    ~Timer();  // stops the timer first
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // A self-deleting timer on the heap, not started.
    static Timer* createOneShot(Callback callback, void* argument);

    // (Re)starts the timer to fire ms from now (at most maxDelayMs); a queued timer is requeued
    // under a fresh id.
    void start(unsigned ms);
    void stop();
    bool isActive() const { return id != 0; }
    // Stops the timer and deletes it when it is self-deleting. While its callback runs, the
    // deletion waits until the callback has returned.
    void release();
    // Restarts a queued, not yet due timer with its remaining time reduced by ms (to 0 at least).
    void startEarlier(unsigned ms);

    // Heap order: the earlier deadline first, and among equal deadlines the lower id.
    bool isLaterThan(const Timer& other) const;

    int id = 0;  // 0 while not queued, else the handle in the timer registry
    Callback callback;
    void* argument;
    std::uint32_t deadline = 0;
    bool autoDelete = false;
};

class TimerQueue {
public:
    static TimerQueue* instance();

    void add(Timer* timer);
    void remove(Timer* timer);
    bool hasTimers() const { return !heap_.empty(); }
    Timer* first() const;
    int msUntilNextTimer() const;  // only while timers exist
    bool hasExpiredTimer() const;
    // Fires due timers in deadline order until none is due or 30 ticks have passed.
    void fireExpiredTimers();

    static bool isDue(std::uint32_t now, std::uint32_t deadline);

    // A timer whose callback is running, one record per firing pass (passes may nest).
    struct Firing {
        Timer* timer;        // null once the timer has been deleted during its callback
        bool releasePending;  // release() was called on the self-deleting timer meanwhile
        Firing* outer;
    };
    Firing* firingFor(const Timer* timer) const;

private:
    TimerQueue() = default;
    struct Compare {
        const HandleMap* registry;
        bool operator()(int a, int b) const;
    };

    std::vector<int> heap_;
    HandleMap timerRegistry_;
    Firing* firing_ = nullptr;
};

}  // namespace hollowreed::quemo
