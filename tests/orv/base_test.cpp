// Base services: heap accounting, the global root, allocators, assertions, the debug print.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/sl_globals.h"

namespace {

using namespace OrvBase;

// The second constructor argument is the limit; each allocation is charged rounded up to 4 with at
// least 4, while blocks stay 16-aligned.
TEST(OrvHeap, ChargesRoundedSizesAndKeepsPeak) {
    THeap heap(123, 1000);
    EXPECT_EQ(heap.limit, 1000);
    void* zero = heap.alloc(0);
    ASSERT_NE(zero, nullptr);
    // A zero-size request still returns a block and is charged 4.
    EXPECT_EQ(heap.used, 4);
    void* five = heap.alloc(5);
    // 5 is charged as 8, so 4 + 8 = 12.
    EXPECT_EQ(heap.used, 12);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(zero) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(five) % 16, 0u);
    heap.free(zero);
    heap.free(five);
    heap.free(nullptr);
    EXPECT_EQ(heap.used, 0);

    void* eight = heap.alloc(8);
    void* twelve = heap.alloc(12);
    heap.free(eight);
    EXPECT_EQ(heap.used, 12);
    // The peak keeps the high mark 8 + 12 = 20 after the 8 is freed.
    EXPECT_EQ(heap.peak, 20);
    heap.free(twelve);
}

// With a limit of 16, 12 + 8 = 20 is refused and used stays at 12, while 12 + 4 = 16 is allowed.
TEST(OrvHeap, LimitIsInclusive) {
    THeap heap(0, 16);
    void* a = heap.alloc(12);
    void* b = heap.alloc(5);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(heap.used, 12);
    void* c = heap.alloc(4);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(heap.used, 16);
    heap.free(a);
    heap.free(c);
}

TEST(OrvHeap, NegativeSizeIsFatal) {
    THeap heap(0, 16);
    // An empty pattern accepts any output, so only the process ending counts.
    EXPECT_DEATH(heap.alloc(-1), "");
}

// The root registers itself under kGlobalsKey, an unknown key gives null, and the root heap is the
// first current allocator.
TEST(OrvGlobals, RootAndRegistry) {
    TGlobals& globals = Globals();
    EXPECT_EQ(FindGlobal(kGlobalsKey), &globals);
    EXPECT_EQ(FindGlobal(5), nullptr);
    EXPECT_EQ(CurrentAllocator(), &globals.rootHeap);
    EXPECT_EQ(globals.rootHeap.limit, 3862528);
}

// SetAllocator returns the allocator it replaces, and Alloc and Free go to whichever is current;
// 100 is already a multiple of 4, so a is charged exactly 100.
TEST(OrvGlobals, AllocatorsSwitchAndAllocate) {
    THeap a(0, 1 << 20);
    TFastHeap* b = new TFastHeap;  // through the root heap
    ASSERT_NE(b, nullptr);
    MAllocator* root = CurrentAllocator();
    EXPECT_EQ(SetAllocator(&a), root);
    EXPECT_EQ(SetAllocator(b), &a);
    void* block = Alloc(100);
    ASSERT_NE(block, nullptr);
    Free(block);
    EXPECT_EQ(SetAllocator(&a), b);
    block = Alloc(100);
    EXPECT_EQ(a.used, 100);
    Free(block);
    EXPECT_EQ(a.used, 0);
    TError result;
    EXPECT_EQ(a.unsupported(result, 0).code(), kErrNotSupported);
    SetAllocator(root);
    delete b;
    // b came from the root heap, so deleting it brings the root's usage back to 0.
    EXPECT_EQ(Globals().rootHeap.used, 0);
}

// With no allocator, Alloc gives null and Free(nullptr) does nothing, but freeing any real pointer
// ends the process.
TEST(OrvGlobals, FreeWithoutAllocator) {
    MAllocator* root = SetAllocator(nullptr);
    EXPECT_EQ(Alloc(4), nullptr);
    Free(nullptr);  // nothing happens
    int dummy;
    EXPECT_DEATH(Free(&dummy), "");
    SetAllocator(root);
}

