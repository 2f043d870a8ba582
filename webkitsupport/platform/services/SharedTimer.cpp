/*
 * Runs one process-wide callback timer whose delay is stretched while the process hibernates or is
 * inactive, and shortened again on wake or activation. HibernationNotifier and ActivationNotifier
 * each hold one flag and pass its changes to their listeners. TimerImpl registers with both when
 * it is built. While the process is inactive, escalationTimer_ raises the throttle level step by
 * step. The stretch added by the last start is kept in addedDelay_ so that it can be taken back
 * later.
 */
#include "services/SharedTimer.h"

#include <cmath>
#include <new>

namespace Zephrin::Platform {

// Constant-initialised, so both hold their values before any code runs.
constinit const ThrottleRow throttleTable[3] = {{10000, 900000}, {60000, 1800000}, {0xFFFFFFFF, 1800000}};
constinit const std::uint32_t hibernationMinimumDelay = 0xFFFFFFFF;

HibernationNotifier::HibernationNotifier()
    : hibernationTimer_(&HibernationNotifier::expired, this) {}

HibernationNotifier& HibernationNotifier::get() {
    // Built on first use in static storage and never destroyed.
    alignas(HibernationNotifier) static unsigned char storage[sizeof(HibernationNotifier)];
    static HibernationNotifier* notifier = new (storage) HibernationNotifier;
    return *notifier;
}

void HibernationNotifier::expired(hollowreed::quemo::Timer*, void* self) {
    for (HibernationListener* l : static_cast<HibernationNotifier*>(self)->listeners_) l->onHibernate();
}

// Calls with the current value are ignored. Going to sleep only arms the timer, so listeners see
// onWake only after they have seen onHibernate.
void HibernationNotifier::setAwake(bool awake) {
    if (awake == awake_) return;
    awake_ = awake;
    if (!awake) {
        hibernationTimer_.start(hibernationDelayMs);
    } else if (hibernationTimer_.isActive()) {
        hibernationTimer_.stop();  // hibernation never took effect
    } else {
        for (HibernationListener* l : listeners_) l->onWake();
    }
}

ActivationNotifier& ActivationNotifier::get() {
    // Built on first use in static storage and never destroyed.
    alignas(ActivationNotifier) static unsigned char storage[sizeof(ActivationNotifier)];
    static ActivationNotifier* notifier = new (storage) ActivationNotifier;
    return *notifier;
}

void ActivationNotifier::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    for (ActivationListener* l : listeners_) {
        if (active)
            l->onActivate();
        else
            l->onDeactivate();
    }
}

TimerImpl::TimerImpl()
    : fireTimer_([](hollowreed::quemo::Timer*, void* self) { static_cast<TimerImpl*>(self)->fire(); }, this),
      escalationTimer_([](hollowreed::quemo::Timer*, void* self) { static_cast<TimerImpl*>(self)->escalate(); },
                       this) {
    HibernationNotifier::get().addListener(this);
    ActivationNotifier::get().addListener(this);
}

TimerImpl& TimerImpl::get() {
    // Built on first use in static storage and never destroyed.
    alignas(TimerImpl) static unsigned char storage[sizeof(TimerImpl)];
    static TimerImpl* timer = new (storage) TimerImpl;
    return *timer;
}

// Converts seconds to whole milliseconds by truncating. For example, 0.0015 s gives 1 ms, zero or
// negative gives 0, and 5e6 s (5e9 ms) is clamped to 0xFFFFFFFF.
std::uint32_t timerDelayMs(double seconds) {
    const double ms = seconds * 1000.0;
    if (!(ms > 0)) return 0;  // NaN too
    if (ms >= 4294967295.0) return 0xFFFFFFFF;
    return static_cast<std::uint32_t>(ms);
}

// Each start replaces the stored function and clears the previous stretch. Hibernation is checked
// first, so it takes precedence over the throttle, and when awake and active the delay is used as
// given. Example while hibernating: 500 ms becomes 0xFFFFFFFF, with addedDelay_ = 0xFFFFFFFF -
// 500.
void TimerImpl::start(double seconds, Function function) {
    function_ = function;
    std::uint32_t ms = timerDelayMs(seconds);
    addedDelay_ = 0;
    if (isHibernating()) {
        if (ms < hibernationMinimumDelay) {
            addedDelay_ = hibernationMinimumDelay - ms;
            ms = hibernationMinimumDelay;
        }
    } else if (!isActive()) {
        const ThrottleRow& row = throttleTable[level_];
        if (ms < row.minimumDelay) {
            addedDelay_ = row.minimumDelay - ms;
            ms = row.minimumDelay;
        }
    }
    fireTimer_.start(ms);
}

// Clearing function_ makes fire() return at once if the fire timer still calls back.
void TimerImpl::stop() {
    function_ = nullptr;
    fireTimer_.release();
}

// When a client is set but not ready, the call is put off with a zero delay instead of being run.
// That restart goes straight to fireTimer_ and gets no throttle stretch.
void TimerImpl::fire() {
    if (function_ == nullptr) return;
    if (client_ != nullptr && !client_->isReadyToFire()) {
        fireTimer_.start(0);  // asks again on the next timer pass
        return;
    }
    function_();
}

// Raises the level by one and waits that level's escalation interval before the next step. A fire
// that is already pending keeps its delay; only later starts see the new level.
void TimerImpl::escalate() {
    if (level_ == 2) return;
    ++level_;
    escalationTimer_.start(throttleTable[level_].escalationInterval);
}

// The stretch is taken back once only: a second state change must not bring the timer forward
// again.
void TimerImpl::takeBackAddedDelay() {
    if (!fireTimer_.isActive() || addedDelay_ == 0) return;
    fireTimer_.startEarlier(addedDelay_);
    addedDelay_ = 0;
}

// Each deactivation restarts throttling at level 0. A fire that is already pending is not
// stretched here.
void TimerImpl::onDeactivate() {
    level_ = 0;
    escalationTimer_.start(throttleTable[0].escalationInterval);
}

// While still hibernating, the hibernation stretch stays in force. level_ is left as it is; the
// next deactivation resets it.
void TimerImpl::onActivate() {
    if (!isHibernating()) takeBackAddedDelay();
    if (escalationTimer_.isActive()) escalationTimer_.stop();
}

void TimerImpl::onWake() {
    if (isActive()) takeBackAddedDelay();
}

void timerStart(double seconds, void (*function)()) { TimerImpl::get().start(seconds, function); }
void timerStop() { TimerImpl::get().stop(); }
void setTimerClient(TimerClient* client) { TimerImpl::get().setTimerClient(client); }
void setAwake(bool awake) { HibernationNotifier::get().setAwake(awake); }
bool isAwake() { return HibernationNotifier::get().isAwake(); }
bool isHibernating() { return HibernationNotifier::get().isHibernating(); }
void addHibernationListener(HibernationListener* listener) { HibernationNotifier::get().addListener(listener); }
void setActive(bool active) { ActivationNotifier::get().setActive(active); }
bool isActive() { return ActivationNotifier::get().isActive(); }
void addActivationListener(ActivationListener* listener) { ActivationNotifier::get().addListener(listener); }

}  // namespace Zephrin::Platform
