// The vector blend loops (onto 32-bit colour and RGB565; SSE2 and AVX2, each forced in turn)
// against their scalar references: random coverage (with runs of 0 and 255, as glyphs have them)
// over random destinations, every width from 0 to 70, every byte alignment of both buffers, with
// and without a coverage table; and every coverage against every source and destination channel.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "render/or_blend_rows.h"

namespace {

using namespace OrvRender;

// The vector levels this processor has, each set in turn; the best level is set again after.
class VectorLevels {
public:
    VectorLevels() {
        for (BlendLevel level : {BlendLevel::kSse2, BlendLevel::kAvx2})
            if (SetBlendRowsLevel(level) == level) levels_.push_back(level);
        best_ = SetBlendRowsLevel(BlendLevel::kAvx2);
    }
    ~VectorLevels() { SetBlendRowsLevel(best_); }
    const std::vector<BlendLevel>& levels() const { return levels_; }

private:
    std::vector<BlendLevel> levels_;
    BlendLevel best_;
};

const char* Name(BlendLevel level) { return level == BlendLevel::kAvx2 ? "AVX2" : "SSE2"; }

TEST(BlendRows, VectorLoopsMatchTheScalarLoop) {
    VectorLevels vector;
    ASSERT_FALSE(vector.levels().empty()) << "x86-64 always has SSE2";
    std::uint8_t table[256];
    for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(i < 8 ? 0 : i > 247 ? 255 : (i * 3 + 7) / 3);
    for (BlendLevel level : vector.levels()) {
        SetBlendRowsLevel(level);
        std::mt19937 rng(134);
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
                ASSERT_EQ(a, b) << Name(level) << " 32-bit, width " << width << " alignment " << align;
                BlendCoverageRow565(a.data() + align, coverage.data() + (align % 5), width, t, colour);
                BlendCoverageRow565Scalar(b.data() + align, coverage.data() + (align % 5), width, t, colour);
                ASSERT_EQ(a, b) << Name(level) << " 565, width " << width << " alignment " << align;
            }
    }
}

// The vector loops round in 16-bit lanes where the scalar loop multiplies signed differences:
// every coverage over every destination byte (transparency included) under every source byte,
// and every coverage over every 5- and 6-bit channel of an RGB565 word.
TEST(BlendRows, SixteenBitLanesGiveTheScalarBytesForEveryInput) {
    VectorLevels vector;
    std::vector<std::uint8_t> coverage(65536), a32(65536 * 4), b32, a565(256 * 64 * 2), b565;
    std::vector<std::uint8_t> coverage565(256 * 64);
    for (int i = 0; i < 65536; ++i) coverage[i] = static_cast<std::uint8_t>(i >> 8);
    for (int i = 0; i < 256 * 64; ++i) coverage565[i] = static_cast<std::uint8_t>(i >> 6);
    for (BlendLevel level : vector.levels()) {
        SetBlendRowsLevel(level);
        for (std::uint32_t s = 0; s < 256; ++s) {
            const std::uint32_t colour = s << 16 | (255 - s) << 8 | (s ^ 0x5A);
            for (int i = 0; i < 65536; ++i)
                for (int k = 0; k < 4; ++k) a32[i * 4 + k] = static_cast<std::uint8_t>(i + k * 85);
            b32 = a32;
            BlendCoverageRow32(a32.data(), coverage.data(), 65536, nullptr, colour);
            BlendCoverageRow32Scalar(b32.data(), coverage.data(), 65536, nullptr, colour);
            ASSERT_EQ(a32, b32) << Name(level) << " 32-bit, source byte " << s;
            for (int i = 0; i < 256 * 64; ++i) {
                const int c = i & 63;  // red and blue 0-31 (twice), green 0-63
                const std::uint32_t w = static_cast<std::uint32_t>((c & 31) << 11 | c << 5 | (31 - (c & 31)));
                a565[i * 2] = static_cast<std::uint8_t>(w);
                a565[i * 2 + 1] = static_cast<std::uint8_t>(w >> 8);
            }
            b565 = a565;
            BlendCoverageRow565(a565.data(), coverage565.data(), 256 * 64, nullptr, colour);
            BlendCoverageRow565Scalar(b565.data(), coverage565.data(), 256 * 64, nullptr, colour);
            ASSERT_EQ(a565, b565) << Name(level) << " 565, source byte " << s;
        }
    }
}

}  // namespace
