// The sanitizer build's marks in the object pools: an object read while the pool keeps it (after
// releaseObject) is reported; the object handed out again is whole; an object its user loses is
// reported by the leak checker, also after the pool kept it, and the kept ones are not. Built in
// the sanitizer build only.
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <thread>

#include "services/ObjectAllocator.h"
#include "heap_probe.h"

namespace {

using Zephrin::Platform::ObjectAllocator;

using ztest::touch;

struct Probe {
    const char* name;
    void (*use)();
};

TEST(PoolMarksDeathTest, AReadOfAKeptObjectIsReported) {
    for (std::ptrdiff_t offset : {0, 8, 39}) {
        SCOPED_TRACE(offset);
        EXPECT_DEATH(
            {
                ObjectAllocator* pool = ObjectAllocator::create(40, 4);
                void* object = pool->getObject();
                pool->releaseObject(object);
                touch(object, offset);
            },
            "AddressSanitizer: use-after-poison");
    }
}

// Runs `use` on a thread of its own (so that no copy of an address it dropped stays in this
// thread's registers or stack), then ends the process with 1 when the leak checker finds blocks
// lost, else 0.
[[noreturn]] void exitWithLeakCheckAfter(void (*use)()) {
    std::thread(use).join();
    _exit(__lsan_do_recoverable_leak_check() != 0 ? 1 : 0);
}

TEST(PoolMarksDeathTest, AnObjectLostByItsUserIsReported) {
    const Probe kLost[] = {
        {"fresh", [] { static_cast<void>(ObjectAllocator::create(40, 4)->getObject()); }},
        {"handed out again after the pool kept it",
         [] {
             ObjectAllocator* pool = ObjectAllocator::create(40, 4);
             pool->releaseObject(pool->getObject());
             static_cast<void>(pool->getObject());
         }},
    };
    for (const Probe& probe : kLost) {
        SCOPED_TRACE(probe.name);
        EXPECT_EXIT(exitWithLeakCheckAfter(probe.use), testing::ExitedWithCode(1),
                    "40 byte\\(s\\) leaked in 1 allocation");
    }
}

TEST(PoolMarksDeathTest, KeptObjectsAreNotReported) {
    EXPECT_EXIT(exitWithLeakCheckAfter([] {
                    ObjectAllocator* pool = ObjectAllocator::create(40, 8);
                    void* objects[8];
                    for (void*& object : objects) object = pool->getObject();
                    for (void* object : objects) pool->releaseObject(object);
                    pool->releaseObject(pool->getObject());  // handed out again and kept again
                }),
                testing::ExitedWithCode(0), "");
}

TEST(PoolMarks, AKeptObjectIsHandedOutWhole) {
    ObjectAllocator* pool = ObjectAllocator::create(48, 2);
    void* object = pool->getObject();
    pool->releaseObject(object);
    void* again = pool->getObject();
    EXPECT_EQ(again, object);
    std::memset(again, 0x5a, 48);
    pool->releaseObject(again);
    EXPECT_EQ(pool->collect(), 48u);
}

}  // namespace
