/*
 * Runs one event-loop pass over up to four registered objects, the timer queue and an idle
 * handler. Each object is first asked for its events and may end the pass. A zero-timeout poll
 * then checks for ready descriptors; when none is ready, due timers or one unit of idle work run
 * instead. Only when none of these had anything to do does the pass block in poll. An IOMuxed's
 * destructor removes its own entry through the multiplexer pointer that registration sets.
 */
#include "quemo/iomultiplexer.h"

#include <algorithm>
#include <cstring>

#include "quemo/log.h"
#include "quemo/timer.h"
#include "zlibc/errno.h"
#include "zlibc/syscalls.h"

namespace hollowreed::quemo {
namespace {

constexpr const char* kSource = "util/IOMultiplexer";

// msUntilNextTimer reads the first timer, so callers check that one exists; the cap keeps a far
// deadline to kMaxTimeoutMs.
int timeoutUntilNextTimer() {
    return std::min(TimerQueue::instance()->msUntilNextTimer(), IOMultiplexer::kMaxTimeoutMs);
}

}  // namespace

// A registered object that is destroyed leaves no pointer to itself in the map; an object that was
// never registered has a null multiplexer and skips the search.
IOMuxed::~IOMuxed() {
    if (multiplexer == nullptr) return;
    auto it = multiplexer->entryOf(this);
    if (it != multiplexer->objects_.end()) multiplexer->objects_.erase(it);
}

IOMultiplexer* IOMultiplexer::instance() {
    static IOMultiplexer* mux = new IOMultiplexer;  // never destroyed
    return mux;
}

// The search is by value, not by key, because the object's fd may have changed or been closed
// since registration.
std::map<int, IOMuxed*>::iterator IOMultiplexer::entryOf(const IOMuxed* object) {
    return std::find_if(objects_.begin(), objects_.end(), [object](const auto& e) { return e.second == object; });
}

void IOMultiplexer::registerMuxed(IOMuxed* object) {
    if (objects_.count(object->fd) != 0) {
        log(0, "fd %d already registered", object->fd);
        crash(kSource, 40, "hollowreed::quemo::IOMultiplexer::registerMuxed");
    }
    if (objects_.size() >= kMaxObjects) {
        log(0, "max number of muxed objects registered");
        crash(kSource, 45, "hollowreed::quemo::IOMultiplexer::registerMuxed");
    }
    objects_[object->fd] = object;
    object->multiplexer = this;
}

void IOMultiplexer::deregisterMuxed(IOMuxed* object) {
    auto it = entryOf(object);
    if (it == objects_.end()) {
        log(0, "fd %d is not registered", object->fd);
        crash(kSource, 58, "hollowreed::quemo::IOMultiplexer::deregisterMuxed");
    }
    objects_.erase(it);
}

// With nothing registered the caller's loop would come straight back: wait for the timer
// instead.
void IOMultiplexer::sleepUntilNextTimer() {
    const int ms = timeoutUntilNextTimer();
    if (ms <= 0) return;
    // Splits milliseconds into seconds and nanoseconds: 2500 ms gives {2, 500000000}.
    const zlibc::timespec t{ms / 1000, ms % 1000 * 1000000};
    zlibc::nanosleep(&t, nullptr);
}

PollParker* IOMultiplexer::setStandingParker(PollParker* parker) {
    PollParker* previous = standingParker_;
    standingParker_ = parker;
    return previous;
}

void IOMultiplexer::processNextMessage(PollParker* parker) {
    // An explicit parker takes precedence; a null one falls back to the standing parker, which may
    // itself be null.
    if (parker == nullptr) parker = standingParker_;
    bool allowIdle = true, allowTimers = true, busy = false;
    int count = 0, ready = 0;
    zlibc::pollfd records[kMaxObjects + 1];
    std::memset(records, 0xFF, sizeof records);
    IOMuxed* owners[kMaxObjects] = {};

    // Callbacks may deregister or destroy objects (also through a nested pass): walk a snapshot
    // and call only objects that are still registered.
    IOMuxed* snapshot[kMaxObjects] = {};
    int objects = 0;
    for (const auto& [fd, object] : objects_) snapshot[objects++] = object;

    TimerQueue* timers = TimerQueue::instance();
    for (int i = 0; i < objects; ++i) {
        IOMuxed* object = snapshot[i];
        if (!isRegistered(object)) continue;
        const short events = object->getPollEvents(&allowIdle, &allowTimers, &busy);
        // The registration is checked again because getPollEvents may deregister the object or
        // close its fd.
        if (!isRegistered(object) || object->fd < 0 || events == 0) continue;
        records[count] = {object->fd, events, 0};
        owners[count++] = object;
    }
    if (busy) return;
    // The parker's descriptor goes after the objects' records; its readiness is the parker's.
    const auto pollRecords = [&](int timeout) {
        // parking is asked before each poll, and the parker's record is appended only when it
        // returns 0 or more.
        const int extra = parker != nullptr ? parker->parking() : -1;
        if (extra < 0) return zlibc::poll(records, static_cast<zlibc::nfds_t>(count), timeout);
        records[count] = {extra, zlibc::host::kPollIn, 0};
        const int result = zlibc::poll(records, static_cast<zlibc::nfds_t>(count + 1), timeout);
        // errno is saved before woke runs, since woke may change it.
        const int error = zlibc::get_errno();
        parker->woke(result > 0 ? records[count].revents : 0);
        if (result < 0) zlibc::set_errno(error);  // the pass looks at the poll's errno
        return result;
    };
    // A first poll with zero timeout; if anything is ready, timers and idle work are left for a
    // later pass.
    if (count > 0) ready = pollRecords(0);
    if (ready == 0) {
        if (allowTimers && timers->hasExpiredTimer()) {
            timers->fireExpiredTimers();
            return;
        }
        if (allowIdle && idle_ != nullptr && idle_->hasIdleWork()) {
            idle_->doIdleWork();
            return;
        }
    }
    // With no object asking for events, nothing is polled, not even the parker's descriptor.
    if (count == 0) {
        log(2, "No fds interested in read or write events...");
        if (objects_.empty() && timers->hasTimers()) sleepUntilNextTimer();
        return;
    }
    for (;;) {
        if (ready == 0) {
            int timeout = -1;
            // Without timers, or with timers disallowed, the timeout is -1 and poll blocks until a
            // descriptor is ready.
            if (allowTimers && timers->hasTimers()) timeout = timeoutUntilNextTimer();
            ready = pollRecords(timeout);
        }
        if (ready < 0) {
            const int err = zlibc::get_errno();
            // EAGAIN retries the blocking poll; any other poll error is fatal.
            if (err == zlibc::host::kEAGAIN) {
                ready = 0;
                continue;
            }
            log(0, "poll() error: %d", err);
            crash(kSource, 132, "hollowreed::quemo::IOMultiplexer::processNextMessage");
        }
        // A blocking poll that timed out means the next timer is due; it fires only if this pass
        // still allows timers.
        if (ready == 0) {
            if (allowTimers && timers->hasExpiredTimer()) timers->fireExpiredTimers();
            return;
        }
        // Owners are checked again before each call, because an earlier onPollEvents may have
        // deregistered a later object.
        for (int i = 0; i < count; ++i)
            if (records[i].revents != 0 && isRegistered(owners[i])) owners[i]->onPollEvents(records[i].revents);
        return;
    }
}

}  // namespace hollowreed::quemo
