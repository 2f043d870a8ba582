// Waitable objects: a typed pending answer from the Java side, found by its handle when the
// answer arrives. Main-thread askers pump the event loop while they wait; other threads wait on
// a condition the bridge worker signals.
#pragma once

#include <cstdint>

#include "players/HandleTracked.h"
#include "quemo/thread.h"

namespace Zephrin::Runtime {

class WaitableObjectBase : public hollowreed::SafeHandleTrackedObject<WaitableObjectBase> {
public:
    explicit WaitableObjectBase(const void* typeToken) : typeToken_(typeToken) {}
    virtual ~WaitableObjectBase() = default;

    using SafeHandleTrackedObject::handle;
    bool isDone() const { return done_; }
    void setDone() { done_ = true; }
    // Main thread: answers the pending input requests, then runs event-loop passes until done.
    // False when the command bridge went down (or never came up) before the answer.
    bool wait();
    // Fatal unless the stored token is the expected one.
    void checkCast(const void* expectedToken) const;
    const void* typeToken() const { return typeToken_; }

protected:
    const void* typeToken_;
    bool done_ = false;
};

// The waitable registry: the handle map and its mutex.
hollowreed::GuardedRegistry& waitableRegistry();
// The registered waitable, or null (under the registry mutex).
WaitableObjectBase* findWaitable(int handle);

template <typename T>
class WaitableObject : public WaitableObjectBase {
public:
    WaitableObject() : WaitableObjectBase(classTypeToken()) {}
    static const void* classTypeToken() { return &token_; }
    static WaitableObject& cast(WaitableObjectBase& base) {
        base.checkCast(classTypeToken());
        return static_cast<WaitableObject&>(base);
    }
    T& result() { return result_; }
    void complete(const T& value) {
        result_ = value;
        setDone();
    }

protected:
    T result_{};

private:
    static inline const char token_ = 0;
};

template <typename T>
struct ThreadWaitableData {
    hollowreed::quemo::Condition condition;
    T result{};
};

// Ends the waits of every thread waitable once the command bridge is gone (for good).
void endThreadWaits();
bool threadWaitsEnded();
// The conditions of the live thread waitables, so that endThreadWaits can wake them.
void registerThreadWait(hollowreed::quemo::Condition* condition);
void unregisterThreadWait(hollowreed::quemo::Condition* condition);

// Waited for on another thread than the main one; completed on the bridge worker.
template <typename T>
class ThreadWaitableObject : public WaitableObject<ThreadWaitableData<T>> {
public:
    using Base = WaitableObject<ThreadWaitableData<T>>;
    ThreadWaitableObject() { registerThreadWait(&this->result_.condition); }
    ~ThreadWaitableObject() { unregisterThreadWait(&this->result_.condition); }
    hollowreed::quemo::Mutex* mutex() { return this->result_.condition.mutex(); }
    // The caller holds mutex(). False when the bridge went down before the answer.
    bool wait() {
        while (!this->isDone() && !threadWaitsEnded()) this->result_.condition.wait();
        return this->isDone();
    }
    // Worker thread, under the registry mutex: stores the answer and wakes the waiter.
    void complete(const T& value) {
        hollowreed::quemo::MutexLocker lock(mutex());
        this->result_.result = value;
        this->setDone();
        this->result_.condition.signal();
    }
};

}  // namespace Zephrin::Runtime
