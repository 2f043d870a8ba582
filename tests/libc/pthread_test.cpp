/*
 * Checks the library's pthread layer over the simulated host. The tests read the records' tags and
 * fields directly to check mutexes of three kinds, conditions, keys, once, and thread creation
 * with its attributes and stacks. Some tests change the host's answers, or count its calls through
 * simhost, to see what a call asked of it. A stress part then runs counters, a bounded queue and
 * repeated broadcasts across several threads. Threads are always made with the library's
 * pthread_create and ended with its pthread_join.
 */
#include "zlibc/pthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "simhost/host.h"
#include "zlibc/gate.h"

namespace {

using zlibc::pthread_t;
using zlibc::pthread_attr_t;
using zlibc::pthread_mutex_t;
using zlibc::pthread_mutexattr_t;
using zlibc::pthread_cond_t;
using zlibc::pthread_condattr_t;
using zlibc::pthread_key_t;
using zlibc::pthread_once_t;
using zlibc::timespec;
using zlibc::pthread_create;
using zlibc::pthread_attr_init;
using zlibc::pthread_attr_destroy;
using zlibc::pthread_attr_setdetachstate;
using zlibc::pthread_attr_setstack;
using zlibc::pthread_attr_getstack;
using zlibc::pthread_mutexattr_init;
using zlibc::pthread_mutexattr_settype;
using zlibc::pthread_mutexattr_gettype;
using zlibc::pthread_mutexattr_destroy;
using zlibc::pthread_mutex_init;
using zlibc::pthread_mutex_lock;
using zlibc::pthread_mutex_trylock;
using zlibc::pthread_mutex_unlock;
using zlibc::pthread_mutex_destroy;
using zlibc::pthread_condattr_init;
using zlibc::pthread_cond_init;
using zlibc::pthread_cond_destroy;
using zlibc::pthread_cond_signal;
using zlibc::pthread_cond_broadcast;
using zlibc::pthread_cond_wait;
using zlibc::pthread_cond_timedwait;
using zlibc::sys_time_ms;
using zlibc::kMutexInitializer;
using zlibc::kOnceInitializer;
using zlibc::kCondTag;
using zlibc::kMutexNormal;
using zlibc::kMutexErrorCheck;
using zlibc::kMutexRecursive;
using zlibc::gate::tcb;
namespace h = zlibc::host;

// Runs fn(arg) on a new zlibc thread and joins it; answers the thread's result.
void* runThread(void* (*fn)(void*), void* arg, const pthread_attr_t* attr = nullptr) {
    // Both the create and the join must answer 0. The answer is the thread function's return value
    // or the value passed to pthread_exit.
    pthread_t t = 0;
    EXPECT_EQ(pthread_create(&t, attr, fn, arg), 0);
    void* value = nullptr;
    EXPECT_EQ(zlibc::pthread_join(t, &value), 0);
    return value;
}

// The attribute is destroyed right after init, so the mutex must carry its kind in its own fields.
// The tests below see kindCount -1 for a normal mutex and -2 for an error-checking one.
pthread_mutex_t makeMutex(int type) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    EXPECT_EQ(pthread_mutexattr_settype(&a, type), 0);
    pthread_mutex_t m{};
    EXPECT_EQ(pthread_mutex_init(&m, &a), 0);
    pthread_mutexattr_destroy(&a);
    return m;
}

