/*
 * ClientImpl answers the runtime's client requests by posting messages through the command bridge
 * and, for a few, waiting for the answer. Out-of-memory handling relies on a named semaphore that
 * the constructor creates from the process id and a random id. reportOutOfMemory posts that id,
 * waits up to 15 seconds for the other side to post the semaphore, and then exits. Calls scheduled
 * for the main thread travel as handles: each function is boxed in malloc'd memory and stored in a
 * mutex-guarded registry, and only the handle is posted. runScheduledCall later receives that
 * handle back, takes the box out, runs it and frees it. Cookie, geolocation and logging requests
 * map player handles to player ids first.
 */
#include "players/ClientImpl.h"

#include <stdlib.h>

#include "bridge/DataList.h"
#include "players/HandleTracked.h"
#include "players/Player.h"
#include "players/WaitableObject.h"
#include "players/ZephrinBridge.h"
#include "quemo/format.h"
#include "quemo/iomultiplexer.h"
#include "quemo/log.h"
#include "zlibc/stdlib.h"
#include "zlibc/syscalls.h"

namespace Zephrin::Runtime {

namespace {

using Call = void (*)();

// The scheduled calls: handle -> one-word box holding the function.
hollowreed::GuardedRegistry& scheduledCalls() {
    // Allocated on first use and never freed, so it is still there during static destruction.
    static auto* registry = new hollowreed::GuardedRegistry;
    return *registry;
}

// sem_open failure is taken to be either null or the all-ones pointer.
bool validSemaphore(zlibc::sem_t* s) { return s != nullptr && s != reinterpret_cast<zlibc::sem_t*>(-1); }

void formatSemaphoreName(char (&name)[64], std::uint32_t id) {
    // pid 42 and id 7 give "/sys/sem/OOM.42.7", so processes and instances get distinct names.
    hollowreed::quemo::format(name, sizeof name, "/sys/sem/OOM.%u.%u", static_cast<unsigned>(zlibc::getpid()),
                              static_cast<unsigned>(id));
}

Bridge::ZephrinBridge* bridge() { return Bridge::commandBridge(); }

}  // namespace

ClientImpl::ClientImpl() {
    oomId_ = static_cast<std::uint32_t>(::rand());
    char name[64];
    formatSemaphoreName(name, oomId_);
    // A semaphore of this name left by an earlier process would hold a stale count. Mode 0600:
    // the Java side of the same user must be able to open it.
    zlibc::sem_unlink(name);
    // Initial count 0, so the wait in reportOutOfMemory blocks until the other side posts it.
    zlibc::sem_t* s = zlibc::sem_open(name, 0x200, 0600, 0);
    if (validSemaphore(s)) {
        oomSemaphore_ = s;
        hollowreed::quemo::log(0, "OOM semaphore created: %s", name);
    } else {
        hollowreed::quemo::log(0, "OOM semaphore failed to create: %s", name);
    }
}

ClientImpl::~ClientImpl() {
    if (oomSemaphore_ != nullptr) zlibc::sem_close(oomSemaphore_);
    oomSemaphore_ = nullptr;
}

// Runs on whichever thread ran out of memory: nothing here allocates.
void ClientImpl::reportOutOfMemory() {
    hollowreed::quemo::log(0, "OOM: Reporting to JVM");
    // Posts the id so the other side can rebuild the semaphore name and post it.
    if (Bridge::ZephrinBridge* b = bridge()) b->post0800(static_cast<int>(oomId_));
    if (oomSemaphore_ != nullptr) {
        std::int64_t ms = 0;
        zlibc::sys_time_ms(&ms);
        // The deadline is absolute: the current second plus 15, with the millisecond part dropped,
        // so ms 1000500 gives 1015.
        zlibc::timespec deadline{static_cast<std::int32_t>(ms / 1000 + 15), 0};
        if (zlibc::sem_timedwait(oomSemaphore_, &deadline) != 0)
            hollowreed::quemo::log(0, "OOM: Failed to get confirmation from JVM. The message may have been lost!");
        // Nulled after closing so the destructor does not close it a second time.
        zlibc::sem_close(oomSemaphore_);
        oomSemaphore_ = nullptr;
    } else {
        // With no semaphore to wait on, the thread only yields ten times before exiting.
        for (int i = 0; i < 10; ++i) zlibc::sched_yield();
    }
    hollowreed::quemo::log(0, "OOM: Exiting");
    zlibc::_exit(-1);
}

void ClientImpl::reportLowMemory() {
    if (Bridge::ZephrinBridge* b = bridge()) b->post0801();
}

// Posts the request with the waitable's handle, then blocks until that handle is answered; a false
// return covers an unknown player, no bridge, a failed post, a failed wait or an answer with no
// data.
bool ClientImpl::getCookieString(int player, const char* url, UnsharedArray<char>& cookies) {
    Player* p = Player::find(player);
    Bridge::ZephrinBridge* b = bridge();
    if (p == nullptr || b == nullptr) return false;
    WaitableObject<UnsharedArray<char>> waitable;
    if (!b->post0A0B(p->id(), waitable.handle(), url)) return false;
    if (!waitable.wait()) return false;
    // swap hands the answer over to the caller without copying it.
    waitable.result().swap(cookies);
    return cookies.data() != nullptr;
}

bool ClientImpl::setCookieString(int player, const char* url, const char* cookie) {
    Player* p = Player::find(player);
    Bridge::ZephrinBridge* b = bridge();
    if (p == nullptr || b == nullptr) return false;
    return b->post0A0D(p->id(), url, cookie);
}

bool ClientImpl::createGeoTracker(int player, int trackerHandle, bool highAccuracy, int timeout, int maximumAge) {
    Bridge::ZephrinBridge* b = bridge();
    // An unknown player handle is still posted, as player id 0.
    return b != nullptr && b->post0C00(playerIdForHandle(player), trackerHandle, highAccuracy, timeout, maximumAge);
}

void ClientImpl::destroyGeoTracker(int player, int trackerId) {
    if (Bridge::ZephrinBridge* b = bridge()) b->post0C02(playerIdForHandle(player), trackerId);
}

void ClientImpl::suspendGeoTracker(int player, int trackerId) {
    if (Bridge::ZephrinBridge* b = bridge()) b->post0C04(playerIdForHandle(player), trackerId);
}

void ClientImpl::resumeGeoTracker(int player, int trackerId) {
    if (Bridge::ZephrinBridge* b = bridge()) b->post0C05(playerIdForHandle(player), trackerId);
}

void ClientImpl::willRunNestedEventLoop() {
    if (Bridge::ZephrinBridge* b = bridge()) b->answerPendingInputRequests();
}

void ClientImpl::processNextMessage() { hollowreed::quemo::IOMultiplexer::instance()->processNextMessage(); }

void ClientImpl::scheduleCallOnMainThread(void (*function)()) {
    auto* box = static_cast<Call*>(zlibc::malloc(sizeof(Call)));
    // Without the box nothing is scheduled, and the call is silently dropped.
    if (box == nullptr) return;
    *box = function;
    int handle = 0;
    {
        hollowreed::quemo::MutexLocker lock(&scheduledCalls().mutex);
        handle = scheduledCalls().map.add(box);
    }
    Bridge::ZephrinBridge* b = bridge();
    // Handle 0 means the registry took nothing; on success the box belongs to the registry until
    // runScheduledCall takes it.
    if (handle != 0 && b != nullptr && b->post0803(handle)) return;
    // Nobody will ever echo this handle: take the box back.
    if (handle != 0) {
        hollowreed::quemo::MutexLocker lock(&scheduledCalls().mutex);
        scheduledCalls().map.remove(handle);
    }
    zlibc::free(box);
}

void ClientImpl::runScheduledCall(int handle) {
    Call* box = nullptr;
    {
        hollowreed::quemo::MutexLocker lock(&scheduledCalls().mutex);
        // Find and remove happen under one lock, so a handle echoed twice runs its call at most
        // once.
        box = static_cast<Call*>(scheduledCalls().map.find(handle));
        if (box != nullptr) scheduledCalls().map.remove(handle);
    }
    // Unknown or already-run handles are ignored.
    if (box == nullptr) return;
    (*box)();
    zlibc::free(box);
}

void ClientImpl::logEvent(unsigned level, const char* text) {
    // Events above the current log level are dropped before reaching the bridge.
    if (level > hollowreed::quemo::getLogLevel()) return;
    if (Bridge::ZephrinBridge* b = bridge()) b->post0806(static_cast<int>(level), text);
}

bool ClientImpl::isDebugFilteringNeeded(int player) {
    Player* p = Player::find(player);
    return p != nullptr && p->isDebugFilteringNeeded();
}

Platform::HttpStreamDebugger* ClientImpl::getHttpStreamDebugger(int player) {
    Player* p = Player::find(player);
    return p == nullptr ? nullptr : p->httpStreamDebugger();
}

int ClientImpl::playerIdForHandle(int handle) {
    Player* p = Player::find(handle);
    // 0 stands for an unknown handle in every bridge post that uses it.
    return p == nullptr ? 0 : p->id();
}

}  // namespace Zephrin::Runtime
