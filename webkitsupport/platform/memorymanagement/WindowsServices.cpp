/*
 * Provides Windows-style memory and thread services on top of POSIX. reserve maps inaccessible
 * address space without swap backing, commit makes part of it readable and writable, and decommit
 * discards the contents and makes that part inaccessible again.
 */
#include "memorymanagement/WindowsServices.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

namespace Zephrin::Platform::WindowsServices {

namespace {
// Zero means no cap; otherwise reserve refuses any larger request.
std::atomic<std::size_t> gReservationCap{0};
}

SystemInfo getSystemInfo() {
    return SystemInfo{4096, 0x10000};
}

std::uint32_t getTickCount() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Milliseconds on the monotonic clock, truncated to 32 bits, so the value wraps after about
    // 49.7 days.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
}

void sleepZero() {
    sched_yield();
}

std::uint32_t systemThreadId() {
    return static_cast<std::uint32_t>(gettid());
}

void* reserve(std::size_t size) {
    const std::size_t cap = gReservationCap.load(std::memory_order_relaxed);
    if (size == 0 || (cap != 0 && size > cap)) return nullptr;
    void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

bool commit(void* address, std::size_t size) {
    return mprotect(address, size, PROT_READ | PROT_WRITE) == 0;
}

void decommit(void* address, std::size_t size) {
    // Private anonymous pages read back as zero once they are committed again.
    madvise(address, size, MADV_DONTNEED);
    mprotect(address, size, PROT_NONE);
}

void setReservationCap(std::size_t bytes) {
    gReservationCap.store(bytes, std::memory_order_relaxed);
}

}  // namespace Zephrin::Platform::WindowsServices
