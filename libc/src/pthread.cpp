/*
 * Provides threads, mutexes, conditions, keys and once over host calls through the gate.
 * pthread_create hands a heap StartRecord to threadEntry, which fills the thread control block and
 * frees it; pthread_exit runs key destructors and parks a library-allocated stack for the next
 * create. A mutex is taken with one exchange on its lock word and otherwise blocks in
 * sys_sync_wait, while kindCount holds its kind or recursion depth and owner holds the holder's
 * Linux thread id. A condition waits on a sequence number that each signal or broadcast raises.
 * Tags mark initialised objects, and each destroy clears its object's tag.
 */
#include "zlibc/pthread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "zlibc/gate.h"
#include "zlibc/stdlib.h"

namespace zlibc {
namespace {

using namespace host;

// Used when pthread_create gets no attributes and copied by pthread_attr_init.
constexpr pthread_attr_t kDefaultAttr{kAttrTag, 0, 0, kMinStackSize};
// kindCount holds -1 for a normal mutex, -2 for an error-check one, and otherwise a recursive
// mutex's depth, 0 when free; the depth stops at kMaxRecursion.
constexpr std::int32_t kKindNormal = -1;
constexpr std::int32_t kKindErrorCheck = -2;
constexpr std::int32_t kMaxRecursion = 0x7fffffff;
// pthread_exit runs key destructors for at most this many rounds, stopping early after a round
// where none ran.
constexpr int kDestructorPasses = 4;

// ---- Threads --------------------------------------------------------------------------------

// Handed from pthread_create to the new thread, which frees it.
struct StartRecord {
    void* (*routine)(void*);
    void* arg;
    std::uintptr_t stackBase;
    std::size_t ownStackSize;  // 0 when the caller supplied the stack
};

// The stack of the last exited thread that ran on a library-allocated stack, kept for reuse.
// The host runs every thread on a Linux stack of its own and the stack named here is only
// recorded, so no thread is ever on a parked stack: it may be handed out or freed at once.
pthread_mutex_t gParkedLock = kMutexInitializer;
// A base and size of 0 mean nothing is parked.
std::uintptr_t gParkedBase = 0;
std::size_t gParkedSize = 0;

// Copies routine and arg out before freeing the record, clears errno and every key value, and
// records the stack so pthread_exit can park it; the routine's return value becomes the exit
// value.
[[noreturn]] void threadEntry(void* p) {
    auto* rec = static_cast<StartRecord*>(p);
    void* (*routine)(void*) = rec->routine;
    void* arg = rec->arg;
    if (Tcb* t = gate::tcb()) {
        t->err = 0;
        for (Word& slot : t->specific) slot = 0;
        t->stackBase = rec->stackBase;
        t->stackSize = rec->ownStackSize;
    }
    zlibc::free(rec);
    pthread_exit(routine(arg));
}

// Takes the parked stack when it is large enough; otherwise frees it and allocates a new one.
// Answers false when memory fails.
bool takeStack(StartRecord* rec, std::size_t wanted) {
    std::uintptr_t stale = 0;
    pthread_mutex_lock(&gParkedLock);
    // Only a parked stack of at least wanted bytes is reused, keeping its own larger size; a
    // smaller one is freed after the lock is dropped.
    if (gParkedSize != 0 && gParkedSize >= wanted) {
        rec->stackBase = gParkedBase;
        rec->ownStackSize = gParkedSize;
        gParkedBase = 0;
        gParkedSize = 0;
        pthread_mutex_unlock(&gParkedLock);
        return true;
    }
    stale = gParkedBase;
    gParkedBase = 0;
    gParkedSize = 0;
    pthread_mutex_unlock(&gParkedLock);
    zlibc::free(reinterpret_cast<void*>(stale));
    void* stack = zlibc::malloc(wanted);
    if (stack == nullptr) return false;
    rec->stackBase = reinterpret_cast<std::uintptr_t>(stack);
    rec->ownStackSize = wanted;
    return true;
}

// Replaces whatever was parked, so at most one stack is kept; the one displaced is freed.
void parkStack(std::uintptr_t base, std::size_t size) {
    pthread_mutex_lock(&gParkedLock);
    const std::uintptr_t stale = gParkedBase;
    gParkedBase = base;
    gParkedSize = size;
    zlibc::free(reinterpret_cast<void*>(stale));
    pthread_mutex_unlock(&gParkedLock);
}

// The Linux thread id, this platform's counterpart of the phone's thread id, asked once per
// thread (no id is 0). Constant-initialised, so a read is a plain thread-local load: every mutex
// asks it.
constinit thread_local pthread_t tSelf = 0;

[[gnu::noinline]] pthread_t askSelf() {
    tSelf = static_cast<pthread_t>(::syscall(SYS_gettid));
    return tSelf;
}

inline pthread_t selfId() { return tSelf != 0 ? tSelf : askSelf(); }

// ---- Mutexes --------------------------------------------------------------------------------

bool tagged(const pthread_mutex_t* m) { return m != nullptr && m->tag == kMutexTag; }
std::uint32_t ownerOf(const pthread_mutex_t* m) { return __atomic_load_n(&m->owner, __ATOMIC_RELAXED); }
// The kind never changes; a recursive mutex's count changes only under its owner, but others
// read the word to learn the kind.
std::int32_t kindOf(const pthread_mutex_t* m) { return __atomic_load_n(&m->kindCount, __ATOMIC_RELAXED); }
void setCount(pthread_mutex_t* m, std::int32_t n) { __atomic_store_n(&m->kindCount, n, __ATOMIC_RELAXED); }

// The caller has just taken the lock word.
int acquired(pthread_mutex_t* m, std::uint32_t self) {
    // A normal mutex records no owner; an error-check one records only the owner; a recursive one
    // also starts its depth at 1.
    const std::int32_t kind = kindOf(m);
    if (kind == kKindNormal) return 0;
    if (kind != kKindErrorCheck) setCount(m, 1);
    __atomic_store_n(&m->owner, self, __ATOMIC_RELAXED);
    return 0;
}

// The lock is taken: a relock by its owner, or -1 when the caller must wait (or give up).
int relock(pthread_mutex_t* m, std::uint32_t self) {
    const std::int32_t kind = kindOf(m);
    // A normal mutex never checks its owner, so even its owner's second lock waits or gets EBUSY
    // like any other thread's.
    if (kind == kKindNormal || ownerOf(m) != self) return -1;
    if (kind == kKindErrorCheck) return kEDEADLK;
    // A recursive mutex at kMaxRecursion refuses with EAGAIN; otherwise depth 3 becomes 4 and the
    // call returns at once.
    if (kind == kMaxRecursion) return kEAGAIN;
    setCount(m, kind + 1);
    return 0;
}

// The lock word was found taken: a relock, a refusal or a wait.
[[gnu::noinline]] int lockTaken(pthread_mutex_t* m, std::uint32_t self, bool wait) {
    const int r = relock(m, self);
    if (r >= 0) return r;
    if (!wait) return kEBUSY;
    // Each round sets the word to 1 and sleeps only when it was already taken, expecting the value
    // 1; EAGAIN retries, a timeout is returned, and any other failure becomes EINVAL. The word
    // stays 1 after a contended grab.
    while (__atomic_exchange_n(&m->lock, 1, __ATOMIC_ACQUIRE) != 0) {
        const int w = sys_sync_wait(&m->lock, 1, nullptr, &m->waiters);
        if (w == kETIMEDOUT) return w;
        if (w != 0 && w != kEAGAIN) return kEINVAL;
    }
    return acquired(m, self);
}

int lockMutex(pthread_mutex_t* m, bool wait) {
    if (!tagged(m)) return kEINVAL;
    const std::uint32_t self = selfId();
    // Fast path: an exchange that finds 0 takes the lock with no host call.
    if (__atomic_exchange_n(&m->lock, 1, __ATOMIC_ACQUIRE) == 0) return acquired(m, self);
    return lockTaken(m, self, wait);
}

// Wakes a waiter of a mutex just given back.
[[gnu::noinline]] int wakeWaiter(pthread_mutex_t* m) {
    const int w = sys_sync_wake(&m->lock, &m->waiters);
    return w == 0 || w == kEAGAIN ? 0 : kEINVAL;
}

// ---- Conditions -----------------------------------------------------------------------------

bool tagged(const pthread_cond_t* c) { return c != nullptr && c->tag == kCondTag; }

int condWait(pthread_cond_t* c, pthread_mutex_t* m, const timespec* deadline) {
    if (!tagged(c)) return kEINVAL;
    // The sequence is read before the mutex is released, so a signal sent after the unlock leaves
    // a changed value that the wait compares against.
    const std::int32_t seq = __atomic_load_n(&c->sequence, __ATOMIC_ACQUIRE);
    const int u = pthread_mutex_unlock(m);
    if (u != 0) return u;
    const int w = sys_sync_wait(&c->sequence, seq, deadline, &c->waiters);
    // The mutex is retaken whatever the wait returned; its lock result counts only when the wait
    // succeeded or answered EAGAIN.
    const int l = pthread_mutex_lock(m);
    if (w == 0 || w == kEAGAIN) return l;
    return w == kETIMEDOUT ? w : kEINVAL;
}

int condWake(pthread_cond_t* c, bool all) {
    if (!tagged(c)) return kEINVAL;
    // Raising the sequence before looking at waiters means a waiter that read the old value but
    // has not slept yet finds it changed.
    __atomic_add_fetch(&c->sequence, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&c->waiters, __ATOMIC_SEQ_CST) < 1) return 0;
    int w = sys_sync_wake(&c->sequence, &c->waiters);
    while (all && w == kEAGAIN) w = sys_sync_wake(&c->sequence, &c->waiters);
    return w == 0 || w == kEAGAIN ? 0 : kEINVAL;
}

// Keys run from 1 to kMaxKeys; key k uses index k - 1 of the per-thread and per-process arrays.
bool keyInRange(pthread_key_t key) { return key >= 1 && key <= static_cast<pthread_key_t>(kMaxKeys); }

}  // namespace

