// The system's single event loop: at most four pollable objects, the timer queue and one
// idle-time handler, driven one pass at a time on the main thread. A pass may run nested inside
// a callback of another pass.
#pragma once

#include <map>

namespace hollowreed::quemo {

class IOMultiplexer;

// A pollable object. Its destructor takes it out of the multiplexer when it is still registered.
class IOMuxed {
public:
    virtual ~IOMuxed();
    // The poll events wanted for fd (0 for none). The object may do work here, clear the flags
    // behind allowIdle and allowTimers to keep idle work and timers from running in this pass,
    // and set the flag behind busy to end the pass at once.
    virtual short getPollEvents(bool* allowIdle, bool* allowTimers, bool* busy) = 0;
    // fd is ready with these events.
    virtual void onPollEvents(short revents) = 0;

    int fd = -1;
    IOMultiplexer* multiplexer = nullptr;
};

// Told around each poll of a pass made with it: adds one descriptor of its own to that poll (a
// bridge's channel, read by the event loop's thread itself while a waitable's wait runs).
class PollParker {
public:
    // Before a poll: the descriptor to poll for readability too, or -1 for none.
    virtual int parking() = 0;
    // After that poll, also a failed or timed-out one: the descriptor's revents (0 for none).
    virtual void woke(short revents) = 0;

protected:
    ~PollParker() = default;
};

class IdleTimeHandler {
public:
    virtual bool hasIdleWork() = 0;
    virtual void doIdleWork() = 0;

protected:
    ~IdleTimeHandler() = default;
};

class IOMultiplexer {
public:
    static constexpr int kMaxObjects = 4;
    static constexpr int kMaxTimeoutMs = 64800000;  // 18 hours

    static IOMultiplexer* instance();
    IOMultiplexer() = default;
    virtual ~IOMultiplexer() = default;

    // Fatal when the fd is registered already or four objects are registered.
    void registerMuxed(IOMuxed* object);
    // Removes the object, found by itself (its fd may already be closed); fatal when it is not
    // registered. The object's multiplexer pointer is left as it was.
    void deregisterMuxed(IOMuxed* object);
    bool isRegistered(const IOMuxed* object) { return entryOf(object) != objects_.end(); }
    void setIdleTimeHandler(IdleTimeHandler* handler) { idle_ = handler; }
    // One pass: objects' own work, then ready descriptors, else due timers, else one unit of
    // idle work; blocks in poll only when none of these had anything to do. A parker's descriptor
    // joins both polls of the pass (it counts as a ready descriptor); without one the pass takes
    // the standing parker, if any.
    void processNextMessage(PollParker* parker = nullptr);
    // The parker of the passes made without one (null for none); answers the one it replaces.
    PollParker* setStandingParker(PollParker* parker);

private:
    friend class IOMuxed;
    // The entry of the object, or end().
    std::map<int, IOMuxed*>::iterator entryOf(const IOMuxed* object);
    void sleepUntilNextTimer();

    IdleTimeHandler* idle_ = nullptr;
    PollParker* standingParker_ = nullptr;
    std::map<int, IOMuxed*> objects_;
};

}  // namespace hollowreed::quemo
