// Engine regions (reserve, release, reuse, commit, decommit) and the pool of 64 KB blocks.
#include <atomic>
#include <map>
#include <set>
#include <vector>

#include "memorymanagement/Lasting.h"
#include "memorymanagement/Memory.h"
#include "memorymanagement/MemoryManager.h"
#include "memorymanagement/OutOfMemory.h"
#include "memorymanagement/VirtualMemoryArena.h"
#include "memorymanagement/MemoryHooks.h"
#include "zlibc/heap_marks.h"
#include "zlibc/syscalls.h"

namespace Zephrin::Platform {

namespace {

namespace marks = zlibc::heapmarks;

constexpr const char* kSourcePath = "webkitsupport/platform/memorymanagement/MemoryManagerZephrin";
constexpr std::size_t kBlockSize = 0x10000;
constexpr std::size_t kBlockSpan = MemoryManager::kAlignedBlockSpan;
constexpr int kReadWrite = 3;
constexpr int kReadWriteExecute = 7;

struct VirtualRegion {
    std::uintptr_t address;
    std::size_t size;
    bool executable;
};

// Every region handed out and not yet back in the arena; released regions that did not border
// the free address space wait in the reuse map (by size) for a reserve of the same size.
struct Regions {
    MemoryLock mutex;
    std::map<std::uintptr_t, VirtualRegion> regions;
    std::multimap<std::size_t, std::uintptr_t> reusable;
};
Regions& regions() {
    return lasting<Regions>();
}

ArenaAddressSpace& addressSpace() {
    return VirtualMemoryArena::instance().addressSpace;
}
CommitBudget& budget() {
    return VirtualMemoryArena::instance().budget;
}

// Whether the region holding the address (the last one starting at or below it) is executable.
bool inExecutableRegion(void* address) {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    Regions& r = regions();
    MemoryLocker locker(&r.mutex);
    auto it = r.regions.upper_bound(a);
    if (it == r.regions.begin()) return false;
    return std::prev(it)->second.executable;
}

// The 64 KB pool's lists, under the manager's mutex: free blocks (reserved, not committed; last
// in, first out; poisoned under AddressSanitizer, like the red zone after each block) and live
// ones. Like the regions' maps they grow while their mutex is held, so they are not on the main
// heap: a failed allocation there would run the out-of-memory chain half-way through an update,
// and the engine's handler may free pool blocks.
struct Pool {
    std::vector<std::uintptr_t> freeBlocks;
    std::set<std::uintptr_t> liveBlocks;
};
Pool& pool() {
    return lasting<Pool>();
}

// Offers a free block's address space back to the arena; what goes back leaves the pool's marks.
bool releaseBlock(std::uintptr_t block) {
    if (!addressSpace().release(block, kBlockSpan)) return false;
    marks::unpoison(reinterpret_cast<void*>(block), kBlockSpan);
    return true;
}

std::atomic<MemoryManager*> gManager{nullptr};

}  // namespace

MemoryManager* MemoryManager::instance() {
    return gManager.load(std::memory_order_acquire);
}

void MemoryManager::setInstance(MemoryManager* manager) {
    gManager.store(manager, std::memory_order_release);
}

// ---- Regions -------------------------------------------------------------------------------------

void* reserveVirtualMemory(std::size_t& size, bool executable) {
    initializeMemoryManagement();
    Regions& r = regions();
    {
        MemoryLocker locker(&r.mutex);
        auto it = r.reusable.find(size);
        if (it != r.reusable.end()) {
            const std::uintptr_t address = it->second;
            r.reusable.erase(it);
            r.regions[address].executable = executable;
            return reinterpret_cast<void*>(address);
        }
    }
    std::uintptr_t address;
    while ((address = addressSpace().allocate(size, 4096, false)) == 0) {
        if (handleOOM(size) != 1) return nullptr;
    }
    MemoryLocker locker(&r.mutex);
    r.regions[address] = VirtualRegion{address, size, executable};
    return reinterpret_cast<void*>(address);
}

void releaseVirtualMemory(void* address) {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    Regions& r = regions();
    {
        MemoryLocker locker(&r.mutex);
        auto it = r.regions.find(a);
        if (it == r.regions.end()) return;  // not a region handed out: nothing to give back
        if (!addressSpace().release(a, it->second.size)) {
            r.reusable.emplace(it->second.size, a);
            return;
        }
        r.regions.erase(it);
    }
    if (MemoryManager* m = MemoryManager::instance()) m->returnHeldMemory();
}

void* commitVirtualMemory(void* address, std::size_t size) {
    initializeMemoryManagement();
    return MemoryManager::instance()->commitVirtualMemory(address, size);
}

void decommitVirtualMemory(void* address, std::size_t size) {
    MemoryManager::instance()->decommitVirtualMemory(address, size);
}

void* MemoryManager::commitVirtualMemory(void* address, std::size_t size) {
    while (!budget().commit(address, size)) {
        if (handleOOM(size) != 1) return nullptr;
    }
    if (inExecutableRegion(address) && zlibc::mprotect(address, size, kReadWriteExecute) != 0)
        memoryhooks::fatal(kSourcePath, 271, "Zephrin::Platform::MemoryManager::commitVirtualMemory");
    return address;
}

void MemoryManager::decommitVirtualMemory(void* address, std::size_t size) {
    if (inExecutableRegion(address) && zlibc::mprotect(address, size, kReadWrite) != 0)
        memoryhooks::fatal(kSourcePath, 282, "Zephrin::Platform::MemoryManager::decommitVirtualMemory");
    budget().decommit(address, size);
}

// ---- 64 KB pool ------------------------------------------------------------------------------------

void* MemoryManager::takeAlignedBlock() {
    MemoryLocker locker(&mutex_);
    Pool& p = pool();
    std::uintptr_t block;
    if (!p.freeBlocks.empty()) {
        block = p.freeBlocks.back();
        p.freeBlocks.pop_back();
    } else {
        block = addressSpace().allocate(kBlockSpan, kBlockSize, false);
        if (block == 0) return nullptr;
        marks::poison(reinterpret_cast<void*>(block), kBlockSpan);
    }
    if (!budget().commit(reinterpret_cast<void*>(block), kBlockSize)) {
        p.freeBlocks.push_back(block);
        return nullptr;
    }
    p.liveBlocks.insert(block);
    marks::unpoison(reinterpret_cast<void*>(block), kBlockSize);
    return reinterpret_cast<void*>(block);
}

bool MemoryManager::giveAlignedBlock(void* address) {
    const auto block = reinterpret_cast<std::uintptr_t>(address);
    {
        MemoryLocker locker(&mutex_);
        if (pool().liveBlocks.erase(block) == 0) return false;
        budget().decommit(address, kBlockSize);
        if (!releaseBlock(block)) {
            marks::poison(address, kBlockSize);
            pool().freeBlocks.push_back(block);
            return true;
        }
    }
    returnHeldMemory();
    return true;
}

bool MemoryManager::releaseFreeBlocks() {
    std::vector<std::uintptr_t>& freeBlocks = pool().freeBlocks;
    bool gave = false;
    std::size_t kept = 0;
    for (std::uintptr_t block : freeBlocks) {
        if (releaseBlock(block))
            gave = true;
        else
            freeBlocks[kept++] = block;
    }
    freeBlocks.resize(kept);
    return gave;
}

void MemoryManager::returnHeldMemory() {
    for (;;) {
        bool gave;
        {
            MemoryLocker locker(&mutex_);
            gave = releaseFreeBlocks();
        }
        Regions& r = regions();
        MemoryLocker locker(&r.mutex);
        for (auto it = r.reusable.begin(); it != r.reusable.end(); ++it) {
            const std::uintptr_t address = it->second;
            if (addressSpace().release(address, it->first)) {
                r.reusable.erase(it);
                r.regions.erase(address);
                gave = true;
                break;
            }
        }
        if (!gave) return;
    }
}

}  // namespace Zephrin::Platform
