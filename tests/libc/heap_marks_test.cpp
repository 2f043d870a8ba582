// The sanitizer build's marks in the conversions' big-integer blocks: a digit string read after
// freedtoa, a block read after bigintFree, and a read past the end of a block taken from the
// private pool are reported; heap blocks lost by their user are reported by the leak checker,
// those kept on the lists are not. Built in the sanitizer build only.
#include <gtest/gtest.h>
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <cstddef>
#include <thread>
#include <vector>

#include "zlibc/dtoa.h"
#include "heap_probe.h"

namespace {

using ztest::touch;

TEST(BigintMarksDeathTest, AReadAfterFreeIsReported) {
    EXPECT_DEATH(
        {
            int decpt = 0;
            int sign = 0;
            char* digits = zlibc::dtoa(0.1, 0, 0, &decpt, &sign, nullptr);
            zlibc::freedtoa(digits);
            touch(digits, 0);
        },
        "AddressSanitizer: use-after-poison");
    EXPECT_DEATH(
        {
            zlibc::Bigint* b = zlibc::bigintAlloc(3);
            zlibc::bigintFree(b);
            touch(b->x, 0);
        },
        "AddressSanitizer: use-after-poison");
}

TEST(BigintMarksDeathTest, AReadPastThePoolBlockIsReported) {
    // The first block of a fresh process comes from the pool, whose unused part follows it.
    EXPECT_DEATH(
        {
            zlibc::Bigint* b = zlibc::bigintAlloc(2);
            b->x[3] = 1;  // the last word of the block's four
            touch(b->x + 4, 0);
        },
        "AddressSanitizer: use-after-poison");
}

TEST(BigintMarksDeathTest, AReadPastAPoolBlockIntoItsNeighbourIsReported) {
    EXPECT_DEATH(
        {
            zlibc::Bigint* b = zlibc::bigintAlloc(2);
            static_cast<void>(zlibc::bigintAlloc(2));  // carved right after it
            touch(b->x + 4, 0);
        },
        "AddressSanitizer: use-after-poison");
}

// Runs `use` on a thread of its own (so that no copy of an address it dropped stays in this
// thread's registers or stack), then ends the process with 1 when the leak checker finds blocks
// lost, else 0.
[[noreturn]] void exitWithLeakCheckAfter(void (*use)()) {
    std::thread(use).join();
    _exit(__lsan_do_recoverable_leak_check() != 0 ? 1 : 0);
}

constexpr int kBlocks = 1000;  // of class 5: far more than the private pool holds

TEST(BigintMarksDeathTest, HeapBlocksLostByTheirUserAreReported) {
    // Fresh from the heap, and handed out again from the lists.
    EXPECT_EXIT(exitWithLeakCheckAfter([] {
                    for (int i = 0; i < kBlocks; ++i) static_cast<void>(zlibc::bigintAlloc(5));
                }),
                testing::ExitedWithCode(1), "leaked in");
    EXPECT_EXIT(exitWithLeakCheckAfter([] {
                    std::vector<zlibc::Bigint*> blocks;
                    for (int i = 0; i < kBlocks; ++i) blocks.push_back(zlibc::bigintAlloc(5));
                    for (zlibc::Bigint* b : blocks) zlibc::bigintFree(b);
                    for (int i = 0; i < kBlocks; ++i) static_cast<void>(zlibc::bigintAlloc(5));
                }),
                testing::ExitedWithCode(1), "leaked in");
}

TEST(BigintMarksDeathTest, BlocksKeptOnTheListsAreNotReported) {
    // On the lists of a thread that goes on, and on the shared lists after the thread that freed
    // them ended.
    EXPECT_EXIT(
        {
            std::vector<zlibc::Bigint*> blocks;
            for (int i = 0; i < kBlocks; ++i) blocks.push_back(zlibc::bigintAlloc(5));
            for (zlibc::Bigint* b : blocks) zlibc::bigintFree(b);
            std::vector<zlibc::Bigint*>().swap(blocks);  // no copy of the addresses left
            exitWithLeakCheckAfter([] {
                std::vector<zlibc::Bigint*> theirs;
                for (int i = 0; i < kBlocks; ++i) theirs.push_back(zlibc::bigintAlloc(6));
                for (zlibc::Bigint* b : theirs) zlibc::bigintFree(b);
            });
        },
        testing::ExitedWithCode(0), "");
}

TEST(BigintMarks, ConversionsStillWork) {
    int decpt = 0, sign = 0;
    for (int i = 0; i < 100; ++i) {
        char* digits = zlibc::dtoa(1e23 * i + 0.5, 0, 0, &decpt, &sign, nullptr);
        ASSERT_NE(digits[0], '\0');
        zlibc::freedtoa(digits);
    }
}

}  // namespace
