// Main-thread identity and the lock wrappers over the system's own pthreads.
#pragma once

#include "zlibc/pthread.h"

namespace hollowreed::quemo {

// Records the calling thread as the main thread (once, at start-up).
void setMainThread();
bool isMainThread();

// A recursive mutex: the thread that holds it may lock it again.
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    void unlock();
    zlibc::pthread_mutex_t* native() { return &mutex_; }

private:
    zlibc::pthread_mutex_t mutex_;
};

// Locks a mutex for the lifetime of the locker.
class MutexLocker {
public:
    explicit MutexLocker(Mutex* mutex) : mutex_(mutex) { mutex_->lock(); }
    ~MutexLocker() { mutex_->unlock(); }
    MutexLocker(const MutexLocker&) = delete;
    MutexLocker& operator=(const MutexLocker&) = delete;

private:
    Mutex* mutex_;
};

// A mutex and a condition variable. The caller holds mutex() around wait(); there is no
// broadcast and no timed wait.
class Condition {
public:
    Condition();
    ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    Mutex* mutex() { return &mutex_; }
    void wait();
    void signal();

private:
    Mutex mutex_;
    zlibc::pthread_cond_t cond_;
};

}  // namespace hollowreed::quemo