// ---- Threads --------------------------------------------------------------------------------

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    const pthread_attr_t& a = attr != nullptr ? *attr : kDefaultAttr;
    // A wrong tag or a stack size below kMinStackSize is refused with EINVAL.
    if (a.tag != kAttrTag || a.stackSize < kMinStackSize) return kEINVAL;
    auto* rec = static_cast<StartRecord*>(zlibc::malloc(sizeof(StartRecord)));
    if (rec == nullptr) return kEAGAIN;
    // A caller's stack is used as given; ownStackSize 0 keeps the library from parking or freeing
    // it.
    if (a.stackAddr != 0) {
        rec->stackBase = a.stackAddr;
        rec->ownStackSize = 0;
    } else if (!takeStack(rec, a.stackSize)) {
        zlibc::free(rec);
        return kEAGAIN;
    }
    rec->routine = start;
    rec->arg = arg;
    // Noted before the create so a failure frees only a library-owned stack, together with the
    // record that no thread will free.
    const std::uintptr_t ownStack = rec->ownStackSize != 0 ? rec->stackBase : 0;
    const ThreadStartSpec spec{a.detachState != 0 ? 1u : 0u, rec->stackBase, rec->ownStackSize};
    const int id = sys_thread_create(&spec, threadEntry, rec);
    if (id < 0) {
        zlibc::free(reinterpret_cast<void*>(ownStack));
        zlibc::free(rec);
        return -id;
    }
    if (thread != nullptr) *thread = static_cast<pthread_t>(id);
    return 0;
}

