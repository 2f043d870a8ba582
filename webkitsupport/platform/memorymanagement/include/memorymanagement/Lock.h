// The memory code's lock: a mutex of the system library (recursive: the thread that holds it may
// lock it again). Memory sits below the event-loop utilities, so it has a lock of its own.
#pragma once

#include "zlibc/pthread.h"

namespace Zephrin::Platform {

class MemoryLock {
public:
    MemoryLock() : mutex_{} { zlibc::pthread_mutex_init(&mutex_, nullptr); }
    ~MemoryLock() { zlibc::pthread_mutex_destroy(&mutex_); }
    MemoryLock(const MemoryLock&) = delete;
    MemoryLock& operator=(const MemoryLock&) = delete;

    void lock() { zlibc::pthread_mutex_lock(&mutex_); }
    void unlock() { zlibc::pthread_mutex_unlock(&mutex_); }

private:
    zlibc::pthread_mutex_t mutex_;
};

// Holds a lock for the lifetime of the locker.
class MemoryLocker {
public:
    explicit MemoryLocker(MemoryLock* lock) : lock_(lock) { lock_->lock(); }
    ~MemoryLocker() { lock_->unlock(); }
    MemoryLocker(const MemoryLocker&) = delete;
    MemoryLocker& operator=(const MemoryLocker&) = delete;

private:
    MemoryLock* lock_;
};

}  // namespace Zephrin::Platform
