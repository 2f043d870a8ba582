/*
 * Tests the QPI palette codec by building QpiImage values (a palette or grey ramp, optional
 * transparency, frames of indices and optional class tables), encoding them with the qovenc
 * encoder and decoding them through the support helpers. Results are compared with expectedRgba
 * and with the captured stderr text. Malformed streams are made by editing the encoder's chunk
 * list through ChunkWriter, in which the image header comes first, then the palette, the frame
 * header, and the frame data last. Other tests drive QovqpiImage directly, where
 * DecodeImageInformation runs before DecodeFrameInformation and NextFrame, and each reader is
 * first seeked past the file's first 8 bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <random>

#include "system_stderr.h"
#include "encoders/qpiencoder.h"
#include "encoders/rangeencoder.h"
#include "imagecodecs/qpi.h"
#include "support.h"

using namespace codectest;
using qovenc::QpiFrame;
using qovenc::QpiImage;

namespace {

// Three random bytes per entry from a seeded mt19937, so a seed always gives the same palette;
// only the low byte of each draw is kept.
Bytes randomPalette(int entries, unsigned seed) {
    std::mt19937 random(seed);
    Bytes p(3 * static_cast<std::size_t>(entries));
    for (auto& b : p) b = static_cast<std::uint8_t>(random());
    return p;
}

// Indices with runs and repeats, like a real palette picture, plus some noise.
Bytes pictureIndices(unsigned w, unsigned h, int entries, unsigned seed) {
    // Base pattern (x/5 + (y/3)*7) mod entries: x=12, y=4 with 4 entries gives (2 + 7) % 4 = 1.
    // About one pixel in ten is replaced by a random index, which draws from the generator a
    // second time.
    std::mt19937 random(seed);
    Bytes out(std::size_t{w} * h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            unsigned v = ((x / 5) + (y / 3) * 7) % static_cast<unsigned>(entries);
            if (random() % 10 == 0) v = random() % static_cast<unsigned>(entries);
            out[y * w + x] = static_cast<std::uint8_t>(v);
        }
    return out;
}

// The palette uses seed and the indices seed + 1, so both come from one number; the frame's own
// palette and transparency stay unset.
QpiImage oneFrame(unsigned w, unsigned h, int entries, unsigned seed) {
    QpiImage image;
    image.palette = randomPalette(entries, seed);
    QpiFrame frame;
    frame.width = w;
    frame.height = h;
    frame.indices = pictureIndices(w, h, entries, seed + 1);
    image.frames.push_back(frame);
    return image;
}

// The frame's own palette and transparency win over the image's, and image.palette must be set
// when the frame has none. gotSize and gotPixels are checked separately, so a size failure can be
// told apart from a pixel failure.
void expectRoundTrip(const QpiImage& image) {
    const QpiFrame& frame = image.frames[0];
    QpiResult r = decodeQpi(qovenc::encodeQpi(image));
    ASSERT_TRUE(r.gotSize) << r.stderrText;
    EXPECT_EQ(r.width, frame.width);
    EXPECT_EQ(r.height, frame.height);
    ASSERT_TRUE(r.gotPixels) << r.stderrText;
    const Bytes& palette = frame.palette ? *frame.palette : *image.palette;
    const std::optional<Bytes>& alpha = frame.transparency ? frame.transparency : image.transparency;
    EXPECT_EQ(r.rgba, expectedRgba(frame.indices, palette, alpha ? &*alpha : nullptr));
}

TEST(QpiRoundTrip, EveryPaletteSizeInItsLayouts) {
    struct Case {
        int entries;
        unsigned w, h;
    } cases[] = {
        {4, 37, 23}, {4, 1, 40},  // plain, escape (1 pixel wide)
        {8, 37, 23}, {8, 1, 40},
        {16, 37, 23}, {32, 40, 31}, {64, 64, 64}, {128, 50, 70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.entries << " entries, " << c.w << "x" << c.h);
        // Seeds are entries + width, so each case draws a different picture.
        expectRoundTrip(oneFrame(c.w, c.h, c.entries, static_cast<unsigned>(c.entries + c.w)));
    }
}

TEST(QpiRoundTrip, OddSizes) {
    // One-row, one-column and 257-wide frames are each tried with 4, 8 and 16 entries, using seed
    // width*31 + height.
    const unsigned sizes[][2] = {{1, 1}, {1, 9}, {9, 1}, {3, 5}, {257, 3}, {2, 2}};
    for (int entries : {4, 8, 16}) {
        for (const auto& s : sizes) {
            SCOPED_TRACE(testing::Message() << entries << " entries, " << s[0] << "x" << s[1]);
            expectRoundTrip(oneFrame(s[0], s[1], entries, s[0] * 31 + s[1]));
        }
    }
}

TEST(QpiRoundTrip, ModelsRescaleAfterSixteenThousandSymbolsOfOneContext) {
    // Plain layout, one colour: every pixel in context (0, 0, 0).
    QpiImage flat = oneFrame(200, 100, 4, 3);
    // All 20000 indices are 0, so every symbol lands in one context, more of them than the sixteen
    // thousand in the test's name.
    std::fill(flat.frames[0].indices.begin(), flat.frames[0].indices.end(), 0);
    expectRoundTrip(flat);
    // Escape layout with every class 0: one context, noisy indices, escapes and rescales.
    QpiImage noisy = oneFrame(150, 150, 16, 4);
    // Sixteen classes of 0 put every pixel in context 0. Indices are 5, with about one in three
    // drawn from 0..15, so each index's first appearance goes through the escape.
    noisy.frames[0].classes.assign(16, 0);
    std::mt19937 random(9);
    for (auto& k : noisy.frames[0].indices) k = static_cast<std::uint8_t>(random() % 3 == 0 ? random() % 16 : 5);
    expectRoundTrip(noisy);
    // Plain layout, noise of two colours in one context.
    QpiImage two = oneFrame(200, 100, 8, 5);
    // The generator carries on from the noisy case, and each index is 0 or 1 at random.
    for (auto& k : two.frames[0].indices) k = static_cast<std::uint8_t>(random() % 2);
    expectRoundTrip(two);
}

TEST(QpiRoundTrip, FramePaletteAndTransparencyOverrideTheGlobalOnes) {
    QpiImage image = oneFrame(20, 10, 8, 11);
    // Eight image-level alphas for the 8-entry image. The frame then brings a 16-entry palette,
    // indices up to 15 and alpha 128 for all entries, and it is the frame's values that must
    // decode.
    image.transparency = Bytes{0, 10, 20, 30, 40, 50, 60, 70};
    image.frames[0].palette = randomPalette(16, 12);
    image.frames[0].indices = pictureIndices(20, 10, 16, 13);
    image.frames[0].transparency = Bytes(16, 128);
    expectRoundTrip(image);
    // The global transparency applies when the frame has none.
    QpiImage global = oneFrame(20, 10, 8, 14);
    // Same image-level transparency but none at frame level, so expectRoundTrip takes the image's.
    global.transparency = Bytes{0, 10, 20, 30, 40, 50, 60, 70};
    expectRoundTrip(global);
}

TEST(QpiRoundTrip, ShortTransparencyLeavesTheRestOpaque) {
    QpiImage image = oneFrame(6, 4, 4, 15);
    // Only entries 0 and 1 get alphas, 7 and 9; entries 2 and 3 must decode opaque.
    image.transparency = Bytes{7, 9};
    QpiResult r = decodeQpi(qovenc::encodeQpi(image));
    ASSERT_TRUE(r.gotPixels);
    Bytes alpha{7, 9, 255, 255};
    EXPECT_EQ(r.rgba, expectedRgba(image.frames[0].indices, *image.palette, &alpha));
}

TEST(QpiRoundTrip, WithoutTransparencyEveryAlphaIs255AndDiagnosticsAreExact) {
    QpiImage image = oneFrame(5, 3, 4, 16);
    Bytes file = qovenc::encodeQpi(image);
    QpiResult r = decodeQpi(file);
    ASSERT_TRUE(r.gotPixels);
    // Alpha bytes sit at every fourth position starting from 3.
    for (std::size_t i = 3; i < r.rgba.size(); i += 4) EXPECT_EQ(r.rgba[i], 255);
    std::size_t dataLength = qovenc::qpiChunks(image).chunks().back().payload.size();
    // The stderr text is exact: the size line, then a count equal to the frame data chunk's
    // payload length as taken from the encoder's chunk list.
    EXPECT_EQ(r.stderrText, "width: 5 height: 3 \ncompressed Data Bytes Remaining = " + std::to_string(dataLength) + "\n");
}

TEST(QpiDecode, UndecodablePaletteSizesFailAfterTheirSize) {
    // Grey ramp: 256 entries.
    QpiImage grey = oneFrame(4, 4, 4, 17);
    // Clearing the palette and setting greyRamp gives a 256-entry image.
    grey.palette.reset();
    grey.greyRamp = true;
    // Each size here, including the grey ramp, still reports its size but fails for pixels with
    // the context message.
    for (int entries : {2, 3, 5, 12, 256}) {
        QpiImage image = entries == 256 ? grey : oneFrame(4, 4, 4, 18);
        if (entries != 256) image.palette = randomPalette(entries, 19);
        QpiResult r = decodeQpi(qovenc::encodeQpi(image));
        EXPECT_TRUE(r.gotSize) << entries;
        EXPECT_FALSE(r.gotPixels) << entries;
        EXPECT_NE(r.stderrText.find("context was NULL\n"), std::string::npos) << entries;
    }
}

// Image and frame header passes: the result each malformed stream gives.
TEST(QpiDecode, HeaderPassResults) {
    // Builds a fresh four-chunk stream each time (image header, palette, frame header, frame
    // data), which each Case edits in place.
    auto base = [] { return qovenc::qpiChunks(oneFrame(4, 4, 4, 20)); };
    struct Case {
        const char* what;
        std::function<void(qovenc::ChunkWriter&)> change;
        const char* message;
    } cases[] = {
        {"palette first", [](auto& w) { std::swap(w.chunks()[0], w.chunks()[1]); },
         "qpi->DecodeImageInformation 11\n"},
        {"no chunk at all", [](auto& w) { w.chunks().clear(); }, "qpi->DecodeImageInformation 11\n"},
        {"image header of 11 bytes", [](auto& w) { w.chunks()[0].payload.push_back(0); },
         "qpi->DecodeImageInformation 12\n"},
        {"second palette", [](auto& w) { w.chunks().insert(w.chunks().begin() + 2, w.chunks()[1]); },
         "qpi->DecodeImageInformation 13\n"},
        {"palette in a grey ramp", [](auto& w) { w.chunks()[0].payload[9] = 0x40; },
         "qpi->DecodeImageInformation 13\n"},
        {"unknown chunk before the frame", [](auto& w) { w.chunks().insert(w.chunks().begin() + 2, qovenc::Chunk{9, {1}, {}}); },
         "qpi->DecodeImageInformation 14\n"},
        {"frame data before the frame header",
         [](auto& w) { w.chunks().insert(w.chunks().begin() + 2, w.chunks().back()); },
         "qpi->DecodeImageInformation 14\n"},
        {"palette of 771 bytes", [](auto& w) { w.chunks()[1].payload.resize(771); }, "qpi->DecodeImageInformation 29\n"},
        {"palette of 10 bytes", [](auto& w) { w.chunks()[1].payload.resize(10); }, "qpi->DecodeImageInformation 29\n"},
        {"transparency of 5 for 4 entries",
         [](auto& w) { w.chunks().insert(w.chunks().begin() + 2, qovenc::Chunk{2, Bytes(5, 1), {}}); },
         "qpi->DecodeImageInformation 20\n"},
        {"transparency before the palette",
         [](auto& w) { w.chunks().insert(w.chunks().begin() + 1, qovenc::Chunk{2, Bytes(1, 1), {}}); },
         "qpi->DecodeImageInformation 20\n"},
        {"end of data before any frame", [](auto& w) { w.chunks().resize(2); }, "qpi->DecodeImageInformation 2\n"},
        {"palette stating 780 bytes", [](auto& w) { w.chunks().resize(2); w.chunks()[1].length = 12 + 3 * 256; },
         "qpi->DecodeImageInformation 29\n"},
        {"truncated palette", [](auto& w) { w.chunks().resize(2); w.chunks()[1].length = 15; },
         "qpi->DecodeImageInformation 2\n"},
        {"frame count 0", [](auto& w) { w.chunks()[0].payload[5] = 0; }, "qpi->DecodeFrameInformation 5\n"},
        {"frame header of 13 bytes", [](auto& w) { w.chunks()[2].payload.push_back(0); },
         "qpi->DecodeFrameInformation 15\n"},
        {"frame palette in a grey ramp",
         [](auto& w) {
             // Sets the grey-ramp flag as in the image-level case, then moves the palette behind
             // the frame header. The copy is inserted at 3 before index 1 is erased, so both
             // positions refer to the unedited list and the palette ends right after the frame
             // header.
             w.chunks()[0].payload[9] = 0x40;
             w.chunks().insert(w.chunks().begin() + 3, w.chunks()[1]);
             w.chunks().erase(w.chunks().begin() + 1);
         },
         "qpi->DecodeFrameInformation 16\n"},
        {"unknown chunk inside the frame", [](auto& w) { w.chunks().insert(w.chunks().begin() + 3, qovenc::Chunk{9, {}, {}}); },
         "qpi->DecodeFrameInformation 17\n"},
        {"second frame header inside the frame",
         [](auto& w) { w.chunks().insert(w.chunks().begin() + 3, w.chunks()[2]); },
         "qpi->DecodeFrameInformation 17\n"},
        {"frame transparency of 5 for 4 entries",
         [](auto& w) { w.chunks().insert(w.chunks().begin() + 3, qovenc::Chunk{2, Bytes(5, 1), {}}); },
         "qpi->DecodeFrameInformation 20\n"},
        {"frame palette of 769 bytes", [](auto& w) { w.chunks().insert(w.chunks().begin() + 3, qovenc::Chunk{1, Bytes(769, 1), {}}); },
         "qpi->DecodeFrameInformation 29\n"},
        {"no frame data", [](auto& w) { w.chunks().pop_back(); }, "qpi->DecodeFrameInformation 2\n"},
        {"too large for the working-memory cap",
         [](auto& w) { w.chunks()[2].payload[0] = 0x20; w.chunks()[2].payload[2] = 0x20; w.chunks()[2].payload[3] = 1; },
         "qpi->DecodeFrameInformation 15\n"},
    };
    // Every malformed stream must fail before the size is known and print exactly its one message,
    // with codes named after the pass that rejects it.
    for (const Case& c : cases) {
        qovenc::ChunkWriter w = base();
        // The "stating" and "truncated" cases set a Chunk's length apart from its payload, so the
        // written length disagrees with the data that follows: 12 + 3*256 = 780 against a 12-byte
        // palette.
        c.change(w);
        QpiResult r = decodeQpi(w.bytes());
        EXPECT_FALSE(r.gotSize) << c.what;
        EXPECT_EQ(r.stderrText, c.message) << c.what;
    }
}

TEST(QpiDecode, AcceptedHeaderVariants) {
    // The image header's flags are not examined (bit 6 of a type byte never is); a 4096 x 4096
    // frame is within the working-memory cap.
    for (std::uint8_t typeByte : {std::uint8_t{0x00}, std::uint8_t{0x80}, std::uint8_t{0x40}}) {
        qovenc::ChunkWriter w = qovenc::qpiChunks(oneFrame(4, 4, 4, 21));
        // Replaces the image header chunk's type byte with each variant; all three must still
        // decode to pixels.
        w.chunks()[0].typeByte = typeByte;
        EXPECT_TRUE(decodeQpi(w.bytes()).gotPixels) << int{typeByte};
    }
    qovenc::ChunkWriter w = qovenc::qpiChunks(oneFrame(4, 4, 4, 22));
    w.chunks()[2].payload = {0x10, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // 4096 x 4096
    Bytes file = w.bytes();
    // Uses the handle API instead of decodeQpi: QpiBirth on a reader past the first 8 bytes, then
    // QpiGetWH and QpiDeath, with stderr captured so only the size line appears.
    MemReader r2(file.data(), static_cast<int>(file.size()));
    r2.Seek(8);
    ztest::captureSystemStderr();
    void* handle = QpiBirth(MemoryManager::S(true), &r2);
    unsigned width = 0, height = 0;
    EXPECT_TRUE(QpiGetWH(handle, &width, &height));
    QpiDeath(handle);
    EXPECT_EQ(ztest::capturedSystemStderr(), "width: 4096 height: 4096 \n");
}

TEST(QpiDecode, FramePassSkipsChunksBeforeTheNextFrameHeader) {
    QpiImage image = oneFrame(4, 4, 4, 23);
    QpiFrame second = image.frames[0];
    second.width = 7;
    second.height = 2;
    second.indices = pictureIndices(7, 2, 4, 24);
    image.frames.push_back(second);
    qovenc::ChunkWriter w = qovenc::qpiChunks(image);
    // Chunks 0 to 3 are the image header, palette, first frame header and first frame data, so the
    // unknown chunk sits between the two frames and the frame pass must skip it.
    w.chunks().insert(w.chunks().begin() + 4, qovenc::Chunk{9, {1, 2, 3}, {}});  // between the frames
    Bytes file = w.bytes();
    MemReader reader(file.data(), static_cast<int>(file.size()));
    reader.Seek(8);
    qov::QovqpiImage qpi(MemoryManager::S(true), &reader);
    // Order matters: image information first, then frame information, then NextFrame before the
    // next frame's information.
    ASSERT_EQ(qpi.DecodeImageInformation(), 0);
    ASSERT_EQ(qpi.DecodeFrameInformation(), 0);
    EXPECT_EQ(qpi.frameWidth(), 4u);
    ASSERT_EQ(qpi.NextFrame(), 0);
    ASSERT_EQ(qpi.DecodeFrameInformation(), 0);
    EXPECT_EQ(qpi.frameWidth(), 7u);
    // The NextFrame after the second frame's information still answers 0; the one after it and the
    // DecodeFrameInformation that follows answer 5, as nothing is left.
    EXPECT_EQ(qpi.NextFrame(), 0);
    EXPECT_EQ(qpi.NextFrame(), 5);
    EXPECT_EQ(qpi.DecodeFrameInformation(), 5);
    // 2 and -1 fall outside the two frames and answer 4; 1 answers 0 and leaves a frame header
    // next, so frame numbers start at 0.
    EXPECT_EQ(qpi.SelectFrame(2), 4);
    EXPECT_EQ(qpi.SelectFrame(-1), 4);
    EXPECT_EQ(qpi.SelectFrame(1), 0);
    EXPECT_EQ(qpi.peekNextChunkType(), qov::kQpiFrameHeader);
    EXPECT_EQ(qpi.frameCount(), 2u);
}

TEST(QpiDecode, AccessorsDescribeTheImage) {
    QpiImage image = oneFrame(4, 4, 4, 25);
    // Background index 2, with transparency alpha 0 at entries 1 and 2.
    image.background = 2;
    image.transparency = Bytes{255, 0, 0, 255};
    Bytes file = qovenc::encodeQpi(image);
    MemReader reader(file.data(), static_cast<int>(file.size()));
    reader.Seek(8);
    qov::QovqpiImage qpi(MemoryManager::S(true), &reader);
    ASSERT_EQ(qpi.DecodeImageInformation(), 0);
    ASSERT_EQ(qpi.DecodeFrameInformation(), 0);
    const Bytes& p = *image.palette;
    // backgroundColour packs palette entry 2, bytes 6 to 8, as 0xRRGGBB.
    EXPECT_EQ(qpi.backgroundColour(), (std::uint32_t{p[6]} << 16) | (p[7] << 8) | p[8]);
    EXPECT_EQ(qpi.transparentColour(), (p[6] << 16) | (p[7] << 8) | p[8]);  // highest alpha-0 entry
    EXPECT_TRUE(qpi.firstFrameTransparent());
    EXPECT_EQ(qpi.headerWord4(), 1u);  // 0 with exactly one frame reads as 1
    EXPECT_EQ(qpi.framePaletteEntries(), 4);
}

TEST(QpiDecode, TruncatedOrMisplacedDataFailsWithItsMessage) {
    QpiImage image = oneFrame(30, 30, 16, 26);
    Bytes file = qovenc::encodeQpi(image);
    std::size_t dataLength = qovenc::qpiChunks(image).chunks().back().payload.size();
    // The frame data payload is taken to end the file, so dataStart is where it begins.
    std::size_t dataStart = file.size() - dataLength;
    // Cut inside the coded indices: the decoder runs out.
    Bytes cut(file.begin(), file.begin() + static_cast<long>(dataStart + dataLength / 2));
    // GetWH succeeds (the frame pass stops at the data chunk's header), GetRGB fails.
    QpiResult r = decodeQpi(cut);
    EXPECT_TRUE(r.gotSize);
    EXPECT_FALSE(r.gotPixels);
    EXPECT_NE(r.stderrText.find("decode stream read error!!\n"), std::string::npos);
    // Cut right after the class table: the decoder cannot start.
    Bytes noStart(file.begin(), file.begin() + static_cast<long>(dataStart + 8));
    EXPECT_NE(decodeQpi(noStart).stderrText.find("context was NULL\n"), std::string::npos);
}

TEST(QpiDecode, GetRGBNeedsTheFrameDataChunkNext) {
    Bytes file = qovenc::encodeQpi(oneFrame(4, 4, 4, 27));
    MemReader reader(file.data(), static_cast<int>(file.size()));
    reader.Seek(8);
    // 64 bytes hold 4 x 4 pixels of RGBA.
    std::vector<std::uint8_t> rgba(64);
    ztest::captureSystemStderr();
    void* handle = QpiBirth(MemoryManager::S(true), &reader);
    unsigned w, h;
    ASSERT_TRUE(QpiGetWH(handle, &w, &h));
    // After QpiGetWH, the reader goes back to byte 8, so the chunk QpiGetRGB meets is the image
    // header and it prints the bad-format line checked below.
    reader.Seek(8);
    EXPECT_FALSE(QpiGetRGB(handle, rgba.data()));  // the image header is next
    QpiDeath(handle);
    EXPECT_EQ(ztest::capturedSystemStderr(), "width: 4 height: 4 \nqovqxi: bad format\n");
}

TEST(QpiDecode, EveryAllocationFailureIsReportedCleanly) {
    // Covers 64 and 8 entries at 40 x 30, and a one-pixel-wide frame.
    for (const QpiImage& image : {oneFrame(40, 30, 64, 28), oneFrame(40, 30, 8, 29), oneFrame(1, 30, 4, 30)}) {
        Bytes file = qovenc::encodeQpi(image);
        bool succeeded = false;
        // n rises from 0 until a decode succeeds, with at most 1000 tries. Every failure before
        // that must show one of the two known messages, and the size must be found each time.
        for (int n = 0; n < 1000 && !succeeded; ++n) {
            FailingMemory memory(n);
            QpiResult r = decodeQpi(file, &memory);
            ASSERT_TRUE(r.gotSize);
            succeeded = r.gotPixels;
            if (!succeeded) {
                EXPECT_TRUE(r.stderrText.find("context was NULL\n") != std::string::npos ||
                            r.stderrText.find("decode stream read error!!\n") != std::string::npos)
                    << r.stderrText;
            } else {
                // On success the decoder must have made at most n allocations, so it never reached
                // the one that was set to fail.
                EXPECT_LT(memory.allocations(), n + 1) << "succeeded although allocation " << n << " failed";
            }
        }
        EXPECT_TRUE(succeeded);
    }
}

}  // namespace

namespace {

// Built without the QPI encoder: a 2 x 1 image of a 4-entry palette in the plain layout. The
// first pixel is coded in context (0, 0, 0), a fresh model of total 4 and counts 1; the second
// in context (k, k, k), since on row 0 the upper neighbours are the left one.
TEST(QpiDecode, PlainLayoutContextsFromFirstPrinciples) {
    // k is the first pixel's index and j the second's, covering all 16 pairs.
    for (int k = 0; k < 4; ++k) {
        for (int j = 0; j < 4; ++j) {
            std::map<int, std::array<std::uint16_t, 5>> models;
            auto model = [&](int context) -> std::uint16_t* {
                // A model is a total followed by one count per symbol, {4, 1, 1, 1, 1} for four
                // entries, created on first use of each context.
                auto [it, added] = models.try_emplace(context, std::array<std::uint16_t, 5>{4, 1, 1, 1, 1});
                return it->second.data();
            };
            qovenc::RangeEncoder rc;
            // Symbols start at 1, so index k is coded as symbol k + 1; the plain decoder answers s
            // - 1.
            rc.encodeSymbolAdaptive(model(0), k + 1);
            // The plain context is (left*4 + up)*4 + upRight with 4 entries. With all three equal
            // to k that is k*21, for example 42 for k = 2.
            rc.encodeSymbolAdaptive(model(k * 16 + k * 4 + k), j + 1);
            // Chunks in the order the header passes need: image header, 4-entry palette, frame
            // header, then the coded data.
            qovenc::ChunkWriter w(qov::Format::Qpi);
            w.add(0, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
            w.add(1, randomPalette(4, 31));
            w.add(3, {0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
            w.add(4, rc.finish());
            QpiResult r = decodeQpi(w.bytes());
            ASSERT_TRUE(r.gotPixels) << r.stderrText;
            EXPECT_EQ(r.rgba, expectedRgba(Bytes{static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(j)},
                                           randomPalette(4, 31), nullptr));
        }
    }
}

TEST(QpiDecode, OnePixelWideFramesUseTheEscapeLayout) {
    // The escape layout's frame data begins with the class table, two classes a byte.
    QpiImage image = oneFrame(1, 6, 4, 32);
    image.frames[0].classes = {1, 2, 3, 4};
    Bytes data = qovenc::qpiChunks(image).chunks().back().payload;
    // Classes 1 and 2 share the first byte, high nibble first, and 3 and 4 the second.
    EXPECT_EQ(data[0], 0x12);
    EXPECT_EQ(data[1], 0x34);
    expectRoundTrip(image);
}

}  // namespace

namespace {

// The index decoder as the format describes it, step by step on the range decoder's own
// primitives (the symbol found by walking the counts from symbol 1): the oracle for the
// decoder's own symbol search. Answers the indices decoded before the input ran out, and whether
// all w x h were decoded.
std::pair<Bytes, bool> referenceIndices(const Bytes& data, int a, unsigned w, unsigned h) {
    // Reads the frame data from its start, choosing the layout through qpiUsesEscapeLayout from
    // the entry count and width.
    MemReader reader(data.data(), static_cast<int>(data.size()));
    const bool escape = qov::qpiUsesEscapeLayout(a, static_cast<int>(w));
    Bytes classes(static_cast<std::size_t>(a));
    // In the escape layout, a/2 bytes of packed classes come first; too few bytes means nothing
    // decodes.
    if (escape) {
        if (reader.Read(classes.data(), a / 2) != a / 2) return {{}, false};
        // Unpacks in place from the last byte down. Byte j becomes entries 2j and 2j+1, and 2j >=
        // j, so no packed byte is overwritten before it is read; a = 4 turns {0x12, 0x34} into {1,
        // 2, 3, 4}.
        for (int j = a / 2 - 1; j >= 0; --j) {
            const std::uint8_t packed = classes[static_cast<std::size_t>(j)];
            classes[2 * static_cast<std::size_t>(j)] = packed >> 4;
            classes[2 * static_cast<std::size_t>(j) + 1] = packed & 0x0F;
        }
    }
    // bits is the smallest b with 2^b >= a, the width of a raw escaped index: 2 for 4 entries, 7
    // for 128.
    int bits = 0;
    while ((1 << bits) < a) ++bits;
    std::map<int, std::vector<std::uint16_t>> models;
    // Escape models hold a+2 counts (total 1, escape symbol 1, every index 0), so each index's
    // first occurrence in a context must be escaped. Plain models start with total a and a count
    // of 1 per index.
    auto model = [&](int context) {
        auto [it, added] = models.try_emplace(context);
        if (added) {
            if (escape) {
                it->second.assign(static_cast<std::size_t>(a) + 2, 0);
                it->second[0] = it->second[1] = 1;
            } else {
                it->second.assign(static_cast<std::size_t>(a) + 1, 1);
                it->second[0] = static_cast<std::uint16_t>(a);
            }
        }
        return it->second.data();
    };
    qov::RangeDecoder rc{};
    std::uint8_t block[256];
    // Refills while the status carries kRcExhausted, 256 bytes at a time, merging in the fresh
    // status bits. False means the input ended with the flag still set.
    auto more = [&](std::uint32_t* value) {
        while (*value & qov::kRcExhausted) {
            const int n = reader.Read(block, sizeof block);
            if (n <= 0) return false;
            *value = (*value & ~qov::kRcExhausted) | qov::rcDecodeStart(block, n, 0, &rc);
        }
        return true;
    };
    Bytes out;
    int n = reader.Read(block, sizeof block);
    // The first read starts a new stream; an empty input counts as exhausted at once.
    std::uint32_t status = n > 0 ? qov::rcDecodeStart(block, n, qov::kRcNewStream, &rc) : qov::kRcExhausted;
    if (n <= 0 || !more(&status)) return {out, false};
    // previousRow holds the row above; on row 0 the left neighbour stands in for the upper ones.
    Bytes previousRow(w, 0);
    unsigned previous = 0;
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            const unsigned up = y == 0 ? previous : previousRow[x];
            unsigned k;
            if (escape) {
                // Escape context: the class of the left index times 16 plus the class of the upper
                // one. Classes are nibbles, so no two pairs collide.
                std::uint16_t* m = model(classes[previous] * 16 + classes[up]);
                std::uint32_t s = qov::rcDecodeSymbolAdaptive(m, &rc);
                if (!more(&s)) return {out, false};
                // The rescale check follows the decode and runs over the escape count plus the a
                // index counts.
                if (m[0] >= qov::kQpiRescaleTotal) qov::rcRescale(m, a + 1);
                // Symbol 1 is the escape: the index follows as bits raw bits, and its count and
                // the total are then raised so later occurrences code directly. Any other symbol s
                // is index s - 2.
                if (s == 1) {
                    std::uint32_t value = 0;
                    for (int bit = 0; bit < bits; ++bit) {
                        value = qov::rcDecodeRawBit(&rc, value, bit);
                        if (!more(&value)) return {out, false};
                    }
                    k = value;
                    ++m[0];
                    ++m[2 + k];
                    if (m[0] >= qov::kQpiRescaleTotal) qov::rcRescale(m, a + 1);
                } else {
                    k = s - 2;
                }
            } else {
                // Plain context (left*a + up)*a + upRight; the up-right neighbour falls back to up
                // in the last column and to left on row 0.
                const unsigned upRight = y == 0 ? previous : previousRow[x + 1 < w ? x + 1 : x];
                std::uint16_t* m = model(static_cast<int>((previous * a + up) * a + upRight));
                std::uint32_t s = qov::rcDecodeSymbolAdaptive(m, &rc);
                if (!more(&s)) return {out, false};
                // Plain symbols are index + 1, and the model rescales over its a counts.
                k = s - 1;
                if (m[0] >= qov::kQpiRescaleTotal) qov::rcRescale(m, a);
            }
            out.push_back(static_cast<std::uint8_t>(k));
            previous = k;
            previousRow[x] = static_cast<std::uint8_t>(k);
        }
        // The first pixel of the next row takes this row's first index as its left neighbour.
        previous = previousRow[0];
    }
    return {out, true};
}

// Well-formed pictures (every symbol search path: the left neighbour's index, others, escapes,
// rescaled models) and random bytes (symbols anywhere, input that runs out) decode exactly as
// the reference decodes them.
TEST(QpiDecode, IndicesMatchTheReferenceDecoderOnAnyInput) {
    std::mt19937 random(77);
    for (int a : {4, 8, 16, 32, 64, 128}) {
        for (unsigned w : {1u, 2u, 37u}) {
            for (int trial = 0; trial < 6; ++trial) {
                // h is 1 + (draw % 300) / w, plus 40 for width 1; for w = 37 and a draw of 150
                // that is 1 + 4 = 5 rows.
                const unsigned h = 1 + random() % 300 / w + (w == 1 ? 40 : 0);
                Bytes data;
                // Trials 0 and 1 are encoder output, first the pattern and then uniform random
                // indices. Trials 2 to 5 are random bytes, at least a/2 of them, so an escape
                // layout always has its class table.
                if (trial < 2) {
                    QpiImage image = oneFrame(w, h, a, static_cast<unsigned>(trial + a));
                    if (trial == 1) {
                        for (auto& k : image.frames[0].indices) k = static_cast<std::uint8_t>(random() % static_cast<unsigned>(a));
                    }
                    data = qovenc::qpiChunks(image).chunks().back().payload;
                } else {
                    data.resize(static_cast<std::size_t>(a / 2 + random() % 900));
                    for (auto& b : data) b = static_cast<std::uint8_t>(random());
                }
                SCOPED_TRACE(testing::Message() << a << " entries, " << w << "x" << h << ", trial " << trial);
                const auto [expected, complete] = referenceIndices(data, a, w, h);
                MemReader reader(data.data(), static_cast<int>(data.size()));
                qov::QpiIndexDecoder* d =
                    qov::QpiIndexDecoder::create(MemoryManager::S(true), &reader, a, static_cast<int>(w), static_cast<int>(h));
                // A decoder that cannot be created must match a reference that decoded nothing and
                // did not finish.
                if (d == nullptr) {
                    EXPECT_TRUE(expected.empty() && !complete);
                    continue;
                }
                // 0xEE marks untouched bytes. Only the reference's decoded prefix is compared, and
                // a count of -1 must go with an incomplete reference.
                Bytes got(std::size_t{w} * h, 0xEE);
                const int count = d->decode(got.data(), static_cast<int>(got.size()));
                d->release();
                EXPECT_EQ(count == -1, !complete);
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
                if (complete) {
                    EXPECT_EQ(count, static_cast<int>(got.size()));
                }
            }
        }
    }
}

}  // namespace
