// Memory start-up, the page size and the aligned allocations.
#include <atomic>
#include <cstring>

#include "memorymanagement/Lasting.h"
#include "memorymanagement/Memory.h"
#include "memorymanagement/MemoryAllocator.h"
#include "memorymanagement/MemoryManager.h"
#include "memorymanagement/OutOfMemory.h"
#include "memorymanagement/VirtualMemoryArena.h"
#include "memorymanagement/MemoryHooks.h"
#include "zlibc/debuglog.h"

namespace Zephrin::Platform {

namespace {

constexpr std::size_t kMB = 0x100000;
constexpr std::size_t kArenaSize = 256 * kMB;
constexpr std::size_t kBudget = 128 * kMB;
constexpr std::size_t kStep = 4 * kMB;
constexpr std::size_t kSmallestArena = 10 * kMB;
constexpr std::size_t kPoolBlock = 0x10000;

// started: set under the start-up mutex before the work, so the start-up's own allocations pass
// through; ready: set after it, for the lock-free path of every later call.
bool gStarted = false;
std::atomic<bool> gReady{false};

MemoryLock& startUpMutex() {
    struct StartUpMutexTag;
    return lasting<MemoryLock, StartUpMutexTag>();
}

void lowMemoryCheck() {
    LowMemoryNotifier::instance().check();
}

// The graphics start-up (with every graphics option at its default), installed by the graphics
// front end through the hook table; nothing until then. Under the start-up mutex.
void (*gStartGraphics)() = nullptr;

}  // namespace

void initializeMemoryManagement() {
    if (gReady.load(std::memory_order_acquire)) return;
    MemoryLocker locker(&startUpMutex());
    if (gStarted) return;
    gStarted = true;

    zlibc::debug_log(0, "Zephrin initializing virtual memory: %u", static_cast<unsigned>(kArenaSize));
    std::size_t size = kArenaSize;
    std::size_t budget = kBudget;
    while (!initializeArena(size, budget)) {
        size -= kStep;
        if (size < budget) {
            if (size < kSmallestArena)
                memoryhooks::fatal("webkitsupport/platform/ZephrinPlatformMemory", 453,
                            "Zephrin::Platform::initializeMemoryManagement");
            budget = size;
        }
        zlibc::debug_log(0, "Zephrin initializing virtual memory: %u", static_cast<unsigned>(size));
    }
    setLowMemoryCheck(lowMemoryCheck);

    zlibc::debug_log(0, "Zephrin initializing memory allocator: %u", static_cast<unsigned>(size / 2));
    MemoryAllocator::initialize(VirtualMemoryArena::instance().addressSpace.allocate(size / 2, 4096, true), size / 2);
    MemoryManager::setInstance(new MemoryManager);
    if (gStartGraphics != nullptr) gStartGraphics();
    gReady.store(true, std::memory_order_release);
}

void startGraphicsNowOrAtStartUp(void (*startGraphics)()) {
    {
        MemoryLocker locker(&startUpMutex());
        if (!gStarted) {
            gStartGraphics = startGraphics;
            return;
        }
    }
    startGraphics();
}

std::size_t pageSize() {
    initializeMemoryManagement();
    return 4096;
}

void* allocateAlignedMemory(std::size_t alignment, std::size_t size) {
    initializeMemoryManagement();
    if (size == kPoolBlock) {
        for (;;) {
            if (void* block = MemoryManager::instance()->takeAlignedBlock()) return block;
            if (handleOOM(size) != 1) return nullptr;
        }
    }
    void* block = zephrinMemalign(alignment, size);
    if (block != nullptr) std::memset(block, 0, size);
    return block;
}

void freeAlignedMemory(void* block) {
    MemoryManager* manager = MemoryManager::instance();
    if (manager == nullptr || !manager->giveAlignedBlock(block)) zephrinFree(block);
}

}  // namespace Zephrin::Platform
