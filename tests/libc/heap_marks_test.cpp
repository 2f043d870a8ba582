// The sanitizer build's marks in the conversions' big-integer blocks: a digit string read after
// freedtoa, a block read after bigintFree, and a read past the end of a block taken from the
// private pool are reported. Built in the sanitizer build only.
#include <gtest/gtest.h>

#include <cstddef>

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

TEST(BigintMarks, ConversionsStillWork) {
    int decpt = 0, sign = 0;
    for (int i = 0; i < 100; ++i) {
        char* digits = zlibc::dtoa(1e23 * i + 0.5, 0, 0, &decpt, &sign, nullptr);
        ASSERT_NE(digits[0], '\0');
        zlibc::freedtoa(digits);
    }
}

}  // namespace
