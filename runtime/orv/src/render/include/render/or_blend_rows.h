// Rows of 8-bit glyph coverage blended onto 32-bit colour (bytes T, R, G, B) or RGB565 in an opaque text
// colour at full opacity: the scalar loop, the reference, and a vector loop chosen at first use
// where the processor has AVX2. Both give the same bytes.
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
// The vector loop when the processor has one, else the scalar loop.
void BlendCoverageRow32(std::uint8_t* dst, const std::uint8_t* coverage, std::int32_t n, const std::uint8_t* table,
                        std::uint32_t colour);
// Whether BlendCoverageRow32 and BlendCoverageRow565 run vector loops on this processor.
bool BlendRowsVectorised();

}  // namespace OrvRender
