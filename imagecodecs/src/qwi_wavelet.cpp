// QWI: dequantisation, the inverse 9/7 wavelet (16.16 fixed point, columns then rows), the
// component planes and the colour output.
#include <algorithm>
#include <cstring>

#include "imagecodecs/codec.h"
#include "imagecodecs/qwi.h"

namespace qov {

namespace {

// Multiplies a word, read as signed, by a 16.16 constant through a 64-bit product and drops 16
// fraction bits by arithmetic shift: mul(65536, 80621) is 80621. Callers keep samples as uint32 so
// that additions and subtractions of products wrap instead of overflowing a signed int.
[[gnu::always_inline]] inline std::int32_t mul(std::uint32_t v, std::int32_t c) {
    return static_cast<std::int32_t>((std::int64_t{static_cast<std::int32_t>(v)} * c) >> 16);
}

// Rounds up for positive a and b: ceilDiv(101, 4) is 26.
inline int ceilDiv(int a, int b) { return (a + b - 1) / b; }

}  // namespace

// ---- 1-D transform ----

void QWISymmetricExtend(std::int32_t* line, int n, int left, int right, int step) {
    // Whole-sample symmetric extension: with period 2n - 2 each position mirrors about 0 and n -
    // 1, so for n = 4 positions -1 and -2 read 1 and 2, and positions 4 and 5 read 2 and 1. The
    // first real sample sits at line + left x step.
    if (n <= 1) return;
    const int period = 2 * n - 2;
    auto reflect = [n, period](int j) {
        int m = j % period;
        if (m < 0) m += period;
        return m >= n ? period - m : m;
    };
    std::int32_t* x = line + left * step;
    for (int i = 1; i <= left; ++i) x[-i * step] = x[reflect(-i) * step];
    for (int i = 0; i < right; ++i) x[(n + i) * step] = x[reflect(n + i) * step];
}

// Expects four extension samples on each side; scales even positions by one constant and odd
// positions by another, then runs four lifting steps alternating even and odd positions, each over
// a range one sample narrower per side.
void QWIInverseLifting97(std::int32_t* line, int n, int start) {
    if (n <= 1) return;
    // Signal position j lives at line[start + j]; positions -4 .. n + 3 are valid after the
    // extension. Each step narrows the range it must cover by one sample on each side.
    auto* x = reinterpret_cast<std::uint32_t*>(line + start);
    auto even = [](int j) { return (j & 1) == 0; };
    for (int j = -4; j < n + 4; ++j) x[j] = static_cast<std::uint32_t>(mul(x[j], even(j) ? 80621 : -53274));
    for (int j = -2; j <= n + 2; j += 2) x[j] -= static_cast<std::uint32_t>(mul(x[j - 1] + x[j + 1], 29065));
    for (int j = -1; j <= n + 1; j += 2) x[j] -= static_cast<std::uint32_t>(mul(x[j - 1] + x[j + 1], 57862));
    for (int j = 0; j <= n; j += 2) x[j] -= static_cast<std::uint32_t>(mul(x[j - 1] + x[j + 1], -3472));
    for (int j = 1; j < n; j += 2) x[j] -= static_cast<std::uint32_t>(mul(x[j - 1] + x[j + 1], -103949));
}

namespace {

// The lifting steps in place over n samples, each sample a vector of m words at base + j x stride:
// whole-sample symmetric extension keeps every intermediate signal symmetric, so reading the
// mirrored neighbour (-1 -> 1, n -> n - 2) gives exactly the results of the extended signal.
[[gnu::always_inline]] inline void liftInPlace(std::int32_t* base, std::ptrdiff_t stride, int n, int m) {
    if (n <= 1) return;
    auto row = [base, stride, n](int j) {
        // Out-of-range neighbours mirror to the inner row: -1 reads row 1 and n reads row n - 2,
        // which matches a symmetric extension without storing it.
        if (j < 0) j = 1;
        if (j >= n) j = n - 2;
        return reinterpret_cast<std::uint32_t*>(base + j * stride);
    };
    auto scale = [&](int j) {
        std::uint32_t* x = row(j);
        const std::int32_t c = (j & 1) ? -53274 : 80621;
        for (int i = 0; i < m; ++i) x[i] = static_cast<std::uint32_t>(mul(x[i], c));
    };
    auto step = [&](int j, std::int32_t c) {
        std::uint32_t* x = row(j);
        const std::uint32_t* a = row(j - 1);
        const std::uint32_t* b = row(j + 1);
        for (int i = 0; i < m; ++i) x[i] -= static_cast<std::uint32_t>(mul(a[i] + b[i], c));
    };
    // One sweep: when row f is scaled, each later step runs one row further behind the step
    // before it, so every step finds its neighbours exactly as the step-by-step order leaves
    // them, and only a few rows are live at a time.
    for (int f = 0; f < n + 4; ++f) {
        // f runs to n + 3 so that the last step, four rows behind the scaling, still reaches row n
        // - 1.
        if (f < n) scale(f);
        // The first lifting step on the even row just behind: its neighbours f - 2 and f are
        // already scaled at this point.
        if (int j = f - 1; j >= 0 && j < n && (j & 1) == 0) step(j, 29065);
        if (int j = f - 2; j >= 0 && j < n && (j & 1) == 1) step(j, 57862);
        if (int j = f - 3; j >= 0 && j < n && (j & 1) == 0) step(j, -3472);
        if (int j = f - 4; j >= 0 && j < n && (j & 1) == 1) step(j, -103949);
    }
}

// The same along one contiguous line.
[[gnu::always_inline]] inline void liftLine(std::int32_t* line, int n) {
    if (n <= 1) return;
    auto* x = reinterpret_cast<std::uint32_t*>(line);
    for (int j = 0; j < n; j += 2) x[j] = static_cast<std::uint32_t>(mul(x[j], 80621));
    for (int j = 1; j < n; j += 2) x[j] = static_cast<std::uint32_t>(mul(x[j], -53274));
    // Edge samples use their one mirrored neighbour twice: for n = 5 the even steps update x0 from
    // x1 + x1, x2 from x1 + x3 and x4 from x3 + x3, while the odd steps cover x1 and x3 from both
    // neighbours.
    auto step = [x, n](int first, std::int32_t c) {
        int j = first;
        if (j == 0) {
            x[0] -= static_cast<std::uint32_t>(mul(x[1] + x[1], c));
            j = 2;
        }
        for (; j < n - 1; j += 2) x[j] -= static_cast<std::uint32_t>(mul(x[j - 1] + x[j + 1], c));
        if (j == n - 1) x[j] -= static_cast<std::uint32_t>(mul(x[j - 1] + x[j - 1], c));
    };
    step(0, 29065);
    step(1, 57862);
    step(0, -3472);
    step(1, -103949);
}

// One level of the 2-D transform: columns first, all of them at once row by row; then each row.
[[gnu::always_inline]] inline void inverse2D(std::int32_t* buffer, int s, int n, int m) {
    // Columns are lifted together by treating each row of m words as one sample with stride s;
    // then each of the n rows is lifted along its m samples.
    liftInPlace(buffer, s, n, m);
    for (int y = 0; y < n; ++y) liftLine(buffer + y * s, m);
}

}  // namespace

// The transform as the compiler vectorises it for the baseline (SSE2) and for AVX2; the same
// integer operations, so the same results. QWIInverseWavelet2D runs the AVX2 build where the
// processor has it, chosen at first use.
void QWIInverseLevel(std::int32_t* buffer, int s, int n, int m) { inverse2D(buffer, s, n, m); }
// Same body compiled for AVX2; it runs only when the processor reports AVX2.
[[gnu::target("avx2")]] void QWIInverseLevelAvx2(std::int32_t* buffer, int s, int n, int m) {
    inverse2D(buffer, s, n, m);
}

// Grows the stream's line buffer to the larger tile side plus 8 words, then runs level k over the
// top-left block of the buffer that this level covers.
bool QWIInverseWavelet2D(QWIDecodeStream* stream, const QwiTileComponent* record, std::int32_t* buffer, int k) {
    const int w = record->width, h = record->height, s = w + 4;
    const int need = (w > h ? w : h) + 8;
    // Capacity is counted in 32-bit words; if growing fails the old buffer is kept and false is
    // returned.
    if (stream->lineBufferCapacity < need) {
        void* grown = stream->lineBuffer == nullptr
                          ? stream->memory->Malloc(4 * static_cast<std::size_t>(need))
                          : stream->memory->Realloc(stream->lineBuffer, 4 * static_cast<std::size_t>(stream->lineBufferCapacity),
                                                    4 * static_cast<std::size_t>(need));
        if (grown == nullptr) return false;
        stream->lineBuffer = static_cast<std::int32_t*>(grown);
        stream->lineBufferCapacity = need;
    }
    // Level k yields the tile reduced by 2^(levels - k - 1): with levels 3, k = 0 and a 100 x 60
    // tile it lifts a block of n = 15 rows by m = 25 columns.
    const int f = 1 << (stream->levels - k - 1);
    const int n = ceilDiv(h, f), m = ceilDiv(w, f);
    // The function-local static is chosen once at the first call and stays fixed for every later
    // call.
    static const auto level = __builtin_cpu_supports("avx2") ? QWIInverseLevelAvx2 : QWIInverseLevel;
    level(buffer, s, n, m);
    return true;
}

// ---- reconstruction ----

int QWIDataChunkDecoder::reconstructionLevels(int resolutionLevel, int* kept, int* reduction) {
    QWIDecodeStream& st = *stream;
    int levels = st.levels;
    // resolutionLevel 1 keeps all levels, and each higher level drops one and doubles the
    // reduction: levels 3 with resolutionLevel 2 keep 2 levels with reduction 2, so width 101
    // gives output width 51. Values below 1 are capped to all levels; above levels + 1 the count
    // goes negative and yields 5.
    int k = levels - resolutionLevel + 1;
    if (k > levels) k = levels;
    if (k < 0) return 5;
    *kept = k;
    *reduction = 1 << (levels - k);
    st.outputWidth = static_cast<std::uint16_t>(ceilDiv(static_cast<int>(st.width), *reduction));
    st.outputHeight = static_cast<std::uint16_t>(ceilDiv(static_cast<int>(st.height), *reduction));
    return 0;
}

bool QWIDataChunkDecoder::tileMeetsRegion(int t, int e, const QwiRegion& region) const {
    const QWIDecodeStream& st = *stream;
    // Tiles are numbered row by row; their origin and size are scaled down by e rounding up, and
    // the overlap test runs in 64 bits so that top + height cannot overflow.
    const int column = t % st.tilesAcross, row = t / st.tilesAcross;
    const std::int64_t ox = ceilDiv(column * static_cast<int>(st.tileWidth), e);
    const std::int64_t oy = ceilDiv(row * static_cast<int>(st.tileHeight), e);
    const std::int64_t sx = ceilDiv(static_cast<int>(st.tileWidth), e), sy = ceilDiv(static_cast<int>(st.tileHeight), e);
    return region.top < oy + sy && region.left < ox + sx && oy < std::int64_t{region.top} + region.height &&
           ox < std::int64_t{region.left} + region.width;
}

bool WaveletTransform::BuildRowTables(int t, int e) {
    for (int c = 0; c < componentCount; ++c) {
        QwiTileComponent& record = tiles[t].components[c];
        // Any table left from an earlier pass is freed first, and at least one pointer is
        // allocated even when the scaled height is zero.
        memory->Free(record.rowTable);
        record.rowTable = nullptr;
        int rows = ceilDiv(record.height, e);
        record.rowTable = static_cast<std::int8_t**>(memory->Malloc(sizeof(std::int8_t*) * static_cast<std::size_t>(rows > 0 ? rows : 1)));
        if (record.rowTable == nullptr) return false;
        const QwiComponent& comp = components[c];
        // Each row pointer starts in the component plane at the tile origin scaled by e: origin
        // (64, 32) with e = 2 starts at plane row 16, column 32.
        for (int j = 0; j < rows; ++j)
            record.rowTable[j] = comp.plane + static_cast<std::ptrdiff_t>(ceilDiv(record.y0, e) + j) * comp.stride +
                                 ceilDiv(record.x0, e);
    }
    return true;
}

bool QWIDataChunkDecoder::reconstructTileComponent(QwiTileComponent* record, int component, int kept, int e,
                                                   bool layout2) {
    QWIDecodeStream& st = *stream;
    // Buffer rows are w + 4 words apart; an empty tile component has nothing to write.
    const int w = record->width, h = record->height, s = w + 4;
    if (w <= 0 || h <= 0) return true;
    // Every word the transform reads is written first (band 0, then each level's spread and
    // bands), so the working buffer needs no clearing.
    std::int32_t* buffer = st.coefficientBuffer;
    // A selector of 3 or more falls back to set 0.
    const std::int32_t* weights = st.weightSets[st.weightSelector < 3 ? st.weightSelector : 0];
    const std::uint64_t q = static_cast<std::uint16_t>(record->quantiser);
    const bool offsets = component == 0 && st.allDataDecoded;
    // Quantiser divided by the 16.16 weight, as a 16.16 step never below 1.0: quantiser 8 with
    // weight 65536 gives 524288 (8.0).
    auto stepOf = [&](int b) {
        std::uint64_t step = (q << 32) / static_cast<std::uint64_t>(static_cast<std::uint32_t>(weights[b]));
        return step <= 65536 ? std::uint32_t{65536} : static_cast<std::uint32_t>(step);
    };
    // Writes band b at every rowStep-th buffer row from rowStart and every colStep-th column from
    // colStart, dequantising each coefficient word.
    auto place = [&](int b, std::uint32_t offset, int rowStep, int rowStart, int colStep, int colStart) {
        const QwiBand& band = record->bands[b];
        const std::uint32_t step = stepOf(b);
        const std::uint32_t* cf = band.coefficients;
        for (int y = 0; y < band.height; ++y) {
            std::int32_t* out = buffer + (y * rowStep + rowStart) * s + colStart;
            for (int x = 0; x < band.width; ++x) {
                // Without branches: m x step + offset (0 for m = 0), negated when negative.
                const std::uint32_t word = cf[y * band.width + x];
                const std::uint32_t m = word & qwibits::kMagnitude;
                // A magnitude of 3 with step 131072 and offset 65536 gives 458752 (7.0); bit 30
                // set then negates it by two's complement.
                const std::uint32_t v = m * step + (offset & (0u - (m != 0)));
                const std::uint32_t negative = 0u - ((word >> 30) & 1);
                out[x * colStep] = static_cast<std::int32_t>((v ^ negative) - negative);
            }
        }
    };
    const int levels = st.levels;
    std::uint32_t offset = 0;
    // Band 0 gets half its step as offset only for component 0 once all data is decoded, outside
    // layout2, and when levels - kept <= 3 x levels - 3.
    if (offsets && !layout2 && levels - kept <= 3 * levels - 3) offset = stepOf(0) / 2;
    place(0, offset, 1, 0, 1, 0);
    offset = 0;
    // Each kept level spreads the current approximation to even rows and columns, places its three
    // detail bands in the odd positions, then inverts one wavelet level.
    for (int k = 0; k < kept; ++k) {
        const int P = 1 << (levels - k);
        const int lw = ceilDiv(w, P), lh = ceilDiv(h, P);
        // Copies from the last sample backwards, since the destination 2y x s + 2x is never before
        // y x s + x, so no source is overwritten before it moves.
        for (int y = lh - 1; y >= 0; --y)
            for (int x = lw - 1; x >= 0; --x) buffer[2 * y * s + 2 * x] = buffer[y * s + x];
        for (int i = 1; i <= 3; ++i) {
            const int b = 3 * k + i;
            // With offsets, each band outside the last kept level of layout2 gets half its step as
            // offset.
            if (offsets) {
                if (!layout2 || k < kept - 1) offset = stepOf(b) / 2;
            } else {
                offset = 0;
            }
            // Band 1 fills even rows and odd columns, band 2 odd rows and even columns, band 3 odd
            // rows and odd columns.
            place(b, offset, 2, i >= 2 ? 1 : 0, 2, i != 2 ? 1 : 0);
        }
        if (!QWIInverseWavelet2D(&st, record, buffer, k)) return false;
    }
    // The top-left ceil(h/e) x ceil(w/e) block holds the result; its integer part is clamped to
    // -128..127 and stored through the row table, which must have been built for the same e.
    const int outH = ceilDiv(h, e), outW = ceilDiv(w, e);
    for (int y = 0; y < outH; ++y) {
        std::int8_t* row = record->rowTable[y];
        const std::int32_t* in = buffer + y * s;
        for (int x = 0; x < outW; ++x) {
            std::int32_t v = in[x] >> 16;
            row[x] = static_cast<std::int8_t>(v < -128 ? -128 : v > 127 ? 127 : v);
        }
    }
    return true;
}

void QWIDataChunkDecoder::fillUncoveredEdges(int e) {
    QWIDecodeStream& st = *stream;
    for (int c = 0; c < st.componentCount; ++c) {
        // The extent the tiles reach; a full-size tile of odd size leaves a subsampled
        // component's last column (row) uncovered, which repeats the one before it.
        int reachW = 0, reachH = 0;
        for (int t = 0; t < st.tileCount; ++t) {
            const QwiTileComponent& record = st.tiles[t].components[c];
            if (record.width <= 0 || record.height <= 0) continue;
            reachW = std::max(reachW, ceilDiv(record.x0, e) + ceilDiv(record.width, e));
            reachH = std::max(reachH, ceilDiv(record.y0, e) + ceilDiv(record.height, e));
        }
        QwiComponent& comp = st.components[c];
        const int fullW = ceilDiv(comp.width, e), fullH = ceilDiv(comp.height, e);
        // A component that no tile covers is left untouched.
        if (reachW <= 0 || reachH <= 0) continue;
        // Columns past the reach copy the last covered column in each covered row; rows past the
        // reach then copy the whole last covered row, including those filled columns.
        if (reachW < fullW)
            for (int y = 0; y < reachH; ++y) {
                std::int8_t* row = comp.plane + static_cast<std::ptrdiff_t>(y) * comp.stride;
                for (int x = reachW; x < fullW; ++x) row[x] = row[reachW - 1];
            }
        for (int y = reachH; y < fullH; ++y)
            std::memcpy(comp.plane + static_cast<std::ptrdiff_t>(y) * comp.stride,
                        comp.plane + static_cast<std::ptrdiff_t>(reachH - 1) * comp.stride, static_cast<std::size_t>(fullW));
    }
}

// ---- colour output ----

bool QWIDecodeStream::BuildColourTables() {
    // Allocates only the tables still missing, so existing ones are reused and refilled; a failed
    // allocation returns false and keeps the earlier ones.
    for (std::int32_t*& t : colourTables) {
        if (t != nullptr) continue;
        t = static_cast<std::int32_t*>(memory->Malloc(256 * sizeof(std::int32_t)));
        if (t == nullptr) return false;
    }
    // Index i stands for the chroma value i - 128. Tables 0 and 1 hold rounded integers; tables 2
    // and 3 stay in 16.16, with table 3 carrying the rounding bias, so their sum is rounded once
    // when shifted down by 16.
    for (int i = 0; i < 256; ++i) {
        const std::int64_t c = i - 128;
        colourTables[0][i] = static_cast<std::int32_t>((c * 91881 + 32768) >> 16);
        colourTables[1][i] = static_cast<std::int32_t>((c * 116130 + 32768) >> 16);
        colourTables[2][i] = static_cast<std::int32_t>(c * -46802);
        colourTables[3][i] = static_cast<std::int32_t>(c * -22554 + 32768);
    }
    return true;
}

// Writes the region, clipped to the output size, as 3-byte RGB rows into the writer at offset
// (outputWidth x y + left) x 3; a null region means the whole image and needs the header to have
// been read.
bool QWIDecodeStream::WriteRGB(MemWriter* writer, const QwiRegion* region) {
    if (region == nullptr && !headerSeen) return false;
    const QwiRegion area = region ? *region : QwiRegion{0, 0, width, height};
    const int count = componentCount;
    // A component sampled below the maximum is read at half rate horizontally and at row y /
    // maxVSampling vertically.
    bool hSub[3] = {false, false, false}, vSub[3] = {false, false, false};
    for (int c = 0; c < (count == 1 ? 1 : count) && c < 3; ++c) {
        hSub[c] = components[c].hSampling != maxHSampling;
        vSub[c] = components[c].vSampling != maxVSampling;
    }
    const std::uint32_t bottom = area.top + area.height < outputHeight ? area.top + area.height : outputHeight;
    const std::uint32_t right = area.left + area.width < outputWidth ? area.left + area.width : outputWidth;
    // An empty region, or one starting past the output width, writes nothing and succeeds.
    if (right <= area.left) return true;
    const std::size_t rowBytes = std::size_t{right - area.left} * 3;
    auto* row = static_cast<std::uint8_t*>(memory->Malloc(rowBytes));
    if (row == nullptr) return false;
    // Two components, or none, cannot be written as RGB, so the call fails after freeing the row.
    if (count == 2 || count == 0) {
        memory->Free(row);
        return false;
    }
    // Offset 384 maps a value v to clampTable[384 + v]: -384..-129 give 0, -128..127 give v + 128,
    // 128..383 give 255; e.g. -5 gives 123.
    const std::uint8_t* clamp = clampTable + 384;
    for (std::uint32_t y = area.top; y < bottom; ++y) {
        const std::int8_t* line[3] = {nullptr, nullptr, nullptr};
        for (int c = 0; c < count; ++c) {
            std::uint32_t planeRow = vSub[c] ? y / maxVSampling : y;
            // A half-rate component starts at left / 2 and advances only after odd x: with left 3
            // it reads sample 1 for x 3 and sample 2 for x 4.
            std::uint32_t first = hSub[c] ? area.left / 2 : area.left;
            line[c] = components[c].plane + std::size_t{planeRow} * components[c].stride + first;
        }
        std::uint8_t* out = row;
        // One component is written as grey, the same byte in all three channels.
        if (count == 1) {
            const std::int8_t* p = line[0];
            for (std::uint32_t x = area.left; x < right; ++x) {
                std::uint8_t v = clamp[*p];
                out[0] = out[1] = out[2] = v;
                out += 3;
                if (!hSub[0] || (x & 1)) ++p;
            }
        } else if (colourTransform == 3) {
            const std::int8_t *py = line[0], *pb = line[1], *pr = line[2];
            for (std::uint32_t x = area.left; x < right; ++x) {
                // Chroma is turned back into an index 0..255 for the tables.
                const int Y = *py, cb = *pb + 128, cr = *pr + 128;
                out[0] = clamp[Y + colourTables[0][cr]];
                out[1] = clamp[Y + ((colourTables[3][cb] + colourTables[2][cr]) >> 16)];
                out[2] = clamp[Y + colourTables[1][cb]];
                out += 3;
                if (!hSub[0] || (x & 1)) ++py;
                if (!hSub[1] || (x & 1)) ++pb;
                if (!hSub[2] || (x & 1)) ++pr;
            }
        } else {
            const std::int8_t *p0 = line[0], *p1 = line[1], *p2 = line[2];
            for (std::uint32_t x = area.left; x < right; ++x) {
                out[0] = clamp[*p0];
                out[1] = clamp[*p1];
                out[2] = clamp[*p2];
                out += 3;
                if (!hSub[0] || (x & 1)) ++p0;
                if (!hSub[1] || (x & 1)) ++p1;
                if (!hSub[2] || (x & 1)) ++p2;
            }
        }
        writer->WriteAt(row, static_cast<int>(rowBytes), static_cast<int>((std::size_t{outputWidth} * y + area.left) * 3));
    }
    memory->Free(row);
    return true;
}

}  // namespace qov
