/*
 * Checks the threading primitives on pthreads. Only the thread marked by setMainThread passes
 * isMainThread, one thread can take a Mutex twice, and a Condition with its own mutex passes turns
 * back and forth between two threads.
 */
#include "quemo/thread.h"

#include <gtest/gtest.h>

namespace {

using namespace hollowreed::quemo;

TEST(Quemo, MainThreadIdentity) {
    setMainThread();
    EXPECT_TRUE(isMainThread());
    // Static so the captureless lambda, which pthread_create needs as a plain function, can report
    // back.
    static bool other = true;
    zlibc::pthread_t t;
    ASSERT_EQ(zlibc::pthread_create(&t, nullptr, [](void*) -> void* {
        other = isMainThread();
        return nullptr;
    }, nullptr), 0);
    zlibc::pthread_join(t, nullptr);
    EXPECT_FALSE(other);
}

TEST(Quemo, MutexIsRecursive) {
    Mutex m;
    {
        MutexLocker outer(&m);
        MutexLocker inner(&m);
        // Two nested lockers on one thread give a count of 2 instead of a deadlock; once both
        // scopes end, the lock field is back to 0.
        EXPECT_EQ(m.native()->kindCount, 2);
    }
    EXPECT_EQ(m.native()->lock, 0);
}

struct Handoff {
    Condition cond;
    int stage = 0;
};

TEST(Quemo, ConditionHandsOffBetweenThreads) {
    Handoff h;
    zlibc::pthread_t t;
    ASSERT_EQ(zlibc::pthread_create(&t, nullptr, [](void* p) -> void* {
        auto* handoff = static_cast<Handoff*>(p);
        // Odd stages belong to this thread and even ones to the main loop, so after 100 turns each
        // the stage is 200.
        for (int i = 0; i < 100; ++i) {
            MutexLocker l(handoff->cond.mutex());
            while (handoff->stage % 2 == 0) handoff->cond.wait();
            ++handoff->stage;
            handoff->cond.signal();
        }
        return nullptr;
    }, &h), 0);
    for (int i = 0; i < 100; ++i) {
        MutexLocker l(h.cond.mutex());
        ++h.stage;
        h.cond.signal();
        while (h.stage % 2 == 1) h.cond.wait();
    }
    zlibc::pthread_join(t, nullptr);
    EXPECT_EQ(h.stage, 200);
}

}  // namespace