// Init writes a four-byte tag into each record. An attribute defaults to a 1024-byte stack, and a
// mutex attribute defaults to recursive.
TEST(Pthread, RecordsKeepTheirLayoutAndTags) {
    pthread_mutex_t m{};
    ASSERT_EQ(pthread_mutex_init(&m, nullptr), 0);
    EXPECT_EQ(std::memcmp(&m.tag, "MUTX", 4), 0);
    EXPECT_EQ(m.kindCount, 0);
    pthread_cond_t c{};
    ASSERT_EQ(pthread_cond_init(&c, nullptr), 0);
    EXPECT_EQ(std::memcmp(&c.tag, "COND", 4), 0);
    pthread_attr_t a;
    pthread_attr_init(&a);
    EXPECT_EQ(std::memcmp(&a.tag, "ATTR", 4), 0);
    EXPECT_EQ(a.stackSize, 1024u);
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    EXPECT_EQ(std::memcmp(&ma.tag, "MATT", 4), 0);
    EXPECT_EQ(ma.type, kMutexRecursive);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    EXPECT_EQ(std::memcmp(&ca.tag, "CATT", 4), 0);
    int shared = -1;
    EXPECT_EQ(zlibc::pthread_condattr_setpshared(&ca, 2), h::kEINVAL);
    EXPECT_EQ(zlibc::pthread_condattr_setpshared(&ca, 1), 0);
    EXPECT_EQ(zlibc::pthread_condattr_getpshared(&ca, &shared), 0);
    EXPECT_EQ(shared, 1);
    // Destroying the attribute clears it, so getpshared and a later condition init refuse it with
    // kEINVAL.
    EXPECT_EQ(zlibc::pthread_condattr_destroy(&ca), 0);
    EXPECT_EQ(zlibc::pthread_condattr_getpshared(&ca, &shared), h::kEINVAL);
    // A condition that already carries its tag is refused with kEBUSY, before its attribute is
    // looked at.
    EXPECT_EQ(zlibc::pthread_cond_init(&c, &ca), h::kEBUSY);  // already a condition
    pthread_cond_t fresh{};
    EXPECT_EQ(zlibc::pthread_cond_init(&fresh, &ca), h::kEINVAL);  // untagged attribute
    int state = -1;
    EXPECT_EQ(zlibc::pthread_attr_getdetachstate(&a, &state), 0);
    EXPECT_EQ(state, 0);
    // After destroy, setdetachstate refuses the attribute.
    EXPECT_EQ(zlibc::pthread_attr_destroy(&a), 0);
    EXPECT_EQ(zlibc::pthread_attr_setdetachstate(&a, 1), h::kEINVAL);
}

// kMutexInitializer gives a recursive mutex whose kindCount counts holds. An unlock beyond the
// last hold answers kEPERM and leaves lock at 0.
TEST(Pthread, RecursiveMutexCountsItsHolds) {
    pthread_mutex_t m = kMutexInitializer;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pthread_mutex_lock(&m), 0);
    EXPECT_EQ(m.kindCount, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pthread_mutex_unlock(&m), 0);
    EXPECT_EQ(pthread_mutex_unlock(&m), h::kEPERM);
    EXPECT_EQ(m.lock, 0);
    // Faking a held mutex whose count is at its limit shows that lock refuses another hold with
    // kEAGAIN rather than wrapping the count.
    m.kindCount = 0x7fffffff;  // a count at its limit
    m.lock = 1;
    m.owner = zlibc::pthread_self();
    EXPECT_EQ(pthread_mutex_lock(&m), h::kEAGAIN);
}

// Carries the mutex to the other thread and brings its answer back.
struct Shared {
    pthread_mutex_t* m;
    int result;
};

TEST(Pthread, NonOwnerUnlockIsRefusedExceptForNormalMutexes) {
    struct Case {
        int type;
        int unlockAnswer;
    };
    // Error-checking and recursive mutexes refuse an unlock by a thread that does not own them. A
    // normal mutex accepts it.
    for (Case c : {Case{kMutexErrorCheck, h::kEPERM}, Case{kMutexRecursive, h::kEPERM}, Case{kMutexNormal, 0}}) {
        pthread_mutex_t m = makeMutex(c.type);
        ASSERT_EQ(pthread_mutex_lock(&m), 0);
        Shared s{&m, -1};
        runThread([](void* p) -> void* {
            auto* shared = static_cast<Shared*>(p);
            shared->result = pthread_mutex_unlock(shared->m);
            return nullptr;
        }, &s);
        EXPECT_EQ(s.result, c.unlockAnswer) << "type " << c.type;
        // After a refused unlock the mutex is still held, so a trylock from another thread answers
        // kEBUSY, and the owner can still unlock.
        if (c.unlockAnswer != 0) {
            EXPECT_EQ(m.lock, 1);
            runThread([](void* p) -> void* {
                auto* shared = static_cast<Shared*>(p);
                shared->result = pthread_mutex_trylock(shared->m);
                return nullptr;
            }, &s);
            EXPECT_EQ(s.result, h::kEBUSY);
            EXPECT_EQ(pthread_mutex_unlock(&m), 0);
        }
    }
}

