/*
 * Builds QWI files from 8-bit pictures. The samples become level-shifted component planes,
 * optionally YCbCr with half-size chroma, which are cut into tiles. Each tile-component gets a
 * forward 9/7 wavelet, and every band is quantised to magnitudes and signs against the
 * reconstruction's step and rounding offset. UnitCoder then codes one bit plane of one band at a
 * time. It keeps the decoder's view of each coefficient in EncBand::words, so the qov context
 * functions see the same state. encodeQwi drives it through one plane-major stream (layout 1) or
 * per-tile parts (layout 2), then wraps header, weights and data in chunks.
 */
#include "encoders/qwiencoder.h"

#include <algorithm>
#include <cmath>

#include "encoders/rangeencoder.h"
#include "imagecodecs/qwi.h"

namespace qovenc {

namespace {

using namespace qov::qwibits;

// Lifting factors in units of 1/65536; the odd scale is negative, so high-pass outputs come out
// sign-flipped.
constexpr double kAlpha = -103949 / 65536.0, kBeta = -3472 / 65536.0, kGamma = 57862 / 65536.0,
                 kDelta = 29065 / 65536.0, kEven = 80621 / 65536.0, kOdd = -53274 / 65536.0;

// Ceiling of a/b for positive operands: ceilDiv(5, 2) is 3.
int ceilDiv(int a, int b) { return (a + b - 1) / b; }

// Quantised targets (magnitude, negative) beside the state words. The words hold a running
// magnitude (kMagnitude), flags such as kSignificant and kVisited, and a neighbour pattern in bits
// 16..23 that indexes the context tables.
struct EncBand {
    int w = 0, h = 0, planes = 0;
    // Cleared once the band's first plane is coded; until then only the cleanup pass runs.
    bool first = true;
    std::vector<std::uint32_t> words;  // the decoder's view
    std::vector<std::uint16_t> magnitude;
    std::vector<std::uint8_t> negative;
    // Wraps words without copying, so the qov helpers update the very state the coder reads.
    qov::QwiBand view() {
        qov::QwiBand b{};
        b.width = static_cast<std::int16_t>(w);
        b.height = static_cast<std::int16_t>(h);
        b.coefficients = words.data();
        return b;
    }
};

struct EncTileComponent {
    int planes = 0;
    std::vector<EncBand> bands;
};

struct EncTile {
    std::vector<EncTileComponent> components;
    int quantiser = 0;
};

// Codes one bit plane of one band in three stripe passes. The first handles insignificant
// coefficients that have a significant neighbour, the second refines those significant before this
// plane, and a cleanup pass with run mode covers the rest.
class UnitCoder {
public:
    explicit UnitCoder(RangeEncoder& rc) : rc_(rc) { qov::QWIBuildSignificanceTables(tables_); }

