// The handful of operating-system services the memory code was designed around (address-space
// reservation, page commit, system information, a millisecond tick, a processor yield, the
// thread id), mapped onto Linux in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zephrin::Platform::WindowsServices {

struct SystemInfo {
    std::size_t pageSize;
    std::size_t allocationGranularity;
};

// Page size 4096 and allocation granularity 64 KB, whatever the machine's page size is.
SystemInfo getSystemInfo();

// Milliseconds of a monotonic clock, wrapping at 32 bits.
std::uint32_t getTickCount();

// Gives up the rest of the time slice.
void sleepZero();

// The calling thread's id (never 0), asked of the system once per thread.
std::uint32_t systemThreadId();
inline std::uint32_t currentThreadId() {
    static thread_local std::uint32_t id = 0;
    if (id == 0) [[unlikely]]
        id = systemThreadId();
    return id;
}

// Reserves address space: no access, nothing committed, no swap accounted. Null on failure or
// when the reservation would pass the cap below.
void* reserve(std::size_t size);

// Commits a range of reserved pages read/write; pages committed for the first time read as zero.
bool commit(void* address, std::size_t size);

// Drops the pages' contents and makes the range inaccessible again.
void decommit(void* address, std::size_t size);

// Limits how much one reservation may take (0: no limit), so that tests can reach the paths
// taken when the machine has less address space.
void setReservationCap(std::size_t bytes);

}  // namespace Zephrin::Platform::WindowsServices