void pthread_exit(void* value) {
    Tcb* t = gate::tcb();
    Ucb* u = gate::ucb();
    // Without both control blocks no destructors run and no stack is parked.
    if (t != nullptr && u != nullptr) {
        for (int pass = 0; pass < kDestructorPasses; ++pass) {
            bool ran = false;
            for (int k = 0; k < kMaxKeys; ++k) {
                const Word dtor = __atomic_load_n(&u->keyDestructor[k], __ATOMIC_ACQUIRE);
                const Word v = t->specific[k];
                // Keys with no destructor or a null value are skipped; the slot is cleared before
                // the call, so a value a destructor sets again is seen in the next round.
                if (dtor == 0 || v == 0) continue;
                t->specific[k] = 0;
                reinterpret_cast<void (*)(void*)>(dtor)(reinterpret_cast<void*>(v));
                ran = true;
            }
            if (!ran) break;
        }
        // Only a library-owned stack, with a nonzero size, is parked for reuse; the fields are
        // cleared so it is not parked twice.
        if (t->stackSize != 0) {
            parkStack(t->stackBase, t->stackSize);
            t->stackBase = 0;
            t->stackSize = 0;
        }
    }
    sys_thread_exit(value);
}

pthread_t pthread_self() { return selfId(); }

int pthread_equal(pthread_t a, pthread_t b) { return a == b; }

int pthread_attr_init(pthread_attr_t* attr) {
    if (attr == nullptr) return kEINVAL;
    *attr = kDefaultAttr;
    return 0;
}

