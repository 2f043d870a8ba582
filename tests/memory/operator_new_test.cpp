// This program alone replaces the global operator new and delete (every variant), to check that
// with them forwarded to the main heap every allocation of C++ code lands there. No library does
// this: the system's classes use the class-level operators (ZEPHRIN_MAIN_HEAP_OBJECT).
//
// The host runs inside this process and allocates during the memory start-up (its debug log);
// those few blocks come from glibc, and delete sends every block back to the heap it came from.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "debug_lines.h"
#include "memorymanagement/Memory.h"
#include "memorymanagement/MemoryAllocator.h"
#include "memorymanagement/ZephrinMalloc.h"

namespace {

using Zephrin::Platform::MemoryAllocator;

void* allocate(std::size_t size, std::size_t alignment) {
    Zephrin::Platform::initializeMemoryManagement();
    if (MemoryAllocator::base() == 0) {  // inside the start-up, before the heap exists
        const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
        return std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
    }
    return alignment > 16 ? zephrinMemalign(alignment, size) : zephrinMalloc(size);
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
    void* block = allocate(size, alignment);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void release(void* block) {
    if (MemoryAllocator::contains(block))
        zephrinFree(block);
    else
        std::free(block);
}

constexpr std::size_t kPlain = 16;

}  // namespace

void* operator new(std::size_t size) { return allocateOrThrow(size, kPlain); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, kPlain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, kPlain); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, kPlain); }
void* operator new(std::size_t size, std::align_val_t a) { return allocateOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocateOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(a));
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }

namespace {

// Static initialisers run before main (and before the log level is set): the first allocation
// of the program starts memory.
int* volatile gFirstBlock = nullptr;  // volatile: the compiler may not leave out the allocation
const std::uintptr_t gHeapBeforeMain = [] {
    gFirstBlock = new int(1);
    delete gFirstBlock;
    return MemoryAllocator::base();
}();

struct alignas(64) Line {
    char bytes[64];
};

TEST(OperatorNew, MemoryStartsOnTheFirstAllocationBeforeMain) {
    EXPECT_NE(gHeapBeforeMain, 0u);
    EXPECT_EQ(gHeapBeforeMain, MemoryAllocator::base());
    const auto lines = ztest::debugTexts();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Zephrin initializing virtual memory: 268435456");
}

TEST(OperatorNew, EveryVariantReachesTheMainHeap) {
    int* one = new int(7);
    int* many = new int[100];
    int* quiet = new (std::nothrow) int;
    int* quietMany = new (std::nothrow) int[5];
    Line* line = new Line;
    Line* lines = new Line[3];
    Line* quietLine = new (std::nothrow) Line;
    for (void* p : {static_cast<void*>(one), static_cast<void*>(many), static_cast<void*>(quiet),
                    static_cast<void*>(quietMany), static_cast<void*>(line), static_cast<void*>(lines),
                    static_cast<void*>(quietLine)})
        EXPECT_TRUE(MemoryAllocator::contains(p)) << p;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(line) % 64, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(lines) % 64, 0u);
    delete one;
    delete[] many;
    delete quiet;
    delete[] quietMany;
    delete line;
    delete[] lines;
    delete quietLine;

    std::vector<int> numbers(10000, 3);
    std::string text(1000, 'x');
    auto shared = std::make_shared<std::string>("shared");
    EXPECT_TRUE(MemoryAllocator::contains(numbers.data()));
    EXPECT_TRUE(MemoryAllocator::contains(text.data()));
    EXPECT_TRUE(MemoryAllocator::contains(shared.get()));
}

}  // namespace
