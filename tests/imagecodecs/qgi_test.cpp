/*
 * Tests the QGI image decoder by encoding pictures with the qovenc encoder, decoding them through
 * the exported Birth, GetWH, GetRGB and Death calls or directly through QgiDecodeStream, and
 * comparing pixels, stderr text and debug lines. Helpers build pictures with an exact number of
 * distinct colours, hand-made range-coded level streams and whole chunk files. Many tests start
 * from a good chunk list and edit payload bytes, lengths or chunk order to reach a specific header
 * or level outcome. decodeQgi captures stderr around the whole decode, so expected strings contain
 * the size line printed on success plus the error code of any failing call. Log level and block
 * size are process-wide settings that some tests change and then clear or reset.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "debug_lines.h"
#include "encoders/qgiencoder.h"
#include "encoders/rangeencoder.h"
#include "imagecodecs/images.h"
#include "imagecodecs/qgi.h"
#include "quemo/log.h"
#include "support.h"
#include "system_stderr.h"

using namespace codectest;
using qovenc::QgiOptions;

namespace {

// Outcome of one decode: gotSize is true only when GetWH succeeded, and only then does rgb hold
// width × height × 3 bytes.
struct QgiResult {
    bool gotSize = false, gotPixels = false;
    unsigned width = 0, height = 0;
    Bytes rgb;
    std::string stderrText;
};

// Birth, GetWH, GetRGB, Death through the exports; stderr captured.
QgiResult decodeQgi(const Bytes& file, MemoryManager* memory = MemoryManager::S(true)) {
    QgiResult r;
    MemReader reader(file.data(), static_cast<int>(file.size()));
    ztest::captureSystemStderr();
    void* handle = QgiBirth(memory, &reader);
    r.gotSize = QgiGetWH(handle, &r.width, &r.height);
    if (r.gotSize) {
        r.rgb.assign(std::size_t{r.width} * r.height * 3 + 1, 0xEE);
        r.gotPixels = QgiGetRGB(handle, r.rgb.data());
        EXPECT_EQ(r.rgb.back(), 0xEE);
        r.rgb.pop_back();
    }
    // Death runs on every path before stderr is read, so anything printed during teardown also
    // ends up in stderrText.
    QgiDeath(handle);
    r.stderrText = ztest::capturedSystemStderr();
    return r;
}

// A picture of exactly `colours` distinct colours (colours <= w x h): regions, stripes and a
// little noise, every colour present.
Bytes picture(unsigned w, unsigned h, unsigned colours, unsigned seed) {
    std::mt19937 random(seed);
    Bytes palette(3 * std::size_t{colours});
    for (unsigned k = 0; k < colours; ++k) {
        // Distinct: the index in the top bits of red, the rest random.
        palette[3 * k] = static_cast<std::uint8_t>((k * 2) ^ (random() & 1));
        palette[3 * k + 1] = static_cast<std::uint8_t>(random());
        palette[3 * k + 2] = static_cast<std::uint8_t>(random());
    }
    Bytes rgb(std::size_t{w} * h * 3);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            const std::size_t i = std::size_t{y} * w + x;
            // The base pattern is bands 7 pixels wide and 5 rows tall. For example, x = 15, y = 6
            // gives (2 + 3 × 1) % colours = 5 when colours > 5.
            unsigned k = ((x / 7) + (y / 5) * 3) % colours;
            // About one pixel in eight takes a random colour instead. This is the noise.
            if (random() % 8 == 0) k = random() % colours;
            // The first `colours` pixels in raster order are forced to colours 0, 1, 2, … so that
            // every colour appears. This is why colours must not exceed w × h.
            if (i < colours) k = static_cast<unsigned>(i);
            std::copy_n(&palette[3 * k], 3, &rgb[3 * i]);
        }
    return rgb;
}

void expectRoundTrip(const Bytes& rgb, unsigned w, unsigned h, const QgiOptions& options = {}) {
    std::string error;
    Bytes file = qovenc::encodeQgi(rgb, w, h, options, &error);
    // ASSERT inside a void helper returns only from the helper. Callers that must stop have to
    // check HasFatalFailure themselves.
    ASSERT_FALSE(file.empty()) << error;
    QgiResult r = decodeQgi(file);
    ASSERT_TRUE(r.gotSize) << r.stderrText;
    EXPECT_EQ(r.width, w);
    EXPECT_EQ(r.height, h);
    ASSERT_TRUE(r.gotPixels) << r.stderrText;
    EXPECT_TRUE(r.rgb == rgb);
}

TEST(QgiRoundTrip, SizesColoursLevelsAndTrees) {
    struct Case {
        unsigned w, h, colours;
    } cases[] = {{2, 2, 2}, {2, 2, 4}, {3, 2, 2}, {3, 2, 6}, {129, 3, 17}, {129, 3, 100},
                 {300, 200, 16}, {300, 200, 17}, {300, 200, 100}, {300, 200, 128}, {40, 30, 64}};
    for (const Case& c : cases) {
        // The seed depends on width and colour count, so each case gets its own picture. For
        // example, 300 x 200 with 17 colours uses seed 2117.
        const Bytes rgb = picture(c.w, c.h, c.colours, c.w * 7 + c.colours);
        for (auto tree : {QgiOptions::Tree::MedianCut, QgiOptions::Tree::Star}) {
            // Every level count from 1 up to qgiMaxLevels for that colour count is tried, for both
            // tree kinds.
            for (int levels = 1; levels <= qovenc::qgiMaxLevels(c.colours); ++levels) {
                SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << ", " << c.colours << " colours, " << levels
                                                << " levels, tree " << static_cast<int>(tree));
                QgiOptions options;
                options.tree = tree;
                options.levels = levels;
                expectRoundTrip(rgb, c.w, c.h, options);
            }
        }
    }
}

TEST(QgiRoundTrip, OneColourAndSameColourGapsBeyondTheSevenBitLinks) {
    // One colour: the final count is 2 and colour 1 gets no pixel.
    expectRoundTrip(Bytes(5 * 4 * 3, 0x42), 5, 4);
    // Colours whose consecutive pixels lie 129, 256 and 300 cells apart, over a background.
    const unsigned w = 300, h = 200;
    // The background is the grey (10, 10, 10). Only red and blue are changed below, so green stays
    // 10 for every colour.
    Bytes rgb(std::size_t{w} * h * 3, 10);
    // Colour k starts at pixel k and repeats every gaps[k] pixels; for example, k = 1 covers
    // pixels 1, 257, 513 and so on. Where two sequences land on the same pixel, the later k
    // overwrites it.
    const unsigned gaps[] = {129, 256, 300, 128};
    for (unsigned k = 0; k < 4; ++k)
        for (std::size_t i = k; i < std::size_t{w} * h; i += gaps[k]) {
            rgb[3 * i] = static_cast<std::uint8_t>(50 + 40 * k);
            rgb[3 * i + 2] = static_cast<std::uint8_t>(200 - 30 * k);
        }
    for (auto tree : {QgiOptions::Tree::MedianCut, QgiOptions::Tree::Star}) {
        QgiOptions options;
        options.tree = tree;
        expectRoundTrip(rgb, w, h, options);
    }
}

TEST(QgiRoundTrip, IdentityModeTakesRawRowsOfAnyPicture) {
    Bytes rgb(std::size_t{37} * 11 * 3);
    std::mt19937 random(5);
    for (auto& b : rgb) b = static_cast<std::uint8_t>(random());  // far more than 128 colours
    QgiOptions options;
    options.identity = true;
    expectRoundTrip(rgb, 37, 11, options);
    std::string error;
    EXPECT_TRUE(qovenc::encodeQgi(rgb, 37, 11, {}, &error).empty());
    EXPECT_EQ(error, "more than 128 colours");
}

TEST(QgiRoundTrip, IdentityRowsMustBeComplete) {
    // 3 x 2 takes two rows of 9 bytes from the level chunk; 17 bytes leave the second row short.
    Bytes rgb(18);
    for (int i = 0; i < 18; ++i) rgb[i] = static_cast<std::uint8_t>(i * 11);
    QgiOptions options;
    options.identity = true;
    // The last chunk is the only level chunk. Dropping its final byte leaves 17 of the 18 row
    // bytes.
    qovenc::ChunkWriter w = *qovenc::qgiChunks(rgb, 3, 2, options);
    w.chunks().back().payload.pop_back();
    hollowreed::quemo::setLogLevel(2);
    simhost::clearDebugLines();
    QgiResult r = decodeQgi(w.bytes());
    EXPECT_FALSE(r.gotPixels);
    // The size line comes from a successful GetWH, followed by error code 6 from DecodeToRGB.
    EXPECT_EQ(r.stderrText, "width: 3 height: 2 \nqgi->DecodeToRGB 6\n");
    std::vector<std::string> lines = ztest::debugTexts();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "write rowData failed\n"), lines.end());
    // The first row was written.
    EXPECT_TRUE(std::equal(rgb.begin(), rgb.begin() + 9, r.rgb.begin()));
}

// The lists of the grid: every pixel lies in exactly one list, the one of its colour byte; every
// list is in raster order and ends at the end cell.
void expectWellFormedLists(const qov::QgiDecodeStream& s) {
    // Cells below kQgiHeadCells are list heads, with colour c's head at index c. Pixel cells
    // follow in raster order, and the cell at `end` closes every list.
    const qov::QgiCell* g = s.cells();
    const std::size_t end = qov::kQgiHeadCells + std::size_t{s.width()} * s.height();
    // The vector has one extra slot so that the end cell can be indexed without going out of
    // range.
    std::vector<int> seen(end + 1, 0);
    for (unsigned c = 0; c < s.colourCount(); ++c) {
        std::size_t pos = c;
        for (;;) {
            // The low 7 bits of a link give the step minus one, so a single link reaches at most
            // 128 cells ahead.
            pos += (g[pos].link & 0x7F) + 1;
            while (pos < end && g[pos].colour != c) pos += 128;
            ASSERT_LE(pos, end) << "colour " << c << " runs past the end cell";
            if (pos == end) break;
            ++seen[pos];
        }
    }
    // Each pixel cell must be reached exactly once across all lists, and its colour byte must be a
    // valid index.
    for (std::size_t pos = qov::kQgiHeadCells; pos < end; ++pos) {
        ASSERT_EQ(seen[pos], 1) << "pixel " << pos - qov::kQgiHeadCells << " colour " << int{g[pos].colour};
        ASSERT_LT(g[pos].colour, s.colourCount());
    }
}

// Decodes a file's levels straight through the stream, checking the lists after every level.
// Returns the stream's colour count after each level.
std::vector<unsigned> decodeLevelsChecked(qovenc::ChunkWriter chunks, unsigned w, unsigned h,
                                          unsigned finalColours, int levelCount, Bytes* rgb = nullptr,
                                          bool allowRejected = false) {
    std::vector<unsigned> counts;
    // The offsets below assume that each chunk in this byte string takes 4 bytes before its
    // payload and that nothing precedes the first chunk.
    Bytes file = chunks.bytes(false);
    MemReader reader(file.data(), static_cast<int>(file.size()));
    // The stream is built directly from the size and final colour count, skipping header parsing,
    // so each level can be decoded and checked on its own.
    qov::QgiDecodeStream* s = qov::QgiDecodeStream::Create(MemoryManager::S(true), &reader, finalColours, w, h);
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return counts;
    int level = 0;
    std::size_t offset = 0;
    for (const qovenc::Chunk& c : chunks.chunks()) {
        offset += 4;
        // Only the low 6 bits of the type byte choose the chunk kind.
        if ((c.typeByte & 0x3F) == qov::kQgiLevelData) {
            reader.Seek(static_cast<int>(offset));
            unsigned target = qov::qgiLevelTarget(static_cast<unsigned>(level), static_cast<unsigned>(levelCount),
                                                  finalColours);
            // Levels after a cut one are coded for other lists: they may meet a parent index of
            // 128 or more (-1), but never leave the lists broken.
            const int result = s->DecodeLevel(target, static_cast<std::uint32_t>(c.payload.size()));
            EXPECT_TRUE(result == 0 || (allowRejected && result == -1));
            expectWellFormedLists(*s);
            counts.push_back(s->colourCount());
            ++level;
        }
        offset += c.payload.size();
    }
    if (rgb) {
        rgb->resize(std::size_t{w} * h * 3);
        // Rows are read one by one from the stream once every level has been decoded.
        for (unsigned y = 0; y < h; ++y) s->GetRowRGB(rgb->data() + std::size_t{y} * w * 3, static_cast<int>(w), static_cast<int>(y));
    }
    qov::QgiDecodeStream::Release(s);
    return counts;
}

TEST(QgiLevels, ListsStayWellFormedAfterEveryLevelAndEveryCut) {
    const unsigned w = 61, h = 23, colours = 100;
    const Bytes rgb = picture(w, h, colours, 77);
    qovenc::ChunkWriter full = *qovenc::qgiChunks(rgb, w, h, {});
    Bytes decoded;
    EXPECT_EQ(decodeLevelsChecked(full, w, h, colours, 4, &decoded), (std::vector<unsigned>{16, 32, 64, 100}));
    EXPECT_TRUE(decoded == rgb);
    // Cut the second level at many lengths: it ends early, inside splits or between them, and
    // the later levels (coded for other lists) still leave well-formed lists.
    const std::size_t levelTwo = full.chunks().size() - 3;
    const std::size_t length = full.chunks()[levelTwo].payload.size();
    // The step of 1 + cut/3 gives cuts of 1, 2, 3, 4, 6, 9, 13 and so on. This is dense at short
    // lengths and sparse at long ones.
    for (std::size_t cut = 1; cut < length; cut += 1 + cut / 3) {
        SCOPED_TRACE(cut);
        qovenc::ChunkWriter w2 = full;
        w2.chunks()[levelTwo].payload.resize(cut);
        std::vector<unsigned> counts = decodeLevelsChecked(w2, w, h, colours, 4, nullptr, true);
        ASSERT_EQ(counts.size(), 4u);
        // A cut second level starts at the first level's 16 colours and can reach at most its own
        // target of 32.
        EXPECT_GE(counts[1], 16u);
        EXPECT_LE(counts[1], 32u);
        // A fatal failure inside decodeLevelsChecked returns only from that helper, so the loop
        // stops here instead.
        if (HasFatalFailure()) return;
    }
}

TEST(QgiLevels, ALevelThatEndsEarlyCountsTheColoursItMade) {
    // The first level's stream stops after 10 colours: the decoder ends the level there with
    // 10 colours, and the second level carries on from colour 10 up to 32.
    const unsigned w = 50, h = 40;
    const Bytes rgb = picture(w, h, 32, 8);
    QgiOptions options;
    // The encoder ends the first level's stream after 10 colours. This is short of that level's
    // target of 16.
    options.stopLevelAt = {10};
    qovenc::ChunkWriter chunks = *qovenc::qgiChunks(rgb, w, h, options);
    Bytes decoded;
    EXPECT_EQ(decodeLevelsChecked(chunks, w, h, 32, 2, &decoded), (std::vector<unsigned>{10, 32}));
    EXPECT_TRUE(decoded == rgb);
    // The same file must also decode through the exported calls.
    expectRoundTrip(rgb, w, h, options);
}

TEST(QgiLevels, InputBlockSizesNeverChangeThePicture) {
    const unsigned w = 120, h = 45;
    const Bytes rgb = picture(w, h, 128, 9);
    qovenc::ChunkWriter chunks = *qovenc::qgiChunks(rgb, w, h, {});
    Bytes file = chunks.bytes();
    // A short last level too: where it stops must not depend on the blocks either.
    chunks.chunks()[5].payload.resize(chunks.chunks()[5].payload.size() / 2);
    Bytes shortLevel = chunks.bytes();
    Bytes reference = decodeQgi(shortLevel).rgb;
    // The short file must give a different picture. Otherwise, matching the reference would not
    // show where decoding stopped.
    EXPECT_FALSE(reference == rgb);
    // A file cut inside its last chunk.
    Bytes cut(file.begin(), file.end() - 40);
    for (int block : {1, 2, 3, 7, 1024}) {
        SCOPED_TRACE(block);
        // The block size is a global setting. It is set to 0 after the loop so that it does not
        // carry into later tests.
        qov::setQgiBlockSizeForTesting(block);
        EXPECT_TRUE(decodeQgi(file).rgb == rgb);
        QgiResult r = decodeQgi(shortLevel);
        EXPECT_TRUE(r.gotPixels);
        EXPECT_TRUE(r.rgb == reference);
        // Code 2 is the same code the header pass gives when the data ends early, as opposed to 6
        // for rejected content.
        EXPECT_EQ(decodeQgi(cut).stderrText, "width: 120 height: 45 \nqgi->DecodeToRGB 2\n");
    }
    qov::setQgiBlockSizeForTesting(0);
}

// Hand-made streams over the range encoder.
struct LevelStream {
    qovenc::RangeEncoder rc;
    void bits(unsigned value, int n) {
        // Bits are written most significant first, each through encodeBinary(1, 1, bit) with no
        // adaptive model.
        for (int i = n - 1; i >= 0; --i) rc.encodeBinary(1, 1, static_cast<int>((value >> i) & 1));
    }
    // Parent index, then the six re-sent colours bit-interleaved.
    void split(unsigned parent, const std::uint8_t* pc, const std::uint8_t* nc) {
        bits(parent, 8);
        // Bit planes run from 7 down to 0. Within each plane, the parent's and the new colour's
        // channels alternate, for 48 bits in all.
        for (int i = 7; i >= 0; --i)
            for (int k = 0; k < 3; ++k) {
                rc.encodeBinary(1, 1, (pc[k] >> i) & 1);
                rc.encodeBinary(1, 1, (nc[k] >> i) & 1);
            }
    }
};

Bytes qgiFile(unsigned w, unsigned h, unsigned colours, unsigned levels, const std::vector<Bytes>& levelData,
              int compression = 1, std::uint8_t piece = 0x01) {
    // A piece description comes first, then the header. Width, height and colour count are
    // big-endian 16-bit values in bytes 0–5, compression is byte 6 and the level count is byte 8.
    qovenc::ChunkWriter c(qov::Format::Qgi);
    c.add(qov::kQgiPieceDescription, {piece});
    Bytes header;
    qovenc::appendBe16(header, w);
    qovenc::appendBe16(header, h);
    qovenc::appendBe16(header, colours);
    header.push_back(static_cast<std::uint8_t>(compression));
    header.push_back(0xC0);
    header.push_back(static_cast<std::uint8_t>(levels));
    c.add(qov::kQgiImageHeader, header);
    for (const Bytes& d : levelData) c.add(qov::kQgiLevelData, d);
    return c.bytes();
}

TEST(QgiLevels, HandMadeSplits) {
    const std::uint8_t red[3] = {200, 10, 10}, blue[3] = {5, 6, 250};
    // Target 2 on a 2 x 2 image: every pixel is a boundary cell, so every context is an up
    // pattern; pixel 0 uses model 64, pixel 1 model 64 + class(left), the second row models
    // made of the up and up-right classes only (the down neighbour of the last row is up).
    {
        LevelStream s;
        s.split(0, red, blue);
        // Every model starts with both counts at 1. This start state must match on both sides for
        // the decoded moves to come out as encoded.
        std::uint16_t models[66][2];
        for (auto& m : models) m[0] = m[1] = 1;
        // Pixels in raster order: 1 moves the pixel to the new colour 1 (blue), 0 keeps colour 0
        // (red). So the expected picture is red, blue, blue, red.
        const int moves[4] = {0, 1, 1, 0};
        // Classes: colour 0 (red) 0, colour 1 (blue) 1.
        s.rc.encodeBinaryAdaptive(models[64], moves[0]);
        s.rc.encodeBinaryAdaptive(models[64 + 0], moves[1]);
        // (0, 1): up = (0, 0), red: 0; up-right = (1, 0), now blue: bit 3.
        s.rc.encodeBinaryAdaptive(models[8], moves[2]);
        // (1, 1): up = 1 (blue), up-right = (1, 0), now blue: 1 | 1<<1 | 1<<2 | 1<<3 | 1<<4 | 1<<5.
        s.rc.encodeBinaryAdaptive(models[63], moves[3]);
        // The file has 2 colours and 1 level, so the only level's target is 2: one split from 1
        // colour to 2.
        QgiResult r = decodeQgi(qgiFile(2, 2, 2, 1, {s.rc.finish()}));
        ASSERT_TRUE(r.gotPixels) << r.stderrText;
        Bytes expected;
        for (int m : moves) expected.insert(expected.end(), m ? blue : red, (m ? blue : red) + 3);
        EXPECT_TRUE(r.rgb == expected);
    }
    // Parent index equal to the new index moves nothing: the picture stays colour 0, black.
    {
        LevelStream s;
        s.split(1, red, blue);
        QgiResult r = decodeQgi(qgiFile(3, 2, 2, 1, {s.rc.finish()}));
        ASSERT_TRUE(r.gotPixels) << r.stderrText;
        EXPECT_TRUE(r.rgb == Bytes(18, 0));
    }
    // A parent index of 128 or more is a malformed level.
    {
        LevelStream s;
        // 130 is above the 127 that a valid parent index allows, so DecodeToRGB reports 6.
        s.split(130, red, blue);
        QgiResult r = decodeQgi(qgiFile(3, 2, 2, 1, {s.rc.finish()}));
        EXPECT_EQ(r.stderrText, "width: 3 height: 2 \nqgi->DecodeToRGB 6\n");
    }
}

TEST(QgiLevels, LevelChunkOutcomes) {
    const unsigned w = 20, h = 10;
    const Bytes rgb = picture(w, h, 128, 12);
    // The six chunks are: 0 piece, 1 header, 2–5 levels.
    qovenc::ChunkWriter good = *qovenc::qgiChunks(rgb, w, h, {});  // piece, header, 4 levels
    struct Case {
        const char* what;
        std::function<void(qovenc::ChunkWriter&)> change;
        const char* rgbError;  // null: decodes
    } cases[] = {
        // Levels 5 to 7 pass the header check; the 5th level's target is 0.
        {"seven levels, five chunks",
         [](auto& c) {
             // Header byte 8 becomes 7 levels, and a copy of the last level is added, giving five
             // level chunks.
             c.chunks()[1].payload[8] = 7;
             c.chunks().push_back(c.chunks().back());
         },
         "qgi->DecodeToRGB 6\n"},
        {"a level chunk of length 0", [](auto& c) { c.chunks()[3].payload.clear(); }, "qgi->DecodeToRGB 6\n"},
        {"fewer level chunks than levels", [](auto& c) { c.chunks().resize(4); }, nullptr},
        {"a chunk of another type ends the levels", [](auto& c) { c.chunks().insert(c.chunks().begin() + 4, qovenc::Chunk{3, {}, {}}); },
         nullptr},
        {"a level stating more bytes than the file has", [](auto& c) { c.chunks().back().length = 100000; },
         "qgi->DecodeToRGB 2\n"},
        {"a first target above the final count", [](auto& c) { c.chunks()[1].payload[5] = 10; c.chunks()[1].payload[8] = 2; },
         "qgi->DecodeToRGB 6\n"},
        {"compression 0 with ranged data", [](auto& c) { c.chunks()[1].payload[6] = 0; }, "qgi->DecodeToRGB 6\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qovenc::ChunkWriter w2 = good;
        c.change(w2);
        QgiResult r = decodeQgi(w2.bytes());
        ASSERT_TRUE(r.gotSize);
        // rgbError null means pixels are expected. Otherwise the size line is followed by the
        // given error text.
        EXPECT_EQ(r.gotPixels, c.rgbError == nullptr) << r.stderrText;
        if (c.rgbError) {
            EXPECT_EQ(r.stderrText, "width: 20 height: 10 \n" + std::string(c.rgbError));
        }
    }
}

TEST(QgiHeader, HeaderPassResults) {
    // Each case starts from a fresh 4 x 4, 3-colour file, so edits never build on each other.
    auto base = [] { return *qovenc::qgiChunks(picture(4, 4, 3, 1), 4, 4, {}); };
    struct Case {
        const char* what;
        std::function<void(qovenc::ChunkWriter&)> change;
        // Codes seen in these cases: 6 for rejected content, 2 for data that ends early.
        int result;  // 0: accepted
    } cases[] = {
        {"width 1", [](auto& c) { c.chunks()[1].payload[1] = 1; }, 6},
        {"height 1", [](auto& c) { c.chunks()[1].payload[3] = 1; }, 6},
        {"colour count 1", [](auto& c) { c.chunks()[1].payload[5] = 1; }, 6},
        {"colour count 129", [](auto& c) { c.chunks()[1].payload[5] = 129; }, 6},
        {"compression 2", [](auto& c) { c.chunks()[1].payload[6] = 2; }, 6},
        {"level count 0", [](auto& c) { c.chunks()[1].payload[8] = 0; }, 6},
        {"level count 8", [](auto& c) { c.chunks()[1].payload[8] = 8; }, 6},
        {"level count 7", [](auto& c) { c.chunks()[1].payload[8] = 7; }, 0},
        {"piece 0x23", [](auto& c) { c.chunks()[0].payload[0] = 0x23; }, 0},
        {"piece 0x32", [](auto& c) { c.chunks()[0].payload[0] = 0x32; }, 6},
        {"piece 0x20", [](auto& c) { c.chunks()[0].payload[0] = 0x20; }, 6},
        {"piece 0x88", [](auto& c) { c.chunks()[0].payload[0] = 0x88; }, 6},
        {"no piece description", [](auto& c) { c.chunks().erase(c.chunks().begin()); }, 6},
        {"no image header", [](auto& c) { c.chunks().erase(c.chunks().begin() + 1); }, 6},
        {"piece description after the header", [](auto& c) { std::swap(c.chunks()[0], c.chunks()[1]); }, 0},
        {"metadata and type 3 are skipped",
         [](auto& c) {
             // Both inserts go at index 1, so the order becomes piece, 0x83, metadata, header. The
             // low 6 bits of 0x83 give type 3.
             c.chunks().insert(c.chunks().begin() + 1, qovenc::Chunk{1, Bytes(40, 'm'), {}});
             c.chunks().insert(c.chunks().begin() + 1, qovenc::Chunk{0x83, Bytes(3, 0), {}});
         },
         0},
        {"unknown chunk type 5", [](auto& c) { c.chunks().insert(c.chunks().begin() + 1, qovenc::Chunk{5, {}, {}}); }, 6},
        {"short image header", [](auto& c) { c.chunks().resize(2); c.chunks()[1].payload.resize(8); }, 2},
        {"metadata past the end", [](auto& c) { c.chunks().resize(1); c.chunks().push_back(qovenc::Chunk{1, {1}, 9}); }, 2},
        {"end of data before a level", [](auto& c) { c.chunks().resize(2); }, 2},
        {"grid and buffer above the cap (4000 x 4000)",
         [](auto& c) { c.chunks()[1].payload[0] = 0x0F; c.chunks()[1].payload[1] = 0xA0; c.chunks()[1].payload[2] = 0x0F; c.chunks()[1].payload[3] = 0xA0; },
         6},
        {"3000 x 3000 is within the cap",
         [](auto& c) { c.chunks()[1].payload[0] = 0x0B; c.chunks()[1].payload[1] = 0xB8; c.chunks()[1].payload[2] = 0x0B; c.chunks()[1].payload[3] = 0xB8; },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qovenc::ChunkWriter w = base();
        c.change(w);
        Bytes file = w.bytes();
        MemReader reader(file.data(), static_cast<int>(file.size()));
        qov::QovqgiImage* image = static_cast<qov::QovqgiImage*>(QgiBirth(MemoryManager::S(true), &reader));
        // Only the header pass is run here. No level is decoded.
        EXPECT_EQ(image->DecodeImageInformation(), c.result);
        if (c.result == 0) {
            int type = -1;
            // After an accepted header, the next chunk must be level data, so the header pass
            // stops right before the first level.
            EXPECT_EQ(image->peekNextChunkType(&type), 0);
            EXPECT_EQ(type, qov::kQgiLevelData);
        }
        QgiDeath(image);
    }
}

TEST(QgiHeader, ExportsPrintExactlyAndKeepTheHeaderFields) {
    Bytes file = qovenc::encodeQgi(picture(7, 5, 3, 2), 7, 5);
    // The offset is 8 leading bytes, 5 for the one-byte piece chunk, 4 for the header chunk's
    // head, then header byte 7.
    file[8 + 5 + 4 + 7] = 0x80;  // factor bits: 1 << 2
    QgiResult r = decodeQgi(file);
    EXPECT_TRUE(r.gotPixels);
    EXPECT_EQ(r.stderrText, "width: 7 height: 5 \n");
    MemReader reader(file.data(), static_cast<int>(file.size()));
    auto* image = static_cast<qov::QovqgiImage*>(QgiBirth(MemoryManager::S(true), &reader));
    ASSERT_EQ(image->DecodeImageInformation(), 0);
    // Setting header byte 7 to 0x80 gives a factor of 4. The decode still succeeds with the plain
    // size line.
    EXPECT_EQ(image->factor(), 4);
    EXPECT_EQ(image->GetLevelCount(), 1);
    EXPECT_EQ(image->GetNextLevel(), 0);
    QgiDeath(image);

    Bytes bad = file;
    bad[8 + 5 + 4 + 6] = 9;  // compression
    // A rejected header prints only the DecodeImageInformation code, with no size line.
    EXPECT_EQ(decodeQgi(bad).stderrText, "qgi->DecodeImageInformation 6\n");
    unsigned w, h;
    ztest::captureSystemStderr();
    // Null handles make both exports return false without printing anything.
    EXPECT_FALSE(QgiGetWH(nullptr, &w, &h));
    EXPECT_FALSE(QgiGetRGB(nullptr, r.rgb.data()));
    EXPECT_EQ(ztest::capturedSystemStderr(), "");
}

TEST(QgiTrace, LinesAtLevelTwoOnly) {
    // The pixels are red, blue, red in the first row and (0, 1, 0), blue, red in the second.
    const std::uint8_t rgb[18] = {255, 0, 0, 0, 0, 255, 255, 0, 0, 0, 1, 0, 0, 0, 255, 255, 0, 0};
    Bytes file = qovenc::encodeQgi(Bytes(rgb, rgb + 18), 3, 2);
    ztest::startSystemStdio();  // its own lines first
    hollowreed::quemo::setLogLevel(1);
    simhost::clearDebugLines();
    EXPECT_TRUE(decodeQgi(file).gotPixels);
    // At log level 1, no level-2 lines may appear.
    for (const simhost::DebugLine& l : simhost::debugLines()) EXPECT_NE(l.level, 2) << l.text;

    hollowreed::quemo::setLogLevel(2);
    simhost::clearDebugLines();
    EXPECT_TRUE(decodeQgi(file).gotPixels);
    std::vector<std::string> trace;
    for (const simhost::DebugLine& l : simhost::debugLines())
        if (l.level == 2 && l.text.rfind("width", 0) != 0) trace.push_back(l.text);
    std::vector<std::string> expected = {"Hello DecodeTORGB\n", "Case of QGI_COMP_RangeCoder\n"};
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 3; ++i) {
            const std::uint8_t* p = rgb + 9 * j + 3 * i;
            expected.push_back("rowData[" + std::to_string(j) + "][" + std::to_string(i) + "] : " +
                               std::to_string(p[0] + 256 * p[1] + 65536 * p[2]));
        }
    expected.push_back("At Done\n");
    EXPECT_EQ(trace, expected);

    // A null buffer and a missing level chunk.
    simhost::clearDebugLines();
    MemReader reader(file.data(), static_cast<int>(file.size()));
    auto* image = static_cast<qov::QovqgiImage*>(QgiBirth(MemoryManager::S(true), &reader));
    ASSERT_EQ(image->DecodeImageInformation(), 0);
    // A null buffer fails with 6 and logs "buffer is NULL" between the greeting and nothing else.
    EXPECT_EQ(image->DecodeToRGB(nullptr), 6);
    // Seeking to the end leaves no level chunk for peekNextChunkType to find.
    reader.Seek(static_cast<int>(file.size()));
    Bytes out(18);
    EXPECT_EQ(image->DecodeToRGB(out.data()), 6);
    QgiDeath(image);
    EXPECT_EQ(ztest::debugTexts(), (std::vector<std::string>{"Hello DecodeTORGB\n", "buffer is NULL\n", "Hello DecodeTORGB\n",
                                                             "Die in peekNextChunkType()\n", "At Done\n"}));
}

TEST(QgiDecode, EveryAllocationFailureIsReportedCleanly) {
    Bytes file = qovenc::encodeQgi(picture(30, 20, 40, 3), 30, 20);
    bool succeeded = false;
    // Each n decodes with a FailingMemory(n). Each earlier n must fail with code 6, and the first
    // success must have made exactly n allocations.
    for (int n = 0; n < 100 && !succeeded; ++n) {
        FailingMemory memory(n);
        QgiResult r = decodeQgi(file, &memory);
        ASSERT_TRUE(r.gotSize);
        succeeded = r.gotPixels;
        if (!succeeded) {
            EXPECT_EQ(r.stderrText, "width: 30 height: 20 \nqgi->DecodeToRGB 6\n");
        } else {
            EXPECT_EQ(memory.allocations(), n);
        }
    }
    EXPECT_TRUE(succeeded);
}

}  // namespace
