/*
 * Drives DlmallocWrapperImpl instances, each built over a morecore-style source function, through
 * random and edge-case requests. It checks block contents, alignment, the heap's selfCheck, and
 * what the heap takes from and gives back to its source. Most tests use coreMoreCore, a break over
 * arena memory committed through the arena's budget and steered by the global gCore; setUpCore
 * resets that state. makeHeap pairs the two, so gCore describes the heap made last. Other sources
 * refuse everything, route through a second instance, or bump through a static buffer. The death
 * tests expect misuse to end in webkitCrash naming the routine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "memorymanagement/DlmallocWrapper.h"
#include "memorymanagement/VirtualMemoryArena.h"
#include "zlibc/heap_marks.h"
#include "platform/Crash.h"
#include "debug_lines.h"
#include "simhost/host.h"

namespace {

Zephrin::Platform::CommitBudget& budget() {
    return Zephrin::Platform::VirtualMemoryArena::instance().budget;
}

// A break over arena address space, committed through the arena's budget as it grows (like the main heap's
// source). With `gap`, another user of the break takes that much before the heap's first growth
// of every step, so no such growth continues the last one.
struct Core {
    // Start of the arena block setUpCore takes; its first lead bytes lie below base and are
    // committed.
    char* region = nullptr;
    char* base = nullptr;
    // Most bytes the break may reach above base; a growth past it fails.
    std::size_t limit = 0;
    std::size_t used = 0;  // from base up to the break
    std::size_t gap = 0;
    // Set at the start of each random step when gap is nonzero. The next growth skips gap bytes
    // and clears it.
    bool foreignUser = false;
    bool refuseShrink = false;
    unsigned refuseEvery = 0;  // refuse every n-th growth (and, with it, every other shrink)
    // Growths refused through refuseEvery. Tests compare it before and after a request to tell
    // whether a null answer came from a refusal.
    unsigned refusals = 0;
    int shrinkCalls = 0;
    int growCalls = 0;
};
Core gCore;

void setUpCore(std::size_t limit, std::size_t lead = 0, std::size_t gap = 0) {
    using namespace Zephrin::Platform;
    // Resets every field, so counts and refusal settings never carry over from the previous heap.
    gCore = Core{};
    // Address space and commit budget are both exactly limit + lead.
    ASSERT_TRUE(initializeArena(limit + lead, limit + lead));
    gCore.region = reinterpret_cast<char*>(VirtualMemoryArena::instance().addressSpace.allocate(limit + lead, 4096, false));
    ASSERT_NE(gCore.region, nullptr);
    // Commits the lead and the first page above base, so a pointer into the lead, as the misuse
    // cases pass, reads committed memory.
    ASSERT_TRUE(budget().commit(gCore.region, lead + 4096));
    gCore.base = gCore.region + lead;
    gCore.limit = limit;
    gCore.gap = gap;
}

// Growth returns the start of the new bytes; shrink returns the new break. With used = 0x20000,
// gap = 0x10000 and foreignUser set, n = 0x1000 gives start = 0x30000, sets used = 0x31000 and
// returns base + 0x30000, leaving a hole the heap cannot treat as a continuation.
void* coreMoreCore(std::ptrdiff_t n) {
    if (n == 0) return gCore.base + gCore.used;
    if (n > 0) {
        ++gCore.growCalls;
        // With refuseEvery = 2, growths 2, 4, 6 and so on are refused before anything is
        // committed.
        if (gCore.refuseEvery != 0 && gCore.growCalls % gCore.refuseEvery == 0) {
            ++gCore.refusals;
            return moreCoreFailure();
        }
        const std::size_t start = gCore.used + (gCore.foreignUser ? gCore.gap : 0);
        // Cleared here so that only the first growth of a step skips the gap.
        gCore.foreignUser = false;
        const std::size_t size = static_cast<std::size_t>(n);
        if (start + size > gCore.limit || !budget().commit(gCore.base + start, size)) return moreCoreFailure();
        gCore.used = start + size;
        return gCore.base + start;
    }
    ++gCore.shrinkCalls;
    // Under refuseEvery, every even-numbered shrink is refused, whatever the growth count.
    if (gCore.refuseShrink || (gCore.refuseEvery != 0 && gCore.shrinkCalls % 2 == 0)) return moreCoreFailure();
    // A shrink larger than used is clamped, so the break never drops below base.
    const std::size_t m = std::min(static_cast<std::size_t>(-n), gCore.used);
    gCore.used -= m;
    budget().decommit(gCore.base + gCore.used, m);
    return gCore.base + gCore.used;
}

// Reports a fixed break but refuses every growth and shrink, so a heap over it never gets memory.
void* failingMoreCore(std::ptrdiff_t n) {
    static char fake[16];
    return n == 0 ? static_cast<void*>(fake) : moreCoreFailure();
}

// Every call resets gCore and re-initializes the arena, so only the heap made last has a
// consistent source.
DlmallocWrapper makeHeap(std::size_t limit = 64u << 20, std::size_t lead = 0, std::size_t gap = 0) {
    setUpCore(limit, lead, gap);
    DlmallocWrapperImpl* impl = DlmallocWrapperImpl::create(coreMoreCore);
    EXPECT_NE(impl, nullptr);
    return DlmallocWrapper(impl);
}

struct Block {
    unsigned char* p = nullptr;
    std::size_t size = 0;
    unsigned char tag = 0;
};

void fill(Block& b, unsigned char tag) {
    b.tag = tag;
    // Byte i holds tag + 7 * i modulo 256, so bytes shifted or copied to the wrong offset break
    // the pattern.
    for (std::size_t i = 0; i < b.size; ++i) b.p[i] = static_cast<unsigned char>(tag + i * 7);
}

// Checks only the first upTo bytes, capped by size, so a realloc can check just the part it must
// keep.
bool intact(const Block& b, std::size_t upTo) {
    for (std::size_t i = 0; i < std::min(upTo, b.size); ++i)
        if (b.p[i] != static_cast<unsigned char>(b.tag + i * 7)) return false;
    return true;
}

// 60% of sizes are below 240, 30% in 240..4239, 8% in 4096..64095 and 2% in 64000..463999. Most
// requests are small, but some force growth.
std::size_t randomSize(std::mt19937& rng) {
    const unsigned kind = rng() % 100;
    if (kind < 60) return rng() % 240;
    if (kind < 90) return 240 + rng() % 4000;
    if (kind < 98) return 4096 + rng() % 60000;
    return 64000 + rng() % 400000;
}

// Random malloc/calloc/realloc/free/memalign with the contents of every live block checked and
// the heap checked after every step.
void runRandomSequence(DlmallocWrapper& heap, unsigned steps, unsigned seed) {
    // Each step picks one of 160 slots. A live slot is freed (op 0-3), reallocated (4-6) or left
    // as is (7-9); an empty slot is filled by calloc (0-1), memalign (2-3) or malloc (4-9).
    std::mt19937 rng(seed);
    std::vector<Block> slots(160);
    unsigned char tag = 1;
    for (unsigned step = 0; step < steps; ++step) {
        Block& b = slots[rng() % slots.size()];
        // Arms the gap for this step's first growth.
        gCore.foreignUser = gCore.gap != 0;
        if (b.p != nullptr) {
            ASSERT_TRUE(intact(b, b.size)) << "step " << step;
        }
        const unsigned op = rng() % 10;
        const unsigned refusalsBefore = gCore.refusals;
        if (b.p != nullptr && op < 4) {
            heap.free(b.p);
            b = Block{};
        } else if (b.p != nullptr && op < 7) {
            const std::size_t size = randomSize(rng);
            auto* p = static_cast<unsigned char*>(heap.realloc(b.p, size));
            if (p == nullptr) {
                // Only a refusal of the source fails a request; the block stays as it was.
                ASSERT_NE(gCore.refusals, refusalsBefore) << "step " << step;
            } else {
                // moved keeps the old size, so intact checks min(old, new) bytes, the part realloc
                // must carry over.
                Block moved{p, b.size, b.tag};
                ASSERT_TRUE(intact(moved, size)) << "realloc lost contents at step " << step;
                b.p = p;
                b.size = size;
                // Refilled with a new tag so later checks cover the whole new size.
                fill(b, ++tag);
            }
        } else if (b.p == nullptr) {
            const std::size_t size = randomSize(rng);
            // Alignment each result is checked against: 16 for malloc and calloc. For memalign it
            // is the smallest power of two not below the alignment, so 48 checks 64, 100 checks
            // 128 and 8 checks 16.
            std::size_t effective = 16;
            if (op < 2) {
                const std::size_t count = 1 + rng() % 8;
                // Element size is size / count, so the total can fall a little under size: size
                // 100 with count 7 gives 98 bytes.
                b.p = static_cast<unsigned char*>(heap.calloc(count, size / count));
                b.size = count * (size / count);
                if (b.p != nullptr) {
                    ASSERT_TRUE(std::all_of(b.p, b.p + b.size, [](unsigned char c) { return c == 0; }));
                }
            } else if (op < 4) {
                static const std::size_t alignments[] = {8, 16, 32, 48, 64, 100, 256, 4096, 65536};
                const std::size_t alignment = alignments[rng() % std::size(alignments)];
                b.p = static_cast<unsigned char*>(heap.memalign(alignment, size));
                b.size = size;
                while (effective < alignment) effective <<= 1;
            } else {
                b.p = static_cast<unsigned char*>(heap.malloc(size));
                b.size = size;
            }
            if (b.p == nullptr) {
                // A null answer is accepted only when the source refused during this request.
                ASSERT_NE(gCore.refusals, refusalsBefore) << "step " << step;
                b = Block{};
            } else {
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b.p) % effective, 0u) << "step " << step;
                fill(b, ++tag);
            }
        }
        // selfCheck after every step ties a broken invariant to the step that broke it.
        ASSERT_TRUE(heap.impl()->selfCheck()) << "step " << step;
    }
    for (Block& b : slots) {
        if (b.p == nullptr) continue;
        ASSERT_TRUE(intact(b, b.size));
        heap.free(b.p);
    }
    ASSERT_TRUE(heap.impl()->selfCheck());
}

TEST(DlmallocHeap, RandomSequenceKeepsContentsAndInvariants) {
    DlmallocWrapper heap = makeHeap();
    runRandomSequence(heap, 6000, 12345);
    heap.impl()->releaseQuarantine();  // what waits there (a sanitizer build) goes back too
    // Everything freed: the top was trimmed back to less than the threshold plus one unit.
    EXPECT_LT(heap.impl()->footprint(), 0x30000u);
    EXPECT_GT(gCore.shrinkCalls, 0);
}

TEST(DlmallocHeap, RandomSequenceOverABreakThatNeverContinues) {
    // Every growth lands past a hole: each becomes a segment of its own.
    DlmallocWrapper heap = makeHeap(256u << 20, 0, 0x10000);
    runRandomSequence(heap, 3000, 777);
    EXPECT_GT(gCore.growCalls, 2);
}

TEST(DlmallocHeap, RandomSequenceOverASourceThatSometimesRefuses) {
    // Refused growths take the fallbacks (a fresh block measured by the break, no more
    // contiguity assumed); refused trims keep the memory. Only a refusal may fail a request.
    DlmallocWrapper heap = makeHeap(8u << 20, 0, 0x10000);
    // Every second growth and every second shrink is refused.
    gCore.refuseEvery = 2;
    runRandomSequence(heap, 6000, 4242);
    EXPECT_GT(gCore.refusals, 5u);
}

TEST(DlmallocHeap, ThreadsShareOneInstance) {
    // Four threads share one instance, each with its own 64 slots, so only the heap is shared. A
    // corrupted block or a null answer calls std::abort and ends the whole run.
    DlmallocWrapper heap = makeHeap();
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) {
        threads.emplace_back([&heap, t] {
            std::mt19937 rng(t);
            std::vector<Block> mine(64);
            for (unsigned i = 0; i < 20000; ++i) {
                Block& b = mine[rng() % mine.size()];
                if (b.p != nullptr) {
                    if (!intact(b, b.size)) std::abort();
                    heap.free(b.p);
                    b = Block{};
                } else {
                    b.size = rng() % 2000;
                    b.p = static_cast<unsigned char*>(heap.malloc(b.size));
                    if (b.p == nullptr) std::abort();
                    fill(b, static_cast<unsigned char>(t * 50 + i));
                }
            }
            for (Block& b : mine)
                if (b.p != nullptr) heap.free(b.p);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(heap.impl()->selfCheck());
}

// Second instance that moreCoreThroughOther uses. It is set only after the first heap is created,
// so the test relies on create not calling its source.
DlmallocWrapperImpl* gOther = nullptr;
int gOtherCalls = 0;

// Grows like coreMoreCore, but first allocates from and frees into the other instance.
void* moreCoreThroughOther(std::ptrdiff_t n) {
    // Runs on every source call, queries with n == 0 included, so the other instance is entered
    // while this heap is inside its own request.
    void* p = gOther->zephrin_dlmalloc(64);
    if (p == nullptr) std::abort();
    gOther->zephrin_dlfree(p);
    ++gOtherCalls;
    return coreMoreCore(n);
}

// Bump source over a static 1 MB buffer aligned to 4096. It returns the old break on growth and
// refuses every shrink; buffer and count last for the whole process.
void* otherMoreCore(std::ptrdiff_t n) {
    static char space[1 << 20] __attribute__((aligned(4096)));
    static std::size_t used = 0;
    if (n == 0) return space + used;
    if (n < 0 || used + static_cast<std::size_t>(n) > sizeof space) return moreCoreFailure();
    used += static_cast<std::size_t>(n);
    return space + used - n;
}

// A batch is one piece cut into neighbouring blocks of one size, each a block of its own for the
// heap's checks and its free, whatever order they go back in.
TEST(DlmallocHeap, ABatchIsOnePieceOfBlocksFreedOneByOne) {
    DlmallocWrapper heap = makeHeap();
    std::mt19937 rng(99);
    std::vector<void*> holes;  // free chunks of many sizes for the pieces to come from
    // 200 blocks of up to 4999 bytes, every other one freed, leave free chunks of many sizes
    // between live ones.
    for (int i = 0; i < 200; ++i) holes.push_back(heap.malloc(randomSize(rng) % 5000));
    for (std::size_t i = 0; i < holes.size(); i += 2) heap.free(holes[i]);
    unsigned char tag = 1;
    for (const std::size_t size : {std::size_t{1}, std::size_t{24}, std::size_t{100}, std::size_t{1000},
                                   std::size_t{4000}, std::size_t{30000}}) {
        for (const std::size_t count : {std::size_t{2}, std::size_t{7}, std::size_t{32}}) {
            SCOPED_TRACE(std::to_string(count) + " x " + std::to_string(size));
            void* got[32];
            // got holds at most 32 pointers, the largest count tried.
            ASSERT_EQ(heap.impl()->mallocBatch(size, got, count), count);
            std::vector<Block> blocks;
            for (std::size_t i = 0; i < count; ++i) {
                blocks.push_back(Block{static_cast<unsigned char*>(got[i]), size});
                fill(blocks.back(), ++tag);
            }
            // Blocks cut from one piece sit at one constant stride, at least size apart.
            const std::ptrdiff_t step = blocks[1].p - blocks[0].p;
            EXPECT_GE(step, static_cast<std::ptrdiff_t>(size));
            for (std::size_t i = 1; i < count; ++i) EXPECT_EQ(blocks[i].p - blocks[i - 1].p, step);
            for (const Block& b : blocks) EXPECT_TRUE(intact(b, size));
            ASSERT_TRUE(heap.impl()->selfCheck());
            std::vector<void*> rest;
            for (std::size_t i = 0; i < count; ++i) {
                // A random split decides whether each block goes back alone through free, with
                // selfCheck after each, or in the freeBatch of the rest.
                if (rng() % 2 == 0) {
                    heap.free(blocks[i].p);
                    ASSERT_TRUE(heap.impl()->selfCheck());
                } else {
                    rest.push_back(blocks[i].p);
                }
            }
            heap.impl()->freeBatch(rest.data(), rest.size());
            ASSERT_TRUE(heap.impl()->selfCheck());
        }
    }
    // Frees the remaining holes. With the quarantine released, footprint must fall back under
    // 0x30000, as in the random test.
    for (std::size_t i = 1; i < holes.size(); i += 2) heap.free(holes[i]);
    heap.impl()->releaseQuarantine();
    EXPECT_TRUE(heap.impl()->selfCheck());
    EXPECT_LT(heap.impl()->footprint(), 0x30000u);
}

TEST(DlmallocHeap, AMoreCoreMayUseTheOtherInstance) {
    // The heap made on the next line grows over this core through moreCoreThroughOther.
    setUpCore(8u << 20);
    DlmallocWrapper heap(DlmallocWrapperImpl::create(moreCoreThroughOther));
    gOther = DlmallocWrapperImpl::create(otherMoreCore);
    // 200000 bytes need a growth and, once freed, a trim; each is a source call that also enters
    // gOther.
    void* big = heap.malloc(200000);
    ASSERT_NE(big, nullptr);
    heap.free(big);
    EXPECT_GE(gOtherCalls, 2);  // the growth and the trim
    EXPECT_TRUE(heap.impl()->selfCheck());
    EXPECT_TRUE(gOther->selfCheck());
}

TEST(DlmallocHeap, AtMostTwoInstances) {
    EXPECT_NE(DlmallocWrapperImpl::create(failingMoreCore), nullptr);
    EXPECT_NE(DlmallocWrapperImpl::create(failingMoreCore), nullptr);
    EXPECT_EQ(DlmallocWrapperImpl::create(failingMoreCore), nullptr);
}

TEST(DlmallocHeap, EdgeRequests) {
    DlmallocWrapper heap = makeHeap(8u << 20);
    // A zero-byte request still returns a block, and free of null returns without effect.
    void* zero = heap.malloc(0);
    ASSERT_NE(zero, nullptr);
    heap.free(nullptr);
    // realloc of null behaves as malloc.
    void* grown = heap.realloc(nullptr, 10);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(heap.realloc(grown, 0), grown);  // realloc to 0 keeps a block
    // SIZE_MAX / 2 * 3 overflows, and 2^33 * 2^31 is exactly 2^64, which wraps to 0 in a 64-bit
    // size_t. Both must answer null rather than a small block.
    EXPECT_EQ(heap.calloc(SIZE_MAX / 2, 3), nullptr);
    EXPECT_EQ(heap.calloc(std::size_t{1} << 33, std::size_t{1} << 31), nullptr);
    // Sizes and alignments near SIZE_MAX must fail instead of wrapping while padding or rounding.
    EXPECT_EQ(heap.malloc(SIZE_MAX - 127), nullptr);
    EXPECT_EQ(heap.malloc(SIZE_MAX / 2), nullptr);
    EXPECT_EQ(heap.memalign(64, SIZE_MAX - 200), nullptr);
    EXPECT_EQ(heap.memalign(SIZE_MAX, 1), nullptr);
    EXPECT_EQ(heap.memalign(std::size_t{1} << 63, 1), nullptr);
    // The failed realloc leaves grown live; it is freed below.
    EXPECT_EQ(heap.realloc(grown, SIZE_MAX - 127), nullptr);
    EXPECT_EQ(heap.malloc(16u << 20), nullptr);  // more than the source has
    // calloc with a zero count returns a block, as malloc(0) does.
    void* p = heap.calloc(0, 100);
    EXPECT_NE(p, nullptr);
    EXPECT_TRUE(heap.impl()->selfCheck());
    heap.free(p);
    heap.free(grown);
    heap.free(zero);
    EXPECT_TRUE(heap.impl()->selfCheck());
}

TEST(DlmallocHeap, SourceThatGivesNothingAnswersNull) {
    DlmallocWrapper heap(DlmallocWrapperImpl::create(failingMoreCore));
    EXPECT_EQ(heap.malloc(1), nullptr);
    EXPECT_EQ(heap.calloc(1, 1), nullptr);
    EXPECT_TRUE(heap.impl()->selfCheck());
}

TEST(DlmallocHeap, TrimGivesTheTopBackUnlessTheSourceRefuses) {
    DlmallocWrapper heap = makeHeap();
    // small stays live for the whole test, keeping a block below the part that gets trimmed.
    void* small = heap.malloc(100);
    void* big = heap.malloc(1u << 20);
    ASSERT_NE(big, nullptr);
    const std::size_t grown = heap.impl()->footprint();
    EXPECT_GE(grown, 1u << 20);
    heap.free(big);
    // Freeing the 1 MB block makes exactly one shrink request.
    EXPECT_EQ(gCore.shrinkCalls, 1);
    const std::size_t trimmed = heap.impl()->footprint();
    EXPECT_LE(trimmed, 0x20000u);
    // After the trim, the heap's footprint and the source's break agree.
    EXPECT_EQ(gCore.used, trimmed);
    EXPECT_TRUE(heap.impl()->selfCheck());

    // From here every shrink is refused.
    gCore.refuseShrink = true;
    big = heap.malloc(1u << 20);
    ASSERT_NE(big, nullptr);
    const int growsBefore = gCore.growCalls;
    const std::size_t kept = heap.impl()->footprint();
    heap.free(big);
    EXPECT_EQ(gCore.shrinkCalls, 2);
    // The refused trim leaves footprint unchanged and the heap consistent.
    EXPECT_EQ(heap.impl()->footprint(), kept);
    EXPECT_TRUE(heap.impl()->selfCheck());
    // The memory stayed with the heap: the same request needs no growth.
    big = heap.malloc(1u << 20);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(gCore.growCalls, growsBefore);
    heap.free(big);
    heap.free(small);
}

TEST(DlmallocHeap, SmallFreesBelowTheThresholdDoNotTrim) {
    DlmallocWrapper heap = makeHeap();
    // 50000 bytes in all. Once both are freed, the top stays below the trim threshold, so no
    // shrink request reaches the source.
    void* a = heap.malloc(30000);
    void* b = heap.malloc(20000);
    heap.free(b);
    heap.free(a);
    EXPECT_EQ(gCore.shrinkCalls, 0);
}

// ---- Fatal paths --------------------------------------------------------------------------------

std::string crashPattern(const char* routine) {
    // Matches the message webkitCrash writes for this source path, with any decimal number in the
    // middle field and the routine's name at the end.
    return std::string("Webkit Crashed @ webkitsupport/platform/memorymanagement/DlmallocWrapper, [0-9]+, ") + routine;
}

// One misuse: a label, the action run on a fresh heap, and the routine the crash message must
// name.
struct MisuseCase {
    const char* name;
    void (*misuse)(DlmallocWrapper&);
    const char* routine;
};

// The cases are a free of a pointer in the committed lead below base, a free of a stack address, a
// second free, a realloc of a freed block, and a malloc that meets a list link overwritten to
// point below the heap.
const MisuseCase kMisuses[] = {
    {"free below the heap",
     [](DlmallocWrapper& h) { h.free(gCore.region + 64); },
     "DlmallocWrapperImpl::zephrin_dlfree"},
    {"free of a stack address",
     [](DlmallocWrapper& h) {
         alignas(16) char local[64] = {};
         h.free(local + 32);
     },
     "DlmallocWrapperImpl::zephrin_dlfree"},
    {"double free",
     [](DlmallocWrapper& h) {
         void* keep = h.malloc(40);
         void* p = h.malloc(40);
         h.free(p);
         h.free(p);
         h.free(keep);
     },
     "DlmallocWrapperImpl::zephrin_dlfree"},
    {"realloc of a freed block",
     [](DlmallocWrapper& h) {
         void* keep = h.malloc(40);
         void* p = h.malloc(40);
         h.free(p);
         h.realloc(p, 100);
         h.free(keep);
     },
     "DlmallocWrapperImpl::internal_realloc"},
    {"free after a broken small-bin link",
     [](DlmallocWrapper& h) {
         void* a = h.malloc(40);
         // sep1 and sep2 keep a and b from merging with each other or with the top, so both land
         // in the same small list.
         void* sep1 = h.malloc(40);
         void* b = h.malloc(40);
         void* sep2 = h.malloc(40);
         h.free(a);
         h.free(b);
         h.impl()->releaseQuarantine();  // b heads the 48-byte list, a follows
         // b's forward link now points outside (written past the sanitizer's marks).
         zlibc::heapmarks::writeWord(b, reinterpret_cast<std::uintptr_t>(gCore.region));
         void* c = h.malloc(40);  // takes b: the broken link is found
         h.free(c);
         h.free(sep1);
         h.free(sep2);
     },
     "DlmallocWrapperImpl::zephrin_dlmalloc"},
};

// Each case runs in its own death-test child, with a heap of its own.
TEST(DlmallocHeapDeathTest, MisuseEndsInWebkitCrashNamingTheRoutine) {
    for (const MisuseCase& c : kMisuses) {
        SCOPED_TRACE(c.name);
        DlmallocWrapperImpl* impl = nullptr;
        // Debug lines are echoed to stderr inside the child so EXPECT_DEATH can match the crash
        // message. The 0x10000 lead puts gCore.region + 64 in committed memory below the heap.
        EXPECT_DEATH(
            {
                ztest::echoDebugLinesToStderr();
                DlmallocWrapper heap = makeHeap(8u << 20, 0x10000);
                impl = heap.impl();
                c.misuse(heap);
            },
            crashPattern(c.routine));
        (void)impl;
    }
}

TEST(WebkitCrashDeathTest, LogsPathLineAndFunctionThenAborts) {
    // The expected stderr line starts with 0 and a colon, then path, number and function in the
    // order webkitCrash received them.
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            webkitCrash("webkitsupport/platform/Somewhere", 42, "Zephrin::Platform::something");
        },
        "0: Webkit Crashed @ webkitsupport/platform/Somewhere, 42, Zephrin::Platform::something");
}

}  // namespace
