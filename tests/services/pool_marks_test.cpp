// The sanitizer build's marks in the object pools: an object read while the pool keeps it (after
// releaseObject) is reported; the object handed out again is whole. Built in the sanitizer build only.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "services/ObjectAllocator.h"
#include "heap_probe.h"

namespace {

using Zephrin::Platform::ObjectAllocator;

using ztest::touch;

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