TEST(Pthread, ErrorCheckingRelockAndRecordChecks) {
    pthread_mutex_t m = makeMutex(kMutexErrorCheck);
    EXPECT_EQ(m.kindCount, -2);
    EXPECT_EQ(pthread_mutex_lock(&m), 0);
    // An error-checking mutex answers kEDEADLK to its owner's relock, by lock or by trylock. Init
    // over a working mutex is refused, and the mutex keeps working.
    EXPECT_EQ(pthread_mutex_lock(&m), h::kEDEADLK);
    EXPECT_EQ(pthread_mutex_trylock(&m), h::kEDEADLK);
    EXPECT_EQ(pthread_mutex_init(&m, nullptr), h::kEINVAL);  // already initialised: kept working
    EXPECT_EQ(pthread_mutex_unlock(&m), 0);
    EXPECT_EQ(pthread_mutex_unlock(&m), h::kEPERM);

    pthread_mutex_t normal = makeMutex(kMutexNormal);
    EXPECT_EQ(normal.kindCount, -1);
    EXPECT_EQ(pthread_mutex_lock(&normal), 0);
    // A normal mutex does not check its owner, so trylock by the holder answers kEBUSY. Destroy
    // refuses a held mutex.
    EXPECT_EQ(pthread_mutex_trylock(&normal), h::kEBUSY);
    EXPECT_EQ(pthread_mutex_destroy(&normal), h::kEINVAL);  // taken, no recorded owner
    EXPECT_EQ(pthread_mutex_unlock(&normal), 0);
    EXPECT_EQ(pthread_mutex_destroy(&normal), 0);
    // Destroy leaves lock at 1 and clears the tag, so a later lock is refused.
    EXPECT_EQ(normal.lock, 1);
    EXPECT_EQ(pthread_mutex_lock(&normal), h::kEINVAL);  // untagged now
    EXPECT_EQ(pthread_mutex_lock(nullptr), h::kEINVAL);

    // An all-zero attribute has no tag, so init and destroy refuse it. settype with type 3 is
    // refused too.
    pthread_mutexattr_t a{};
    EXPECT_EQ(pthread_mutex_init(&m, &a), h::kEINVAL);
    EXPECT_EQ(pthread_mutexattr_settype(&a, 3), h::kEINVAL);
    EXPECT_EQ(pthread_mutexattr_destroy(&a), h::kEINVAL);
    int type = -1;
    EXPECT_EQ(pthread_mutexattr_gettype(nullptr, &type), h::kEINVAL);
}

// Adds ms to the current time in milliseconds and splits the sum: 12345 ms gives {12, 345000000}.
timespec deadlineIn(int ms) {
    std::int64_t now = 0;
    sys_time_ms(&now);
    now += ms;
    return {static_cast<std::int32_t>(now / 1000), static_cast<std::int32_t>(now % 1000 * 1000000)};
}

