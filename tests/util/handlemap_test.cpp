/*
 * Checks how HandleMap numbers handles: they rise from 1, a removed handle is not handed out
 * again, and the counter runs through the whole unsigned 32-bit range, skipping 0 and handles in
 * use, before wrapping to 1. HandleMapTestAccess writes the map's counter last_ directly, so the
 * tests reach the range's edges without adding billions of entries.
 */
#include "quemo/handlemap.h"

#include <gtest/gtest.h>

namespace hollowreed {

// Places the counter where a long-running process would have it.
struct HandleMapTestAccess {
    static void setLast(HandleMap& m, std::uint32_t last) { m.last_ = last; }
    // Puts the counter just below the wanted handle, so add hands out exactly that handle if it is
    // free: addAt(m, 5, &c) leaves last_ at 4 and answers 5.
    static int addAt(HandleMap& m, std::uint32_t handle, void* object) {
        m.last_ = handle - 1;
        return m.add(object);
    }
};

namespace {

int a, b, c;

TEST(HandleMap, HandsOutIncreasingHandlesWithoutReuse) {
    HandleMap m;
    EXPECT_EQ(m.add(&a), 1);
    EXPECT_EQ(m.add(&b), 2);
    EXPECT_EQ(m.add(&c), 3);
    m.remove(2);
    EXPECT_EQ(m.add(&b), 4);
    EXPECT_EQ(m.find(4), &b);
    EXPECT_EQ(m.find(2), nullptr);
    EXPECT_EQ(m.find(0), nullptr);
    m.remove(12345);  // unknown: ignored
    EXPECT_EQ(m.find(1), &a);
}

TEST(HandleMap, CountsPastTheSignedRangeInUnsignedOrder) {
    HandleMap m;
    EXPECT_EQ(HandleMapTestAccess::addAt(m, 0x80000000u, &a), static_cast<int>(0x80000000u));
    EXPECT_EQ(HandleMapTestAccess::addAt(m, 0x80000001u, &b), static_cast<int>(0x80000001u));
    EXPECT_EQ(HandleMapTestAccess::addAt(m, 5, &c), 5);
    // From 0x7FFFFFFF on, the two handles in use past it are skipped.
    HandleMapTestAccess::setLast(m, 0x7FFFFFFEu);
    EXPECT_EQ(m.add(&c), 0x7FFFFFFF);
    EXPECT_EQ(m.add(&c), static_cast<int>(0x80000002u));
    EXPECT_EQ(m.find(static_cast<int>(0x80000000u)), &a);
}

TEST(HandleMap, WrapsToOneSkippingHandlesInUse) {
    HandleMap m;
    HandleMapTestAccess::addAt(m, 1, &a);
    HandleMapTestAccess::addAt(m, 2, &a);
    HandleMapTestAccess::addAt(m, 0x80000000u, &b);
    HandleMapTestAccess::addAt(m, 0xFFFFFFFFu, &c);
    HandleMapTestAccess::setLast(m, 0xFFFFFFFEu);
    EXPECT_EQ(m.add(&c), 3);  // 0xFFFFFFFF taken, 0 never, 1 and 2 taken
    EXPECT_EQ(m.find(-1), &c);
    EXPECT_EQ(m.find(static_cast<int>(0x80000000u)), &b);
    EXPECT_EQ(m.find(3), &c);
    // From the top of the range the next handle wraps, 0 is skipped and 1 to 3 are taken, so the
    // answer is 4.
    HandleMapTestAccess::setLast(m, 0xFFFFFFFFu);
    EXPECT_EQ(m.add(&a), 4);
}

}  // namespace
}  // namespace hollowreed
