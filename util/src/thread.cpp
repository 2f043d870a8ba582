#include "quemo/thread.h"

#include <atomic>

namespace hollowreed::quemo {
namespace {
std::atomic<zlibc::pthread_t> gMainThread{0};
}

void setMainThread() { gMainThread.store(zlibc::pthread_self(), std::memory_order_relaxed); }

bool isMainThread() {
    return zlibc::pthread_equal(zlibc::pthread_self(), gMainThread.load(std::memory_order_relaxed)) != 0;
}

Mutex::Mutex() : mutex_{} { zlibc::pthread_mutex_init(&mutex_, nullptr); }
Mutex::~Mutex() { zlibc::pthread_mutex_destroy(&mutex_); }
void Mutex::lock() { zlibc::pthread_mutex_lock(&mutex_); }
void Mutex::unlock() { zlibc::pthread_mutex_unlock(&mutex_); }

Condition::Condition() : cond_{} { zlibc::pthread_cond_init(&cond_, nullptr); }
Condition::~Condition() { zlibc::pthread_cond_destroy(&cond_); }
void Condition::wait() { zlibc::pthread_cond_wait(&cond_, mutex_.native()); }
void Condition::signal() { zlibc::pthread_cond_signal(&cond_); }

}  // namespace hollowreed::quemo
