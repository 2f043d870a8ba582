// The engine's one shared timer, run on the main thread by the timer service, and the two
// process states that stretch it: activation (in the background delays grow to a minimum that
// rises the longer the process stays inactive) and hibernation (delays grow to the largest value).
#pragma once

#include <cstdint>
#include <vector>

#include "quemo/timer.h"

namespace Zephrin::Platform {

class TimerClient {
public:
    virtual bool isReadyToFire() = 0;

protected:
    ~TimerClient() = default;
};

class HibernationListener {
public:
    virtual void onHibernate() = 0;
    virtual void onWake() = 0;

protected:
    ~HibernationListener() = default;
};

class ActivationListener {
public:
    virtual void onDeactivate() = 0;
    virtual void onActivate() = 0;

protected:
    ~ActivationListener() = default;
};

struct ThrottleRow {
    std::uint32_t minimumDelay;        // ms
    std::uint32_t escalationInterval;  // ms
};
extern const ThrottleRow throttleTable[3];
extern const std::uint32_t hibernationMinimumDelay;
inline constexpr unsigned hibernationDelayMs = 2000;

class HibernationNotifier {
public:
    static HibernationNotifier& get();
    void setAwake(bool awake);
    bool isAwake() const { return awake_; }
    bool isHibernating() const { return !awake_ && !hibernationTimer_.isActive(); }
    void addListener(HibernationListener* listener) { listeners_.push_back(listener); }

private:
    HibernationNotifier();
    static void expired(hollowreed::quemo::Timer*, void* self);

    std::vector<HibernationListener*> listeners_;
    hollowreed::quemo::Timer hibernationTimer_;
    bool awake_ = true;
};

class ActivationNotifier {
public:
    static ActivationNotifier& get();
    void setActive(bool active);
    bool isActive() const { return active_; }
    void addListener(ActivationListener* listener) { listeners_.push_back(listener); }

private:
    ActivationNotifier() = default;

    std::vector<ActivationListener*> listeners_;
    bool active_ = true;
};

class TimerImpl final : public HibernationListener, public ActivationListener {
public:
    using Function = void (*)();

    static TimerImpl& get();
    void start(double seconds, Function function);
    void stop();
    void fire();
    void escalate();
    void setTimerClient(TimerClient* client) { client_ = client; }

    void onHibernate() override {}
    void onWake() override;
    void onDeactivate() override;
    void onActivate() override;

    // Seen by tests.
    int throttleLevel() const { return level_; }
    std::uint32_t addedDelay() const { return addedDelay_; }
    bool isPending() const { return fireTimer_.isActive(); }

private:
    TimerImpl();
    void takeBackAddedDelay();

    Function function_ = nullptr;
    TimerClient* client_ = nullptr;
    hollowreed::quemo::Timer fireTimer_;
    hollowreed::quemo::Timer escalationTimer_;
    int level_ = 0;
    std::uint32_t addedDelay_ = 0;
};

// The delay in whole ms: NaN and negative values give 0, and it stops at 0xFFFFFFFF.
std::uint32_t timerDelayMs(double seconds);

void timerStart(double seconds, void (*function)());
void timerStop();
void setTimerClient(TimerClient* client);
void setAwake(bool awake);
bool isAwake();
bool isHibernating();
void addHibernationListener(HibernationListener* listener);
void setActive(bool active);
bool isActive();
void addActivationListener(ActivationListener* listener);

}  // namespace Zephrin::Platform
