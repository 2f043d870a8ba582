// The vector blend loops (onto 32-bit colour and RGB565) against their scalar references: random coverage (with runs of 0 and
// 255, as glyphs have them) over random destinations, every width from 0 to 70, every byte
// alignment of both buffers, with and without a coverage table.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "render/or_blend_rows.h"

namespace {

using namespace OrvRender;

TEST(BlendRows, VectorLoopsMatchTheScalarLoop) {
    if (!BlendRowsVectorised()) GTEST_SKIP() << "no vector unit: the scalar loop runs everywhere";
    std::mt19937 rng(134);
    std::uint8_t table[256];
    for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(i < 8 ? 0 : i > 247 ? 255 : (i * 3 + 7) / 3);
    for (int width = 0; width <= 70; ++width)
        for (int align = 0; align < 32; ++align) {
            std::vector<std::uint8_t> coverage(static_cast<std::size_t>(width) + 32);
            std::vector<std::uint8_t> a(static_cast<std::size_t>(width) * 4 + 64), b;
            for (std::size_t i = 0; i < coverage.size(); ++i) {
                const unsigned kind = rng() % 4;
                coverage[i] = static_cast<std::uint8_t>(kind == 0 ? 0 : kind == 1 ? 255 : rng());
            }
            for (auto& byte : a) byte = static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : rng());
            b = a;
            const std::uint32_t colour = rng() & 0xFFFFFF;
            const std::uint8_t* t = align % 2 ? table : nullptr;
            BlendCoverageRow32(a.data() + align, coverage.data() + (align % 7), width, t, colour);
            BlendCoverageRow32Scalar(b.data() + align, coverage.data() + (align % 7), width, t, colour);
            ASSERT_EQ(a, b) << "32-bit, width " << width << " alignment " << align;
            BlendCoverageRow565(a.data() + align, coverage.data() + (align % 5), width, t, colour);
            BlendCoverageRow565Scalar(b.data() + align, coverage.data() + (align % 5), width, t, colour);
            ASSERT_EQ(a, b) << "565, width " << width << " alignment " << align;
        }
}

}  // namespace