int pthread_attr_destroy(pthread_attr_t* attr) {
    if (attr == nullptr || attr->tag != kAttrTag) return kEINVAL;
    attr->tag = 0;
    return 0;
}

int pthread_attr_getdetachstate(const pthread_attr_t* attr, int* state) {
    if (attr == nullptr || attr->tag != kAttrTag) return kEINVAL;
    *state = static_cast<int>(attr->detachState);
    return 0;
}

int pthread_attr_setdetachstate(pthread_attr_t* attr, int state) {
    if (attr == nullptr || attr->tag != kAttrTag) return kEINVAL;
    attr->detachState = static_cast<std::uint32_t>(state);
    return 0;
}

int pthread_attr_getstack(const pthread_attr_t* attr, void** address, std::size_t* size) {
    if (attr == nullptr || attr->tag != kAttrTag) return kEINVAL;
    *address = reinterpret_cast<void*>(attr->stackAddr);
    *size = attr->stackSize;
    return 0;
}

int pthread_attr_setstack(pthread_attr_t* attr, void* address, std::size_t size) {
    if (attr == nullptr || attr->tag != kAttrTag) return kEINVAL;
    attr->stackAddr = reinterpret_cast<std::uintptr_t>(address);
    attr->stackSize = static_cast<std::uint32_t>(size);
    return 0;
}

// ---- Mutex attributes -----------------------------------------------------------------------

int pthread_mutexattr_init(pthread_mutexattr_t* attr) {
    if (attr == nullptr) return kEINVAL;
    *attr = {kMutexAttrTag, kMutexRecursive};
    return 0;
}

int pthread_mutexattr_destroy(pthread_mutexattr_t* attr) {
    if (attr == nullptr || attr->tag != kMutexAttrTag) return kEINVAL;
    attr->tag = 0;
    return 0;
}

int pthread_mutexattr_gettype(const pthread_mutexattr_t* attr, int* type) {
    if (attr == nullptr || type == nullptr) return kEINVAL;
    *type = attr->type;
    return 0;
}

int pthread_mutexattr_settype(pthread_mutexattr_t* attr, int type) {
    if (attr == nullptr || type < kMutexNormal || type > kMutexRecursive) return kEINVAL;
    attr->type = type;
    return 0;
}

// ---- Mutexes --------------------------------------------------------------------------------

int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr) {
    if (mutex == nullptr || mutex->tag == kMutexTag) return kEINVAL;
    int type = kMutexRecursive;
    if (attr != nullptr) {
        if (attr->tag != kMutexAttrTag || attr->type < kMutexNormal || attr->type > kMutexRecursive)
            return kEINVAL;
        type = attr->type;
    }
    *mutex = {0, 0, 0, 0, 0};
    // Maps the attribute type onto kindCount: -1 normal, -2 error-check, depth 0 recursive.
    mutex->kindCount = type == kMutexNormal ? kKindNormal : type == kMutexErrorCheck ? kKindErrorCheck : 0;
    mutex->tag = kMutexTag;
    return 0;
}

int pthread_mutex_destroy(pthread_mutex_t* mutex) {
    if (!tagged(mutex)) return kEINVAL;
    // A held mutex can be destroyed only by its owner, and never while waiters are counted.
    if (__atomic_load_n(&mutex->lock, __ATOMIC_ACQUIRE) != 0 && ownerOf(mutex) != selfId())
        return kEINVAL;
    if (__atomic_load_n(&mutex->waiters, __ATOMIC_ACQUIRE) != 0) return kEINVAL;
    // The lock word is left at 1 and the tag cleared, so later lock calls fail the tag check.
    __atomic_store_n(&mutex->lock, 1, __ATOMIC_RELEASE);
    mutex->tag = 0;
    return 0;
}

int pthread_mutex_lock(pthread_mutex_t* mutex) { return lockMutex(mutex, true); }
int pthread_mutex_trylock(pthread_mutex_t* mutex) { return lockMutex(mutex, false); }

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
    if (!tagged(mutex)) return kEINVAL;
    const std::int32_t kind = kindOf(mutex);
    if (kind != kKindNormal) {
        // Error-check and recursive mutexes may be unlocked only by their owner while held;
        // otherwise EPERM.
        if (__atomic_load_n(&mutex->lock, __ATOMIC_RELAXED) == 0 || ownerOf(mutex) != selfId())
            return kEPERM;
        if (kind != kKindErrorCheck) {
            if (kind == 0) return kEPERM;
            setCount(mutex, kind - 1);
            // A recursive unlock that leaves depth above 0 keeps the lock: depth 3 drops to 2 and
            // returns.
            if (kind - 1 > 0) return 0;
        }
    }
    __atomic_store_n(&mutex->owner, 0u, __ATOMIC_RELAXED);
    // Sequentially consistent store and load: a waiter raises the count before it compares the
    // word, so either it sees 0 or this unlock sees its count.
    __atomic_store_n(&mutex->lock, 0, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&mutex->waiters, __ATOMIC_SEQ_CST) <= 0) return 0;
    return wakeWaiter(mutex);
}

