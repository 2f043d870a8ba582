/*
 * Each wrapper makes one zlibc call: main-thread identity is stored in zlibc, and Mutex and
 * Condition map one-to-one onto pthread calls.
 */
#include "quemo/thread.h"

#include "zlibc/debuglog.h"

namespace hollowreed::quemo {

void setMainThread() { zlibc::set_main_thread(); }

bool isMainThread() { return zlibc::is_main_thread(); }

Mutex::Mutex() : mutex_{} { zlibc::pthread_mutex_init(&mutex_, nullptr); }
Mutex::~Mutex() { zlibc::pthread_mutex_destroy(&mutex_); }
void Mutex::lock() { zlibc::pthread_mutex_lock(&mutex_); }
void Mutex::unlock() { zlibc::pthread_mutex_unlock(&mutex_); }

Condition::Condition() : cond_{} { zlibc::pthread_cond_init(&cond_, nullptr); }
Condition::~Condition() { zlibc::pthread_cond_destroy(&cond_); }
// The caller must hold mutex(), the same mutex_ passed here; it is released while the thread is
// blocked and held again on return.
void Condition::wait() { zlibc::pthread_cond_wait(&cond_, mutex_.native()); }
// Wakes at least one waiting thread, if there is one; with no broadcast, each waiter needs its own
// signal.
void Condition::signal() { zlibc::pthread_cond_signal(&cond_); }

}  // namespace hollowreed::quemo
