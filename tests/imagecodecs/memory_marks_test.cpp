// The sanitizer build's marks in the codecs' memory manager: a block that the keeping manager
// shrinks keeps its place and size, and a read past its new end is reported. Built in the
// sanitizer build only.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "imagecodecs/codec.h"
#include "heap_probe.h"

namespace {

using ztest::touch;

TEST(CodecMemoryMarksDeathTest, AReadPastAKeptShrinkIsReported) {
    EXPECT_DEATH(
        {
            MemoryManager* memory = MemoryManager::S(true);
            void* block = memory->Malloc(100);
            void* same = memory->Realloc(block, 100, 41);
            touch(same, 41);
        },
        "AddressSanitizer: use-after-poison");
}

TEST(CodecMemoryMarks, AKeptBlockGrowsAgainWithItsContents) {
    MemoryManager* memory = MemoryManager::S(true);
    auto* block = static_cast<unsigned char*>(memory->Malloc(100));
    std::memset(block, 7, 100);
    EXPECT_EQ(memory->Realloc(block, 100, 41), block);
    block = static_cast<unsigned char*>(memory->Realloc(block, 41, 90));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 41; ++i) ASSERT_EQ(block[i], 7);
    block[89] = 1;
    memory->Free(block);
}

}  // namespace
