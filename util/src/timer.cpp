/*
 * Keeps one-shot timers in a binary heap of registry ids, with the HandleMap mapping each id back
 * to its Timer; the comparator puts the earliest deadline on top. Starting a timer computes a tick
 * deadline and queues it under a fresh id, and stopping it resets id to 0. Firing pops due timers
 * one at a time and runs each callback inside a Firing record on the stack, so a deletion or
 * release made from inside the callback takes effect after the callback returns.
 */
#include "quemo/timer.h"

#include <algorithm>
#include <climits>

#include "zlibc/syscalls.h"

namespace hollowreed::quemo {
namespace {

// Two tick values compare by their wrapped difference: when it is below this half range, the first
// is at or after the second.
constexpr std::uint32_t kHalfRange = tickRange >> 1;  // 0x7FFFFFFF
constexpr std::uint32_t kPassBudgetTicks = 30;

struct Constants {
    double msPerTick;
    double ticksPerMs;
    double maxDelayMs;
};

const Constants& constants() {
    // Computed once, on first use: a 1000 Hz tick gives 1 ms per tick and a maximum delay of about
    // 1073741824 ms.
    static const Constants c = [] {
        const double hz = zlibc::sys_tick_frequency();
        const double ms = 1000.0 / hz;
        return Constants{ms, hz * 0.001, tickRange * 0.25 * ms};
    }();
    return c;
}

// a is at or after b.
bool atOrAfter(std::uint32_t a, std::uint32_t b) { return a - b < kHalfRange; }

}  // namespace

double msPerTick() { return constants().msPerTick; }
double ticksPerMs() { return constants().ticksPerMs; }
double maxDelayMs() { return constants().maxDelayMs; }

// ---- Timer ------------------------------------------------------------------------------------

Timer::Timer(Callback cb, void* arg) : callback(cb), argument(arg) {}

// Nested firing passes may each hold a record for this timer, so every such record is cleared.
Timer::~Timer() {
    stop();
    // Deleted while its callback runs: the firing pass must not touch it again.
    for (TimerQueue::Firing* f = TimerQueue::instance()->firingFor(this); f != nullptr;
         f = TimerQueue::instance()->firingFor(this))
        f->timer = nullptr;
}

Timer* Timer::createOneShot(Callback cb, void* arg) {
    auto* t = new Timer(cb, arg);
    t->autoDelete = true;
    return t;
}

void Timer::start(unsigned ms) {
    stop();
    // The clamp keeps the deadline within a quarter of the tick range, well inside the half range
    // that isDue treats as the future.
    if (static_cast<double>(ms) > maxDelayMs()) ms = static_cast<unsigned>(maxDelayMs());
    // The unsigned addition wraps: a tick count of 0xFFFFFF00 plus 0x200 ticks gives a deadline of
    // 0x100.
    deadline = zlibc::sys_tick_count() + static_cast<std::uint32_t>(ms * ticksPerMs());
    TimerQueue::instance()->add(this);
}

void Timer::stop() {
    if (id != 0) TimerQueue::instance()->remove(this);
}

void Timer::release() {
    stop();
    if (!autoDelete) return;
    if (TimerQueue::Firing* f = TimerQueue::instance()->firingFor(this)) {
        f->releasePending = true;  // the firing pass deletes it after the callback
        return;
    }
    delete this;
}

void Timer::startEarlier(unsigned ms) {
    if (id == 0) return;
    const std::uint32_t now = zlibc::sys_tick_count();
    if (atOrAfter(now, deadline)) return;
    // With 500 ticks left at 2 ms per tick, 1000 ms remain; ms 300 restarts the timer at 700, and
    // ms 1200 restarts it at 0.
    const auto remaining = static_cast<unsigned>((deadline - now) * msPerTick());
    start(ms < remaining ? remaining - ms : 0);
}

bool Timer::isLaterThan(const Timer& other) const {
    // The difference wraps, so a deadline of 0x10 counts as later than 0xFFFFFFF0.
    if (deadline != other.deadline) return deadline - other.deadline < kHalfRange;
    return static_cast<std::uint32_t>(id) - static_cast<std::uint32_t>(other.id) < kHalfRange;
}

// ---- TimerQueue -------------------------------------------------------------------------------

TimerQueue* TimerQueue::instance() {
    static TimerQueue* queue = new TimerQueue;  // never destroyed
    return queue;
}

bool TimerQueue::isDue(std::uint32_t now, std::uint32_t deadline) {
    return now == deadline || now - deadline < kHalfRange;
}

bool TimerQueue::Compare::operator()(int a, int b) const {
    return static_cast<const Timer*>(registry->find(a))->isLaterThan(*static_cast<const Timer*>(registry->find(b)));
}

void TimerQueue::add(Timer* timer) {
    const int id = timerRegistry_.add(timer);
    if (id == 0) return;  // every id in use: the timer stays inactive
    timer->id = id;
    heap_.push_back(id);
    std::push_heap(heap_.begin(), heap_.end(), Compare{&timerRegistry_});
}

void TimerQueue::remove(Timer* timer) {
    auto it = std::find(heap_.begin(), heap_.end(), timer->id);
    if (it != heap_.end()) {
        heap_.erase(it);
        // Erasing from the middle breaks the heap order, so the whole heap is rebuilt.
        if (!heap_.empty()) std::make_heap(heap_.begin(), heap_.end(), Compare{&timerRegistry_});
    }
    timerRegistry_.remove(timer->id);
    timer->id = 0;
}

Timer* TimerQueue::first() const { return static_cast<Timer*>(timerRegistry_.find(heap_.front())); }

int TimerQueue::msUntilNextTimer() const {
    const std::uint32_t d = first()->deadline;
    const std::uint32_t now = zlibc::sys_tick_count();
    if (isDue(now, d)) return 0;
    return static_cast<int>(std::min((d - now) * msPerTick(), static_cast<double>(INT_MAX)));
}

bool TimerQueue::hasExpiredTimer() const {
    return hasTimers() && isDue(zlibc::sys_tick_count(), first()->deadline);
}

TimerQueue::Firing* TimerQueue::firingFor(const Timer* timer) const {
    for (Firing* f = firing_; f != nullptr; f = f->outer)
        if (f->timer == timer) return f;
    return nullptr;
}

void TimerQueue::fireExpiredTimers() {
    const std::uint32_t start = zlibc::sys_tick_count();
    std::uint32_t current = start;
    while (hasTimers()) {
        Timer* t = first();
        if (!isDue(current, t->deadline)) break;
        // The timer leaves the queue before its callback runs, so the callback may start it again
        // or delete it.
        remove(t);
        Firing frame{t, false, firing_};
        firing_ = &frame;
        t->callback(t, t->argument);
        firing_ = frame.outer;
        // A null timer here means it was deleted during its callback; otherwise a self-deleting
        // timer is deleted now.
        if (frame.timer != nullptr && (frame.timer->autoDelete || frame.releasePending)) delete frame.timer;
        current = zlibc::sys_tick_count();
        // The budget counts from the start of the pass, so one slow callback can end it; timers
        // still due fire in a later pass.
        if (current - start >= kPassBudgetTicks) break;
    }
}

}  // namespace hollowreed::quemo
