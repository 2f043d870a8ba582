// Object pools (one per size raised to a multiple of 8, kept objects up to the capacity, every
// kept object given back by collectAll) and the form-control labels.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "services/Localize.h"
#include "services/ObjectAllocator.h"

using namespace Zephrin::Platform;

namespace {

TEST(ObjectAllocator, OnePoolPerRoundedSizeKeepsUpToItsCapacity) {
    // Empties every pool first, so the byte total checked at the end counts only this test's
    // objects.
    ObjectAllocator::collectAll();
    // 20 rounds up to 24, so the later request for 24 returns this same pool; its capacity reads 8
    // although the requests asked for 5 and 3.
    ObjectAllocator* pool = ObjectAllocator::create(20, 5);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(ObjectAllocator::create(24, 3), pool);
    EXPECT_EQ(pool->size(), 24u);
    EXPECT_EQ(pool->capacity(), 8);
    // Nine objects, one more than the capacity of 8.
    void* objects[9];
    for (void*& o : objects) {
        o = pool->getObject();
        ASSERT_NE(o, nullptr);
        // Writing all 24 rounded bytes shows each object holds the full rounded size.
        std::memset(o, 0xAB, 24);
    }
    for (void* o : objects) pool->releaseObject(o);
    EXPECT_EQ(pool->cached(), 8u) << "the ninth went back to free at once";
    // Kept objects come back last in, first out.
    void* again = pool->getObject();
    // objects[8] was freed at once because the pool was full, so the last kept object is
    // objects[7].
    EXPECT_EQ(again, objects[7]);
    pool->releaseObject(again);
    pool->releaseObject(nullptr);
    EXPECT_EQ(pool->cached(), 8u) << "null is not kept";
    // collectAll returns the bytes it freed: 8 kept objects of 24 bytes make 192.
    EXPECT_EQ(ObjectAllocator::collectAll(), 8u * 24u);
    EXPECT_EQ(pool->cached(), 0u);
    EXPECT_EQ(pool->capacity(), 8) << "collecting keeps the pool and its capacity";
    EXPECT_EQ(ObjectAllocator::collectAll(), 0u);
}

// A size of 0 rounds up to 8 so a kept object can hold the pool's link. Sizes within 7 of UINT_MAX
// would wrap when rounded up and are refused, while UINT_MAX - 7 is already a multiple of 8 and
// gets a pool.
TEST(ObjectAllocator, SizeZeroHoldsTheLinkAndHugeSizesDoNotWrap) {
    ObjectAllocator* zero = ObjectAllocator::create(0, 2);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->size(), 8u);
    EXPECT_EQ(ObjectAllocator::create(8, 0), zero);
    // Under ASan a 0-byte object would make the link write below an overflow.
    void* a = zero->getObject();
    void* b = zero->getObject();
    zero->releaseObject(a);
    zero->releaseObject(b);
    // Released a then b, so b comes back first.
    EXPECT_EQ(zero->getObject(), b);
    EXPECT_EQ(zero->getObject(), a);
    zero->releaseObject(a);
    zero->releaseObject(b);
    // Two kept 8-byte objects make 16 bytes.
    EXPECT_EQ(zero->collect(), 16u);
    EXPECT_EQ(ObjectAllocator::create(UINT_MAX, 1), nullptr);
    EXPECT_EQ(ObjectAllocator::create(UINT_MAX - 6, 1), nullptr);
    ObjectAllocator* largest = ObjectAllocator::create(UINT_MAX - 7, 1);
    ASSERT_NE(largest, nullptr);
    EXPECT_EQ(largest->size(), UINT_MAX - 7);
}

TEST(ObjectAllocator, CollectAllGoesOverEveryPool) {
    ObjectAllocator::collectAll();
    ObjectAllocator* small = ObjectAllocator::create(40, 2);
    // 33 rounds up to 40, so this returns the 40-byte pool created just before.
    ObjectAllocator* large = ObjectAllocator::create(33, 1);
    EXPECT_EQ(large->size(), 40u);
    EXPECT_EQ(small, large);
    ObjectAllocator* other = ObjectAllocator::create(64, 1);
    small->releaseObject(small->getObject());
    other->releaseObject(other->getObject());
    // One kept object from each pool: 40 plus 64 bytes.
    EXPECT_EQ(ObjectAllocator::collectAll(), 40u + 64u);
}

// Label types 0 to 3 have English text, while 4 and -1 give null. slotOf sends every code it does
// not map, 0 included, to slot 5, the same slot as the current locale.
TEST(LocalizeResource, EnglishLabelsAndTheLanguageSlots) {
    const struct {
        int type;
        const char* text;
    } labels[] = {{0, "Browse"}, {1, "No File Chosen"}, {2, "Reset"}, {3, "Submit"}, {4, nullptr}, {-1, nullptr}};
    for (const auto& l : labels) {
        const char* got = LocalizeResource::getString(static_cast<ResourcesType>(l.type));
        if (l.text == nullptr)
            EXPECT_EQ(got, nullptr) << l.type;
        else
            EXPECT_STREQ(got, l.text);
    }
    EXPECT_EQ(LocalizeResource::currentLocale(), 0x656E0000u);
    const struct {
        LocaleCode code;
        int slot;
    } slots[] = {{0x61720000, 0}, {0x656E0000, 5}, {0x656E4742, 6}, {0x656E5553, 7}, {0x70744252, 21},
                 {0x7A68484B, 27}, {0x7A680000, 25}, {0x78780000, 5}, {0x656E4155, 5}, {0, 5}};
    for (const auto& s : slots) EXPECT_EQ(LocalizeResource::slotOf(s.code), s.slot) << std::hex << s.code;
}

}  // namespace