TEST(Pthread, TimedWaitTimesOutWithTheMutexHeldAgain) {
    pthread_mutex_t m = kMutexInitializer;
    pthread_cond_t c{};
    ASSERT_EQ(pthread_cond_init(&c, nullptr), 0);
    EXPECT_EQ(pthread_cond_init(&c, nullptr), h::kEBUSY);
    ASSERT_EQ(pthread_mutex_lock(&m), 0);
    const timespec deadline = deadlineIn(20);
    // The timeout comes back with the mutex held again by this thread, at a count of 1.
    EXPECT_EQ(pthread_cond_timedwait(&c, &m, &deadline), h::kETIMEDOUT);
    EXPECT_EQ(m.owner, zlibc::pthread_self());
    EXPECT_EQ(m.kindCount, 1);
    EXPECT_EQ(pthread_cond_timedwait(&c, &m, nullptr), h::kEINVAL);
    EXPECT_EQ(pthread_mutex_unlock(&m), 0);
    // Waiting without holding a recursive mutex fails at the unlock, without waiting.
    EXPECT_EQ(pthread_cond_wait(&c, &m), h::kEPERM);
    // Destroy clears the condition's tag, so a later signal is refused.
    EXPECT_EQ(pthread_cond_destroy(&c), 0);
    EXPECT_EQ(pthread_cond_signal(&c), h::kEINVAL);
}

// The condition is built from kCondTag without calling init. released guards the waits, and woken
// counts the threads that got past them.
struct Waiters {
    pthread_mutex_t m = kMutexInitializer;
    pthread_cond_t c{0, 0, kCondTag};
    int released = 0;
    std::atomic<int> woken{0};
};

// Waits in a loop on released, so a wake that comes before the release only leads to another wait.
void* waitForRelease(void* p) {
    auto* w = static_cast<Waiters*>(p);
    pthread_mutex_lock(&w->m);
    while (w->released == 0) pthread_cond_wait(&w->c, &w->m);
    pthread_mutex_unlock(&w->m);
    w->woken++;
    return nullptr;
}

// Spins, yielding, until the condition's waiter count reaches n. The count is read atomically
// because the waiting threads change it.
void awaitWaiters(const pthread_cond_t& c, int n) {
    while (__atomic_load_n(&c.waiters, __ATOMIC_SEQ_CST) != n) zlibc::sched_yield();
}

TEST(Pthread, BroadcastWakesEveryWaiterAndDestroyIsRefusedMeanwhile) {
    Waiters w;
    pthread_t t[3];
    for (pthread_t& id : t) ASSERT_EQ(pthread_create(&id, nullptr, waitForRelease, &w), 0);
    awaitWaiters(w.c, 3);
    // Destroy is refused with kEBUSY while threads wait on the condition.
    EXPECT_EQ(pthread_cond_destroy(&w.c), h::kEBUSY);
    pthread_mutex_lock(&w.m);
    w.released = 1;
    const auto before = simhost::callCount(h::kSyncWake);
    EXPECT_EQ(pthread_cond_broadcast(&w.c), 0);
    EXPECT_EQ(simhost::callCount(h::kSyncWake) - before, 3u);  // 11, 11, then 0
    pthread_mutex_unlock(&w.m);
    for (pthread_t id : t) EXPECT_EQ(zlibc::pthread_join(id, nullptr), 0);
    EXPECT_EQ(w.woken, 3);
}

// A created key is at least 1. Key 0, key 65 and a key that was never created are refused by both
// set and get.
TEST(Pthread, SpecificValuesNeedAnAllocatedKey) {
    pthread_key_t key = 0;
    ASSERT_EQ(zlibc::pthread_key_create(&key, nullptr), 0);
    ASSERT_GE(key, 1u);
    int v = 0;
    EXPECT_EQ(zlibc::pthread_setspecific(key, &v), 0);
    EXPECT_EQ(zlibc::pthread_getspecific(key), &v);
    for (pthread_key_t bad : {0u, 65u, key + 1}) {
        EXPECT_EQ(zlibc::pthread_setspecific(bad, &v), h::kEINVAL) << bad;
        EXPECT_EQ(zlibc::pthread_getspecific(bad), nullptr) << bad;
    }
    EXPECT_EQ(zlibc::pthread_key_delete(key), 0);
    EXPECT_EQ(zlibc::pthread_setspecific(key, &v), h::kEINVAL);

    // Creating keys until the call fails gives exactly 64 keys, and the failed create stores 0.
    std::vector<pthread_key_t> keys;
    pthread_key_t k = 0;
    while (zlibc::pthread_key_create(&k, nullptr) == 0) keys.push_back(k);
    EXPECT_EQ(keys.size(), 64u);
    EXPECT_EQ(k, 0u);  // none left: 11 and key 0
    for (pthread_key_t used : keys) zlibc::pthread_key_delete(used);
}

