/*
 * Tests for the shared graphics heap, a fixed block of kSize bytes that base() maps the first time
 * it is called, that allocate() carves into canvases and that free() gives back. Code inside the
 * block is checked with inBlock, which compares addresses against that one mapping. A forked child
 * opens the same block through the name heapName builds from the parent's pid, which shows that
 * other processes can reach it by name. The last test puts a leftover object of that name in place
 * first and shows that creation replaces it.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "memory_support.h"
#include "memorymanagement/SharedGraphicsMemoryAllocator.h"
#include "memorymanagement/ZephrinMalloc.h"
#include "quemo/log.h"
#include "simhost/names.h"

namespace {

using Zephrin::Platform::SharedGraphicsMemoryAllocator;
// The length of the mapping, used for the range check and for the child's own mmap.
constexpr std::size_t kSize = SharedGraphicsMemoryAllocator::kSize;

std::string heapName(int pid) {
    return simhost::names::sharedMemoryName(simhost::root(), "ZephrinWebKitHeap", pid);
}

// The range is half-open, [base, base + kSize); calling base() maps the block if nothing has yet.
bool inBlock(const void* p) {
    auto* base = static_cast<char*>(SharedGraphicsMemoryAllocator::base());
    auto* c = static_cast<const char*>(p);
    return c >= base && c < base + kSize;
}

TEST(SharedHeap, TheFirstBaseMapsTheBlockAndLogsOnce) {
    hollowreed::quemo::setLogLevel(2);
    void* base = SharedGraphicsMemoryAllocator::base();
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(SharedGraphicsMemoryAllocator::base(), base);
    char expected[64];
    const auto address = reinterpret_cast<std::uintptr_t>(base);
    std::snprintf(expected, sizeof expected, "shared graphics heap: %x, %x", static_cast<unsigned>(address),
                  static_cast<unsigned>(address + kSize));
    // The list must match exactly, so the second base() call adds no lines; the addresses are
    // printed truncated to unsigned, as the heap formats them.
    EXPECT_EQ(ztest::debugTexts(), (std::vector<std::string>{"Log level set to 2", "Allocating 3466240 shared graphics heap",
                                                             expected}));
}

// Canvases of 256 KB until the heap is full; then one freed makes room for one more.
TEST(SharedHeap, FillsUpFreesAndRefills) {
    std::vector<void*> canvases;
    while (void* c = SharedGraphicsMemoryAllocator::allocate(0x40000)) {
        ASSERT_TRUE(inBlock(c));
        // The last byte is checked too, so each whole canvas lies inside the block.
        ASSERT_TRUE(inBlock(static_cast<char*>(c) + 0x40000 - 1));
        std::memset(c, 0x33, 0x40000);
        canvases.push_back(c);
    }
    // What the heap really gives: it grows in 64 KB units, so the block's last partial unit is
    // never used: 13 canvases of 256 KB (3,407,872 bytes) are out of reach, 12 fit.
    EXPECT_EQ(canvases.size(), 12u);
    void* small = SharedGraphicsMemoryAllocator::allocate(0x10000);  // room left for smaller ones
    EXPECT_TRUE(inBlock(small));
    EXPECT_TRUE(SharedGraphicsMemoryAllocator::free(canvases[5]));
    // The freed canvas's room is handed out again for the same size, and after that no 256 KB room
    // is left.
    void* again = SharedGraphicsMemoryAllocator::allocate(0x40000);
    EXPECT_EQ(again, canvases[5]);
    EXPECT_EQ(SharedGraphicsMemoryAllocator::allocate(0x40000), nullptr);
}

TEST(SharedHeap, AMainHeapBlockIsNotFreedHere) {
    SharedGraphicsMemoryAllocator::base();
    void* block = zephrinMalloc(100);
    // A main-heap block lies outside the block, so free refuses it (returns false) and leaves it
    // alone; null is refused too.
    EXPECT_FALSE(SharedGraphicsMemoryAllocator::free(block));
    EXPECT_FALSE(SharedGraphicsMemoryAllocator::free(nullptr));
    zephrinFree(block);  // still the main heap's
}

TEST(SharedHeap, AChildProcessMapsTheBlockByTheSameRule) {
    auto* base = static_cast<char*>(SharedGraphicsMemoryAllocator::base());
    auto* canvas = static_cast<char*>(SharedGraphicsMemoryAllocator::allocate(1000));
    // The child maps the block at its own address, so it finds the canvas by its offset from base.
    const std::size_t offset = static_cast<std::size_t>(canvas - base);
    // Seven bytes include the terminator, so strcmp in the child stops at the end of the word.
    std::memcpy(canvas, "pixels", 7);
    const pid_t parent = getpid();
    // The child ends with _exit so the forked copy runs no atexit handlers or test teardown: 2
    // means shm_open failed, 3 mmap failed, 4 the bytes differ, 0 they match.
    const pid_t child = fork();
    if (child == 0) {
        const int fd = shm_open(heapName(parent).c_str(), O_RDONLY, 0);
        if (fd < 0) _exit(2);
        auto* view = static_cast<char*>(mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd, 0));
        if (view == MAP_FAILED) _exit(3);
        _exit(std::strcmp(view + offset, "pixels") == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SharedHeap, AStaleObjectOfTheSameNameDoesNotBreakCreation) {
    const std::string name = heapName(getpid());
    // A leftover object with the heap's name: 4096 bytes, mode 0644 and the text "stale".
    const int stale = shm_open(name.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(stale, 0);
    ASSERT_EQ(ftruncate(stale, 4096), 0);
    ASSERT_EQ(write(stale, "stale", 5), 5);
    close(stale);

    auto* base = static_cast<char*>(SharedGraphicsMemoryAllocator::base());
    ASSERT_NE(base, nullptr);
    // A zero first byte shows the old contents are gone.
    EXPECT_EQ(base[0], 0);
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st{};
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    // Size and mode are the heap's own (kSize, 0600), not the leftover's 4096 and 0644.
    EXPECT_EQ(st.st_size, static_cast<off_t>(kSize));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
