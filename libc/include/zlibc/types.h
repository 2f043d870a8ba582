// The system library's own POSIX-named types. They live in namespace zlibc and never shadow
// glibc's. Widths follow the phone's 32-bit system where a record is shared with the host;
// handles and addresses are pointer-width.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zlibc/host_abi.h"

namespace zlibc {

using time_t = std::int32_t;
using off_t = std::int32_t;
using ssize_t = std::intptr_t;
using mode_t = std::uint32_t;
using key_t = std::int32_t;
using pid_t = std::int32_t;
using nfds_t = std::uint32_t;
using pthread_t = std::uint32_t;
using clock_t = std::int32_t;

using StatRecord = host::StatRecord;
using pollfd = host::PollRecord;

struct timespec {
    std::int32_t tv_sec;
    std::int32_t tv_nsec;
};

struct timeval {
    std::int32_t tv_sec;
    std::int32_t tv_usec;
};

struct timezone_rec {
    std::int32_t tz_minuteswest;
    std::int32_t tz_dsttime;
};

// Named semaphore handle as the host gives it out.
struct sem_handle;
using sem_t = sem_handle;

// Flags and error numbers are the host's (zlibc/host_abi.h: host::kOpen*, host::kE*); glibc's
// macros of the same POSIX names stay glibc's.
inline constexpr int kSeekSet = 0;
inline constexpr int kSeekCur = 1;
inline constexpr int kSeekEnd = 2;

}  // namespace zlibc