// Each run of the destructor stores a value again, which would ask for another pass. The count of
// 4 shows that passes stop at four.
std::atomic<int> gDestructorRuns{0};
pthread_key_t gStubbornKey = 0;

void stubbornDestructor(void* value) {
    gDestructorRuns++;
    zlibc::pthread_setspecific(gStubbornKey, value);  // stores a value again: runs again next pass
}

TEST(Pthread, DestructorsRunAtMostFourPasses) {
    ASSERT_EQ(zlibc::pthread_key_create(&gStubbornKey, stubbornDestructor), 0);
    // The thread stores 0x42 and returns. Its destructors run at exit, before the join returns.
    runThread([](void*) -> void* {
        // A fresh thread starts with empty slots and errno 0.
        EXPECT_EQ(zlibc::pthread_getspecific(gStubbornKey), nullptr);
        EXPECT_EQ(tcb()->err, 0);
        zlibc::pthread_setspecific(gStubbornKey, reinterpret_cast<void*>(0x42));
        return nullptr;
    }, nullptr);
    EXPECT_EQ(gDestructorRuns, 4);
}

TEST(Pthread, ThreadValueJoinDetachAndSelf) {
    // The child's own id differs from the main thread's. A value given to pthread_exit reaches the
    // join like a returned one.
    void* v = runThread([](void*) -> void* { return reinterpret_cast<void*>(std::uintptr_t{zlibc::pthread_self()}); }, nullptr);
    EXPECT_NE(reinterpret_cast<std::uintptr_t>(v), zlibc::pthread_self());
    v = runThread([](void*) -> void* { zlibc::pthread_exit(reinterpret_cast<void*>(7)); }, nullptr);
    EXPECT_EQ(v, reinterpret_cast<void*>(7));
    EXPECT_TRUE(zlibc::pthread_equal(zlibc::pthread_self(), zlibc::pthread_self()));

    pthread_attr_t a;
    pthread_attr_init(&a);
    EXPECT_EQ(pthread_attr_setdetachstate(&a, 1), 0);
    // The detached thread stays alive until the join has been refused.
    static std::atomic<int> ran{0};
    static std::atomic<bool> release{false};
    pthread_t t = 0;
    ASSERT_EQ(pthread_create(&t, &a, [](void*) -> void* {
        while (!release) zlibc::sched_yield();
        ran = 1;
        return nullptr;
    }, nullptr), 0);
    EXPECT_EQ(zlibc::pthread_join(t, nullptr), h::kEINVAL);
    release = true;
    while (ran == 0) zlibc::sched_yield();
}

// Copies the running thread's stack base and size from its control block into globals, which the
// test reads after the join.
std::uintptr_t gStackBase = 0;
std::size_t gStackSize = 0;
void* recordStack(void*) {
    gStackBase = tcb()->stackBase;
    gStackSize = tcb()->stackSize;
    return nullptr;
}

