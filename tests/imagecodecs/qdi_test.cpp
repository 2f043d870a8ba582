/*
 * Checks the QDI decoder through its exports and through its exposed kernels. Pictures come either
 * from JPEG coefficients read by the encoder side's adapter or from hand-built coefficient planes.
 * encodeQdi or qdiChunks turns them into files, and decodeQdi runs each file through Birth, GetWH,
 * GetRGB and Death while capturing stderr. Results are compared with libjpeg's pixels, with the
 * reference inverse DCT applied block by block, with a double-precision DCT, or with the exact
 * failure texts each pass prints. The vector kernels are compared bit for bit with their scalar
 * counterparts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <random>

#include "encoders/jpegadapter.h"
#include "encoders/qdiencoder.h"
#include "encoders/rangeencoder.h"
#include "imagecodecs/images.h"
#include "imagecodecs/qdi.h"
#include "support.h"
#include "system_stderr.h"

using namespace codectest;
using qovenc::QdiPicture;
using qovenc::QdiPlane;
using qovenc::QdiSampling;

namespace {

// Everything one decode yields: both pass results, the reported size, the pixels, the writer's
// full length (which can exceed width x height x 3) and the captured stderr text.
struct QdiResult {
    bool gotSize = false, gotPixels = false;
    unsigned width = 0, height = 0;
    Bytes rgb;          // the first width x height x 3 bytes the writer holds
    int writerLength = 0;
    std::string stderrText;
};

// Birth, GetWH, GetRGB into a MemWriter, Death, with the reader past the signature.
QdiResult decodeQdi(const Bytes& file, MemoryManager* memory = MemoryManager::S(true)) {
    QdiResult r;
    MemReader reader(file.data(), static_cast<int>(file.size()));
    // The exports expect the reader past the 8-byte signature.
    reader.Seek(8);
    ztest::captureSystemStderr();
    void* handle = QdiBirth(memory, &reader);
    r.gotSize = QdiGetWH(handle, &r.width, &r.height);
    EXPECT_EQ(reader.Tell(), 8);  // the header pass restores the position
    // With no size the writer starts empty and GetRGB is never called.
    MemWriter writer(r.gotSize ? pictureCapacity(r.width, r.height) : 0);
    if (r.gotSize) r.gotPixels = QdiGetRGB(handle, &writer);
    QdiDeath(handle);
    r.stderrText = ztest::capturedSystemStderr();
    r.writerLength = writer.length;
    // The writer may hold rows below the picture, so only the first width x height x 3 bytes are
    // kept, or fewer when the decode stopped early.
    const std::size_t n = std::min<std::size_t>(std::size_t{r.width} * r.height * 3, static_cast<std::size_t>(writer.length));
    // Copies nothing when the writer has no buffer.
    if (writer.data) r.rgb.assign(writer.data, writer.data + n);
    return r;
}

// A smooth picture with edges and some texture: what a photo's blocks look like.
Bytes photo(unsigned w, unsigned h, unsigned seed) {
    // A fixed seed makes every picture the same on every run.
    std::mt19937 random(seed);
    Bytes rgb(std::size_t{w} * h * 3);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            const double fx = x / 37.0, fy = y / 23.0;
            // A diagonal band pattern adds sharp steps of 60 in red (and -30 in green) on top of
            // the smooth waves.
            const int edge = (x + 2 * y) % 97 < 40 ? 60 : 0;
            std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
            // Each channel is clamped to 0..255 before narrowing to a byte.
            p[0] = static_cast<std::uint8_t>(std::clamp(128 + 90 * std::sin(fx) + edge + int(random() % 9), 0.0, 255.0));
            p[1] = static_cast<std::uint8_t>(std::clamp(100 + 80 * std::cos(fy + fx / 3) - edge / 2 + int(random() % 9), 0.0, 255.0));
            p[2] = static_cast<std::uint8_t>(std::clamp(60 + 70 * std::sin(fx * fy / 5) + int(random() % 9), 0.0, 255.0));
        }
    return rgb;
}

QdiPicture fromJpeg(const Bytes& jpeg) {
    std::string error;
    // On failure the expectation reports the adapter's error, and an empty picture is returned so
    // the test goes on.
    std::optional<QdiPicture> p = qovenc::qdiFromJpeg(jpeg, &error);
    EXPECT_TRUE(p.has_value()) << error;
    return p ? *p : QdiPicture{};
}

TEST(QdiOracle, MatchesLibjpegOnTheSameCoefficients) {
    const unsigned sizes[][2] = {{1, 1}, {8, 8}, {17, 17}, {33, 9}, {640, 480}};
    for (QdiSampling sampling : {QdiSampling::Grey, QdiSampling::S444, QdiSampling::S422, QdiSampling::S420, QdiSampling::S440}) {
        for (const auto& size : sizes) {
            for (int quality : {50, 85}) {  // 50: the default tables, no quantisation chunk
                SCOPED_TRACE(testing::Message() << "sampling " << static_cast<int>(sampling) << ", " << size[0] << "x"
                                                << size[1] << ", quality " << quality);
                // The seed is the width, so each size gets its own noise.
                const Bytes jpeg = qovenc::jpegFromRgb(photo(size[0], size[1], size[0]), size[0], size[1], quality, sampling);
                const QdiPicture picture = fromJpeg(jpeg);
                // Quality 85 brings a table for every plane.
                for (const QdiPlane& plane : picture.planes) EXPECT_EQ(plane.table.has_value(), quality != 50);
                const Bytes reference = qovenc::rgbFromJpeg(jpeg);
                const QdiResult r = decodeQdi(qovenc::encodeQdi(picture));
                ASSERT_TRUE(r.gotPixels) << r.stderrText;
                ASSERT_EQ(r.rgb.size(), reference.size());
                // The decode need not match libjpeg exactly: each channel of each pixel may differ
                // by at most 4.
                int worst = 0;
                for (std::size_t i = 0; i < reference.size(); ++i) worst = std::max(worst, std::abs(r.rgb[i] - reference[i]));
                EXPECT_LE(worst, 4);
                // A grey picture must come out with R = G = B in every pixel.
                if (sampling == QdiSampling::Grey) {
                    for (std::size_t i = 0; i < r.rgb.size(); i += 3) ASSERT_TRUE(r.rgb[i] == r.rgb[i + 1] && r.rgb[i] == r.rgb[i + 2]);
                }
            }
        }
    }
}

TEST(QdiOracle, RestartIndexGivesTheSamePixels) {
    const Bytes jpeg = qovenc::jpegFromRgb(photo(100, 70, 3), 100, 70, 85, QdiSampling::S420);
    QdiPicture picture = fromJpeg(jpeg);
    const Bytes plain = decodeQdi(qovenc::encodeQdi(picture)).rgb;
    ASSERT_FALSE(plain.empty());
    // 100 x 70 at 4:2:0 has MCU rows of 16 pixels, so 5 rows. With every = 1 the index names rows
    // 1 to 4; with every = 2 it names rows 2 and 4.
    for (unsigned every : {1u, 2u}) {
        QdiPicture indexed = picture;
        for (unsigned k = every; k < 5; k += every) indexed.indexMcuRows.push_back(k);
        const Bytes file = qovenc::encodeQdi(indexed);
        // A size difference shows the index chunk really went into the file.
        EXPECT_NE(file.size(), qovenc::encodeQdi(picture).size());
        QdiResult r = decodeQdi(file);
        EXPECT_TRUE(r.gotPixels) << r.stderrText;
        // An index must not change a single pixel.
        EXPECT_TRUE(r.rgb == plain) << every;
    }
}

// A grey picture of w x h with the given blocks (natural order); other blocks all zero.
QdiPicture greyPicture(unsigned w, unsigned h) {
    // Sets the size, one plane, and all-zero coefficients for each of the plane's cols x rows
    // blocks.
    QdiPicture p;
    p.width = w;
    p.height = h;
    p.planes.resize(1);
    unsigned cols, rows;
    qovenc::qdiPlaneBlockCounts(p, 0, &cols, &rows);
    p.planes[0].coefficients.assign(std::size_t{cols} * rows * 64, 0);
    return p;
}

// The samples the decoder must produce for a grey picture, block by block.
Bytes expectedGrey(const QdiPicture& p, const std::uint8_t* table) {
    unsigned cols, rows;
    qovenc::qdiPlaneBlockCounts(p, 0, &cols, &rows);
    Bytes rgb(std::size_t{p.width} * p.height * 3);
    for (unsigned by = 0; by < rows; ++by)
        for (unsigned bx = 0; bx < cols; ++bx) {
            std::int8_t samples[64];
            // Reference inverse DCT of each block with the given table; the samples are signed
            // around 0, so adding 128 gives the byte.
            qov::QdiInverseDct(&p.planes[0].coefficients[(std::size_t{by} * cols + bx) * 64], table, samples);
            for (unsigned y = 0; y < 8; ++y)
                for (unsigned x = 0; x < 8; ++x) {
                    const unsigned px = bx * 8 + x, py = by * 8 + y;
                    // Parts of edge blocks beyond the picture are dropped; each sample goes to all
                    // three channels.
                    if (px < p.width && py < p.height)
                        std::fill_n(&rgb[(std::size_t{py} * p.width + px) * 3], 3, static_cast<std::uint8_t>(samples[8 * y + x] + 128));
                }
        }
    return rgb;
}

TEST(QdiBlocks, CraftedBlocksDecodeExactly) {
    QdiPicture p = greyPicture(40, 24);  // 5 x 3 blocks
    std::vector<std::int16_t>& c = p.planes[0].coefficients;
    // Pointer to the 64 coefficients of block i, with blocks in row-major order.
    auto block = [&c](int i) { return &c[static_cast<std::size_t>(i) * 64]; };
    block(0)[0] = 5;                                   // DC only
    block(1)[0] = -3, block(1)[63] = 1;                // the last position: runs of 16
    block(2)[0] = 2047, block(2)[1] = -2047, block(2)[8] = 300;  // large magnitudes
    // A mixed pattern along the zigzag positions: every third is zero, and the rest cycle through
    // -2..2 through i % 5 - 2.
    for (int i = 1; i < 64; ++i) block(3)[qov::kQdiNaturalOrder[i]] = static_cast<std::int16_t>(i % 3 == 0 ? 0 : (i % 5) - 2);
    block(4)[qov::kQdiNaturalOrder[17]] = 1;           // a run of exactly 16 from the start
    block(5)[qov::kQdiNaturalOrder[33]] = -2;          // runs of 16 and 16 from the start
    block(6)[0] = -2000;                               // a DC change of -1997 from the block above
    // Values from -5 to 5 in every position, including high frequencies.
    for (int i = 0; i < 64; ++i) block(7)[i] = static_cast<std::int16_t>((i * 37) % 11 - 5);
    block(7)[0] = 2000;                                // -47 from the block above
    block(9)[0] = 1, block(10)[0] = 1;                 // same DC: changes of 0
    const QdiResult r = decodeQdi(qovenc::encodeQdi(p));
    ASSERT_TRUE(r.gotPixels) << r.stderrText;
    // The picture carries no table, so the default luminance table is the reference.
    EXPECT_TRUE(r.rgb == expectedGrey(p, qov::kQdiDefaultLuminance));
}

TEST(QdiBlocks, PureBlackDecodesAsOne) {
    QdiPicture p = greyPicture(8, 8);
    p.planes[0].coefficients[0] = -64;  // -64 x 16 / 8 = -128, clamped to -127
    const QdiResult r = decodeQdi(qovenc::encodeQdi(p));
    ASSERT_TRUE(r.gotPixels);
    // -127 + 128 gives 1 in every channel.
    EXPECT_TRUE(r.rgb == Bytes(8 * 8 * 3, 1));
}

TEST(QdiBlocks, UnaryCountsAboveTheBoundFail) {
    // An 8 x 8 grey picture: the DC change codes its magnitude as a unary count on model 2.
    for (int magnitude : {2047, 2048}) {
        qovenc::RangeEncoder rc;
        std::uint16_t models[qov::kQdiModels][2];
        for (auto& m : models) m[0] = m[1] = 1;
        rc.encodeBinaryAdaptive(models[2], 0);  // a change
        rc.encodeBinaryAdaptive(models[0], 0);  // positive
        // magnitude - 1 zeros, then a closing 1, code the count on model 2.
        for (int i = 1; i < magnitude; ++i) rc.encodeBinaryAdaptive(models[2], 0);
        rc.encodeBinaryAdaptive(models[2], 1);
        rc.encodeBinaryAdaptive(models[6], 1);  // no AC coefficient (left flag set, above clear)
        // Header and table chunks come from the encoder; only the scan payload is swapped for the
        // hand-coded stream.
        qovenc::ChunkWriter w = *qovenc::qdiChunks(greyPicture(8, 8));
        w.chunks().back().payload = rc.finish();
        const QdiResult r = decodeQdi(w.bytes());
        EXPECT_EQ(r.gotPixels, magnitude == 2047) << r.stderrText;
        if (magnitude == 2047) {
            // A DC of 2047 with the default table drives every sample to the clamp at 127, which
            // gives 255.
            EXPECT_TRUE(r.rgb == Bytes(8 * 8 * 3, 255));
        }
    }
    std::string error;
    QdiPicture p = greyPicture(8, 8);
    p.planes[0].coefficients[0] = 2048;
    // The encoder refuses a DC of 2048 by returning an empty file.
    EXPECT_TRUE(qovenc::encodeQdi(p, &error).empty());
}

TEST(QdiDecode, TruncatedScanFailsKeepingTheMcusWritten) {
    const Bytes jpeg = qovenc::jpegFromRgb(photo(64, 64, 5), 64, 64, 85, QdiSampling::S444);
    const Bytes file = qovenc::encodeQdi(fromJpeg(jpeg));
    const QdiResult whole = decodeQdi(file);
    // Half the file, so the scan runs out partway through.
    const QdiResult cut = decodeQdi(Bytes(file.begin(), file.begin() + static_cast<long>(file.size() / 2)));
    EXPECT_TRUE(cut.gotSize);
    EXPECT_FALSE(cut.gotPixels);
    // The size pass printed the size line, then the pixel pass printed its failure.
    EXPECT_EQ(cut.stderrText, "width: 64 height: 64 \nqdi->DecodeToRGB 6\n");
    // The first MCU row (8 pixel rows) came out before the input ran out.
    ASSERT_GE(cut.writerLength, 64 * 8 * 3);
    // The pixels written before the input ran out equal the full decode's.
    EXPECT_TRUE(std::equal(whole.rgb.begin(), whole.rgb.begin() + 64 * 8 * 3, cut.rgb.begin()));
    // A successful pixel pass prints the writer's length.
    EXPECT_EQ(whole.stderrText, "width: 64 height: 64 \nDecodeToRGB returned  " + std::to_string(whole.writerLength) +
                                    " bytes of data\n");
}

TEST(QdiDecode, RowsBelowTheImageAreWrittenToo) {
    const Bytes jpeg = qovenc::jpegFromRgb(photo(20, 17, 6), 20, 17, 85, QdiSampling::S420);
    const QdiResult r = decodeQdi(qovenc::encodeQdi(fromJpeg(jpeg)));
    ASSERT_TRUE(r.gotPixels);
    // Two MCU rows of 16: the last pixel row written is row 31, its last MCU column 4 pixels wide.
    EXPECT_EQ(r.writerLength, (16 + 20 * 31) * 3 + 4 * 3);
}

TEST(QdiDecode, PassResults) {
    const Bytes jpeg = qovenc::jpegFromRgb(photo(24, 16, 7), 24, 16, 85, QdiSampling::S420);
    const QdiPicture picture = fromJpeg(jpeg);
    // A fresh, unmodified chunk list for each case.
    auto base = [&picture] { return *qovenc::qdiChunks(picture); };  // header, 3 tables, scan
    struct Case {
        const char* what;
        std::function<void(qovenc::ChunkWriter&)> change;
        bool headerPasses;  // otherwise GetWH fails
        bool decodes;
    } cases[] = {
        {"width 0", [](auto& c) { c.chunks()[0].payload[1] = 0; }, false, false},
        {"width 4097", [](auto& c) { c.chunks()[0].payload[0] = 0x10, c.chunks()[0].payload[1] = 1; }, false, false},
        {"height 0", [](auto& c) { c.chunks()[0].payload[3] = 0; }, false, false},
        {"version 2", [](auto& c) { c.chunks()[0].payload[4] = 2; }, false, false},
        {"mode byte 0x0D", [](auto& c) { c.chunks()[0].payload[5] = 0x0D; }, false, false},
        {"mode byte 0x07", [](auto& c) { c.chunks()[0].payload[5] = 0x07; }, false, false},
        {"a sampling factor of 3", [](auto& c) { c.chunks()[0].payload[10] = 3; }, false, false},
        {"a sampling factor of 0", [](auto& c) { c.chunks()[0].payload[8] = 0; }, false, false},
        {"unused components' factors are not examined", [](auto& c) { c.chunks()[0].payload[9] = 7; }, true, true},
        {"a table for the same component twice", [](auto& c) { c.chunks().insert(c.chunks().begin() + 1, c.chunks()[1]); }, true, false},
        {"a table for component 3 of three", [](auto& c) { c.chunks()[1].payload[0] = 0x80; }, true, false},
        {"one chunk for components 1 and 2",
         [](auto& c) {
             // The second table chunk is rewritten to name components 1 and 2, and the third table
             // chunk is removed.
             c.chunks()[2].payload[0] = 0x60;
             c.chunks().erase(c.chunks().begin() + 3);
         },
         true, true},
        {"an index of 7 bytes", [](auto& c) { c.chunks().insert(c.chunks().end() - 1, qovenc::Chunk{0x82, Bytes(7, 0), {}}); }, true, false},
        {"an index of 257 entries",
         [](auto& c) { c.chunks().insert(c.chunks().end() - 1, qovenc::Chunk{0x82, Bytes(257 * 6, 0xFF), {}}); }, true, false},
        {"an index of 256 entries that never apply",
         [](auto& c) { c.chunks().insert(c.chunks().end() - 1, qovenc::Chunk{0x82, Bytes(256 * 6, 0xFF), {}}); }, true, true},
        {"an empty index", [](auto& c) { c.chunks().insert(c.chunks().end() - 1, qovenc::Chunk{0x82, {}, {}}); }, true, true},
        {"an unknown ancillary chunk", [](auto& c) { c.chunks().insert(c.chunks().begin() + 1, qovenc::Chunk{0x07, Bytes(5, 1), {}}); }, true, true},
        {"an unknown critical chunk", [](auto& c) { c.chunks().insert(c.chunks().begin() + 1, qovenc::Chunk{0x87, Bytes(5, 1), {}}); }, true, false},
        {"a chunk running past the end", [](auto& c) { c.chunks().resize(2); c.chunks()[1].length = 99; }, true, false},
        {"no scan", [](auto& c) { c.chunks().pop_back(); }, true, false},
        {"a scan before the header", [](auto& c) { std::swap(c.chunks().front(), c.chunks().back()); }, false, false},
        {"a longer header chunk", [](auto& c) { c.chunks()[0].payload.push_back(9); }, true, true},
        {"no header at all", [](auto& c) { c.chunks().erase(c.chunks().begin()); }, false, false},
        {"an empty scan", [](auto& c) { c.chunks().back().payload.clear(); }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qovenc::ChunkWriter w = base();
        c.change(w);
        const QdiResult r = decodeQdi(w.bytes());
        // The size pass must succeed exactly when the header is accepted.
        EXPECT_EQ(r.gotSize, c.headerPasses) << r.stderrText;
        EXPECT_EQ(r.gotPixels, c.decodes) << r.stderrText;
        // A rejected header prints only the size pass's failure text.
        if (!c.headerPasses) {
            EXPECT_EQ(r.stderrText, "qdi->DecodeImageInformation 6\n");
        } else if (!c.decodes) {
            // The first line is the size line; what follows must be the pixel pass's failure text
            // alone.
            EXPECT_EQ(r.stderrText.substr(r.stderrText.find('\n') + 1), "qdi->DecodeToRGB 6\n");
        }
    }
}

TEST(QdiDecode, IndexEntriesApplyInOrderAtTheirRowsOnly) {
    // 4:2:0, 32 x 48 pixels: MCU rows at pixel rows 0, 16, 32.
    const Bytes jpeg = qovenc::jpegFromRgb(photo(32, 48, 8), 32, 48, 85, QdiSampling::S420);
    const QdiPicture picture = fromJpeg(jpeg);
    const Bytes plain = decodeQdi(qovenc::encodeQdi(picture)).rgb;
    // Builds a file with one index chunk of the given raw 6-byte entries, placed just before the
    // scan.
    auto withIndex = [&picture](Bytes entries) {
        qovenc::ChunkWriter w = *qovenc::qdiChunks(picture);
        w.chunks().insert(w.chunks().end() - 1, qovenc::Chunk{0x82, std::move(entries), {}});
        return w.bytes();
    };
    // An entry for row 8 never applies and holds back the one after it (whose offset is
    // outside the data): the stream decodes as if there were no index.
    QdiResult r = decodeQdi(withIndex({0xFF, 0xFF, 0xFF, 0xF0, 0, 8, 0xFF, 0xFF, 0xFF, 0xF0, 0, 16}));
    EXPECT_TRUE(r.gotPixels);
    EXPECT_TRUE(r.rgb == plain);
    // Applied at row 16, before MCU row 1: an offset past the data fails the pass...
    EXPECT_FALSE(decodeQdi(withIndex({0xFF, 0xFF, 0xFF, 0xF0, 0, 16})).gotPixels);
    // ... and one inside it restarts there (these bytes are not a restart point: other pixels).
    r = decodeQdi(withIndex({0, 0, 0, 0, 0, 16}));
    EXPECT_FALSE(r.gotPixels && r.rgb == plain);
    // The encoder's own index at MCU row 1 names pixel row 16.
    QdiPicture indexed = picture;
    indexed.indexMcuRows = {1};
    qovenc::ChunkWriter chunks = *qovenc::qdiChunks(indexed);
    // The index sits just before the scan, which is the last chunk.
    const qovenc::Chunk& index = chunks.chunks().end()[-2];
    // Bytes 4 and 5 of the entry hold the row, high byte first: 0 and 16 give 16.
    EXPECT_EQ(index.payload[4], 0);
    EXPECT_EQ(index.payload[5], 16);
}

TEST(QdiIdct, DcOnlyClampAndAccuracy) {
    // A table of all ones makes DC x q equal to DC.
    std::uint8_t ones[64];
    std::fill_n(ones, 64, 1);
    std::int16_t block[64] = {};
    std::int8_t out[64];
    // DC only: every sample is floor(DC x q / 8), clamped to -127..127.
    for (int dc : {0, 1, 7, 8, -1, -8, -9, 100, 1016, 1017, -1016, -1024, -2000}) {
        block[0] = static_cast<std::int16_t>(dc);
        qov::QdiInverseDct(block, ones, out);
        const int expected = std::clamp(static_cast<int>(std::floor(dc / 8.0)), -127, 127);
        for (std::int8_t s : out) ASSERT_EQ(s, expected) << dc;
    }
    // Random blocks against a double-precision inverse DCT.
    std::mt19937 random(11);
    for (int trial = 0; trial < 2000; ++trial) {
        std::int16_t c[64] = {};
        std::uint8_t q[64];
        for (int i = 0; i < 64; ++i) q[i] = static_cast<std::uint8_t>(1 + random() % 20);
        const int count = 1 + static_cast<int>(random() % 20);
        // Even trials fill only positions 0 to 15 (the block's first two rows), odd trials any
        // position; values run from -30 to 30.
        for (int i = 0; i < count; ++i) c[random() % (trial % 2 ? 64 : 16)] = static_cast<std::int16_t>(static_cast<int>(random() % 61) - 30);
        qov::QdiInverseDct(c, q, out);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                double sum = 0;
                for (int v = 0; v < 8; ++v)
                    for (int u = 0; u < 8; ++u) {
                        // The usual sqrt(1/2) factor for the zero frequencies; dividing the sum by
                        // 4 completes the 2-D scaling.
                        const double cu = u ? 1 : std::sqrt(0.5), cv = v ? 1 : std::sqrt(0.5);
                        sum += cu * cv * c[8 * v + u] * q[8 * v + u] * std::cos((2 * x + 1) * u * M_PI / 16) *
                               std::cos((2 * y + 1) * v * M_PI / 16);
                    }
                const double exact = std::clamp(sum / 4, -127.0, 127.0);
                // Each sample may differ from the exact value by at most 2.
                ASSERT_LE(std::abs(out[8 * y + x] - exact), 2.0) << trial << " at " << x << "," << y;
            }
    }
}

TEST(QdiDecode, EveryAllocationFailureIsReportedCleanly) {
    QdiPicture picture = fromJpeg(qovenc::jpegFromRgb(photo(40, 24, 9), 40, 24, 85, QdiSampling::S422));
    // Index rows 1 and 2 put an index chunk in the file, so its handling is covered as well.
    picture.indexMcuRows = {1, 2};
    const Bytes file = qovenc::encodeQdi(picture);
    bool succeeded = false;
    // Each n gives FailingMemory a different setting; the loop stops at the first n whose decode
    // gets pixels, and tries at most 100.
    for (int n = 0; n < 100 && !succeeded; ++n) {
        FailingMemory memory(n);
        const QdiResult r = decodeQdi(file, &memory);
        // A failing size pass must print its own text and nothing else.
        if (!r.gotSize) {
            EXPECT_EQ(r.stderrText, "qdi->DecodeImageInformation 6\n");
            continue;
        }
        succeeded = r.gotPixels;
        if (!succeeded) {
            // A failed pixel pass prints the size line followed by its failure text.
            EXPECT_EQ(r.stderrText, "width: 40 height: 24 \nqdi->DecodeToRGB 6\n");
        }
    }
    // Some n below 100 must let the decode finish.
    EXPECT_TRUE(succeeded);
}

TEST(QdiDecode, NullHandlesAndWriters) {
    unsigned w, h;
    // Null inputs must print nothing.
    ztest::captureSystemStderr();
    EXPECT_FALSE(QdiGetWH(nullptr, &w, &h));
    MemWriter writer;
    EXPECT_FALSE(QdiGetRGB(nullptr, &writer));
    QdiDeath(nullptr);
    EXPECT_EQ(ztest::capturedSystemStderr(), "");
}

}  // namespace

// The vector paths against their scalar references: the AVX2 inverse DCT against the baseline
// build over random blocks (extreme coefficients and quantisers among them), and the SSE2 colour
// conversion against the per-pixel one for every sampling layout over random samples.
TEST(QdiVectorPaths, MatchTheirReferencesBitForBit) {
    std::mt19937 random(40);
    // The AVX2 comparison runs only on CPUs that have AVX2; the colour conversion check always
    // runs.
    if (__builtin_cpu_supports("avx2")) {
        for (int trial = 0; trial < 20000; ++trial) {
            std::int16_t c[64] = {};
            std::uint8_t q[64];
            // Coefficient ranges rotate between the full int16 range (-32768..32767), -1024..1023
            // and -32..31.
            const int range = trial % 3 == 0 ? 65536 : trial % 3 == 1 ? 2048 : 64;
            // Every fifth trial uses the largest quantiser, 255, in every position.
            for (int i = 0; i < 64; ++i) q[i] = static_cast<std::uint8_t>(trial % 5 == 0 ? 255 : 1 + random() % 255);
            // Every seventh trial sets just one coefficient.
            const int count = trial % 7 == 0 ? 1 : 1 + static_cast<int>(random() % 64);
            for (int i = 0; i < count; ++i)
                c[random() % 64] = static_cast<std::int16_t>(static_cast<int>(random() % static_cast<unsigned>(range)) - range / 2);
            std::int8_t expected[64], got[64];
            qov::QdiInverseDct(c, q, expected);
            qov::QdiInverseDctAvx2(c, q, got);
            // Exact byte equality, with no tolerance.
            ASSERT_EQ(0, std::memcmp(expected, got, 64)) << trial;
        }
    }
    for (int trial = 0; trial < 4000; ++trial) {
        // One component every fourth trial, otherwise three; the maximum sampling factor is 1 or 2
        // in each direction.
        qov::QdiMcuLayout layout{trial % 4 == 0 ? 1 : 3, static_cast<unsigned>(1 + random() % 2), static_cast<unsigned>(1 + random() % 2), {}, {}};
        for (int c = 0; c < layout.components; ++c) {
            // A component gets a shift of 0 or 1 only in a direction whose maximum factor is 2.
            layout.shiftX[c] = layout.hmax == 2 ? random() % 2 : 0;
            layout.shiftY[c] = layout.vmax == 2 ? random() % 2 : 0;
        }
        std::int8_t samples[2][2][qov::kQdiMaxComponents][64];
        for (auto& a : samples)
            for (auto& b : a)
                for (auto& c : b)
                    for (auto& v : c) v = static_cast<std::int8_t>(trial % 9 == 0 ? (random() % 2 ? 127 : -127) : static_cast<int>(random() % 255) - 127);
        // A stride of 48 to 55 bytes: at least one 16-pixel row of RGB, sometimes with padding.
        const unsigned stride = 16 * 3 + random() % 8;
        // Both outputs start with the same 0x5A pattern, so bytes that either kernel leaves alone
        // must match too.
        Bytes expected(stride * 16, 0x5A), got(stride * 16, 0x5A);
        qov::QdiColorConvertMcuScalar(samples, layout, expected.data(), stride);
        qov::QdiColorConvertMcu(samples, layout, got.data(), stride);
        ASSERT_EQ(expected, got) << trial;
    }
}
