/*
 * Holds the platform layer's process-wide state: each thread's stack base in a map keyed by its
 * pthread id under a mutex, an environment map, and the worker-admission counts, with a few calls
 * passed straight to the installed client. A thread must call addStackBase before stackBase and
 * should call removeStackBase before it ends. Worker admission pairs an atomic running count,
 * checked against Settings::maxWorkers, with a mutex-guarded count of admitted workers not yet
 * started, checked against free address space. getMemoryStatus copies MemoryManager's figures into
 * the caller's record.
 */
#include <atomic>
#include <map>
#include <string>

#include "memorymanagement/MemoryManager.h"
#include "platform/Client.h"
#include "platform/Crash.h"
#include "platform/Platform.h"
#include "platform/Settings.h"
#include "quemo/thread.h"
#include "zlibc/pthread.h"
#include "zlibc/syscalls.h"

namespace Zephrin::Platform {

namespace {

constexpr const char* kSourcePath = "webkitsupport/platform/ZephrinPlatformMisc";

struct StackBases {
    hollowreed::quemo::Mutex mutex;
    std::map<zlibc::pthread_t, void*> bases;
};

// Allocated once and never deleted, so the map stays usable while static objects are destroyed at
// exit.
StackBases& stackBases() {
    static auto* s = new StackBases;
    return *s;
}

std::map<std::string, std::string>& environmentMap() {
    static auto* map = new std::map<std::string, std::string>;
    return *map;
}

// Workers that run (changed from any thread) and workers admitted but not yet started.
std::atomic<std::uint32_t> gRunningWorkers{0};
std::uint32_t gStartingWorkers = 0;

hollowreed::quemo::Mutex& admissionMutex() {
    static auto* m = new hollowreed::quemo::Mutex;
    return *m;
}

}  // namespace

void* stackBase() {
    StackBases& s = stackBases();
    hollowreed::quemo::MutexLocker locker(&s.mutex);
    const auto it = s.bases.find(zlibc::pthread_self());
    // A thread that never called addStackBase, or has already called removeStackBase, ends the
    // process here.
    if (it == s.bases.end()) webkitCrash(kSourcePath, 147, "Zephrin::Platform::stackBase");
    return it->second;
}

void addStackBase(void* base) {
    StackBases& s = stackBases();
    hollowreed::quemo::MutexLocker locker(&s.mutex);
    s.bases[zlibc::pthread_self()] = base;
}

void removeStackBase() {
    StackBases& s = stackBases();
    hollowreed::quemo::MutexLocker locker(&s.mutex);
    s.bases.erase(zlibc::pthread_self());
}

void willRunEventLoop() {
    client()->willRunNestedEventLoop();
}

void processNextEvent() {
    client()->processNextMessage();
}

void scheduleCallOnMainThread(void (*function)()) {
    client()->scheduleCallOnMainThread(function);
}

unsigned debugSetting() {
    std::uint32_t block[65] = {};
    if (zlibc::sys_debug_settings(block) != 0) webkitCrash(kSourcePath, 221, "Zephrin::Platform::debugSetting");
    return block[62];
}

const char* environment(const char* key) {
    const auto& map = environmentMap();
    const auto it = map.find(key);
    return it == map.end() ? nullptr : it->second.c_str();
}

void setEnvironment(const char* key, const char* value) {
    // emplace leaves an existing key untouched, so a later value for the same key is ignored.
    environmentMap().emplace(key, value);
}

bool willStartWorker() {
    // Only running workers count against maxWorkers, and this check is made before the lock is
    // taken.
    if (gRunningWorkers.load(std::memory_order_relaxed) >= Settings::get()->maxWorkers) return false;
    hollowreed::quemo::MutexLocker locker(&admissionMutex());
    const std::size_t freeSpace = MemoryManager::freeAddressSpace();
    // Each admitted-but-unstarted worker, plus the one asked for, needs 0x300000 bytes, with
    // 0x200000 more on top: with one already starting, need is 2 * 0x300000 + 0x200000 = 0x800000.
    const std::uint32_t need = (gStartingWorkers + 1u) * 0x300000u + 0x200000u;
    if (freeSpace < need) return false;
    ++gStartingWorkers;
    return true;
}

void didStartWorker() {
    hollowreed::quemo::MutexLocker locker(&admissionMutex());
    --gStartingWorkers;
}

void didCancelStartingWorker() {
    hollowreed::quemo::MutexLocker locker(&admissionMutex());
    --gStartingWorkers;
}

void increaseWorkerCount() {
    gRunningWorkers.fetch_add(1, std::memory_order_relaxed);
}

void decreaseWorkerCount() {
    gRunningWorkers.fetch_sub(1, std::memory_order_relaxed);
}

void getMemoryStatus(MemoryStatus& status) {
    status.arenaBase = MemoryManager::arenaBase();
    status.committed = static_cast<std::uint32_t>(MemoryManager::committedBytes());
    status.freeAddressSpace = static_cast<std::uint32_t>(MemoryManager::freeAddressSpace());
    status.availableCommit = static_cast<std::uint32_t>(MemoryManager::availableCommit());
    status.commitReserve = static_cast<std::uint32_t>(MemoryManager::commitReserve());
}

}  // namespace Zephrin::Platform