// ---- Condition attributes and conditions ----------------------------------------------------

int pthread_condattr_init(pthread_condattr_t* attr) {
    if (attr == nullptr) return kEINVAL;
    *attr = {kCondAttrTag, 0};
    return 0;
}

int pthread_condattr_destroy(pthread_condattr_t* attr) {
    if (attr == nullptr || attr->tag != kCondAttrTag) return kEINVAL;
    attr->tag = 0;
    return 0;
}

int pthread_condattr_getpshared(const pthread_condattr_t* attr, int* pshared) {
    if (attr == nullptr || pshared == nullptr || attr->tag != kCondAttrTag) return kEINVAL;
    *pshared = attr->pshared;
    return 0;
}

int pthread_condattr_setpshared(pthread_condattr_t* attr, int pshared) {
    if (attr == nullptr || attr->tag != kCondAttrTag || (pshared != 0 && pshared != 1)) return kEINVAL;
    attr->pshared = pshared;
    return 0;
}

int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr) {
    if (cond == nullptr) return kEINVAL;
    // A condition already tagged gives EBUSY instead of being reset.
    if (cond->tag == kCondTag) return kEBUSY;
    // Only the attribute tag is checked; its pshared value does not reach the condition.
    if (attr != nullptr && attr->tag != kCondAttrTag) return kEINVAL;
    *cond = {0, 0, kCondTag};
    return 0;
}

int pthread_cond_destroy(pthread_cond_t* cond) {
    if (!tagged(cond)) return kEINVAL;
    if (__atomic_load_n(&cond->waiters, __ATOMIC_ACQUIRE) != 0) return kEBUSY;
    cond->tag = 0;
    return 0;
}

int pthread_cond_signal(pthread_cond_t* cond) { return condWake(cond, false); }
int pthread_cond_broadcast(pthread_cond_t* cond) { return condWake(cond, true); }
int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) { return condWait(cond, mutex, nullptr); }

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* deadline) {
    if (deadline == nullptr) return kEINVAL;
    return condWait(cond, mutex, deadline);
}

// ---- Thread-specific values -----------------------------------------------------------------

int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
    const int k = sys_key_create(destructor);
    *key = static_cast<pthread_key_t>(k > 0 ? k : 0);
    return k > 0 ? 0 : kEAGAIN;
}

void* pthread_getspecific(pthread_key_t key) {
    Tcb* t = gate::tcb();
    if (!keyInRange(key) || t == nullptr) return nullptr;
    return reinterpret_cast<void*>(t->specific[key - 1]);
}

int pthread_setspecific(pthread_key_t key, const void* value) {
    Tcb* t = gate::tcb();
    Ucb* u = gate::ucb();
    if (!keyInRange(key) || t == nullptr || u == nullptr) return kEINVAL;
    // keyBits has one bit per key, 32 per word: key 33 is bit 0 of word 1; a clear bit refuses the
    // write.
    const std::uint32_t bits = __atomic_load_n(&u->keyBits[(key - 1) / 32], __ATOMIC_ACQUIRE);
    if ((bits & (1u << ((key - 1) % 32))) == 0) return kEINVAL;
    t->specific[key - 1] = reinterpret_cast<Word>(value);
    return 0;
}

// ---- Once -----------------------------------------------------------------------------------

int pthread_once(pthread_once_t* once, void (*function)()) {
    if (once == nullptr || function == nullptr || once->tag != kOnceTag) return kEINVAL;
    // Every call takes the once's mutex, so a caller arriving while function runs waits until it
    // returns and done is set.
    if (pthread_mutex_lock(&once->mutex) != 0) return kEINVAL;
    if (__atomic_load_n(&once->done, __ATOMIC_ACQUIRE) == 0) {
        function();
        __atomic_store_n(&once->done, 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&once->mutex);
    return 0;
}

}  // namespace zlibc
