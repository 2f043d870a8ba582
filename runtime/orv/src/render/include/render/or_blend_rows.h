// Rows of 8-bit glyph coverage blended onto 32-bit colour (bytes T, R, G, B) in an opaque text
// colour at full opacity: the scalar loop, the reference, and a vector loop chosen at first use
// where the processor has AVX2. Both give the same bytes.
#pragma once

#include <cstdint>

namespace OrvRender {

// n pixels: each coverage c (through table when given) blends the colour 0x00RRGGBB over the
// destination pixel: 255 stores the colour, 0 leaves the pixel.
void BlendCoverageRow32Scalar(std::uint8_t* dst, const std::uint8_t* coverage, std::int32_t n,
                              const std::uint8_t* table, std::uint32_t colour);
// The vector loop when the processor has one, else the scalar loop.
void BlendCoverageRow32(std::uint8_t* dst, const std::uint8_t* coverage, std::int32_t n, const std::uint8_t* table,
                        std::uint32_t colour);
// Whether BlendCoverageRow32 runs a vector loop on this processor.
bool BlendRowsVectorised();

}  // namespace OrvRender
