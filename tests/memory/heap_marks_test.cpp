// The sanitizer build's marks in the main heap, the shared graphics heap and the 64 KB aligned
// pool: a read after free and a read past the end of a block are reported, through every road a
// block takes (the thread's cache, the heap itself, calloc, memalign, realloc in place and moved,
// the pool's blocks side by side), a block freed stays poisoned while others of its size are
// taken, a large block freed at once stays poisoned after the trim and the idle shrink, and what
// waits poisoned (every thread's line included) goes back before the heap grows and at the idle
// shrink. Built in the sanitizer build only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "memory_support.h"
#include "memorymanagement/Memory.h"
#include "memorymanagement/MemoryAllocator.h"
#include "memorymanagement/OutOfMemory.h"
#include "memorymanagement/SharedGraphicsMemoryAllocator.h"
#include "memorymanagement/WindowsServices.h"
#include "memorymanagement/ZephrinMalloc.h"
#include "simhost/host.h"
#include "heap_probe.h"

namespace {

using namespace Zephrin::Platform;

constexpr std::size_t kMB = 0x100000;

using ztest::touch;

struct Probe {
    const char* name;
    void (*run)();
};

const Probe kAfterFree[] = {
    {"a small block, back in the thread's cache",
     [] {
         void* p = zephrinMalloc(40);
         zephrinFree(p);
         touch(p, 0);
     }},
    {"a small block, while 200 of its size are taken after it",
     [] {
         void* p = zephrinMalloc(40);
         zephrinFree(p);
         for (int i = 0; i < 200; ++i) static_cast<void>(zephrinMalloc(40));
         touch(p, 8);
     }},
    {"a large block",
     [] {
         void* p = zephrinMalloc(100000);
         zephrinFree(p);
         touch(p, 50000);
     }},
    {"a block of the heap itself",
     [] {
         initializeMemoryManagement();
         void* p = MemoryAllocator::malloc(300);
         MemoryAllocator::free(p);
         static_cast<void>(MemoryAllocator::malloc(300));
         touch(p, 0);
     }},
    {"the old place of a block that realloc moved",
     [] {
         void* p = zephrinMalloc(40);
         static_cast<void>(zephrinMalloc(40));
         void* q = zephrinRealloc(p, 4000);
         if (q == p) return;
         touch(p, 0);
     }},
    {"a block of the shared graphics heap",
     [] {
         void* p = SharedGraphicsMemoryAllocator::allocate(100);
         SharedGraphicsMemoryAllocator::free(p);
         static_cast<void>(SharedGraphicsMemoryAllocator::allocate(100));
         touch(p, 0);
     }},
};

// A block over the quarantine's bound goes back at once; the heap keeps the room its trim gives
// back (the pages stay committed a while, or are decommitted at the idle shrink).
void touchFreedLarge(std::size_t size, std::size_t offset, bool shrink) {
    void* p = zephrinMalloc(size);
    zephrinFree(p);
    if (shrink) {
        LowMemoryNotifier::instance().check();
        shrinkMemoryUsage();
    }
    touch(p, static_cast<std::ptrdiff_t>(offset));
}

const Probe kAfterLargeFree[] = {
    {"the middle of 1 MB", [] { touchFreedLarge(kMB, kMB / 2, false); }},
    {"the last byte of 1 MB", [] { touchFreedLarge(kMB, kMB - 1, false); }},
    {"the middle of 4 MB", [] { touchFreedLarge(4 * kMB, 2 * kMB, false); }},
    {"the last byte of 4 MB", [] { touchFreedLarge(4 * kMB, 4 * kMB - 1, false); }},
    {"the middle of 1 MB after the idle shrink", [] { touchFreedLarge(kMB, kMB / 2, true); }},
    {"the last byte of 1 MB after the idle shrink", [] { touchFreedLarge(kMB, kMB - 1, true); }},
    {"the first byte of 300 KB", [] { touchFreedLarge(300 << 10, 0, false); }},
};

const Probe kPastTheEnd[] = {
    {"a small block", [] { touch(zephrinMalloc(20), 20); }},
    {"a block of 24 bytes (no slack)", [] { touch(zephrinMalloc(24), 24); }},
    {"a large block", [] { touch(zephrinMalloc(100000), 100000); }},
    {"calloc", [] { touch(zephrinCalloc(3, 7), 21); }},
    {"memalign", [] { touch(zephrinMemalign(64, 10), 10); }},
    {"a block realloc shrank in place",
     [] {
         void* p = zephrinMalloc(200);
         touch(zephrinRealloc(p, 50), 50);
     }},
    {"a block realloc grew", [] { touch(zephrinRealloc(zephrinMalloc(10), 300), 300); }},
    {"the header before a block", [] { touch(zephrinMalloc(40), -8); }},
    {"a block of the shared graphics heap", [] { touch(SharedGraphicsMemoryAllocator::allocate(100), 100); }},
};

// The 64 KB aligned pool, whose blocks the arena hands out side by side.
const Probe kAlignedPool[] = {
    {"one byte past the lower of two live blocks",
     [] {
         auto* first = static_cast<char*>(allocateAlignedMemory(65536, 65536));
         auto* second = static_cast<char*>(allocateAlignedMemory(65536, 65536));
         touch(first < second ? first : second, 65536);
     }},
    {"a block the pool holds after its free",
     [] {
         void* first = allocateAlignedMemory(65536, 65536);
         static_cast<void>(allocateAlignedMemory(65536, 65536));  // between the first and the free space
         freeAlignedMemory(first);
         touch(first, 100);
     }},
};

TEST(HeapMarksDeathTest, AReadAfterFreeIsReported) {
    for (const Probe& probe : kAfterFree) {
        SCOPED_TRACE(probe.name);
        EXPECT_DEATH(probe.run(), "AddressSanitizer: use-after-poison");
    }
}

TEST(HeapMarksDeathTest, AReadAfterTheFreeOfALargeBlockIsReported) {
    for (const Probe& probe : kAfterLargeFree) {
        SCOPED_TRACE(probe.name);
        EXPECT_DEATH(probe.run(), "AddressSanitizer: use-after-poison");
    }
}

TEST(HeapMarksDeathTest, AReadPastTheEndIsReported) {
    for (const Probe& probe : kPastTheEnd) {
        SCOPED_TRACE(probe.name);
        EXPECT_DEATH(probe.run(), "AddressSanitizer: use-after-poison");
    }
}

TEST(HeapMarksDeathTest, AReadPastOrAfterFreeOfAnAlignedPoolBlockIsReported) {
    for (const Probe& probe : kAlignedPool) {
        SCOPED_TRACE(probe.name);
        EXPECT_DEATH(probe.run(), "AddressSanitizer: use-after-poison");
    }
}

TEST(HeapMarks, TheBytesHandedOutStayUsable) {
    // Every byte asked for, through each road, and the contents a realloc keeps.
    auto* a = static_cast<unsigned char*>(zephrinMalloc(23));
    for (int i = 0; i < 23; ++i) a[i] = static_cast<unsigned char>(i);
    a = static_cast<unsigned char*>(zephrinRealloc(a, 5000));
    for (int i = 0; i < 23; ++i) ASSERT_EQ(a[i], i);
    a[4999] = 1;
    a = static_cast<unsigned char*>(zephrinRealloc(a, 9));
    for (int i = 0; i < 9; ++i) ASSERT_EQ(a[i], i);
    zephrinFree(a);
    auto* z = static_cast<unsigned char*>(zephrinCalloc(5, 9));
    for (int i = 0; i < 45; ++i) ASSERT_EQ(z[i], 0);
    zephrinFree(z);
    auto* m = static_cast<unsigned char*>(zephrinMemalign(256, 77));
    m[0] = m[76] = 2;
    zephrinFree(m);
    auto* g = static_cast<unsigned char*>(SharedGraphicsMemoryAllocator::allocate(1000));
    g[0] = g[999] = 3;
    EXPECT_TRUE(SharedGraphicsMemoryAllocator::free(g));
}

TEST(HeapMarks, WhatWaitsPoisonedGoesBackBeforeTheHeapGrows) {
    WindowsServices::setReservationCap(16 * kMB);  // an 8 MB main heap
    initializeMemoryManagement();
    std::vector<void*> fill;
    for (std::size_t size : {std::size_t{65536}, std::size_t{4096}, std::size_t{256}, std::size_t{16}})
        while (void* b = MemoryAllocator::malloc(size)) fill.push_back(b);
    MemoryAllocator::free(fill.front());
    simhost::clearDebugLines();
    void* again = MemoryAllocator::malloc(65536);  // the freed block, without a try to grow
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(mtest::linesStartingWith("moreCore failed"), 0);
    fill.front() = again;
    for (void* b : fill) MemoryAllocator::free(b);
}

TEST(HeapMarks, EveryThreadsWaitingBlocksGoBackAtTheIdleShrink) {
    initializeMemoryManagement();
    const std::size_t before = threadCacheBlocks();
    std::atomic<int> phase{0};
    std::thread other([&phase] {
        std::vector<void*> blocks;
        for (int i = 0; i < 16; ++i) blocks.push_back(zephrinMalloc(16000));
        for (void* b : blocks) zephrinFree(b);
        phase = 1;
        while (phase.load() != 2) std::this_thread::yield();  // alive, its cache untouched
    });
    while (phase.load() != 1) std::this_thread::yield();
    EXPECT_GE(threadCacheBlocks(), before + 16);
    const std::size_t committed = MemoryAllocator::committed();
    LowMemoryNotifier::instance().check();
    shrinkMemoryUsage();
    EXPECT_EQ(threadCacheBlocks(), 0u);
    EXPECT_LE(MemoryAllocator::committed() + 16 * 16000, committed);  // trimmed off the top
    phase = 2;
    other.join();
}

TEST(HeapMarks, RoomLeftOnTheTopByAReleaseBeforeAGrowthIsTrimmedAtTheIdleShrink) {
    std::vector<void*> blocks;
    for (int i = 0; i < 16; ++i) blocks.push_back(zephrinMalloc(16000));
    for (void* b : blocks) zephrinFree(b);  // waiting in this thread's line, on the top
    // Served from the line's blocks, given back without a trim; the rest stays on the top.
    void* block = MemoryAllocator::malloc(100000);
    ASSERT_NE(block, nullptr);
    const std::size_t committed = MemoryAllocator::committed();
    LowMemoryNotifier::instance().check();
    shrinkMemoryUsage();
    EXPECT_LE(MemoryAllocator::committed() + 65536, committed);
    MemoryAllocator::free(block);
}

}  // namespace
