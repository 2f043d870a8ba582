// The out-of-memory chain, the low-memory notice and the idle-time shrink.
#include <atomic>
#include <cstdlib>

#include "memorymanagement/Lasting.h"
#include "memorymanagement/MemoryAllocator.h"
#include "memorymanagement/MemoryManager.h"
#include "memorymanagement/MemoryHooks.h"
#include "memorymanagement/OutOfMemory.h"
#include "memorymanagement/VirtualMemoryArena.h"
#include "memorymanagement/ZephrinMalloc.h"
#include "zlibc/debuglog.h"
#include "zlibc/syscalls.h"

namespace Zephrin::Platform {

namespace {

constexpr std::size_t kReserveSize = 4096;
constexpr double kNoticeInterval = 60;

// The reserve is a glibc block, so that the last steps of a report have memory of their own.
std::atomic<OutOfMemoryHandlerInterface*> gHandler{nullptr};
void* gReserve = nullptr;  // under the out-of-memory mutex
std::atomic<bool> gShrinkPending{false};

// Recursive: an allocation made by the engine's handler that fails again re-enters the chain.
MemoryLock& oomMutex() {
    struct OomMutexTag;
    return lasting<MemoryLock, OomMutexTag>();
}

}  // namespace

void setOOMHandler(OutOfMemoryHandlerInterface* handler) {
    zlibc::debug_log(0, "Installing OOM handler...");
    {
        MemoryLocker locker(&oomMutex());
        if (gReserve == nullptr) gReserve = std::malloc(kReserveSize);
        gHandler.store(handler, std::memory_order_release);
    }
    zlibc::debug_log(0, "OOM handler installed");
}

bool emergencyReserveHeld() {
    MemoryLocker locker(&oomMutex());
    return gReserve != nullptr;
}

int handleOOM(std::size_t size) {
    // Pages the heap's trim kept (already out of every figure) go back to the system first.
    VirtualMemoryArena::instance().kept.release();
    MemoryLocker locker(&oomMutex());
    if (zlibc::is_main_thread()) {
        zlibc::debug_log(0, "Calling OOM handler...");
        OutOfMemoryHandlerInterface* handler = gHandler.load(std::memory_order_acquire);
        const std::size_t freed = handler != nullptr ? handler->handleOutOfMemory(size) : 0;
        zlibc::debug_log(0, "OOM handler freed %u bytes", static_cast<unsigned>(freed));
        LowMemoryNotifier& notifier = LowMemoryNotifier::instance();
        notifier.check();
        notifier.deliver();  // no memory lock is held here
        if (freed != 0) return 1;
    }
    if (gReserve == nullptr)
        memoryhooks::fatal("webkitsupport/platform/OutOfMemoryHandlerInterface", 56, "Zephrin::Platform::handleOOM");
    std::free(gReserve);
    gReserve = nullptr;
    memoryhooks::reportOutOfMemory();
    return 0;
}

// ---- Low-memory notice ---------------------------------------------------------------------------

LowMemoryNotifier& LowMemoryNotifier::instance() {
    return lasting<LowMemoryNotifier>();
}

double LowMemoryNotifier::secondsSinceReset() const {
    if (!wasReset_) return kNoticeInterval;  // no reset yet: the first check may notify
    const std::uint32_t frequency = zlibc::sys_tick_frequency();
    return (zlibc::sys_tick_count() - resetTick_) / static_cast<double>(frequency != 0 ? frequency : 1000);
}

void LowMemoryNotifier::check() {
    MemoryLocker locker(&mutex_);
    gShrinkPending.store(true, std::memory_order_relaxed);
    if (!notified_ && secondsSinceReset() >= kNoticeInterval) due_.store(true, std::memory_order_release);
}

void LowMemoryNotifier::deliver() {
    if (!due_.load(std::memory_order_acquire)) return;
    {
        MemoryLocker locker(&mutex_);
        if (!due_.exchange(false)) return;
        if (notified_ || !memoryhooks::lowMemoryNotificationEnabled()) return;
        notified_ = true;
    }
    memoryhooks::reportLowMemory();
}

void LowMemoryNotifier::reset(bool enabled) {
    MemoryLocker locker(&mutex_);
    memoryhooks::setLowMemoryNotificationEnabled(enabled);
    notified_ = false;
    due_.store(false, std::memory_order_relaxed);
    resetTick_ = zlibc::sys_tick_count();
    wasReset_ = true;
}

void resetLowMemoryNotification(bool enabled) {
    LowMemoryNotifier::instance().reset(enabled);
}

// ---- Idle-time shrink ------------------------------------------------------------------------------

void shrinkMemoryUsage() {
    LowMemoryNotifier::instance().deliver();
    if (!gShrinkPending.load(std::memory_order_relaxed)) return;
    zlibc::debug_log(0, "Shrinking memory usage...");
    const std::size_t before = MemoryManager::availableCommit();
    flushThreadCaches();
    if (OutOfMemoryHandlerInterface* handler = gHandler.load(std::memory_order_acquire)) handler->shrinkMemory();
    memoryhooks::purgeFontCaches();
    MemoryAllocator::releaseQuarantine();
    VirtualMemoryArena::instance().kept.release();  // after the frees above, whose trims it may hold
    const std::size_t after = MemoryManager::availableCommit();
    zlibc::debug_log(0, "End of memory shrinking: %u bytes freed", static_cast<unsigned>(after - before));
    gShrinkPending.store(false, std::memory_order_relaxed);
}

}  // namespace Zephrin::Platform