    // Plane p tests magnitude bit p-1; models are reset per call, so each band-plane unit starts
    // from the same state.
    void code(EncBand& band, int o, int p) {
        qov::QWIResetModels(models_);
        qov::QwiBand view = band.view();
        const int w = band.w, h = band.h;
        // A magnitude that turns significant at plane p jumps to the middle of [2^(p-1), 2^p): at
        // p=3 it gains 4+2=6. Each refinement then moves it by q, and at p=1 a zero bit subtracts
        // 1. After plane 1 the word therefore holds the exact value: 5 goes 6, 5, 5 and 4 goes 6,
        // 5, 4.
        const std::uint32_t q = p >= 2 ? 1u << (p - 2) : 0, grow = (1u << (p - 1)) + q;
        auto bitAt = [&](int r, int x) { return (band.magnitude[static_cast<std::size_t>(r * w + x)] >> (p - 1)) & 1; };
        auto transition = [&](int r, int x) {
            std::uint32_t& word = band.words[static_cast<std::size_t>(r * w + x)];
            word = (word & ~kMagnitude) | ((word + grow) & kMagnitude);
            qov::QWISetSignificant(view, r, x);
            int sign = band.negative[static_cast<std::size_t>(r * w + x)];
            counted(qov::QWISignContext(view, r, x), sign);
            if (sign) qov::QWISetNegative(view, r, x);
        };
        // Stripes of four rows, scanned column by column and top to bottom within each column.
        auto forEach = [&](auto&& f) {
            for (int s = 0; s < h; s += 4)
                for (int x = 0; x < w; ++x)
                    for (int r = s; r < std::min(s + 4, h); ++r) f(r, x);
        };
        if (!band.first) {
            forEach([&](int r, int x) {
                std::uint32_t& word = band.words[static_cast<std::size_t>(r * w + x)];
                if (word & kSignificant) return;
                // A context of 0 means no significant neighbour, so the coefficient is left to
                // cleanup; each one coded here is marked visited either way.
                int k = tables_[o][(word >> 16) & 0xFF];
                if (k == 0) return;
                int bit = bitAt(r, x);
                counted(k, bit);
                if (bit) transition(r, x);
                band.words[static_cast<std::size_t>(r * w + x)] |= kVisited;
            });
            forEach([&](int r, int x) {
                std::uint32_t& word = band.words[static_cast<std::size_t>(r * w + x)];
                std::uint32_t m = word & kMagnitude;
                // Coefficients that turned significant earlier in this plane hold 1.5 x 2^(p-1),
                // which is below 2^p, so this test skips them.
                if (!(word & kSignificant) || m < (1u << p)) return;
                word |= kVisited;
                // The first refinement uses model 14 or 15, by whether any neighbour bit is set,
                // while the magnitude is still below 2^(p+1); later ones use 16.
                int model = m < (1u << (p + 1)) ? ((word & 0x00FF0000u) ? 15 : 14) : 16;
                int bit = bitAt(r, x);
                counted(model, bit);
                std::uint32_t next = bit ? m + q : m - q - (p == 1 ? 1 : 0);
                word = (word & ~kMagnitude) | (next & kMagnitude);
            });
        }
        band.first = false;
        for (int s = 0; s < h; s += 4) {
            const int end = std::min(s + 4, h);
            for (int x = 0; x < w; ++x) {
                // Run mode needs every coefficient of this stripe column unvisited and with a zero
                // context.
                bool run = true;
                for (int r = s; r < end; ++r) {
                    std::uint32_t word = band.words[static_cast<std::size_t>(r * w + x)];
                    if ((word & kVisited) || tables_[o][(word >> 16) & 0xFF] != 0) run = false;
                }
                int r = s;
                if (run) {
                    int firstOne = -1;
                    for (int i = s; i < end && firstOne < 0; ++i)
                        if (bitAt(i, x)) firstOne = i;
                    // A model-17 bit tells whether any bit is 1. If so, the first one's row offset
                    // follows as two equiprobable bits, high bit first. Shorter bottom stripes use
                    // the same 2 bits.
                    counted(17, firstOne >= 0);
                    if (firstOne < 0) continue;
                    int offset = firstOne - s;
                    rc_.encodeBinary(1, 1, offset >> 1);
                    rc_.encodeBinary(1, 1, offset & 1);
                    transition(firstOne, x);
                    r = firstOne + 1;
                }
                // The rest use their own context, which a transition just above may have made
                // non-zero.
                for (; r < end; ++r) {
                    std::uint32_t word = band.words[static_cast<std::size_t>(r * w + x)];
                    if (word & kVisited) continue;
                    int bit = bitAt(r, x);
                    counted(tables_[o][(word >> 16) & 0xFF], bit);
                    if (bit) transition(r, x);
                }
            }
        }
    }

private:
    // Codes with the model's two counts, then lets QWIUpdateModel adapt them.
    void counted(int model, int bit) {
        rc_.encodeBinary(models_[model][0], models_[model][1], bit);
        qov::QWIUpdateModel(models_[model], static_cast<unsigned>(bit));
    }