int gFatalCode, gFatalLine;
std::string gFatalPath;
// Installed as the fatal hook; the stderr line is what the death-test patterns match.
void recordFatal(int code, const char* path, int line) {
    gFatalCode = code;
    gFatalPath = path;
    gFatalLine = line;
    // Report through the death test's output before the process stops.
    fprintf(stderr, "fatal %d %s %d\n", code, path, line);
}

// Each assert form reports its own line in sl_error: 122 for bool (slAssert as well), 123 for int,
// 124 for pointer, 141 for the memory assert.
TEST(OrvAssert, FormsNameTheirLine) {
    Globals().fatalHook = recordFatal;
    assertCondition(true);
    assertCondition(1);
    assertCondition(static_cast<const void*>(&gFatalCode));
    slAssert(true);
    EXPECT_DEATH(assertCondition(false), "fatal -2 runtime/orv/src/base/sl_error 122");
    EXPECT_DEATH(assertCondition(0), "fatal -2 runtime/orv/src/base/sl_error 123");
    EXPECT_DEATH(assertCondition(static_cast<const void*>(nullptr)), "fatal -2 runtime/orv/src/base/sl_error 124");
    EXPECT_DEATH(assertMemoryCondition(0), "fatal -2 runtime/orv/src/base/sl_error 141");
    EXPECT_DEATH(slAssert(false), "fatal -2 runtime/orv/src/base/sl_error 122");
    EXPECT_DEATH(FatalError(7, "x", 9), "fatal 7 x 9");
    Globals().fatalHook = nullptr;
}

std::string gPrinted;
void recordPrint(const char* text) { gPrinted = text; }

// DebugPrint takes twelve records of value, kind and radix and joins their output without
// separators: the point {3, -7} gives "x=3 y=-7" and 255 in radix 16 gives "FF".
TEST(OrvDebugPrint, FormatsRecordsBackToBack) {
    Globals().debugPrintHook = recordPrint;
    std::int32_t point[2] = {3, -7};
    std::int32_t rect[4] = {1, 2, 3, 4};
    const TDebugArg none;
    DebugPrint({reinterpret_cast<std::intptr_t>(point), TDebugArg::kPoint, 10}, {255, TDebugArg::kInt, 16},
               none, none, none, none, none, none, none, none, none, none);
    EXPECT_EQ(gPrinted, "x=3 y=-7FF");
    DebugPrint({reinterpret_cast<std::intptr_t>("t:"), TDebugArg::kText, 0}, {-255, TDebugArg::kHex, 0},
               {reinterpret_cast<std::intptr_t>(rect), TDebugArg::kRect, 0}, {0, TDebugArg::kInt, 10},
               {35, TDebugArg::kInt, 36}, {INT32_MIN, TDebugArg::kInt, 10}, none, none, none, none, none, none);
    // The rect {1, 2, 3, 4} is printed as l, r, t, b, so r=3 comes before t=2; 35 in radix 36 is
    // "Z", and INT32_MIN prints in full.
    EXPECT_EQ(gPrinted, "t:-FFl=1 r=3 t=2 b=40Z-2147483648");
    // Cut silently at 255 characters.
    std::string longText(300, 'a');
    DebugPrint({reinterpret_cast<std::intptr_t>(longText.c_str()), TDebugArg::kText, 0}, none, none, none,
               none, none, none, none, none, none, none, none);
    EXPECT_EQ(gPrinted, std::string(255, 'a'));
    // An unknown kind (9) ends the process.
    EXPECT_DEATH(DebugPrint({0, 9, 0}, none, none, none, none, none, none, none, none, none, none, none), "");
    Globals().debugPrintHook = nullptr;
}

}  // namespace
