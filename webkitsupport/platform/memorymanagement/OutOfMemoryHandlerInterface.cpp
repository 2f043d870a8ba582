// The out-of-memory chain, the low-memory notice and the idle-time shrink.
#include <atomic>
#include <cstdlib>

#include "memorymanagement/Lasting.h"
#include "memorymanagement/MemoryManager.h"
#include "memorymanagement/OutOfMemory.h"
#include "platform/Client.h"
#include "platform/Crash.h"
#include "platform/Platform.h"
#include "platform/Settings.h"
#include "quemo/log.h"

namespace Zephrin::Platform {

namespace {

using hollowreed::quemo::MutexLocker;

constexpr std::size_t kReserveSize = 4096;
constexpr double kNoticeInterval = 60;

// The reserve is a glibc block, so that the last steps of a report have memory of their own.
std::atomic<OutOfMemoryHandlerInterface*> gHandler{nullptr};
void* gReserve = nullptr;  // under the out-of-memory mutex
std::atomic<bool> gShrinkPending{false};

// Recursive: an allocation made by the engine's handler that fails again re-enters the chain.
hollowreed::quemo::Mutex& oomMutex() {
    struct OomMutexTag;
    return lasting<hollowreed::quemo::Mutex, OomMutexTag>();
}

}  // namespace

void setOOMHandler(OutOfMemoryHandlerInterface* handler) {
    hollowreed::quemo::log(0, "Installing OOM handler...");
    {
        MutexLocker locker(&oomMutex());
        if (gReserve == nullptr) gReserve = std::malloc(kReserveSize);
        gHandler.store(handler, std::memory_order_release);
    }
    hollowreed::quemo::log(0, "OOM handler installed");
}

bool emergencyReserveHeld() {
    MutexLocker locker(&oomMutex());
    return gReserve != nullptr;
}

int handleOOM(std::size_t size) {
    MutexLocker locker(&oomMutex());
    if (hollowreed::quemo::isMainThread()) {
        hollowreed::quemo::log(0, "Calling OOM handler...");
        OutOfMemoryHandlerInterface* handler = gHandler.load(std::memory_order_acquire);
        const std::size_t freed = handler != nullptr ? handler->handleOutOfMemory(size) : 0;
        hollowreed::quemo::log(0, "OOM handler freed %u bytes", static_cast<unsigned>(freed));
        LowMemoryNotifier& notifier = LowMemoryNotifier::instance();
        notifier.check();
        notifier.deliver();  // no memory lock is held here
        if (freed != 0) return 1;
    }
    if (gReserve == nullptr)
        webkitCrash("webkitsupport/platform/OutOfMemoryHandlerInterface", 56, "Zephrin::Platform::handleOOM");
    std::free(gReserve);
    gReserve = nullptr;
    client()->reportOutOfMemory();
    return 0;
}

// ---- Low-memory notice ---------------------------------------------------------------------------

LowMemoryNotifier& LowMemoryNotifier::instance() {
    return lasting<LowMemoryNotifier>();
}

void LowMemoryNotifier::check() {
    MutexLocker locker(&mutex_);
    gShrinkPending.store(true, std::memory_order_relaxed);
    if (!notified_ && tickCount() - resetTime_ >= kNoticeInterval) due_.store(true, std::memory_order_release);
}

void LowMemoryNotifier::deliver() {
    if (!due_.load(std::memory_order_acquire)) return;
    {
        MutexLocker locker(&mutex_);
        if (!due_.exchange(false)) return;
        if (notified_ || !Settings::get()->lowMemoryNotificationEnabled) return;
        notified_ = true;
    }
    client()->reportLowMemory();
}

void LowMemoryNotifier::reset(bool enabled) {
    MutexLocker locker(&mutex_);
    Settings::get()->lowMemoryNotificationEnabled = enabled;
    notified_ = false;
    due_.store(false, std::memory_order_relaxed);
    resetTime_ = tickCount();
}

void resetLowMemoryNotification(bool enabled) {
    LowMemoryNotifier::instance().reset(enabled);
}

// ---- Idle-time shrink ------------------------------------------------------------------------------

void shrinkMemoryUsage() {
    LowMemoryNotifier::instance().deliver();
    if (!gShrinkPending.load(std::memory_order_relaxed)) return;
    hollowreed::quemo::log(0, "Shrinking memory usage...");
    const std::size_t before = MemoryManager::availableCommit();
    if (OutOfMemoryHandlerInterface* handler = gHandler.load(std::memory_order_acquire)) handler->shrinkMemory();
    Text::purgeFontCaches();
    const std::size_t after = MemoryManager::availableCommit();
    hollowreed::quemo::log(0, "End of memory shrinking: %u bytes freed", static_cast<unsigned>(after - before));
    gShrinkPending.store(false, std::memory_order_relaxed);
}

namespace Text {
// Stands in until the text engine provides its own (which takes precedence at link time).
__attribute__((weak)) unsigned purgeFontCaches() {
    return 0;
}
}  // namespace Text

}  // namespace Zephrin::Platform