    RangeEncoder& rc_;
    // Adaptive count pairs, plus a map per orientation from the 8-bit neighbour pattern to a model
    // index, where 0 means no context.
    std::uint16_t models_[qov::kQwiModelCount][2];
    std::uint8_t tables_[3][256];
};

// Forward 2-D transform of one tile-component into its bands (band 0 first).
std::vector<std::vector<double>> forward2D(std::vector<double> a, int w, int h, int levels) {
    // Level k fills bands 3k+1..3k+3, and k runs downward, so the first split fills the highest
    // indices. The final low-pass lands in band 0; with levels = 0, band 0 is the whole tile.
    std::vector<std::vector<double>> bands(static_cast<std::size_t>(3 * levels + 1));
    int m = w, n = h;
    for (int k = levels - 1; k >= 0; --k) {
        // Rows, then columns of the current m x n low-pass region; the columns use stride w
        // because the region sits inside the full buffer.
        for (int y = 0; y < n; ++y) qwiForward97(&a[static_cast<std::size_t>(y * w)], m, 1);
        for (int x = 0; x < m; ++x) qwiForward97(&a[static_cast<std::size_t>(x)], n, w);
        // Even positions are low-pass, so the low half rounds up: m=5 gives 3 low and 2 high
        // columns.
        const int lw = (m + 1) / 2, lh = (n + 1) / 2, hw = m - lw, hh = n - lh;
        auto take = [&](int b, int bw, int bh, int dy, int dx) {
            auto& out = bands[static_cast<std::size_t>(b)];
            for (int y = 0; y < bh; ++y)
                for (int x = 0; x < bw; ++x) out.push_back(a[static_cast<std::size_t>((2 * y + dy) * w + 2 * x + dx)]);
        };
        // Odd columns on even rows, even columns on odd rows, then odd on both.
        take(3 * k + 1, hw, lh, 0, 1);
        take(3 * k + 2, lw, hh, 1, 0);
        take(3 * k + 3, hw, hh, 1, 1);
        // The even-even samples are gathered, then packed into the top-left corner as the next
        // level's input.
        std::vector<double> low;
        for (int y = 0; y < lh; ++y)
            for (int x = 0; x < lw; ++x) low.push_back(a[static_cast<std::size_t>(2 * y * w + 2 * x)]);
        for (int y = 0; y < lh; ++y)
            for (int x = 0; x < lw; ++x) a[static_cast<std::size_t>(y * w + x)] = low[static_cast<std::size_t>(y * lw + x)];
        m = lw;
        n = lh;
    }
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < m; ++x) bands[0].push_back(a[static_cast<std::size_t>(y * w + x)]);
    return bands;
}

void appendBe32(Bytes& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// Whole-sample symmetric extension with period 2n-2: for n=4, index -1 reads 1 and index 4 reads
// 2. A length of 0 or 1 is left as is.
void qwiForward97(double* x, int n, int stride) {
    if (n <= 1) return;
    const int period = 2 * n - 2;
    auto at = [&](int j) -> double& {
        int m = j % period;
        if (m < 0) m += period;
        if (m >= n) m = period - m;
        return x[static_cast<std::ptrdiff_t>(m) * stride];
    };
    // Four lifting steps alternate odd and even samples, each reading neighbours the previous step
    // just changed; the last line divides evens by kEven and odds by kOdd.
    for (int j = 1; j < n; j += 2) at(j) += kAlpha * (at(j - 1) + at(j + 1));
    for (int j = 0; j < n; j += 2) at(j) += kBeta * (at(j - 1) + at(j + 1));
    for (int j = 1; j < n; j += 2) at(j) += kGamma * (at(j - 1) + at(j + 1));
    for (int j = 0; j < n; j += 2) at(j) += kDelta * (at(j - 1) + at(j + 1));
    for (int j = 0; j < n; ++j) at(j) /= (j & 1) ? kOdd : kEven;
}

QwiEncoded encodeQwi(const QwiPicture& picture, const QwiOptions& opt) {
    QwiEncoded result;
    const int W = static_cast<int>(picture.width), H = static_cast<int>(picture.height);
    const int comps = picture.channels;
    const int L = opt.levels;
    const int bandCount = 3 * L + 1;

    // Component planes, level-shifted.
    int hs[3] = {1, 1, 1}, vs[3] = {1, 1, 1};
    // Subsampling gives component 0 factor 2 both ways and the others 1, so the chroma planes come
    // out half size.
    if (opt.subsample && comps == 3) hs[0] = vs[0] = 2;
    const int hmax = hs[0], vmax = vs[0];
    std::vector<std::vector<double>> full(static_cast<std::size_t>(comps), std::vector<double>(static_cast<std::size_t>(W * H)));
    for (int i = 0; i < W * H; ++i) {
        const std::uint8_t* px = &picture.samples[static_cast<std::size_t>(i * comps)];
        // Full-range BT.601 weights put Y down by 128, while the chroma differences are already
        // centred on zero. Otherwise, including the 2-channel case, each channel is just shifted
        // by 128.
        if (opt.ycbcr && comps == 3) {
            double r = px[0], g = px[1], b = px[2];
            full[0][static_cast<std::size_t>(i)] = 0.299 * r + 0.587 * g + 0.114 * b - 128;
            full[1][static_cast<std::size_t>(i)] = -0.168736 * r - 0.331264 * g + 0.5 * b;
            full[2][static_cast<std::size_t>(i)] = 0.5 * r - 0.418688 * g - 0.081312 * b;
        } else {
            for (int c = 0; c < comps; ++c) full[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] = px[c] - 128.0;
        }
    }
    for (int c = 0; c < comps; ++c) {
        const int hd = hmax / hs[c], vd = vmax / vs[c];
        const int cw = ceilDiv(W, hd), ch = ceilDiv(H, vd);
        std::vector<std::int8_t> plane(static_cast<std::size_t>(cw * ch));
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) {
                double sum = 0;
                int count = 0;
                for (int dy = 0; dy < vd; ++dy)
                    for (int dx = 0; dx < hd; ++dx) {
                        int sy = y * vd + dy, sx = x * hd + dx;
                        if (sy < H && sx < W) {
                            sum += full[static_cast<std::size_t>(c)][static_cast<std::size_t>(sy * W + sx)];
                            ++count;
                        }
                    }
                // Each sample is the mean of its block, clipped at the picture edge, rounded half
                // away from zero and clamped to int8. With W=5 and hd=2, cw is 3 and the last
                // column averages one source column.
                plane[static_cast<std::size_t>(y * cw + x)] =
                    static_cast<std::int8_t>(std::clamp(std::lround(sum / count), -128L, 127L));
            }
        result.planes.push_back(std::move(plane));
        result.planeWidths.push_back(static_cast<unsigned>(cw));
        result.planeHeights.push_back(static_cast<unsigned>(ch));
    }

    // Tiles, transform and quantisation.
    const int tileW = opt.tileExponentW ? 1 << opt.tileExponentW : W;
    // An exponent of 0 gives one tile spanning the picture that way.
    const int tileH = opt.tileExponentH ? 1 << opt.tileExponentH : H;
    const int across = ceilDiv(W, tileW), down = ceilDiv(H, tileH), tileCount = across * down;
    const std::int32_t* weights = opt.customWeights ? opt.customWeights->data() : qov::kQwiWeights[opt.weightSet & 1];
    const std::uint64_t qv = static_cast<std::uint64_t>(opt.quantiser);
    auto stepOf = [&](int b) {
        // The step is in 1/65536 units and never drops below 65536 (1.0): quantiser 4 with weight
        // 65536 gives 262144, a step of 4.0.
        std::uint64_t s = (qv << 32) / static_cast<std::uint32_t>(weights[b]);
        return s <= 65536 ? 65536.0 : static_cast<double>(static_cast<std::uint32_t>(s));
    };
    // The rounding offset the decoder adds (component 0, all data decoded).
    auto offsetOf = [&](int c, int b) -> double {
        // Layout 1 uses half the band's step except for band 0 when there are no levels. Layout 2
        // gives band 0 nothing and earlier levels half their own step. Its last level takes half
        // of band 3(L-2)+3's step: with L=2, bands 4 to 6 use floor(stepOf(3)/2).
        if (c != 0) return 0;
        if (opt.layout == 1) return b == 0 ? (L >= 1 ? std::floor(stepOf(0) / 2) : 0) : std::floor(stepOf(b) / 2);
        if (b == 0) return 0;
        const int k = (b - 1) / 3;
        if (k < L - 1) return std::floor(stepOf(b) / 2);
        return L >= 2 ? std::floor(stepOf(3 * (L - 2) + 3) / 2) : 0;
    };
    std::vector<EncTile> tiles(static_cast<std::size_t>(tileCount));
    const int ov = opt.overlap ? 1 : 0;
    int M = 0;
    for (int t = 0; t < tileCount; ++t) {
        EncTile& tile = tiles[static_cast<std::size_t>(t)];
        tile.quantiser = opt.quantiser;
        for (int c = 0; c < comps; ++c) {
            // Tile size and origin are counted in this plane's samples. Overlap adds one column
            // and one row, trimmed at the plane edge. A tile wholly past a smaller plane's edge
            // gets a size of zero or less and empty bands.
            const int tw = tileW / (hmax / hs[c]), th = tileH / (vmax / vs[c]);
            const int cw = static_cast<int>(result.planeWidths[static_cast<std::size_t>(c)]);
            const int ch = static_cast<int>(result.planeHeights[static_cast<std::size_t>(c)]);
            const int x0 = (t % across) * tw, y0 = (t / across) * th;
            const int w = std::min(tw + ov, cw - x0), h = std::min(th + ov, ch - y0);
            EncTileComponent tc;
            std::vector<std::vector<double>> bands;
            if (w > 0 && h > 0) {
                std::vector<double> a(static_cast<std::size_t>(w * h));
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        a[static_cast<std::size_t>(y * w + x)] =
                            result.planes[static_cast<std::size_t>(c)][static_cast<std::size_t>((y0 + y) * cw + x0 + x)];
                bands = forward2D(std::move(a), w, h, L);
            } else {
                bands.assign(static_cast<std::size_t>(bandCount), {});
            }
            qov::QwiTileComponent geometry{};
            geometry.width = static_cast<std::int16_t>(std::max(w, 0));
            geometry.height = static_cast<std::int16_t>(std::max(h, 0));
            // Band sizes come from WaveletTransform::ComputeBands; entries past a transformed
            // band's length stay zero.
            qov::WaveletTransform::ComputeBands(&geometry, L);
            for (int b = 0; b < bandCount; ++b) {
                EncBand band;
                band.w = std::max<int>(geometry.bands[b].width, 0);
                band.h = std::max<int>(geometry.bands[b].height, 0);
                const std::size_t size = static_cast<std::size_t>(band.w * band.h);
                band.words.assign(size, 0);
                band.magnitude.assign(size, 0);
                band.negative.assign(size, 0);
                const double step = stepOf(b), off = offsetOf(c, b);
                unsigned maxM = 0;
                for (std::size_t i = 0; i < size && i < bands[static_cast<std::size_t>(b)].size(); ++i) {
                    const double v = bands[static_cast<std::size_t>(b)][i];
                    const double target = std::fabs(v) * 65536.0;
                    // The magnitude whose reconstruction (m x step + offset, or 0) lies nearest.
                    double t0 = std::floor((target - off) / step);
                    // Only floor and floor+1 are tried, and a magnitude beats 0 only when strictly
                    // closer. With step 65536, offset 32768 and v=2.3, the target is about 150733
                    // and t0 is 1. Magnitude 1 misses by about 52429 and 2 by about 13107, so 2
                    // wins.
                    long best = 0;
                    double bestError = target;
                    for (long m = std::max(0L, static_cast<long>(t0)); m <= static_cast<long>(t0) + 1; ++m) {
                        if (m == 0) continue;
                        double e = std::fabs(m * step + off - target);
                        if (e < bestError) bestError = e, best = m;
                    }
                    // The cap keeps every plane count at 15 or less, which fits the 4-bit fields
                    // writeHeaders writes.
                    best = std::min(best, 32767L);
                    band.magnitude[i] = static_cast<std::uint16_t>(best);
                    band.negative[i] = v < 0 && best != 0;
                    maxM = std::max(maxM, static_cast<unsigned>(best));
                }
                while (maxM >> band.planes) ++band.planes;
                // The plane count is the bit length of the largest magnitude (5 gives 3), raised
                // to the band maximum per component, at least 1.
                tc.planes = std::max(tc.planes, band.planes);
                tc.bands.push_back(std::move(band));
            }
            tc.planes = std::max(tc.planes, 1);
            M = std::max(M, tc.planes);
            tile.components.push_back(std::move(tc));
        }
    }

    // Equiprobable bits, most significant first: each tile-component's plane count and each
    // band's, 4 bits each, then every tile's quantiser in 8 bits.
    auto writeHeaders = [&](RangeEncoder& rc) {
        auto bits = [&](unsigned v, int n) {
            for (int i = n - 1; i >= 0; --i) rc.encodeBinary(1, 1, (v >> i) & 1);
        };
        for (EncTile& tile : tiles)
            for (EncTileComponent& tc : tile.components) {
                bits(static_cast<unsigned>(tc.planes), 4);
                for (EncBand& band : tc.bands) bits(static_cast<unsigned>(band.planes), 4);
            }
        for (EncTile& tile : tiles) bits(static_cast<unsigned>(tile.quantiser), 8);
    };

    ChunkWriter out(qov::Format::Qwi);
    // Bytes 0-3 hold width and height. Byte 4 holds the tile exponents, byte 5 overlap, order and
    // weight set, byte 6 components, transform and levels. Bytes 8-10 are the vertical factors and
    // 11-13 the horizontal.
    Bytes header(14, 0);
    header[0] = static_cast<std::uint8_t>(W >> 8), header[1] = static_cast<std::uint8_t>(W);
    header[2] = static_cast<std::uint8_t>(H >> 8), header[3] = static_cast<std::uint8_t>(H);
    header[4] = static_cast<std::uint8_t>(opt.tileExponentW << 4 | opt.tileExponentH);
    const int order = opt.layout == 1 ? 0 : opt.order;
    header[5] = static_cast<std::uint8_t>((opt.overlap ? 0x80 : 0) | order << 5 | (opt.weightSet & 1));
    header[6] = static_cast<std::uint8_t>(comps << 6 | (opt.ycbcr ? 3 : 0) << 3 | L);
    header[7] = static_cast<std::uint8_t>(opt.headerByte7);
    for (int c = 0; c < comps; ++c) {
        header[static_cast<std::size_t>(8 + c)] = static_cast<std::uint8_t>(vs[c]);
        header[static_cast<std::size_t>(11 + c)] = static_cast<std::uint8_t>(hs[c]);
    }
    Bytes weightsPayload;
    if (opt.customWeights)
        for (std::int32_t w : *opt.customWeights) appendBe32(weightsPayload, static_cast<std::uint32_t>(w));

    std::vector<Bytes> dataChunks;
    if (opt.layout == 1) {
        RangeEncoder rc;
        UnitCoder coder(rc);
        writeHeaders(rc);
        // Plane-major over the whole picture: for each plane from the top, every tile, component
        // and band with that many planes goes into one stream.
        for (int p = M; p >= 1; --p)
            for (EncTile& tile : tiles)
                for (EncTileComponent& tc : tile.components) {
                    if (tc.planes < p) continue;
                    for (int b = 0; b < bandCount; ++b)
                        if (tc.bands[static_cast<std::size_t>(b)].planes >= p)
                            coder.code(tc.bands[static_cast<std::size_t>(b)], qov::QWIOrientation(b), p);
                }
        result.stream = rc.finish();
        // The stream size is appended so the last piece reaches the end, cuts past the end are
        // clamped, and ones behind the previous cut are dropped. A 100-byte stream cut at {30, 10,
        // 200} gives [0,30), [30,100) and an empty [100,100).
        std::size_t from = 0;
        std::vector<std::size_t> cuts = opt.cuts;
        cuts.push_back(result.stream.size());
        for (std::size_t cut : cuts) {
            cut = std::min(cut, result.stream.size());
            if (cut < from) continue;
            dataChunks.emplace_back(result.stream.begin() + static_cast<std::ptrdiff_t>(from),
                                    result.stream.begin() + static_cast<std::ptrdiff_t>(cut));
            from = cut;
        }
    } else {
        // Sub-block: 0xFF, the kind, then the 32-bit length of what follows, including the 2-byte
        // tile index when present. The index and the payload come after.
        auto sub = [](Bytes& to, int kind, const Bytes& payload, int tileIndex) {
            to.push_back(0xFF);
            to.push_back(static_cast<std::uint8_t>(kind));
            appendBe32(to, static_cast<std::uint32_t>(payload.size() + (tileIndex >= 0 ? 2 : 0)));
            if (tileIndex >= 0) appendBe16(to, static_cast<unsigned>(tileIndex));
            to.insert(to.end(), payload.begin(), payload.end());
        };
        // Kind 0 (side information, in its own stream) and optional kind 1 (one nibble pair per
        // byte) lead only tile 0's chunk.
        Bytes first;
        RangeEncoder hrc;
        writeHeaders(hrc);
        sub(first, 0, hrc.finish(), -1);
        if (!opt.stopMarkers.empty()) {
            Bytes list;
            for (auto [a, b] : opt.stopMarkers) list.push_back(static_cast<std::uint8_t>(a << 4 | b));
            sub(first, 1, list, -1);
        }
        for (int t = 0; t < tileCount; ++t) {
            EncTile& tile = tiles[static_cast<std::size_t>(t)];
            Bytes chunk = t == 0 ? first : Bytes{};
            std::size_t marker = 0;
            // Markers match strictly in list order, restarting for each tile; one that never
            // matches blocks all later ones.
            auto test = [&](int a, int b) {
                if (marker < opt.stopMarkers.size() && opt.stopMarkers[marker] == std::pair<int, int>{a, b}) {
                    ++marker;
                    return true;
                }
                return false;
            };
            // Each endPart finishes and resets rc, so the coder carries on into a fresh stream for
            // the tile's next kind-2 part.
            RangeEncoder rc;
            UnitCoder coder(rc);
            int parts = 0;
            auto unit = [&](int c, int b, int p) {
                EncBand& band = tile.components[static_cast<std::size_t>(c)].bands[static_cast<std::size_t>(b)];
                if (band.planes >= p) coder.code(band, qov::QWIOrientation(b), p);
            };
            auto endPart = [&] {
                sub(chunk, 2, rc.finish(), t);
                ++parts;
            };
            // Plane-major: a marker (b, p) ends the part after band b of plane p, and (15, p) ends
            // it after the plane's last band. test(15, p) runs first, so it is consumed even when
            // (b, p) matched. The final unit never ends a part, since the closing endPart does.
            if (order == 1) {
                for (int p = M; p >= 1; --p) {
                    bool stop = false;
                    for (int b = 0; b < bandCount; ++b) {
                        for (int c = 0; c < comps; ++c) unit(c, b, p);
                        stop = test(b, p);
                        if (b == bandCount - 1) stop = test(15, p) || stop;
                        if (stop && !(p == 1 && b == bandCount - 1)) endPart();
                    }
                }
            } else {
                // Band-major: all planes of band b for every component, and (b, 15) ends the part
                // unless b is the last band.
                for (int b = 0; b < bandCount; ++b) {
                    for (int p = M; p >= 1; --p)
                        for (int c = 0; c < comps; ++c) unit(c, b, p);
                    if (test(b, 15) && b != bandCount - 1) endPart();
                }
            }
            endPart();
            dataChunks.push_back(std::move(chunk));
        }
    }

    auto addWeights = [&] {
        if (opt.customWeights) out.add(4, weightsPayload);
    };
    // Either one marker up front holding the data chunk count capped at 15, or a numbered one
    // before each data chunk. Weights (type 4) go before or after the header (type 2).
    if (!opt.markerPerChunk) out.add(0, {static_cast<std::uint8_t>(std::min<std::size_t>(dataChunks.size(), 15)), 0});
    if (!opt.weightsAfterHeader) addWeights();
    out.add(2, header, true);
    if (opt.weightsAfterHeader) addWeights();
    int running = 0;
    for (Bytes& chunk : dataChunks) {
        if (opt.markerPerChunk) {
            out.add(0, {static_cast<std::uint8_t>(running << 4 | 1), 0});
            ++running;
        }
        // Type 20 carries layout 1 data and type 21 layout 2 tile parts.
        out.add(opt.layout == 1 ? 20 : 21, std::move(chunk));
    }
    result.file = out.bytes();
    return result;
}

}  // namespace qovenc