TEST(Pthread, StacksComeFromTheAttributeOrTheParkedStack) {
    pthread_attr_t a;
    pthread_attr_init(&a);
    int dummy;
    // A 1023-byte stack is accepted by setstack but refused by create with kEINVAL.
    EXPECT_EQ(pthread_attr_setstack(&a, &dummy, 1023), 0);
    void* addr = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(pthread_attr_getstack(&a, &addr, &size), 0);
    EXPECT_EQ(addr, &dummy);
    EXPECT_EQ(size, 1023u);
    pthread_t t;
    EXPECT_EQ(pthread_create(&t, &a, recordStack, nullptr), h::kEINVAL);

    // A stack the caller supplies is recorded with own size 0.
    char stack[4096];
    // A stack the caller supplies is recorded at its own address.
    pthread_attr_setstack(&a, stack, sizeof stack);
    runThread(recordStack, nullptr, &a);
    EXPECT_EQ(gStackBase, reinterpret_cast<std::uintptr_t>(stack));
    EXPECT_EQ(gStackSize, 0u);

    // The default attribute: a library stack of 1,024 bytes, reused once its thread has exited.
    runThread(recordStack, nullptr);
    EXPECT_EQ(gStackSize, 1024u);
    const std::uintptr_t first = gStackBase;
    // The second thread gets the same base as the first, showing the stack left by the first
    // thread was reused.
    runThread(recordStack, nullptr);
    EXPECT_EQ(gStackBase, first);
    // A larger stack cannot reuse the parked one.
    pthread_attr_init(&a);
    pthread_attr_setstack(&a, nullptr, 8192);
    runThread(recordStack, nullptr, &a);
    EXPECT_EQ(gStackSize, 8192u);

    pthread_attr_t untagged{};
    EXPECT_EQ(pthread_create(&t, &untagged, recordStack, nullptr), h::kEINVAL);
    EXPECT_EQ(pthread_attr_destroy(&untagged), h::kEINVAL);
}

TEST(Pthread, CreateFailureAnswersTheHostErrorAndFreesEverything) {
    // The hook makes every host thread creation answer -11. Create reports kEAGAIN and leaves t at
    // 0, and the hooks are cleared so later tests see the normal host.
    simhost::setHook(h::kThreadCreate, [](const simhost::Args&) -> std::optional<std::intptr_t> { return -11; });
    pthread_t t = 0;
    EXPECT_EQ(pthread_create(&t, nullptr, recordStack, nullptr), h::kEAGAIN);
    EXPECT_EQ(t, 0u);
    simhost::clearHooks();
}

std::atomic<int> gOnceRuns{0};

// The second call finds done set and does not run its function. An all-zero record and a null
// pointer are both refused, and neither runs.
TEST(Pthread, OnceRunsItsFunctionOnce) {
    pthread_once_t once = kOnceInitializer;
    EXPECT_EQ(zlibc::pthread_once(&once, [] { gOnceRuns++; }), 0);
    EXPECT_EQ(zlibc::pthread_once(&once, [] { gOnceRuns++; }), 0);
    EXPECT_EQ(gOnceRuns, 1);
    EXPECT_EQ(once.done, 1);
    pthread_once_t blank{};
    EXPECT_EQ(zlibc::pthread_once(&blank, [] { gOnceRuns++; }), h::kEINVAL);
    EXPECT_EQ(zlibc::pthread_once(nullptr, [] {}), h::kEINVAL);
    EXPECT_EQ(gOnceRuns, 1);
}

// ---- Stress -----------------------------------------------------------------------------------

struct Counter {
    pthread_mutex_t m;
    long value = 0;
    int increments = 0;
};

void* increment(void* p) {
    auto* c = static_cast<Counter*>(p);
    for (int i = 0; i < c->increments; ++i) {
        pthread_mutex_lock(&c->m);
        ++c->value;
        pthread_mutex_unlock(&c->m);
    }
    return nullptr;
}

