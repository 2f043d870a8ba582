// The front end's per-thread cache: contents survive random sequences on one and four threads,
// cached blocks go back before the out-of-memory chain runs, at thread exit and when asked, freed
// blocks (another thread's too) serve before the heap grows, and a free or realloc of a cached
// block ends the process as the heap's own checks do.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "memory_support.h"
#include "memorymanagement/Memory.h"
#include "memorymanagement/MemoryAllocator.h"
#include "memorymanagement/WindowsServices.h"
#include "memorymanagement/ZephrinMalloc.h"

namespace {

using namespace Zephrin::Platform;

constexpr std::size_t kMB = 0x100000;

// Random mallocs, frees and reallocs over 200 slots, each block filled with a pattern of its slot
// and generation and checked before it is freed or resized.
void randomSequence(unsigned seed) {
    struct Slot {
        unsigned char* block = nullptr;
        std::size_t size = 0;
        unsigned char fill = 0;
    };
    std::mt19937 random(seed);
    std::vector<Slot> slots(200);
    auto pickSize = [&random] {
        const unsigned r = random() % 100;
        return r < 70 ? random() % 300 : r < 95 ? random() % 4200 : 4200 + random() % 60000;
    };
    auto check = [](const Slot& s) {
        for (std::size_t i = 0; i < s.size; ++i)
            if (s.block[i] != static_cast<unsigned char>(s.fill + i)) return false;
        return true;
    };
    auto write = [](Slot& s, std::size_t from) {
        for (std::size_t i = from; i < s.size; ++i) s.block[i] = static_cast<unsigned char>(s.fill + i);
    };
    for (int step = 0; step < 20000; ++step) {
        Slot& s = slots[random() % slots.size()];
        if (s.block != nullptr) {
            ASSERT_TRUE(check(s)) << "step " << step;
        }
        const unsigned op = random() % 3;
        if (s.block != nullptr && op == 0) {
            zephrinFree(s.block);
            s = Slot{};
        } else if (s.block != nullptr && op == 1) {
            const std::size_t size = pickSize();
            auto* grown = static_cast<unsigned char*>(zephrinRealloc(s.block, size));
            ASSERT_NE(grown, nullptr);
            const std::size_t kept = size < s.size ? size : s.size;
            s.block = grown;
            s.size = size;
            for (std::size_t i = 0; i < kept; ++i) ASSERT_EQ(s.block[i], static_cast<unsigned char>(s.fill + i));
            write(s, kept);
        } else {
            if (s.block != nullptr) zephrinFree(s.block);
            s.size = pickSize();
            s.fill = static_cast<unsigned char>(random());
            s.block = static_cast<unsigned char*>(zephrinMalloc(s.size));
            ASSERT_NE(s.block, nullptr);
            ASSERT_TRUE(MemoryAllocator::contains(s.block));
            write(s, 0);
        }
    }
    for (Slot& s : slots) {
        if (s.block != nullptr) {
            ASSERT_TRUE(check(s));
        }
        zephrinFree(s.block);
    }
}

TEST(ThreadCache, RandomSequencesKeepContentsOnOneAndFourThreads) {
    randomSequence(1);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) threads.emplace_back([t] { randomSequence(100 + t); });
    for (auto& t : threads) t.join();
    // Blocks freed on one thread and taken on another stay whole.
    std::vector<void*> handed(500);
    std::thread producer([&handed] {
        for (std::size_t i = 0; i < handed.size(); ++i) {
            handed[i] = zephrinMalloc(16 + i % 700);
            std::memset(handed[i], 0x5a, 16 + i % 700);
        }
    });
    producer.join();
    for (std::size_t i = 0; i < handed.size(); ++i) {
        auto* b = static_cast<unsigned char*>(handed[i]);
        ASSERT_EQ(b[0], 0x5a);
        ASSERT_EQ(b[15 + i % 700], 0x5a);
        zephrinFree(b);
    }
}

TEST(ThreadCache, ThreadExitAndAFlushGiveCachedBlocksBack) {
    flushThreadCaches();
    const std::size_t before = threadCacheBlocks();
    std::atomic<int> phase{0};
    std::thread worker([&phase] {
        std::vector<void*> blocks;
        void* large = zephrinMalloc(40000);  // not a cached size
        for (int i = 0; i < 40; ++i) blocks.push_back(zephrinMalloc(100));
        for (void* b : blocks) zephrinFree(b);
        phase = 1;
        while (phase.load() != 2) std::this_thread::yield();
        zephrinFree(large);  // the next call sees the request to flush
        phase = 3;
        while (phase.load() != 4) std::this_thread::yield();
        for (int i = 0; i < 40; ++i) blocks[static_cast<std::size_t>(i)] = zephrinMalloc(200);
        for (void* b : blocks) zephrinFree(b);
    });
    while (phase.load() != 1) std::this_thread::yield();
    EXPECT_GE(threadCacheBlocks(), before + 40);
    flushThreadCaches();
    phase = 2;
    while (phase.load() != 3) std::this_thread::yield();
    EXPECT_EQ(threadCacheBlocks(), before);
    phase = 4;
    worker.join();
    EXPECT_EQ(threadCacheBlocks(), before);  // the exited thread's cache went back
}

