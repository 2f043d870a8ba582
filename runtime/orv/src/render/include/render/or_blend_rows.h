// Rows of 8-bit glyph coverage blended onto 32-bit colour (bytes T, R, G, B) or RGB565 in an opaque text
// colour at full opacity: the scalar loops, the reference, and vector loops (SSE2, and AVX2 where
// the processor has it) chosen at first use. All give the same bytes.
#pragma once

#include <cstdint>

namespace OrvRender {

// n pixels: each coverage c (through table when given) blends the colour 0x00RRGGBB over the
// destination pixel: 255 stores the colour, 0 leaves the pixel.
void BlendCoverageRow32Scalar(std::uint8_t* dst, const std::uint8_t* coverage, std::int32_t n,
                              const std::uint8_t* table, std::uint32_t colour);
// The same onto RGB565 words (little-endian): the destination read as 8-bit channels, blended,
// and stored as 565 again.
void BlendCoverageRow565Scalar(std::uint8_t* dst, const std::uint8_t* coverage, std::int32_t n,
                               const std::uint8_t* table, std::uint32_t colour);
void BlendCoverageRow565(std::uint8_t* dst, const std::uint8_t* coverage, std::int32_t n, const std::uint8_t* table,
                         std::uint32_t colour);
// The loop of the chosen level.
void BlendCoverageRow32(std::uint8_t* dst, const std::uint8_t* coverage, std::int32_t n, const std::uint8_t* table,
                        std::uint32_t colour);
enum class BlendLevel : int { kScalar = 0, kSse2 = 1, kAvx2 = 2 };
// The level BlendCoverageRow32 and BlendCoverageRow565 run: the best of the processor unless set.
BlendLevel BlendRowsLevel();
// For tests and benchmarks (not while other threads blend): runs the given level from now on, or
// the processor's best when it has not that one; returns the level set.
BlendLevel SetBlendRowsLevel(BlendLevel level);

}  // namespace OrvRender
