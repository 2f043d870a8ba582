/*
 * Checks the QWI wavelet image decoder piece by piece and then end to end. The first tests call
 * decoder internals directly: significance and sign contexts, neighbour flag bits, the adaptive
 * bit model, bit-plane refinement, band geometry and the inverse lifting against a
 * double-precision model. The later tests encode synthetic pictures with the test encoder
 * (`encodeQwi`, which also keeps the coded planes) and decode them through the exported QwiBirth,
 * QwiGetWH, QwiGetRGB and QwiDeath calls or through QWIDecodeStream. They cover exact round trips,
 * lossy quality, chunk splits, layout 2 sub-chunks, header and chunk rejection, and allocation
 * failure. Most failures are checked through the status text the decoder writes to stderr.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "system_stderr.h"
#include "encoders/qwiencoder.h"
#include "encoders/rangeencoder.h"
#include "engine/MemReader.h"
#include "imagecodecs/codec.h"
#include "imagecodecs/qwi.h"
#include "support.h"

namespace {

using qovenc::Bytes;
using qovenc::QwiOptions;
using qovenc::QwiPicture;

// A photo-like picture: smooth gradients, a disc, fine texture and a little noise.
QwiPicture photo(unsigned w, unsigned h, int channels, unsigned seed = 1) {
    // The generator is seeded per call, so the same arguments always give the same samples. Tests
    // that encode one picture several times and compare the decodes depend on this.
    std::mt19937 random(seed);
    QwiPicture p;
    p.width = w;
    p.height = h;
    p.channels = channels;
    // Samples are interleaved: the sample for (x, y, c) is at (y * w + x) * channels + c. The size
    // is widened to size_t before the multiplication.
    p.samples.resize(std::size_t{w} * h * static_cast<unsigned>(channels));
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                // Inside a disc centred at (w/2, h/3), the base wave is replaced, where dx² + dy²
                // < w*h/10. For example, at 40 x 24 the centre is (20, 8) and the squared radius
                // is 96.
                double dx = x - w / 2.0, dy = y - h / 3.0;
                double v = 90 + 60 * std::sin(x * 0.07 + c) + 40 * std::cos(y * 0.05 * (c + 1));
                if (dx * dx + dy * dy < w * h / 10.0) v = 200 - 30 * c + 10 * std::sin(x * 0.9);
                // random() % 7 gives 0..6, so the noise lies in -3..+3.
                v += static_cast<int>(random() % 7) - 3;
                // The value is clamped to 0..255 before the cast, so it truncates toward zero and
                // never wraps.
                p.samples[(std::size_t{y} * w + x) * static_cast<unsigned>(channels) + static_cast<unsigned>(c)] =
                    static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
            }
    return p;
}

// Holds the outcome of one pass through the exports. gotSize is what QwiGetWH returned, gotPixels
// is what QwiGetRGB returned, rgb holds the bytes the writer received, and stderrText holds
// everything written to stderr from birth to death.
struct Decoded {
    bool gotSize = false, gotPixels = false;
    unsigned width = 0, height = 0;
    Bytes rgb;
    std::string stderrText;
};

// The reader starts 8 bytes into the file. The hand-made offsets later in this file (8 + 6 + 18)
// count those same 8 bytes.
Decoded decode(const Bytes& file, MemoryManager* memory = MemoryManager::S(true)) {
    Decoded d;
    MemReader reader(file.data(), static_cast<int>(file.size()));
    reader.Seek(8);
    // Capture starts before QwiBirth and is read after QwiDeath, so messages from every stage,
    // including clean-up, land in stderrText.
    ztest::captureSystemStderr();
    void* handle = QwiBirth(memory, &reader);
    d.gotSize = QwiGetWH(handle, &d.width, &d.height);
    // QwiGetRGB is still called when the size is unknown, with a zero-capacity writer. This lets
    // the failure path of the pixel export run and report too.
    MemWriter writer(d.gotSize ? codectest::pictureCapacity(d.width, d.height) : 0);  // the whole picture, as the engine sizes it
    d.gotPixels = QwiGetRGB(handle, &writer);
    // If nothing was written, writer.data stays null and rgb stays empty. Several tests check this
    // with ASSERT_FALSE(empty()).
    if (writer.data) d.rgb.assign(writer.data, writer.data + writer.length);
    QwiDeath(handle);
    d.stderrText = ztest::capturedSystemStderr();
    return d;
}

// Coded plane values are centred on zero. Adding 128 and clamping maps them to bytes, so -200
// becomes 0, 10 becomes 138 and 200 becomes 255.
std::uint8_t clampSample(int v) { return static_cast<std::uint8_t>(std::clamp(v + 128, 0, 255)); }

// What the decoder must output for the planes the encoder coded (exact at 0 levels and q = 0).
Bytes expectedRgb(const qovenc::QwiEncoded& enc, const QwiPicture& pic, const QwiOptions& opt) {
    Bytes out;
    const unsigned W = pic.width, H = pic.height;
    auto sample = [&](int c, unsigned x, unsigned y) -> int {
        // The horizontal and vertical factors are ceil(picture size / plane size), and a pixel
        // reads the plane sample at (x / hd, y / vd). For example, a width of 33 with a plane
        // width of 17 gives hd = (33 + 16) / 17 = 2, so x = 32 reads plane column 16.
        unsigned hd = (W + enc.planeWidths[static_cast<std::size_t>(c)] - 1) / enc.planeWidths[static_cast<std::size_t>(c)];
        unsigned vd = (H + enc.planeHeights[static_cast<std::size_t>(c)] - 1) / enc.planeHeights[static_cast<std::size_t>(c)];
        return enc.planes[static_cast<std::size_t>(c)][(y / vd) * enc.planeWidths[static_cast<std::size_t>(c)] + x / hd];
    };
    for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; ++x) {
            if (pic.channels == 1) {
                std::uint8_t v = clampSample(sample(0, x, y));
                out.insert(out.end(), {v, v, v});
            } else if (opt.ycbcr) {
                // 64-bit arithmetic keeps the products of large plane values and the
                // 16-bit-fraction coefficients from overflowing. Adding 32768 before each shift by
                // 16 rounds to the nearest integer.
                std::int64_t Y = sample(0, x, y), cb = sample(1, x, y), cr = sample(2, x, y);
                int r = static_cast<int>(Y + ((cr * 91881 + 32768) >> 16));
                // Green adds both chroma products before a single shift, so it rounds once rather
                // than twice.
                int g = static_cast<int>(Y + ((cb * -22554 + 32768 + cr * -46802) >> 16));
                int b = static_cast<int>(Y + ((cb * 116130 + 32768) >> 16));
                out.insert(out.end(), {clampSample(r), clampSample(g), clampSample(b)});
            } else {
                for (int c = 0; c < 3; ++c) out.push_back(clampSample(sample(c, x, y)));
            }
        }
    return out;
}

// The sum is taken over a's length, so b must be at least that long. Identical inputs return 99, a
// ceiling the quality tests compare against. For example, an error of 1 in every byte gives
// 10·log10(65025), about 48.1 dB.
double psnr(const Bytes& a, const Bytes& b) {
    double se = 0;
    for (std::size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
    // The sample differences are computed in int after promotion from uint8_t, so they can be
    // negative and are squared exactly.
    return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / se);
}

// Returns the largest absolute byte difference, taken over a's length.
int maxDifference(const Bytes& a, const Bytes& b) {
    int d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(a[i] - b[i]));
    return d;
}

// Builds the RGB bytes the decoder should output for an exactly coded picture. Three-channel
// samples are already interleaved RGB. Any other channel count has each sample repeated three
// times.
Bytes greyToRgb(const QwiPicture& p) {
    if (p.channels == 3) return p.samples;
    Bytes out;
    for (std::uint8_t v : p.samples) out.insert(out.end(), {v, v, v});
    return out;
}

// A hand-made stream: marker, header, then whatever the test adds.
qovenc::ChunkWriter handMade(Bytes header) {
    qovenc::ChunkWriter w(qov::Format::Qwi);
    w.add(0, {0x01, 0});
    w.add(2, std::move(header), true);
    return w;
}

// Builds the 14-byte header payload: width and height as big-endian 16-bit values, then the three
// bytes b4 to b6 that the rejection cases vary, then a fixed tail. The good header uses 0, 0 and
// 0x40. Single-field changes to it, such as 0x45 in b6 or 0x50 in b4, must be refused.
Bytes header14(unsigned w, unsigned h, int b4, int b5, int b6, int comps = 1) {
    Bytes b{static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(h >> 8),
            static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(b4), static_cast<std::uint8_t>(b5),
            static_cast<std::uint8_t>(b6), 0, 1, 1, 1, 1, 1, 1};
    (void)comps;
    return b;
}

// ---- contexts and models ----

// T.800 Table D.1, written as its rows: (sum of horizontal, vertical, diagonal significant
// neighbours) -> context, for the LL/LH table; HL exchanges H and V; HH keys on D first.
int tableD1(int h, int v, int d, int orientation) {
    // Orientation 1 reads the table with horizontal and vertical exchanged. Orientation 0 looks up
    // the 4 x 3 grid by the diagonal count, capped at 3, and then by h + v, capped at 2.
    if (orientation == 1) std::swap(h, v);
    if (orientation == 0) {
        static const int hh[4][3] = {{0, 1, 2}, {3, 4, 5}, {6, 7, 7}, {8, 8, 8}};  // [min(d,3)][min(h+v,2)]
        return hh[std::min(d, 3)][std::min(h + v, 2)];
    }
    struct Row { int h, v, dMin, dMax, context; };
    // The rows are tried in order and the first match wins. A v of -1 matches any vertical count,
    // and each row accepts diagonal counts from dMin to dMax. For example, h = 1, v = 0, d = 2
    // misses the first three rows and stops at {1, 0, 1, 4, 6}, giving 6.
    static const Row rows[] = {{2, -1, 0, 4, 8}, {1, 1, 0, 4, 7}, {1, 2, 0, 4, 7}, {1, 0, 1, 4, 6}, {1, 0, 0, 0, 5},
                               {0, 2, 0, 4, 4}, {0, 1, 0, 4, 3}, {0, 0, 2, 4, 2}, {0, 0, 1, 1, 1}, {0, 0, 0, 0, 0}};
    for (const Row& r : rows)
        if (r.h == h && (r.v == -1 || r.v == v) && d >= r.dMin && d <= r.dMax) return r.context;
    // -1 is returned only for a combination no row covers, and this fails the comparison.
    return -1;
}

TEST(QwiContexts, SignificanceTablesFollowTableD1) {
    // One table per orientation, indexed by an 8-bit neighbour byte.
    std::uint8_t tables[3][256];
    qov::QWIBuildSignificanceTables(tables);
    for (int o = 0; o < 3; ++o)
        for (unsigned n = 0; n < 256; ++n) {
            // The neighbour byte is read as two vertical bits (0x03), two horizontal bits (0x0C)
            // and four diagonal bits (0xF0). For example, n = 0x35 gives h = 1, v = 1 and d = 2.
            // Every one of the 256 bytes is checked for all three orientations.
            int h = std::popcount(n & 0x0Cu), v = std::popcount(n & 0x03u), d = std::popcount(n & 0xF0u);
            ASSERT_EQ(tables[o][n], tableD1(h, v, d, o)) << "orientation " << o << " byte " << n;
        }
    // Only these four band indices are checked. Bands 0 and 5 use the table at index 2, band 4
    // uses index 1, and band 6 uses index 0.
    EXPECT_EQ(qov::QWIOrientation(0), 2);
    EXPECT_EQ(qov::QWIOrientation(4), 1);
    EXPECT_EQ(qov::QWIOrientation(5), 2);
    EXPECT_EQ(qov::QWIOrientation(6), 0);
}

// Owns the coefficient words and points the band at them. The vector must not be resized while the
// band is in use. at(r, c) reads the word for row r, column c in row-major order.
struct BandFixture {
    int w, h;
    std::vector<std::uint32_t> words;
    qov::QwiBand band{};
    BandFixture(int width, int height) : w(width), h(height), words(static_cast<std::size_t>(width * height)) {
        band.width = static_cast<std::int16_t>(w);
        band.height = static_cast<std::int16_t>(h);
        band.coefficients = words.data();
    }
    std::uint32_t at(int r, int c) const { return words[static_cast<std::size_t>(r * w + c)]; }
};

TEST(QwiContexts, SignContexts) {
    struct Case {
        int w, h, row, column;
        std::vector<std::pair<int, int>> negatives, positives;  // significant neighbours to set
        int context;
    };
    const Case cases[] = {
        {3, 3, 1, 1, {}, {}, 13},                 // four insignificant neighbours count +1 each
        {1, 3, 1, 0, {}, {}, 10},                 // width 1: Ht = 0, Vt = +1
        {1, 3, 1, 0, {{0, 0}, {2, 0}}, {}, 10},   // Ht = 0, Vt = -1
        {1, 3, 1, 0, {{0, 0}}, {}, 9},            // below +1, above -1: Vt = 0
        {3, 3, 1, 1, {{1, 2}}, {}, 10},           // right -1, left +1: Ht = 0, Vt = +1
        {3, 3, 1, 1, {{1, 0}, {1, 2}}, {}, 11},   // Ht = -1, Vt = +1
        {3, 3, 1, 1, {{1, 0}, {1, 2}, {0, 1}, {2, 1}}, {}, 13},
        {3, 2, 1, 1, {}, {}, 13},                 // last row, above +1: Vt = +1
        {3, 2, 1, 1, {{0, 1}}, {}, 12},           // last row, above -1, left +1: Vt = 0
        {3, 2, 1, 1, {{0, 1}, {1, 0}}, {}, 10},   // last row, above -1, left -1: Vt = -1; right +1: Ht = 0
        {3, 1, 0, 1, {{0, 0}}, {}, 10},           // height 1: Vt from the left value (-1); Ht 0
        {3, 1, 0, 1, {}, {}, 12},                 // height 1, left +1: Vt = 0, Ht = +1
    };
    // Each case gets a new fixture, so flags from earlier cases never leak in. A negative
    // neighbour is first marked significant and then negative.
    for (const Case& c : cases) {
        BandFixture f(c.w, c.h);
        for (auto [r, col] : c.negatives) {
            qov::QWISetSignificant(f.band, r, col);
            qov::QWISetNegative(f.band, r, col);
        }
        for (auto [r, col] : c.positives) qov::QWISetSignificant(f.band, r, col);
        EXPECT_EQ(qov::QWISignContext(f.band, c.row, c.column), c.context)
            << c.w << "x" << c.h << " at " << c.row << "," << c.column;
    }
}

TEST(QwiContexts, NeighbourBitsAtCornersAndEdges) {
    BandFixture f(3, 3);
    // Marking a coefficient significant also sets flags in its neighbours' words. At the (0, 0)
    // corner, only the right, lower and lower-right words exist to receive them.
    qov::QWISetSignificant(f.band, 0, 0);
    qov::QWISetNegative(f.band, 0, 0);
    // The negative sign reaches the horizontal and vertical neighbours as kLeftNegative and
    // kAboveNegative. The diagonal neighbour gets kAboveLeft only, with no sign bit.
    EXPECT_EQ(f.at(0, 0), qov::qwibits::kSignificant | qov::qwibits::kNegative);
    EXPECT_EQ(f.at(0, 1), qov::qwibits::kLeft | qov::qwibits::kLeftNegative);
    EXPECT_EQ(f.at(1, 0), qov::qwibits::kAbove | qov::qwibits::kAboveNegative);
    EXPECT_EQ(f.at(1, 1), qov::qwibits::kAboveLeft);
    // Flags accumulate: (1, 1) keeps kAboveLeft from (0, 0) and gains kBelowRight from (2, 2).
    qov::QWISetSignificant(f.band, 2, 2);
    EXPECT_EQ(f.at(1, 1), qov::qwibits::kAboveLeft | qov::qwibits::kBelowRight);
    EXPECT_EQ(f.at(2, 1), qov::qwibits::kRight);
    EXPECT_EQ(f.at(1, 2), qov::qwibits::kBelow);
    BandFixture g(3, 3);
    // With only the centre significant, each of the eight neighbours gets the flag naming the
    // direction back to the centre. The centre gets kSignificant alone, since it has no
    // significant neighbours and no sign was set.
    qov::QWISetSignificant(g.band, 1, 1);
    const std::uint32_t expected[3][3] = {
        {qov::qwibits::kBelowRight, qov::qwibits::kBelow, qov::qwibits::kBelowLeft},
        {qov::qwibits::kRight, qov::qwibits::kSignificant, qov::qwibits::kLeft},
        {qov::qwibits::kAboveRight, qov::qwibits::kAbove, qov::qwibits::kAboveLeft}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(g.at(r, c), expected[r][c]) << r << "," << c;
    // A coefficient whose only flag is one diagonal neighbour gets refinement context 15. A
    // significant coefficient with no significant neighbours gets 14.
    EXPECT_EQ(qov::QWIRefinementContext(g.band, 0, 0), 15);
    EXPECT_EQ(qov::QWIRefinementContext(g.band, 1, 1), 14);
}

TEST(QwiContexts, ModelUpdateHalvesAboveSum255) {
    std::uint16_t model[2] = {1, 1};
    // Starting from counts {1, 1}, 253 updates with bit 0 raise the first count to 254, so the sum
    // is 255 and no halving has happened yet.
    for (int i = 0; i < 253; ++i) qov::QWIUpdateModel(model, 0);
    EXPECT_EQ(model[0], 254);
    // One more update takes the sum past 255 and both counts are halved, leaving 128 and 1.
    qov::QWIUpdateModel(model, 0);
    EXPECT_EQ(model[0], 128);
    EXPECT_EQ(model[1], 1);
    std::uint16_t models[18][2];
    // There are 18 context models. The checks cover context 0, which starts at {29, 5}, and the
    // first count of context 17, which starts at 1.
    qov::QWIResetModels(models);
    EXPECT_EQ(models[0][0], 29);
    EXPECT_EQ(models[0][1], 5);
    EXPECT_EQ(models[17][0], 1);
}

TEST(QwiContexts, MagnitudesRefineToTheMiddleAndTheExactValue) {
    // A 1 x 1 band whose coefficient becomes significant at plane 3 (run mode, offset 0, sign +),
    // then is refined with 1 at plane 2 and 0 at plane 1: 6, 7, 6.
    qovenc::RangeEncoder rc;
    // Every bit is coded with equal counts {1, 1}. The decoder's header model below is also {1,
    // 1}, so the decoder reads back this exact bit sequence.
    for (int bit : {1, 0, 0, 0, 1, 0}) rc.encodeBinary(1, 1, bit);
    Bytes stream = rc.finish();
    qov::RangeDecoder decoder{};
    ASSERT_EQ(qov::rcDecodeStart(stream.data(), static_cast<int>(stream.size()), qov::kRcNewStream, &decoder), 0u);
    std::uint16_t models[18][2];
    const std::uint16_t header[2] = {1, 1};
    std::uint8_t tables[3][256];
    qov::QWIBuildSignificanceTables(tables);
    // The coder is built from the range decoder, the 18 models, the fixed header model and the
    // orientation-0 significance table. The two trailing pointers are left null.
    qov::QwiCoder coder{&decoder, models, header, &tables[0][0], nullptr, nullptr};
    BandFixture f(1, 1);
    // The band's flags say the coefficient becomes significant at plane 3, as the comment above
    // describes.
    f.band.flags = 0x80 | 3;
    int p = 3;
    // The same band is decoded plane by plane, 3 down to 1. After each unit, the kMagnitude bits
    // must equal the expected magnitude for that plane, and the sign must stay positive at the
    // end.
    for (int expected : {6, 7, 6}) {
        qov::QwiUnitCursor cursor{};
        ASSERT_EQ(qov::QWIRunCodingUnit(coder, f.band, 2, p, cursor), qov::kUnitDone);
        EXPECT_EQ(f.at(0, 0) & qov::qwibits::kMagnitude, static_cast<unsigned>(expected)) << "plane " << p;
        --p;
    }
    EXPECT_EQ(f.at(0, 0) & qov::qwibits::kNegative, 0u);
}

TEST(QwiLayout, BandsTileEachTileComponent) {
    for (int w : {1, 2, 3, 7, 8, 64, 65})
        for (int h : {1, 2, 3, 7, 8, 64, 65})
            for (int levels = 0; levels <= 4; ++levels) {
                qov::QwiTileComponent record{};
                record.width = static_cast<std::int16_t>(w);
                record.height = static_cast<std::int16_t>(h);
                // For every size from 1 to 65 and for 0 to 4 levels, ComputeBands fills the band
                // records. Coverage is checked by mapping every band sample back to a position in
                // the w x h tile.
                qov::WaveletTransform::ComputeBands(&record, levels);
                // Every position of the interleaved tile is covered exactly once.
                std::vector<int> hits(static_cast<std::size_t>(w * h));
                int lw = w, lh = h, scale = 1;
                for (int k = levels - 1; k >= 0; --k) {
                    // The detail bands of level k are records 3k+1 to 3k+3, and the loop walks
                    // from the finest level (k = levels - 1) to the coarsest.
                    const qov::QwiBand* b = &record.bands[3 * k + 1];
                    for (int i = 0; i < 3; ++i) {
                        // The first detail band sits on odd rows and even columns, the second on
                        // even rows and odd columns, and the third on odd rows and odd columns.
                        // Positions are scaled by the current level's spacing.
                        int dy = i == 0 ? 0 : 1, dx = i == 1 ? 0 : 1;
                        for (int y = 0; y < b[i].height; ++y)
                            for (int x = 0; x < b[i].width; ++x)
                                ++hits[static_cast<std::size_t>((2 * y + dy) * scale * w + (2 * x + dx) * scale)];
                    }
                    // Each level halves the remaining low-pass size, rounding up, and doubles the
                    // spacing. For example, w = 7 with 2 levels goes 7 → 4 → 2, and the final LL
                    // band of width 2 lands at columns 0 and 4.
                    lw = (lw + 1) / 2;
                    lh = (lh + 1) / 2;
                    scale *= 2;
                }
                ASSERT_EQ(record.bands[0].width, lw);
                ASSERT_EQ(record.bands[0].height, lh);
                for (int y = 0; y < lh; ++y)
                    for (int x = 0; x < lw; ++x) ++hits[static_cast<std::size_t>(y * scale * w + x * scale)];
                // A count other than 1 means a position is either missed or covered by two bands.
                for (int v : hits) ASSERT_EQ(v, 1) << w << "x" << h << " levels " << levels;
            }
}

// ---- lifting ----

// The lifting steps in double precision on an extended copy.
std::vector<double> liftingInDouble(const std::vector<double>& in) {
    const int n = static_cast<int>(in.size());
    std::vector<double> x(static_cast<std::size_t>(n + 8));
    // Whole-sample symmetric reflection with period 2n - 2 mirrors the line about its end samples
    // without repeating them. For n = 5, j = -1 maps to 1 and j = 5 maps to 3. n must be at least
    // 2, because the period is zero at n = 1.
    auto reflect = [n](int j) {
        int period = 2 * n - 2, m = j % period;
        if (m < 0) m += period;
        return m >= n ? period - m : m;
    };
    for (int j = -4; j < n + 4; ++j) x[static_cast<std::size_t>(j + 4)] = in[static_cast<std::size_t>(reflect(j))];
    auto at = [&](int j) -> double& { return x[static_cast<std::size_t>(j + 4)]; };
    // Scaling comes first: even positions by 80621/65536 and odd positions by -53274/65536, over
    // the whole extended copy.
    for (int j = -4; j < n + 4; ++j) at(j) *= (j & 1) ? -53274 / 65536.0 : 80621 / 65536.0;
    // Each step is computed over a wide enough range for the steps after it to read valid
    // neighbours. The ranges narrow until the last step covers only odd positions inside the line.
    for (int j = -2; j <= n + 2; j += 2) at(j) -= 29065 / 65536.0 * (at(j - 1) + at(j + 1));
    for (int j = -1; j <= n + 1; j += 2) at(j) -= 57862 / 65536.0 * (at(j - 1) + at(j + 1));
    for (int j = 0; j <= n; j += 2) at(j) -= -3472 / 65536.0 * (at(j - 1) + at(j + 1));
    for (int j = 1; j < n; j += 2) at(j) -= -103949 / 65536.0 * (at(j - 1) + at(j + 1));
    return std::vector<double>(x.begin() + 4, x.begin() + 4 + n);
}

TEST(QwiLifting, OneSampleAndTwoSampleExtension) {
    // A single sample, extended and inverse-lifted, must come back unchanged.
    std::int32_t line[9] = {0, 0, 0, 0, 12345, 0, 0, 0, 0};
    qov::QWISymmetricExtend(line, 1, 4, 4, 1);
    qov::QWIInverseLifting97(line, 1, 4);
    EXPECT_EQ(line[4], 12345);
    std::int32_t two[10] = {0, 0, 0, 0, 10, 20, 0, 0, 0, 0};
    qov::QWISymmetricExtend(two, 2, 4, 4, 1);
    // With two samples, reflection without repeating the edge alternates 10, 20 outward on both
    // sides.
    const std::int32_t extended[10] = {10, 20, 10, 20, 10, 20, 10, 20, 10, 20};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(two[i], extended[i]) << i;
    std::int32_t five[13] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0, 0};
    qov::QWISymmetricExtend(five, 5, 4, 4, 1);
    // Five samples mirror about the first and last samples: 5 4 3 2 | 1 2 3 4 5 | 4 3 2 1.
    const std::int32_t five_extended[13] = {5, 4, 3, 2, 1, 2, 3, 4, 5, 4, 3, 2, 1};
    for (int i = 0; i < 13; ++i) EXPECT_EQ(five[i], five_extended[i]) << i;
}

TEST(QwiLifting, FixedPointFollowsTheRealStepsAndInvertsTheEncoder) {
    std::mt19937 random(7);
    for (int n : {2, 3, 4, 5, 9, 16, 33}) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<double> signal(static_cast<std::size_t>(n));
            std::vector<std::int32_t> line(static_cast<std::size_t>(n + 8));
            for (int i = 0; i < n; ++i) {
                // Inputs are fixed-point values with 16 fractional bits in about ±300. The same
                // values divided by 65536 feed the double-precision model.
                line[static_cast<std::size_t>(i + 4)] = static_cast<std::int32_t>(random() % (600 << 16)) - (300 << 16);
                signal[static_cast<std::size_t>(i)] = line[static_cast<std::size_t>(i + 4)] / 65536.0;
            }
            qov::QWISymmetricExtend(line.data(), n, 4, 4, 1);
            qov::QWIInverseLifting97(line.data(), n, 4);
            std::vector<double> expected = liftingInDouble(signal);
            // The fixed-point result must match the real-valued steps within 1e-3 after converting
            // back by 65536.
            for (int i = 0; i < n; ++i)
                ASSERT_NEAR(line[static_cast<std::size_t>(i + 4)] / 65536.0, expected[static_cast<std::size_t>(i)], 1e-3)
                    << "n " << n << " at " << i;
            // The encoder's forward transform is the exact inverse in real arithmetic.
            std::vector<double> forward = signal;
            // Running the forward transform and then the double-precision inverse must return the
            // signal within 1e-9.
            qovenc::qwiForward97(forward.data(), n, 1);
            std::vector<double> back = liftingInDouble(forward);
            for (int i = 0; i < n; ++i) ASSERT_NEAR(back[static_cast<std::size_t>(i)], signal[static_cast<std::size_t>(i)], 1e-9);
        }
    }
}

// ---- round trips ----

struct TripCase {
    const char* name;
    unsigned w, h;
    int channels;
    QwiOptions options;
};

// Only layout and order are set. Every other option keeps its default: no levels, no tiles and no
// colour transform, unless a test changes them.
QwiOptions opts(int layout, int order = 1) {
    QwiOptions o;
    o.layout = layout;
    o.order = order;
    return o;
}

TEST(QwiRoundTrip, ExactAtZeroLevelsAndQuantiserZero) {
    std::vector<TripCase> cases;
    auto add = [&](const char* name, unsigned w, unsigned h, int ch, QwiOptions o) { cases.push_back({name, w, h, ch, o}); };
    // Each layout runs the same eight cases: grey, RGB, YCbCr, subsampled YCbCr, 64-sample tiles
    // with and without overlap, a wide strip with subsampling, and order 2 with many tiles.
    for (int layout : {1, 2}) {
        QwiOptions o = opts(layout);
        add("grey", 37, 29, 1, o);
        add("rgb", 40, 24, 3, o);
        QwiOptions y = o;
        y.ycbcr = true;
        add("ycbcr", 33, 20, 3, y);
        y.subsample = true;
        add("ycbcr subsampled", 34, 22, 3, y);
        QwiOptions t = o;
        t.tileExponentW = 6;
        t.tileExponentH = 6;
        add("tiles 64", 150, 70, 3, t);
        t.overlap = true;
        add("tiles 64 overlap", 150, 70, 3, t);
        t.tileExponentW = 7;
        t.tileExponentH = 0;
        t.subsample = true;
        t.ycbcr = true;
        add("tiles 128 subsampled overlap", 300, 19, 3, t);
        QwiOptions o2 = opts(layout, 2);
        o2.tileExponentW = o2.tileExponentH = 6;
        add("order 2 many tiles", 200, 140, 1, o2);
    }
    for (const TripCase& c : cases) {
        QwiPicture pic = photo(c.w, c.h, c.channels);
        qovenc::QwiEncoded enc = qovenc::encodeQwi(pic, c.options);
        Decoded d = decode(enc.file);
        ASSERT_TRUE(d.gotSize && d.gotPixels) << c.name << " layout " << c.options.layout << "\n" << d.stderrText;
        EXPECT_EQ(d.width, c.w);
        EXPECT_EQ(d.height, c.h);
        // The decoder must reproduce exactly what the kept planes imply. This holds for subsampled
        // chroma too, through expectedRgb's plane sampling.
        ASSERT_EQ(d.rgb, expectedRgb(enc, pic, c.options)) << c.name << " layout " << c.options.layout;
        // Without a colour transform, nothing is lost, so the output must also equal the source
        // picture itself.
        if (!c.options.ycbcr) {
            EXPECT_EQ(d.rgb, greyToRgb(pic)) << c.name;
        }
    }
}

TEST(QwiRoundTrip, WaveletLevelsStayCloseAndDegradeWithTheQuantiser) {
    QwiPicture pic = photo(96, 80, 3, 3);
    for (int layout : {1, 2})
        for (int levels = 1; levels <= 4; ++levels) {
            QwiOptions o = opts(layout);
            o.levels = levels;
            o.quantiser = 1;
            // Odd level counts use 64-sample tiles and even ones use a tile exponent of 0, so both
            // tiled and untiled transforms are measured.
            o.tileExponentW = o.tileExponentH = levels % 2 ? 6 : 0;
            qovenc::QwiEncoded enc = qovenc::encodeQwi(pic, o);
            Decoded d = decode(enc.file);
            ASSERT_TRUE(d.gotPixels) << d.stderrText;
            // Measured: at most 3 levels off, about 50 dB.
            EXPECT_LE(maxDifference(d.rgb, pic.samples), 3) << "layout " << layout << " levels " << levels;
            EXPECT_GT(psnr(d.rgb, pic.samples), 40) << "layout " << layout << " levels " << levels;
        }
    // 99 is psnr's ceiling for identical output, so the first quantiser only has to do worse than
    // a perfect decode.
    double previous = 99;
    for (int q : {1, 8, 32, 128}) {
        QwiOptions o = opts(1);
        o.levels = 3;
        o.quantiser = q;
        o.ycbcr = true;
        o.subsample = true;
        Decoded d = decode(qovenc::encodeQwi(pic, o).file);
        ASSERT_TRUE(d.gotPixels);
        double now = psnr(d.rgb, pic.samples);
        // Quality must fall strictly at each step of the quantiser: 1, 8, 32 and 128.
        EXPECT_LT(now, previous) << "q " << q;
        previous = now;
    }
    // At quantiser 128 with subsampled YCbCr, the result must fall below 35 dB.
    EXPECT_LT(previous, 35);
}

TEST(QwiRoundTrip, CustomWeightsBeforeOrAfterTheHeader) {
    QwiPicture pic = photo(64, 48, 1, 4);
    std::array<std::int32_t, 13> weights;
    // The 13 weights are 4 × 65536 plus i × 65536, so each is a distinct in-range value.
    for (int i = 0; i < 13; ++i) weights[static_cast<std::size_t>(i)] = 262144 + i * 65536;
    // The same weights are placed before and after the header, and both placements must decode to
    // better than 30 dB.
    for (bool after : {false, true}) {
        QwiOptions o = opts(1);
        o.levels = 2;
        o.quantiser = 8;
        o.customWeights = weights;
        o.weightsAfterHeader = after;
        o.weightSet = 1;
        Decoded d = decode(qovenc::encodeQwi(pic, o).file);
        ASSERT_TRUE(d.gotPixels);
        EXPECT_GT(psnr(d.rgb, greyToRgb(pic)), 30);
    }
    // Weights out of range fail.
    QwiOptions o = opts(1);
    o.customWeights = weights;
    // A single weight of 4095 is enough for the frame decode to fail, reporting status 6.
    o.customWeights->at(5) = 4095;
    Decoded d = decode(qovenc::encodeQwi(pic, o).file);
    EXPECT_FALSE(d.gotPixels);
    EXPECT_NE(d.stderrText.find("qwi->DecodeFrame 6\n"), std::string::npos);
}

// ---- resumable layout 1, layout 2 parts ----

TEST(QwiResume, Layout1SplitAtEveryByteDecodesTheSame) {
    QwiPicture pic = photo(24, 17, 3, 5);
    QwiOptions o = opts(1);
    o.levels = 2;
    o.quantiser = 2;
    o.ycbcr = true;
    // The reference comes from an uncut encoding. Every variant below re-encodes the same
    // deterministic picture with different cuts.
    const Bytes whole = decode(qovenc::encodeQwi(pic, o).file).rgb;
    ASSERT_FALSE(whole.empty());
    // The stream size limits the cut positions. The file is larger, since it also holds the chunk
    // headers.
    const std::size_t size = qovenc::encodeQwi(pic, o).stream.size();
    // Two chunks cut anywhere decode as one, as long as the first can start the range decoder (4
    // bytes) and the second can complete any renormalisation left open (3 bytes always do);
    // a first chunk of 0 to 3 bytes fails with 5 (a format error here).
    for (std::size_t cut = 0; cut + 3 <= size; ++cut) {
        o.cuts = {cut};
        const Decoded d = decode(qovenc::encodeQwi(pic, o).file);
        if (cut < 4) {
            ASSERT_FALSE(d.gotPixels) << "cut at " << cut;
        } else {
            ASSERT_EQ(d.rgb, whole) << "cut at " << cut;
        }
    }
    // A chunk ends where the decoder wanted a byte: an empty chunk after it cannot complete that
    // renormalisation and fails; a one-byte chunk decodes as the whole or fails, never differs.
    for (std::size_t cut = 4; cut + 4 <= size; ++cut) {
        o.cuts = {cut, cut};
        ASSERT_FALSE(decode(qovenc::encodeQwi(pic, o).file).gotPixels) << "empty chunk at " << cut;
        o.cuts = {cut, cut + 1};
        const Decoded d = decode(qovenc::encodeQwi(pic, o).file);
        if (d.gotPixels) {
            ASSERT_EQ(d.rgb, whole) << "one byte at " << cut;
        }
    }
    // Three-byte chunks, each behind its own piece marker.
    o.cuts.clear();
    // The cuts fall at 4, 7, 10, 13, 16 and 19 (while below the stream size). The first chunk
    // therefore carries the 4 bytes that start the range decoder, and each later chunk carries 3
    // bytes.
    for (std::size_t i = 4; i < size && i < 20; i += 3) o.cuts.push_back(i);
    o.markerPerChunk = true;
    EXPECT_EQ(decode(qovenc::encodeQwi(pic, o).file).rgb, whole);
}

TEST(QwiResume, TruncatedLayout1DecodesCoarserWithTheFlagClear) {
    QwiPicture pic = photo(40, 40, 1, 6);
    QwiOptions o = opts(1);
    o.levels = 2;
    qovenc::QwiEncoded enc = qovenc::encodeQwi(pic, o);
    Bytes file = enc.file;
    // Half the stream's length is cut off the end of the file, so only the leading part of the
    // coded data remains.
    file.resize(file.size() - enc.stream.size() / 2);
    MemReader reader(file.data(), static_cast<int>(file.size()));
    qov::QWIDecodeStream* stream = qov::QWIDecodeStream::Create(MemoryManager::S(true));
    ASSERT_NE(stream, nullptr);
    // Decode still returns 0 on truncated data. Only allDataDecoded shows that the data ended
    // early.
    EXPECT_EQ(stream->Decode(&reader), 0);
    EXPECT_FALSE(stream->allDataDecoded);
    // Reconstruct and WriteRGB still produce a full 40 x 40 RGB image from whatever coefficients
    // arrived.
    EXPECT_EQ(stream->Reconstruct(nullptr, 1), 0);
    MemWriter writer;
    EXPECT_TRUE(stream->WriteRGB(&writer, nullptr));
    qov::QWIDecodeStream::Destroy(stream);
    ASSERT_EQ(writer.length, 40 * 40 * 3);
    Bytes rgb(writer.data, writer.data + writer.length);
    double coarse = psnr(rgb, greyToRgb(pic));
    EXPECT_GT(coarse, 12);
    // The truncated decode must score above 12 dB but below the full decode of the same encoding.
    EXPECT_LT(coarse, psnr(decode(enc.file).rgb, greyToRgb(pic)));
    // A further data chunk after the last coding unit is refused.
    qovenc::ChunkWriter extra(qov::Format::Qwi);
    Bytes more = enc.file;
    // A type-20 chunk with a 3-byte payload is appended after a complete stream, and the decode
    // must refuse it.
    qovenc::appendChunkHeader(more, 20, 3);
    more.insert(more.end(), {1, 2, 3});
    Decoded d = decode(more);
    EXPECT_FALSE(d.gotPixels);
}

TEST(QwiResume, LayoutsAndOrdersCodeTheSameCoefficients) {
    // Components 1 and 2 of a plain RGB picture get no rounding offset, so their output shows
    // the coefficients: layouts 1 and 2 (orders 1 and 2, with stop markers) must agree.
    QwiPicture pic = photo(100, 70, 3, 8);
    QwiOptions base = opts(1);
    base.levels = 3;
    base.quantiser = 5;
    base.tileExponentW = base.tileExponentH = 6;
    // The layout 1 decode is the reference. Only its green and blue channels are compared with
    // layout 2.
    Bytes reference = decode(qovenc::encodeQwi(pic, base).file).rgb;
    ASSERT_FALSE(reference.empty());
    auto greenBlue = [](const Bytes& rgb) {
        Bytes out;
        for (std::size_t i = 0; i < rgb.size(); i += 3) out.insert(out.end(), {rgb[i + 1], rgb[i + 2]});
        return out;
    };
    struct Variant { int order; std::vector<std::pair<int, int>> markers; };
    const Variant variants[] = {{1, {}}, {1, {{2, 3}}}, {1, {{15, 4}, {3, 2}, {9, 2}, {15, 1}}}, {2, {}},
                                {2, {{0, 15}, {3, 15}, {6, 15}}}};
    Bytes order1;
    for (const Variant& v : variants) {
        QwiOptions o = base;
        o.layout = 2;
        o.order = v.order;
        o.stopMarkers = v.markers;
        Decoded d = decode(qovenc::encodeQwi(pic, o).file);
        ASSERT_TRUE(d.gotPixels) << d.stderrText;
        EXPECT_EQ(greenBlue(d.rgb), greenBlue(reference)) << "order " << v.order << " markers " << v.markers.size();
        // The first variant (order 1, no markers) fixes the full RGB output, red included. Every
        // later variant, order 2 included, must match it byte for byte.
        if (order1.empty()) order1 = d.rgb;
        EXPECT_EQ(d.rgb, order1);  // layout 2's own rounding rule is the same in both orders
    }
}

// ---- stream and header edges through the exports ----

TEST(QwiStream, HeaderAndChunkEdges) {
    const Bytes good = header14(16, 16, 0, 0, 0x40);
    struct Case {
        const char* name;
        Bytes file;
        bool size, pixels;
        const char* text;
    };
    // Appends a type-20 data chunk of 8 zero bytes, so header errors are found before the data
    // runs out.
    auto withData = [](qovenc::ChunkWriter w) {
        w.add(20, Bytes(8, 0));
        return w.bytes();
    };
    std::vector<Case> cases;
    // Each case expects whether QwiGetWH and QwiGetRGB succeed, plus a status line in stderr.
    // Cases with gotSize true fail only at frame decode. Cases with gotSize false fail while the
    // image information is read.
    cases.push_back({"width 4096", withData(handMade(header14(4096, 16, 0, 0, 0x40))), true, false, "qwi->DecodeFrame 6\n"});
    cases.push_back({"width 7", withData(handMade(header14(7, 16, 0, 0, 0x40))), true, false, "qwi->DecodeFrame 6\n"});
    // A few bytes declaring 3604 x 3328 (grey, one tile): about 96 MB to decode, over the codecs'
    // 64 MiB working-memory cap, refused at set-up as out of memory before anything is allocated.
    cases.push_back({"over the memory cap", withData(handMade(header14(3604, 3328, 0, 0, 0x40))), true, false,
                     "qwi->DecodeFrame 1\n"});
    cases.push_back({"tile exponent 5", withData(handMade(header14(16, 16, 0x50, 0, 0x40))), true, false, "qwi->DecodeFrame 6\n"});
    cases.push_back({"levels 5", withData(handMade(header14(16, 16, 0, 0, 0x45))), true, false, "qwi->DecodeFrame 6\n"});
    cases.push_back({"order 3", withData(handMade(header14(16, 16, 0, 0x60, 0x40))), true, false, "qwi->DecodeFrame 6\n"});
    cases.push_back({"reserved bits", withData(handMade(header14(16, 16, 0, 0x02, 0x40))), true, false, "qwi->DecodeFrame 6\n"});
    {
        qovenc::ChunkWriter w = handMade(good);
        // A second type-2 header chunk after the first is refused at frame decode.
        w.add(2, good, true);
        cases.push_back({"second header", withData(w), true, false, "qwi->DecodeFrame 6\n"});
    }
    {
        // Here the data chunk comes before the header chunk, which is refused.
        qovenc::ChunkWriter w(qov::Format::Qwi);
        w.add(0, {0x01, 0});
        w.add(20, Bytes(8, 0));
        w.add(2, good, true);
        cases.push_back({"data before header", w.bytes(), true, false, "qwi->DecodeFrame 6\n"});
    }
    {
        qovenc::ChunkWriter w = handMade(good);
        // The second piece marker carries 0x21 instead of following the first marker's 0x01, and
        // is refused as out of step.
        w.add(0, {0x21, 0});
        cases.push_back({"marker out of step", withData(w), true, false, "qwi->DecodeFrame 6\n"});
    }
    {
        qovenc::ChunkWriter w(qov::Format::Qwi);
        // A marker of 00 followed only by a header is refused at frame decode, even though the
        // size can be read.
        w.add(0, {0x00, 0});
        w.add(2, good, true);
        cases.push_back({"header-only piece", w.bytes(), true, false, "qwi->DecodeFrame 6\n"});
    }
    {
        qovenc::ChunkWriter w = handMade(good);
        // A type-4 chunk whose 48-byte payload is refused.
        w.add(4, Bytes(48, 0));
        cases.push_back({"weights of 48 bytes", withData(w), true, false, "qwi->DecodeFrame 6\n"});
    }
    {
        qovenc::ChunkWriter w = handMade(good);
        // An unknown type-9 chunk added with the same flag as the header stops the
        // image-information stage.
        w.add(9, Bytes(3, 0), true);
        cases.push_back({"unknown critical chunk", withData(w), false, false,
                         "qdi->DecodeImageInformation screwed up\nqdi->DecodeImageInformation 6\n"});
    }
    {
        qovenc::ChunkWriter w(qov::Format::Qwi);
        w.add(2, good, true);
        cases.push_back({"no piece marker", withData(w), false, false, "qdi->DecodeImageInformation 6\n"});
    }
    {
        Bytes cut = handMade(good).bytes();
        // Removing the last 3 bytes cuts into the header chunk, and reading it fails with status
        // 2.
        cut.resize(cut.size() - 3);
        cases.push_back({"header cut short", cut, false, false, "qdi->DecodeImageInformation 2\n"});
    }
    for (const Case& c : cases) {
        Decoded d = decode(c.file);
        EXPECT_EQ(d.gotSize, c.size) << c.name;
        EXPECT_EQ(d.gotPixels, c.pixels) << c.name;
        EXPECT_NE(d.stderrText.find(c.text), std::string::npos) << c.name << ": " << d.stderrText;
    }
}

TEST(QwiStream, SkippedChunksTrailingBytesAndTwoComponents) {
    QwiPicture pic = photo(16, 12, 1);
    qovenc::QwiEncoded enc = qovenc::encodeQwi(pic, opts(1));
    // An ancillary chunk before the data and three trailing bytes.
    Bytes file(enc.file.begin(), enc.file.begin() + 8 + 6 + 18);
    qovenc::appendChunkHeader(file, 7, 2);
    file.insert(file.end(), {9, 9});
    file.insert(file.end(), enc.file.begin() + 8 + 6 + 18, enc.file.end());
    // The three bytes after the last chunk are ignored, and the decode still succeeds.
    file.insert(file.end(), {1, 2, 3});
    Decoded d = decode(file);
    EXPECT_TRUE(d.gotPixels);
    EXPECT_EQ(d.rgb, greyToRgb(pic));
    EXPECT_NE(d.stderrText.find("width: 16 height: 12 \n"), std::string::npos);
    // 576 is 16 × 12 × 3, the RGB bytes of the picture.
    EXPECT_NE(d.stderrText.find("DecodeFrame returned  576 bytes of data\n"), std::string::npos);

    QwiPicture two = photo(16, 12, 2);
    // A two-channel picture gives a readable size, but the frame decode fails with status 1.
    Decoded t = decode(qovenc::encodeQwi(two, opts(1)).file);
    EXPECT_TRUE(t.gotSize);
    EXPECT_FALSE(t.gotPixels);
    EXPECT_NE(t.stderrText.find("qwi->DecodeFrame 1\n"), std::string::npos) << t.stderrText;
}

// ---- layout 2 sub-chunks ----

Bytes layout2File(const std::vector<Bytes>& subchunks, unsigned w = 16, unsigned h = 16) {
    // The same 16 x 16 header as above with 0x20 in b5. All sub-chunks are joined into one type-21
    // chunk.
    qovenc::ChunkWriter writer = handMade(header14(w, h, 0, 0x20, 0x40));
    Bytes payload;
    for (const Bytes& s : subchunks) payload.insert(payload.end(), s.begin(), s.end());
    writer.add(21, payload);
    return writer.bytes();
}

Bytes sub(int kind, Bytes payload, std::optional<std::uint32_t> length = {}) {
    // A sub-chunk is 0xFF, its kind, a 4-byte big-endian length and the payload. The optional
    // length lets a sub-chunk declare more bytes than it carries.
    Bytes out{0xFF, static_cast<std::uint8_t>(kind)};
    std::uint32_t l = length.value_or(static_cast<std::uint32_t>(payload.size()));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(l >> (8 * i)));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

int decodeStatus(const Bytes& file) {
    MemReader reader(file.data(), static_cast<int>(file.size()));
    qov::QWIDecodeStream* stream = qov::QWIDecodeStream::Create(MemoryManager::S(true));
    // Decode's status is returned unchanged when it is non-zero. Otherwise the result is 100 plus
    // Reconstruct's status, so 100 means both succeeded and 102 means Reconstruct returned 2.
    int r = stream->Decode(&reader);
    if (r == 0) r = 100 + stream->Reconstruct(nullptr, 1);
    qov::QWIDecodeStream::Destroy(stream);
    return r;
}

TEST(QwiLayout2, SubChunkEdges) {
    // Tile headers of one tile, one component, 0 levels: plane count 1, band 1, quantiser 0.
    qovenc::RangeEncoder rc;
    // Sixteen equal-probability bits make the tile headers the comment above describes. The
    // all-zero version below declares no planes.
    for (int bit : {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}) rc.encodeBinary(1, 1, bit);
    const Bytes headers = rc.finish();
    qovenc::RangeEncoder zero;
    for (int bit : {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) zero.encodeBinary(1, 1, bit);
    const Bytes noPlanes = zero.finish();
    // A tile part of nine zero bytes, whose first bytes the cases reuse as the tile index.
    Bytes part{0, 0, 0, 0, 0, 0, 0, 0, 0};
    struct Case { const char* name; Bytes file; int status; };
    const Case cases[] = {
        {"headers only", layout2File({sub(0, headers)}), 2},
        {"five stop markers", layout2File({sub(0, headers), sub(1, Bytes(5, 0x12)), sub(2, part)}), 2},
        {"empty stop markers", layout2File({sub(0, headers), sub(1, {}), sub(2, part)}), 100},
        {"unknown kind first", layout2File({sub(7, {}), sub(2, part)}), 2},
        {"unknown kind later", layout2File({sub(0, headers), sub(2, part), sub(7, {})}), 100},
        {"sub-chunk longer than its chunk", layout2File({sub(0, headers), sub(2, part, 200)}), 2},
        {"sub-chunk longer than the data", layout2File({sub(0, headers), sub(2, part, 0x7FFFFFF0)}), 2},
        {"tile part without its index", layout2File({sub(0, headers), sub(2, {0})}), 2},
        {"tile index out of range", layout2File({sub(0, headers), sub(2, {0, 1, 0, 0, 0, 0})}), 2},
        {"six parts for one tile", layout2File({sub(0, headers), sub(2, part), sub(2, part), sub(2, part), sub(2, part),
                                                sub(2, part), sub(2, part)}), 2},
        {"no plane counts", layout2File({sub(0, noPlanes), sub(2, part)}), 102},
        {"no tile headers at all", layout2File({sub(2, part)}), 102},
        {"a part after the sequence ended", layout2File({sub(0, headers), sub(2, part), sub(2, part)}), 102},
        {"missing 0xFF", layout2File({Bytes{0xFE, 0, 0, 0, 0, 0}}), 2},
    };
    for (const Case& c : cases) EXPECT_EQ(decodeStatus(c.file), c.status) << c.name;
}

TEST(QwiLayout1, NoPlaneCountsFailsAndOrderMustBeZero) {
    qovenc::RangeEncoder zero;
    // The data chunk holds sixteen zero bits, so no plane counts are coded, and Decode fails with
    // status 2.
    for (int i = 0; i < 16; ++i) zero.encodeBinary(1, 1, 0);
    qovenc::ChunkWriter w = handMade(header14(16, 16, 0, 0, 0x40));
    w.add(20, zero.finish());
    EXPECT_EQ(decodeStatus(w.bytes()), 2);
    // Layout 1 with order 1 stops after the first unit.
    QwiPicture pic = photo(16, 16, 1);
    Bytes file = qovenc::encodeQwi(pic, opts(1)).file;
    // The offset is 8 + 6 bytes, then the header chunk's 4-byte chunk header, then index 5 of the
    // header payload (b5 in header14's numbering). This sets 0x20 in an otherwise valid layout 1
    // file.
    file[8 + 6 + 4 + 5] |= 0x20;
    EXPECT_EQ(decodeStatus(file), 5);
}

// ---- mends ----

TEST(QwiMends, OddSizeFullTileSubsampledFillsTheLastColumnAndRow) {
    struct Case { unsigned w, h; int exponentW; unsigned planeW, planeH, reachW, reachH; };
    // One 33 x 21 tile: chroma tile-components of 16 x 10 in 17 x 11 planes. Tiles of 64 across
    // and one tile down: the rows still stop one short.
    const Case cases[] = {{33, 21, 0, 17, 11, 16, 10}, {150, 21, 6, 75, 11, 75, 10}};
    for (const Case& c : cases) {
        QwiPicture pic = photo(c.w, c.h, 3, 9);
        for (int layout : {1, 2}) {
            QwiOptions o = opts(layout);
            o.ycbcr = true;
            o.subsample = true;
            o.tileExponentW = c.exponentW;
            qovenc::QwiEncoded enc = qovenc::encodeQwi(pic, o);
            // Plane entries right of reachW and below reachH are overwritten with the last reached
            // column and row. These values are what the decoder must output there, and expectedRgb
            // is then compared against the decoded pixels.
            for (int k = 1; k < 3; ++k) {
                auto& plane = enc.planes[static_cast<std::size_t>(k)];
                ASSERT_EQ(enc.planeWidths[static_cast<std::size_t>(k)], c.planeW);
                for (unsigned y = 0; y < c.reachH; ++y)
                    for (unsigned x = c.reachW; x < c.planeW; ++x) plane[y * c.planeW + x] = plane[y * c.planeW + c.reachW - 1];
                for (unsigned y = c.reachH; y < c.planeH; ++y)
                    for (unsigned x = 0; x < c.planeW; ++x) plane[y * c.planeW + x] = plane[(c.reachH - 1) * c.planeW + x];
            }
            Decoded d = decode(enc.file);
            ASSERT_TRUE(d.gotPixels);
            EXPECT_EQ(d.rgb, expectedRgb(enc, pic, o)) << c.w << "x" << c.h << " layout " << layout;
        }
    }
}

// Fails the n-th allocation (counting from 0) and every one after it when sticky.
class FailingMemory : public MemoryManager {
public:
    // Passes every allocation through to the base manager except the single call whose index
    // equals failAt_. With -1, no call fails and calls simply counts the allocations.
    explicit FailingMemory(int failAt) : MemoryManager(1), failAt_(failAt) {}
    void* Malloc(std::size_t size) override { return count() ? nullptr : MemoryManager::Malloc(size); }
    void* Realloc(void* block, std::size_t oldSize, std::size_t newSize) override {
        return count() ? nullptr : MemoryManager::Realloc(block, oldSize, newSize);
    }
    int calls = 0;

private:
    // Malloc and Realloc share one counter, so the index counts both kinds of call in the order
    // they happen.
    bool count() { return calls++ == failAt_; }
    int failAt_;
};

TEST(QwiMends, EveryAllocationFailureIsReported) {
    QwiPicture pic = photo(70, 40, 3, 10);
    for (int layout : {1, 2}) {
        QwiOptions o = opts(layout);
        o.levels = 2;
        o.ycbcr = true;
        o.tileExponentW = 6;
        Bytes file = qovenc::encodeQwi(pic, o).file;
        const Bytes whole = decode(file).rgb;
        int total = 0;
        {
            // A first decode that never fails counts how many allocations a full decode makes.
            FailingMemory counter(-1);
            decode(file, &counter);
            total = counter.calls;
        }
        ASSERT_GT(total, 5);
        // Each allocation is failed in turn. The decoder must either recover and produce the same
        // pixels, or report status 1 or 6. Any other outcome fails the test.
        for (int n = 0; n < total; ++n) {
            FailingMemory memory(n);
            Decoded d = decode(file, &memory);
            if (d.gotPixels) {
                EXPECT_EQ(d.rgb, whole) << "layout " << layout << " allocation " << n;
            } else {
                EXPECT_TRUE(d.stderrText.find("qwi->DecodeFrame 1\n") != std::string::npos ||
                            d.stderrText.find("qwi->DecodeFrame 6\n") != std::string::npos)
                    << d.stderrText;
            }
        }
    }
}

}  // namespace

namespace {

TEST(QwiLifting, TwoDimensionalTransformIsTheOneDimensionalOneOnColumnsThenRows) {
    std::mt19937 random(11);
    for (auto [w, h, levels] : {std::tuple{1, 1, 1}, {2, 3, 1}, {5, 2, 2}, {17, 9, 3}, {64, 33, 4}}) {
        qov::QWIDecodeStream* stream = qov::QWIDecodeStream::Create(MemoryManager::S(true));
        // The stream's level count is set so that level k = levels - 1 is the finest level, which
        // covers the whole tile-component.
        stream->levels = static_cast<std::uint16_t>(levels);
        qov::QwiTileComponent record{};
        record.width = static_cast<std::int16_t>(w);
        record.height = static_cast<std::int16_t>(h);
        // The row stride is 4 wider than the width, so the transform must respect the stride
        // rather than assume packed rows.
        const int s = w + 4;
        std::vector<std::int32_t> buffer(static_cast<std::size_t>(s * h));
        for (auto& v : buffer) v = static_cast<std::int32_t>(random() % (400 << 16)) - (200 << 16);
        std::vector<std::int32_t> expected = buffer;
        const int k = levels - 1;  // the finest level: the whole tile-component
        std::vector<std::int32_t> line(static_cast<std::size_t>(std::max(w, h) + 8));
        // The expected result runs the one-dimensional inverse down each column first, then along
        // each row, on copies extended by 4 on both sides.
        for (int x = 0; x < w; ++x) {
            for (int y = 0; y < h; ++y) line[static_cast<std::size_t>(4 + y)] = expected[static_cast<std::size_t>(y * s + x)];
            qov::QWISymmetricExtend(line.data(), h, 4, 4, 1);
            qov::QWIInverseLifting97(line.data(), h, 4);
            for (int y = 0; y < h; ++y) expected[static_cast<std::size_t>(y * s + x)] = line[static_cast<std::size_t>(4 + y)];
        }
        for (int y = 0; y < h; ++y) {
            std::copy_n(&expected[static_cast<std::size_t>(y * s)], w, line.begin() + 4);
            qov::QWISymmetricExtend(line.data(), w, 4, 4, 1);
            qov::QWIInverseLifting97(line.data(), w, 4);
            std::copy_n(line.begin() + 4, w, &expected[static_cast<std::size_t>(y * s)]);
        }
        // The two-dimensional routine works in place on the strided buffer and must match the
        // column-then-row result exactly.
        ASSERT_TRUE(qov::QWIInverseWavelet2D(stream, &record, buffer.data(), k));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(buffer[static_cast<std::size_t>(y * s + x)], expected[static_cast<std::size_t>(y * s + x)])
                    << w << "x" << h << " at " << x << "," << y;
        qov::QWIDecodeStream::Destroy(stream);
    }
}

}  // namespace

namespace {

TEST(QwiLayout2, Order2DecodesAtMostLevelsPlusOneParts) {
    QwiPicture pic = photo(40, 40, 1, 12);
    QwiOptions o = opts(2, 2);
    o.levels = 2;
    o.quantiser = 1;
    const Bytes all = decode(qovenc::encodeQwi(pic, o).file).rgb;
    // Five parts: bands 0, 1, 2, 3 and 4-6; only the first three are decoded.
    o.stopMarkers = {{0, 15}, {1, 15}, {2, 15}, {3, 15}};
    Decoded cut = decode(qovenc::encodeQwi(pic, o).file);
    ASSERT_TRUE(cut.gotPixels) << cut.stderrText;
    EXPECT_NE(cut.rgb, all);
    EXPECT_LT(psnr(cut.rgb, greyToRgb(pic)), psnr(all, greyToRgb(pic)));
    // Three parts cover the same bands in the same order as one.
    o.stopMarkers = {{0, 15}, {3, 15}};
    EXPECT_EQ(decode(qovenc::encodeQwi(pic, o).file).rgb, all);
}

TEST(QwiStream, ADataChunkOfTheOtherTypeGoesToTheFirstChunksDecoder) {
    QwiPicture pic = photo(30, 20, 1, 13);
    QwiOptions o = opts(1);
    o.levels = 1;
    o.cuts = {25};
    // The single cut at 25 makes two type-20 data chunks. The second chunk's header starts 25
    // payload bytes after the first chunk's 4-byte header.
    qovenc::QwiEncoded enc = qovenc::encodeQwi(pic, o);
    const Bytes whole = decode(enc.file).rgb;
    ASSERT_FALSE(whole.empty());
    // The second data chunk's header sits 25 payload bytes after the first's.
    Bytes file = enc.file;
    const std::size_t first = 8 + 6 + 18;
    ASSERT_EQ(file[first], 20);
    ASSERT_EQ(file[first + 4 + 25], 20);
    // The second chunk is retyped to 21, and its bytes must still feed the decoder chosen by the
    // first chunk's type.
    file[first + 4 + 25] = 21;
    EXPECT_EQ(decode(file).rgb, whole);
}

}  // namespace

// The AVX2 build of one transform level against the baseline build: random sizes (1 to 70 rows
// and columns, odd and even, so every tail of the vector loops), row strides and coefficients up
// to the full 32-bit range.
TEST(QwiLifting, Avx2LevelMatchesTheBaselineBuild) {
    // The test is skipped on CPUs without AVX2, because the vector routine cannot run there.
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 here";
    std::mt19937 random(40);
    for (int trial = 0; trial < 3000; ++trial) {
        const int n = 1 + static_cast<int>(random() % 70), m = 1 + static_cast<int>(random() % 70);
        // The stride is the column count plus 4 to 8, so padding between rows varies from trial to
        // trial.
        const int s = m + 4 + static_cast<int>(random() % 5);
        std::vector<std::int32_t> expected(static_cast<std::size_t>(n) * s);
        // The trials cycle through the full 32-bit range, 24-bit values and 12-bit values. Each
        // range is centred on zero by subtracting half of it in unsigned arithmetic before the
        // cast.
        const std::uint32_t range = trial % 3 == 0 ? 0xFFFFFFFFu : trial % 3 == 1 ? (1u << 24) : (1u << 12);
        for (auto& v : expected) v = static_cast<std::int32_t>(static_cast<std::uint32_t>(random()) % range - range / 2);
        std::vector<std::int32_t> got = expected;
        qov::QWIInverseLevel(expected.data(), s, n, m);
        // Both routines get identical copies of the same strided buffer, and their results must
        // match bit for bit, padding included.
        qov::QWIInverseLevelAvx2(got.data(), s, n, m);
        ASSERT_EQ(expected, got) << trial << ": " << n << " x " << m;
    }
}