// Six threads each add 3000 under the lock, for each kind and in three rounds. After the joins,
// lock and waiters at 0 show that no holder or sleeper is left.
TEST(PthreadStress, EveryMutexKindKeepsCountsExact) {
    constexpr int kThreads = 6, kIncrements = 3000;
    for (int round = 0; round < 3; ++round) {
        for (int type : {kMutexNormal, kMutexErrorCheck, kMutexRecursive}) {
            Counter c{makeMutex(type), 0, kIncrements};
            pthread_t t[kThreads];
            for (pthread_t& id : t) ASSERT_EQ(pthread_create(&id, nullptr, increment, &c), 0);
            for (pthread_t id : t) ASSERT_EQ(zlibc::pthread_join(id, nullptr), 0);
            EXPECT_EQ(c.value, long{kThreads} * kIncrements) << "type " << type;
            EXPECT_EQ(c.m.lock, 0);
            EXPECT_EQ(c.m.waiters, 0);
        }
    }
}

// A ring of 8 slots: head is the oldest item and count is how many are filled, so a new item goes
// to (head + count) % 8. Producers wait on notFull and consumers wait on notEmpty.
struct Queue {
    pthread_mutex_t m = kMutexInitializer;
    pthread_cond_t notEmpty{0, 0, kCondTag};
    pthread_cond_t notFull{0, 0, kCondTag};
    int items[8] = {};
    int head = 0, count = 0;
    long sum = 0;
};
// Each producer puts 1 to kItems and each consumer takes kItems, so two of each balance exactly.
constexpr int kItems = 5000;

void* produce(void* p) {
    auto* q = static_cast<Queue*>(p);
    for (int i = 1; i <= kItems; ++i) {
        pthread_mutex_lock(&q->m);
        while (q->count == 8) pthread_cond_wait(&q->notFull, &q->m);
        q->items[(q->head + q->count++) % 8] = i;
        pthread_cond_signal(&q->notEmpty);
        pthread_mutex_unlock(&q->m);
    }
    return nullptr;
}

void* consume(void* p) {
    auto* q = static_cast<Queue*>(p);
    for (int i = 0; i < kItems; ++i) {
        pthread_mutex_lock(&q->m);
        while (q->count == 0) pthread_cond_wait(&q->notEmpty, &q->m);
        q->sum += q->items[q->head];
        q->head = (q->head + 1) % 8;
        --q->count;
        pthread_cond_signal(&q->notFull);
        pthread_mutex_unlock(&q->m);
    }
    return nullptr;
}

TEST(PthreadStress, ProducersAndConsumersOnConditions) {
    for (int round = 0; round < 3; ++round) {
        Queue q;
        pthread_t t[4];
        pthread_create(&t[0], nullptr, produce, &q);
        pthread_create(&t[1], nullptr, produce, &q);
        pthread_create(&t[2], nullptr, consume, &q);
        pthread_create(&t[3], nullptr, consume, &q);
        for (pthread_t id : t) ASSERT_EQ(zlibc::pthread_join(id, nullptr), 0);
        // Two producers each put 1 to 5000, so the sum is 2 × 5000 × 5001 / 2 = 25005000.
        EXPECT_EQ(q.sum, 2L * kItems * (kItems + 1) / 2);
        EXPECT_EQ(q.count, 0);
    }
}

// A thread that starts after the broadcast finds released already set and does not wait at all.
// Either way, all five threads must get through.
TEST(PthreadStress, RepeatedBroadcastsReachEveryWaiter) {
    for (int round = 0; round < 20; ++round) {
        Waiters w;
        pthread_t t[5];
        for (pthread_t& id : t) ASSERT_EQ(pthread_create(&id, nullptr, waitForRelease, &w), 0);
        if (round % 2 == 0) awaitWaiters(w.c, 5);  // odd rounds race the broadcast with the waits
        pthread_mutex_lock(&w.m);
        w.released = 1;
        pthread_cond_broadcast(&w.c);
        pthread_mutex_unlock(&w.m);
        for (pthread_t id : t) ASSERT_EQ(zlibc::pthread_join(id, nullptr), 0);
        EXPECT_EQ(w.woken, 5);
    }
}

}  // namespace
