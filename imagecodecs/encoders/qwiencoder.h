// Test-side QWI encoder: colour transform or pass-through, chroma subsampling, level shift, tiles
// (with overlap), the forward 9/7 wavelet in double precision (the exact inverse of the decoder's
// lifting), quantisation with the decoder's steps, and the bit-plane coder mirroring every pass of
// the decoder, for layout 1 (one stream, cut into chunks at chosen bytes) and layout 2 (tile
// parts in progression order 1 or 2, split at stop markers).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "encoders/chunkwriter.h"

namespace qovenc {

struct QwiPicture {
    unsigned width = 0, height = 0;
    int channels = 3;  // 1 grey, 3 RGB (2: two planes taken as they are)
    Bytes samples;     // interleaved, 8-bit
};

struct QwiOptions {
    int levels = 0;
    int tileExponentW = 0, tileExponentH = 0;  // 0: one tile across (down)
    bool overlap = false;
    int quantiser = 0;
    int layout = 1;  // 1 or 2
    int order = 1;   // layout 2: 1 or 2 (layout 1 always codes order 0)
    bool ycbcr = false;
    bool subsample = false;  // chroma at half size both ways (needs 3 components)
    int weightSet = 0;
    std::optional<std::array<std::int32_t, 13>> customWeights;
    bool weightsAfterHeader = false;
    // Layout 1: the data stream is cut at these byte offsets into several type-20 chunks.
    std::vector<std::size_t> cuts;
    // Layout 1: a piece marker before every data chunk (else one marker before the header).
    bool markerPerChunk = false;
    // Layout 2: stop markers, each (first, second) nibble pair.
    std::vector<std::pair<int, int>> stopMarkers;
    int headerByte7 = 0;
};

struct QwiEncoded {
    Bytes file;
    Bytes stream;                           // layout 1: the concatenated data payloads
    std::vector<std::vector<std::int8_t>> planes;  // the level-shifted component planes coded
    std::vector<unsigned> planeWidths, planeHeights;
};

QwiEncoded encodeQwi(const QwiPicture& picture, const QwiOptions& options);

// The forward 1-D 9/7 transform in place (n samples, stride), even positions low-pass: the exact
// inverse of the decoder's lifting in real arithmetic.
void qwiForward97(double* x, int n, int stride);

}  // namespace qovenc
