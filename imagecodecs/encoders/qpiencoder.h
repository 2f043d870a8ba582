// Test-side QPI encoder: the index coder in both layouts (mirroring the decoder's models) and a
// whole-image writer on top of the chunk writer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "encoders/chunkwriter.h"

namespace qovenc {

struct QpiFrame {
    unsigned width = 0, height = 0;
    Bytes indices;                      // width x height palette indices, rows top to bottom
    std::optional<Bytes> palette;       // frame palette (RGB triples)
    std::optional<Bytes> transparency;  // frame transparency
    Bytes classes;                      // escape layout: one 4-bit class per palette index
                                        // (empty: index & 15)
};

struct QpiImage {
    std::optional<Bytes> palette;  // global palette (RGB triples)
    std::optional<Bytes> transparency;
    bool greyRamp = false;
    std::uint8_t background = 0;
    std::vector<QpiFrame> frames;
};

// The frame data payload (class table in the escape layout, then the coded indices) for a
// palette of paletteSize entries (4, 8, 16, 32, 64 or 128).
Bytes encodeQpiIndices(const Bytes& indices, unsigned width, unsigned height, int paletteSize,
                       const Bytes& classes = {});

// The image's chunks (no signature): header, global palette and transparency, then per frame
// its header, palette, transparency and data.
ChunkWriter qpiChunks(const QpiImage& image);
// The whole file, signature included.
Bytes encodeQpi(const QpiImage& image);

}  // namespace qovenc
