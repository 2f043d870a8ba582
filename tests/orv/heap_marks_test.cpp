// The sanitizer build's marks in the text engine's budgeted heap (over the main heap): the map of
// a bounded engine's bitmap context read after the context is deleted, and one byte past its
// pixels while it lives, are reported; so are a budgeted block's header, its rounding and its
// bytes after free, and the bytes past a block that FreeType's memory shrank. Built in the
// sanitizer build only.
#include <gtest/gtest.h>

#include <cstddef>

#include "base/sl_base.h"
#include "render/TextAPI.h"
#include "render/or_freetype_port.h"
#include "render/or_intensity_map.h"
#include "heap_probe.h"

namespace {

using ztest::touch;

// A bounded engine's kind-0 context and its map.
struct BitmapContext {
    BitmapContext() {
        engine = TextAPI::createEngine(result, 1, 16 << 20);
        if (engine != nullptr) context = engine->createGraphicsContext(result, 0, nullptr);
        if (context != nullptr) map = static_cast<OrvRender::TIntensityMap*>(context->targetBitmap());
    }
    int result = -1;
    TextAPI::Engine* engine = nullptr;
    TextAPI::GraphicsContext* context = nullptr;
    OrvRender::TIntensityMap* map = nullptr;
};

TEST(TextEngineMarksDeathTest, TheMapOfADeletedContextIsReported) {
    EXPECT_DEATH(
        {
            BitmapContext b;
            if (b.map == nullptr) return;
            delete b.context;
            touch(&b.map->width, 0);
        },
        "AddressSanitizer: use-after-poison");
}

TEST(TextEngineMarksDeathTest, OneBytePastThePixelsIsReported) {
    EXPECT_DEATH(
        {
            BitmapContext b;
            if (b.map == nullptr) return;
            touch(b.map->data, static_cast<std::ptrdiff_t>(b.map->stride) * b.map->height);
        },
        "AddressSanitizer: use-after-poison");
}

TEST(TextEngineMarks, TheContextsMapIsWhole) {
    BitmapContext b;
    ASSERT_EQ(b.result, 0);
    ASSERT_NE(b.map, nullptr);
    const std::ptrdiff_t bytes = static_cast<std::ptrdiff_t>(b.map->stride) * b.map->height;
    touch(b.map->data, 0);
    touch(b.map->data, bytes - 1);
    delete b.context;
}

struct BudgetedProbe {
    const char* name;
    int size;
    std::ptrdiff_t offset;
    bool freed;
};

TEST(TextEngineMarksDeathTest, ABudgetedBlocksHeaderRoundingAndFreedBytesAreReported) {
    const BudgetedProbe probes[] = {
        {"rounding", 10, 10, false},
        {"past the end, no rounding", 12, 12, false},
        {"header", 12, -1, false},
        {"after free", 12, 0, true},
    };
    for (const BudgetedProbe& probe : probes) {
        SCOPED_TRACE(probe.name);
        EXPECT_DEATH(
            {
                OrvBase::THeap heap(0, 1 << 20);
                void* block = heap.alloc(probe.size);
                if (probe.freed) heap.free(block);
                touch(block, probe.offset);
            },
            "AddressSanitizer: use-after-poison");
    }
}

TEST(TextEngineMarksDeathTest, ABlockFreeTypeShrankIsReportedPastItsNewEnd) {
    EXPECT_DEATH(
        {
            FT_Memory memory = OrvRender::FreeTypeNewMemory();
            void* block = memory->alloc(memory, 100);
            void* same = memory->realloc(memory, 100, 41, block);
            touch(same, 40);
            touch(same, 41);
        },
        "AddressSanitizer: use-after-poison");
}

}  // namespace
