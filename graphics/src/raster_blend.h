// The masked blend's row kernels: the scalar reference and its SSE2 and AVX2 forms, which give the
// same pixels. RasterAlphaBlendC16 runs the widest the processor has, chosen at first use.
#pragma once

#include <cstdint>

namespace zraster {

enum class BlendPath { Scalar, Sse2, Avx2 };

// Whether this processor can run the path.
bool blendPathAvailable(BlendPath path);

// Blends width pixels of d towards the colour (channels cr, cg, cb) by the 4-bit coverage values
// that start at nibble maskx of maskRow (each word XORed with invert).
void alphaBlendRow(BlendPath path, std::uint16_t* d, const std::uint32_t* maskRow, std::uint32_t maskx,
                   std::uint32_t width, std::uint32_t cr, std::uint32_t cg, std::uint32_t cb, std::uint32_t invert);

}  // namespace zraster
