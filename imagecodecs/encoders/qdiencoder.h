// Test-side QDI encoder: takes quantised coefficient planes, quantisation tables and sampling
// factors and codes them as the decoder reads them (the block coder is the decoder's own
// template), with an optional index of restart points at chosen MCU rows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "encoders/chunkwriter.h"

namespace qovenc {

struct QdiPlane {
    unsigned h = 1, v = 1;  // sampling factors, 1 or 2
    // Block columns x block rows blocks of 64 quantised coefficients in natural order, blocks
    // in raster order; the plane's block counts are ceil(size x factor / (8 x largest factor)).
    std::vector<std::int16_t> coefficients;
    // A quantisation chunk for this component (natural order); none: the default table.
    std::optional<std::array<std::uint8_t, 64>> table;
};

struct QdiPicture {
    unsigned width = 0, height = 0;
    std::vector<QdiPlane> planes;  // 1 (grey) or 3 (Y, Cb, Cr)
    // MCU rows at which the code stream is flushed and restarted (listed in the index chunk).
    std::vector<unsigned> indexMcuRows;
};

// Block columns and rows every plane must have.
void qdiPlaneBlockCounts(const QdiPicture& picture, int component, unsigned* cols, unsigned* rows);

// The chunks (no signature), or nothing with *error set (bad geometry, a value the format
// cannot code).
std::optional<ChunkWriter> qdiChunks(const QdiPicture& picture, std::string* error = nullptr);
// The whole file; empty on error.
Bytes encodeQdi(const QdiPicture& picture, std::string* error = nullptr);

}  // namespace qovenc