TEST(ThreadCache, TheCacheGoesBackBeforeTheOutOfMemoryChainRuns) {
    WindowsServices::setReservationCap(16 * kMB);  // an 8 MB main heap
    initializeMemoryManagement();
    mtest::RecordingClient client;
    setClient(&client);
    mtest::ScriptedHandler handler({});
    setOOMHandler(&handler);

    // 32 blocks of one class taken and freed: they stay in this thread's cache, side by side. (64
    // smaller ones freed after them hold the sanitizer build's line of freed blocks, which the
    // heap takes back before it would grow: the 32 are then on their class's list, as here.)
    const std::size_t cached = threadCacheBlocks();
    std::vector<void*> small;
    for (int i = 0; i < 32; ++i) small.push_back(zephrinMalloc(500));
    std::vector<void*> tiny;
    for (int i = 0; i < 64; ++i) tiny.push_back(zephrinMalloc(100));
    // The rest of the heap filled without the chain.
    std::vector<void*> fill;
    for (std::size_t size : {std::size_t{65536}, std::size_t{4096}, std::size_t{256}, std::size_t{16}})
        while (void* b = MemoryAllocator::malloc(size)) fill.push_back(b);
    for (void* b : small) zephrinFree(b);
    for (void* b : tiny) zephrinFree(b);
    ASSERT_GE(threadCacheBlocks(), cached + 96);
    simhost::clearDebugLines();
    ASSERT_EQ(MemoryAllocator::malloc(12000), nullptr);  // no room while the blocks are cached

    void* block = zephrinMalloc(12000);
    EXPECT_NE(block, nullptr);
    EXPECT_TRUE(handler.sizes.empty());
    EXPECT_EQ(mtest::linesEqualTo("Calling OOM handler..."), 0);
    EXPECT_EQ(client.outOfMemory, 0);
    EXPECT_EQ(threadCacheBlocks(), 0u);

    zephrinFree(block);
    for (void* b : fill) zephrinFree(b);
    setOOMHandler(nullptr);
    setClient(nullptr);
}

// The figures of the sanitizer build (whose cache keeps freed blocks waiting before it hands them
// out again) are the plain build's: the heap grows, and refuses, only when every freed block,
// waiting ones included, could not serve.
TEST(ThreadCache, PairsOfOneSizeTakeNoMoreRoomThanTheFirstPair) {
    for (std::size_t size : {std::size_t{1000}, std::size_t{16000}, std::size_t{30000}}) {
        SCOPED_TRACE(size);
        zephrinFree(zephrinMalloc(size));
        const std::size_t committed = MemoryAllocator::committed();
        for (int i = 0; i < 1000; ++i) zephrinFree(zephrinMalloc(size));
        EXPECT_EQ(MemoryAllocator::committed(), committed);
    }
}

TEST(ThreadCache, BlocksAnotherThreadFreedServeBeforeTheHeapGrows) {
    WindowsServices::setReservationCap(16 * kMB);  // an 8 MB main heap
    initializeMemoryManagement();
    std::atomic<int> phase{0};
    std::thread other([&phase] {
        std::vector<void*> blocks;
        for (int i = 0; i < 16; ++i) blocks.push_back(zephrinMalloc(16000));
        phase = 1;
        while (phase.load() != 2) std::this_thread::yield();
        for (void* b : blocks) zephrinFree(b);
        phase = 3;
        while (phase.load() != 4) std::this_thread::yield();  // alive, its cache untouched
    });
    while (phase.load() != 1) std::this_thread::yield();
    std::vector<void*> fill;
    for (std::size_t size : {std::size_t{65536}, std::size_t{4096}, std::size_t{256}, std::size_t{16}})
        while (void* b = MemoryAllocator::malloc(size)) fill.push_back(b);
    phase = 2;
    while (phase.load() != 3) std::this_thread::yield();
    simhost::clearDebugLines();
    void* block = MemoryAllocator::malloc(200000);  // in the room of the other thread's blocks
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(mtest::linesStartingWith("moreCore failed"), 0);
    phase = 4;
    other.join();
    MemoryAllocator::free(block);
    for (void* b : fill) MemoryAllocator::free(b);
}

std::string freeCrash(const char* routine) {
    return std::string("Webkit Crashed @ webkitsupport/platform/memorymanagement/DlmallocWrapper, [0-9]+, ") + routine;
}

struct Misuse {
    const char* name;
    void (*misuse)();
    const char* routine;
};

const Misuse kMisuses[] = {
    {"double free",
     [] {
         void* p = zephrinMalloc(64);
         zephrinFree(p);
         zephrinFree(p);
     },
     "DlmallocWrapperImpl::zephrin_dlfree"},
    {"double free on another thread",
     [] {
         void* p = zephrinMalloc(1000);
         std::thread([p] { zephrinFree(p); }).join();
         // The thread's exit gave the block back to the heap; this free is the heap's to catch.
         zephrinFree(p);
     },
     "DlmallocWrapperImpl::zephrin_dlfree"},
    {"free of a block another thread holds in its cache",
     [] {
         void* p = zephrinMalloc(1000);
         std::atomic<bool> freed{false}, done{false};
         std::thread other([&] {
             zephrinFree(p);
             freed = true;
             while (!done) std::this_thread::yield();
         });
         while (!freed) std::this_thread::yield();
         zephrinFree(p);
         done = true;
         other.join();
     },
     "DlmallocWrapperImpl::zephrin_dlfree"},
    {"realloc of a cached block",
     [] {
         void* p = zephrinMalloc(64);
         zephrinFree(p);
         zephrinRealloc(p, 100);
     },
     "DlmallocWrapperImpl::internal_realloc"},
};

TEST(ThreadCacheDeathTest, UseOfACachedBlockEndsAsTheHeapsChecksDo) {
    for (const Misuse& m : kMisuses) {
        SCOPED_TRACE(m.name);
        EXPECT_DEATH(
            {
                ztest::echoDebugLinesToStderr();
                m.misuse();
            },
            freeCrash(m.routine));
    }
}

}  // namespace
