/*
 * Waits for waitable objects by pumping the command bridge until they are done, checks a type
 * token before a cast, and keeps the thread-wait conditions that endThreadWaits signals at
 * shutdown. The set of conditions and the end flag are changed under the registry mutex.
 */
#include "players/WaitableObject.h"

#include <atomic>
#include <set>

#include "platform/Crash.h"
#include "players/ZephrinBridge.h"
#include "quemo/iomultiplexer.h"
#include "quemo/log.h"

namespace Zephrin::Runtime {

namespace {

std::atomic<bool> gThreadWaitsEnded{false};

// Guarded by the registry mutex.
std::set<hollowreed::quemo::Condition*>& threadWaits() {
    static auto* conditions = new std::set<hollowreed::quemo::Condition*>;
    return *conditions;
}

}  // namespace

hollowreed::GuardedRegistry& waitableRegistry() { return WaitableObjectBase::registry(); }

WaitableObjectBase* findWaitable(int handle) { return WaitableObjectBase::find(handle); }

bool WaitableObjectBase::wait() {
    Bridge::ZephrinBridge* bridge = Bridge::commandBridge();
    // Without a bridge it returns the current state and does not wait.
    if (bridge == nullptr) return done_;
    bridge->answerPendingInputRequests();
    // The loop reads the command bridge's channel itself while it waits: the answer wakes only
    // this thread.
    hollowreed::bridge::Bridge::LoopReading reading(*bridge);
    while (!done_ && bridge->isConnected()) reading.pass();
    return done_;
}

void WaitableObjectBase::checkCast(const void* expectedToken) const {
    // On a mismatch it logs both tokens and crashes; it does not return normally.
    if (typeToken_ == expectedToken) return;
    hollowreed::quemo::log(2, "Failed to cast waitable object from %x to %x",
                           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(typeToken_)),
                           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(expectedToken)));
    webkitCrash("players/webkit/src/WaitableObject", 40, "Zephrin::Runtime::WaitableObjectBase::checkCast");
}

void registerThreadWait(hollowreed::quemo::Condition* condition) {
    hollowreed::quemo::MutexLocker lock(&waitableRegistry().mutex);
    threadWaits().insert(condition);
}

void unregisterThreadWait(hollowreed::quemo::Condition* condition) {
    hollowreed::quemo::MutexLocker lock(&waitableRegistry().mutex);
    threadWaits().erase(condition);
}

bool threadWaitsEnded() { return gThreadWaitsEnded.load(); }

void endThreadWaits() {
    hollowreed::quemo::MutexLocker lock(&waitableRegistry().mutex);
    // The flag is set under the registry lock before any signal, so a woken waiter that checks
    // threadWaitsEnded sees true. No condition can join or leave while the loop runs.
    gThreadWaitsEnded.store(true);
    for (hollowreed::quemo::Condition* condition : threadWaits()) {
        // Each condition is signalled under its own mutex.
        hollowreed::quemo::MutexLocker waiter(condition->mutex());
        condition->signal();
    }
}

}  // namespace Zephrin::Runtime
