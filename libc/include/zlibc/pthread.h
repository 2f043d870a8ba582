// The system's own threads, mutexes, conditions, thread-specific keys and once records.
//
// The records live in caller memory and keep the phone's layout: 32-bit words, each record
// marked as initialised by a tag word whose little-endian bytes spell its name. Functions refuse
// records without the right tag. Results are error numbers in the host's numbering (0 success,
// 1 not the owner, 11 exhausted, 16 busy, 22 bad record or argument, 36 relock, 81 timed out).
// pthread_join and pthread_detach are plain host calls (zlibc/syscalls.h).
#pragma once

#include <cstdint>

#include "zlibc/syscalls.h"
#include "zlibc/types.h"

namespace zlibc {

inline constexpr std::uint32_t kAttrTag = 0x52545441;       // "ATTR"
inline constexpr std::uint32_t kMutexAttrTag = 0x5454414d;  // "MATT"
inline constexpr std::uint32_t kMutexTag = 0x5854554d;      // "MUTX"
inline constexpr std::uint32_t kCondAttrTag = 0x54544143;   // "CATT"
inline constexpr std::uint32_t kCondTag = 0x444e4f43;       // "COND"
inline constexpr std::uint32_t kOnceTag = 0x712cc217;

inline constexpr int kMutexNormal = 0;
inline constexpr int kMutexErrorCheck = 1;
inline constexpr int kMutexRecursive = 2;

inline constexpr std::uint32_t kMinStackSize = 1024;

// The stack address is the one address the records hold; it is pointer-width in this process.
struct pthread_attr_t {
    std::uint32_t tag;
    std::uint32_t detachState;  // 0 joinable, non-zero detached
    std::uintptr_t stackAddr;   // 0: the library allocates the stack
    std::uint32_t stackSize;
};

struct pthread_mutexattr_t {
    std::uint32_t tag;
    std::int32_t type;
};

struct pthread_mutex_t {
    std::int32_t lock;       // 0 free, 1 taken
    std::int32_t waiters;    // maintained by the host's wait call
    std::uint32_t owner;     // thread id; 0 for none
    std::int32_t kindCount;  // -1 normal, -2 error-checking, else the recursive hold count
    std::uint32_t tag;
};
static_assert(sizeof(pthread_mutex_t) == 20);

struct pthread_condattr_t {
    std::uint32_t tag;
    std::int32_t pshared;
};

struct pthread_cond_t {
    std::int32_t sequence;  // changed only atomically: signals may come without the mutex
    std::int32_t waiters;   // maintained by the host's wait call
    std::uint32_t tag;
};
static_assert(sizeof(pthread_cond_t) == 12);

using pthread_key_t = std::uint32_t;  // 1 to 64

struct pthread_once_t {
    std::int32_t done;
    std::uint32_t tag;
    pthread_mutex_t mutex;
};
static_assert(sizeof(pthread_once_t) == 28);

// Static initialisers: a recursive mutex and a once record.
inline constexpr pthread_mutex_t kMutexInitializer{0, 0, 0, 0, kMutexTag};
inline constexpr pthread_once_t kOnceInitializer{0, kOnceTag, {0, 0, 0, 0, kMutexTag}};

// Threads.
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg);
[[noreturn]] void pthread_exit(void* value);
pthread_t pthread_self();
int pthread_equal(pthread_t a, pthread_t b);

int pthread_attr_init(pthread_attr_t* attr);
int pthread_attr_destroy(pthread_attr_t* attr);
int pthread_attr_getdetachstate(const pthread_attr_t* attr, int* state);
int pthread_attr_setdetachstate(pthread_attr_t* attr, int state);
int pthread_attr_getstack(const pthread_attr_t* attr, void** address, std::size_t* size);
int pthread_attr_setstack(pthread_attr_t* attr, void* address, std::size_t size);

// Mutexes.
int pthread_mutexattr_init(pthread_mutexattr_t* attr);
int pthread_mutexattr_destroy(pthread_mutexattr_t* attr);
int pthread_mutexattr_gettype(const pthread_mutexattr_t* attr, int* type);
int pthread_mutexattr_settype(pthread_mutexattr_t* attr, int type);

int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr);
int pthread_mutex_destroy(pthread_mutex_t* mutex);
int pthread_mutex_lock(pthread_mutex_t* mutex);
int pthread_mutex_trylock(pthread_mutex_t* mutex);
int pthread_mutex_unlock(pthread_mutex_t* mutex);

// Conditions. Deadlines are absolute wall-clock times, handed to the host unchanged.
int pthread_condattr_init(pthread_condattr_t* attr);
int pthread_condattr_destroy(pthread_condattr_t* attr);
int pthread_condattr_getpshared(const pthread_condattr_t* attr, int* pshared);
int pthread_condattr_setpshared(pthread_condattr_t* attr, int pshared);

int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr);
int pthread_cond_destroy(pthread_cond_t* cond);
int pthread_cond_signal(pthread_cond_t* cond);
int pthread_cond_broadcast(pthread_cond_t* cond);
int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex);
int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* deadline);

// Thread-specific values (pthread_key_delete is a host call).
int pthread_key_create(pthread_key_t* key, void (*destructor)(void*));
void* pthread_getspecific(pthread_key_t key);
int pthread_setspecific(pthread_key_t key, const void* value);

int pthread_once(pthread_once_t* once, void (*function)());

}  // namespace zlibc
