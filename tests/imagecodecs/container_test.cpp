/*
 * Exercises the chunk container layer and the plumbing under the codecs: chunk headers, skipping
 * and peeking, signature checks, the progressive image's state and defaults, and copying header
 * and metadata chunks into a writer. It also pins the rules of MemWriter, MemReader and the two
 * MemoryManager instances, and how the exports behave on null handles and failed passes. Inputs
 * are built from byte vectors or ChunkWriter and read through MemReader. Output goes to
 * LimitedWriter, which can refuse writes past a limit.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "system_stderr.h"
#include "encoders/chunkwriter.h"
#include "engine/MemReader.h"
#include "imagecodecs/codec.h"
#include "imagecodecs/images.h"
#include "imagecodecs/qpi.h"
#include "quemo/log.h"
#include "simhost/host.h"
#include "support.h"

using namespace qov;
using qovenc::ChunkWriter;
using codectest::Bytes;

namespace {

// Builds a reader over the whole vector and seeks it to position, so a case can start mid-buffer,
// for example at offset 4 or past the first eight bytes.
MemReader readerOver(const Bytes& bytes, int position = 0) {
    MemReader reader(bytes.data(), static_cast<int>(bytes.size()));
    reader.Seek(position);
    return reader;
}

TEST(ChunkContainer, HeaderBitsAndSkipping) {
    // Byte 0 carries the critical flag in its top bit and the type in its low bits; bit 6 plays no
    // part, since 0x42 gives the same type 2 as 0xC2. The next three bytes are the length, high
    // byte first, so 01 02 03 reads as 0x010203.
    ChunkHeader critical{{0xC2, 0x01, 0x02, 0x03}}, ancillary{{0x42, 0, 0, 9}};
    EXPECT_TRUE(critical.critical());
    EXPECT_EQ(critical.type(), 2);
    EXPECT_EQ(critical.length(), 0x010203u);
    EXPECT_FALSE(ancillary.critical());
    EXPECT_EQ(ancillary.type(), 2);

    // An empty chunk is followed directly by the next header; a chunk reaching exactly the end
    // skips; one byte more, or a header cut short, is a read error.
    Bytes empty{0x05, 0, 0, 0, 0x06, 0, 0, 1, 0xAA};
    MemReader reader = readerOver(empty);
    EXPECT_EQ(skipChunk(&reader), kOk);
    EXPECT_EQ(reader.Tell(), 4);
    // The second header, type 6 with length 1, ends together with its payload byte 0xAA exactly at
    // byte 9, the buffer's size.
    EXPECT_EQ(skipChunk(&reader), kOk);
    EXPECT_EQ(reader.Tell(), 9);
    Bytes over{0x06, 0, 0, 2, 0xAA};
    MemReader overReader = readerOver(over);
    // A length of 2 asks for two payload bytes but only 0xAA follows.
    EXPECT_EQ(skipChunk(&overReader), kReadError);
    Bytes cut{0x06, 0, 0};
    MemReader cutReader = readerOver(cut);
    EXPECT_EQ(skipChunk(&cutReader), kReadError);
}

TEST(ChunkContainer, PeekConsumesNothing) {
    // Four filler bytes come first, then a header of type 3 (0x83 with the critical bit set), then
    // three payload bytes; the reader starts at 4, on that header.
    Bytes bytes{0, 0, 0, 0, 0x83, 0, 0, 0, 1, 2, 3};
    MemReader reader = readerOver(bytes, 4);
    // Constructing the QPI image leaves the reader where it was, unlike the QGI image below.
    QovqpiImage qpi(MemoryManager::S(true), &reader);
    EXPECT_EQ(qpi.peekNextChunkType(), 3);
    EXPECT_EQ(reader.Tell(), 4);
    reader.Seek(8);
    // At offset 8 only three bytes remain, too few for a header, so the peek answers -1 and still
    // does not move.
    EXPECT_EQ(qpi.peekNextChunkType(), -1);
    EXPECT_EQ(reader.Tell(), 8);

    Bytes qgiBytes(8, 0);
    qgiBytes.insert(qgiBytes.end(), {0x44, 0, 0, 0, 1, 2, 3});
    MemReader qgiReader = readerOver(qgiBytes);
    // Constructing the QGI image moves the reader from 0 to 8, past the first eight bytes.
    QovqgiImage qgi(MemoryManager::S(true), &qgiReader);
    EXPECT_EQ(qgiReader.Tell(), 8);
    int type = 0;
    EXPECT_EQ(qgi.peekNextChunkType(&type), kOk);
    EXPECT_EQ(type, 4);
    qgiReader.Seek(12);
    // At offset 12 three bytes remain. Unlike the QPI peek, this one returns a status and reports
    // the type as -1 through the pointer.
    EXPECT_EQ(qgi.peekNextChunkType(&type), kReadError);
    EXPECT_EQ(type, -1);
    EXPECT_EQ(qgiReader.Tell(), 12);
}

TEST(ChunkContainer, SignatureTests) {
    struct Case {
        Format format;
        bool (*check)(MemReader*);
        // True where a matching check leaves the reader after the eight signature bytes; false
        // where it rewinds to 0.
        bool staysPastOnMatch;
    } cases[] = {{Format::Qwi, QwiCheckSignature, true},
                 {Format::Qdi, QdiCheckSignature, true},
                 {Format::Qgi, QgiCheckSignature, false},
                 {Format::Qpi, QpiCheckSignature, false}};
    for (const Case& c : cases) {
        // The signature plus one trailing byte, so a match does not reach the end of the buffer.
        Bytes good(signatureOf(c.format), signatureOf(c.format) + kSignatureSize);
        good.push_back(0);
        MemReader reader = readerOver(good);
        EXPECT_TRUE(c.check(&reader));
        EXPECT_EQ(reader.Tell(), c.staysPastOnMatch ? 8 : 0);
        Bytes bad = good;
        // Flipping a bit of the last signature byte must fail the match, and every check rewinds
        // to 0 on a failure.
        bad[7] ^= 1;
        MemReader badReader = readerOver(bad);
        EXPECT_FALSE(c.check(&badReader));
        EXPECT_EQ(badReader.Tell(), 0);
        // Seven bytes is one short of the signature: the check fails and leaves position 0.
        Bytes shortBytes(good.begin(), good.begin() + 7);
        MemReader shortReader = readerOver(shortBytes);
        EXPECT_FALSE(c.check(&shortReader));
        EXPECT_EQ(shortReader.Tell(), 0);
    }
    // Pins the QPI signature to its exact eight bytes.
    EXPECT_EQ(std::memcmp(signatureOf(Format::Qpi), "\x89QPI\r\n\x1a\n", 8), 0);
}

TEST(ProgressiveImage, StateMachineAndDefaults) {
    Bytes bytes(8, 0);
    MemReader reader = readerOver(bytes);
    QovqgiImage qgi(MemoryManager::S(true), &reader);
    QovProgressiveImage& p = qgi;
    // These queries show the base class's defaults as a QGI image leaves them untouched.
    EXPECT_EQ(p.DefaultOne(), 1);
    EXPECT_FALSE(p.OverridableQuery());
    EXPECT_FALSE(p.ForwardOverridableQuery());
    EXPECT_FALSE(p.ForwardFalseQuery());
    EXPECT_EQ(p.DefaultMinusOne(), -1);
    EXPECT_EQ(p.DefaultZero(), 0);
    EXPECT_EQ(p.GetNextLevel(), -1);
    EXPECT_FALSE(p.HasMetadataChunk());
    EXPECT_EQ(p.TestStateInitial(), kOk);
    // Only states 0 and 1 are accepted; a rejected SetState leaves the state at 0.
    EXPECT_EQ(p.SetState(2), kOutOfRange);
    EXPECT_EQ(p.SetState(-1), kOutOfRange);
    EXPECT_EQ(p.state(), 0);
    EXPECT_EQ(p.AdvanceState(), kOk);
    // Once off state 0, TestStateInitial reports kNothingLeft.
    EXPECT_EQ(p.TestStateInitial(), kNothingLeft);
    // Advancing from state 1 still succeeds and stays at 1, the last state.
    EXPECT_EQ(p.AdvanceState(), kOk);
    EXPECT_EQ(p.state(), 1);
    EXPECT_EQ(p.SetState(0), kOk);
    EXPECT_EQ(p.TestStateInitial(), kOk);
}

// A writer that refuses after a number of bytes.
class LimitedWriter : public MemWriter {
public:
    // limit_ is the end offset no write may pass. A write that would end past it is refused whole
    // before the base writer is reached, so the length and bytes stay as they were.
    explicit LimitedWriter(int limit) : limit_(limit) {}
    bool WriteAt(const void* source, int n, int offset) override {
        return offset + n <= limit_ && MemWriter::WriteAt(source, n, offset);
    }
    // Copies only the length valid bytes, not the whole capacity.
    Bytes bytes() const { return Bytes(data, data + length); }

private:
    int limit_;
};

TEST(ChunkCopy, QgiHeaderChunksAreCopiedByteExact) {
    ChunkWriter in(Format::Qgi);
    in.add(0, {0x12});                                   // piece description: skipped
    in.add(2, {1, 2, 3, 4, 5, 6, 7, 8, 9});              // image header
    in.add(1, Bytes(40, 0x33));                          // metadata: skipped
    in.add(3, {7});                                      // ignored type: skipped
    in.add(9, Bytes(600, 0x44), true);                   // unknown critical chunk: copied
    in.add(1, Bytes(5, 0x55), true);                     // critical metadata: copied
    in.add(4, {1, 2, 3});                                // first level
    Bytes file = in.bytes();
    ChunkWriter expected(Format::Qgi);
    // Expected output is the signature followed by the image header, the unknown critical chunk
    // and the critical metadata chunk, each with its header, byte for byte.
    expected.chunks() = {in.chunks()[1], in.chunks()[4], in.chunks()[5]};

    MemReader reader = readerOver(file);
    QovqgiImage qgi(MemoryManager::S(true), &reader);
    LimitedWriter out(1 << 20);
    EXPECT_EQ(qgi.CopyHeaderChunks(&out), kOk);
    EXPECT_EQ(out.bytes(), expected.bytes());
    Bytes levelChunk = {0x04, 0, 0, 3, 1, 2, 3};
    // The copy stops on the level chunk's header without consuming it: 4 header bytes plus 3
    // payload bytes leave the reader 7 bytes before the end.
    EXPECT_EQ(reader.Tell(), static_cast<int>(file.size() - levelChunk.size()));

    // A refusing writer gives 1; a stream without level chunks ends with 2 after the header.
    for (int limit : {4, 20, 200}) {
        MemReader again = readerOver(file);
        QovqgiImage qgi2(MemoryManager::S(true), &again);
        LimitedWriter refusing(limit);
        EXPECT_EQ(qgi2.CopyHeaderChunks(&refusing), kOutOfMemory) << limit;
    }
    // Without the level chunk the copy runs into the end of input and returns kReadError, after
    // everything before it has already been written.
    in.chunks().pop_back();
    Bytes noLevel = in.bytes();
    MemReader noLevelReader = readerOver(noLevel);
    QovqgiImage qgi3(MemoryManager::S(true), &noLevelReader);
    LimitedWriter partial(1 << 20);
    EXPECT_EQ(qgi3.CopyHeaderChunks(&partial), kReadError);
    EXPECT_EQ(partial.bytes(), expected.bytes());
}

TEST(ChunkCopy, QgiMetadataCopy) {
    ChunkWriter in(Format::Qgi);
    in.add(2, Bytes(9, 1));
    in.add(1, Bytes(37, 0x5A));
    Bytes file = in.bytes();
    MemReader reader = readerOver(file);
    QovqgiImage qgi(MemoryManager::S(true), &reader);
    LimitedWriter none(1 << 20);
    // With no metadata chunk remembered, the copy writes nothing and still succeeds.
    EXPECT_EQ(qgi.CopyMetadataChunk(&none), kOk);
    EXPECT_EQ(none.length, 0);
    // The metadata chunk starts after the 8-byte signature and the header chunk's 4 + 9 bytes, at
    // offset 21.
    qgi.rememberMetadataChunk(8 + 4 + 9);
    EXPECT_TRUE(qgi.HasMetadataChunk());
    LimitedWriter out(1 << 20);
    EXPECT_EQ(qgi.CopyMetadataChunk(&out), kOk);
    // Only the 37 payload bytes are written, without the chunk header.
    EXPECT_EQ(out.bytes(), Bytes(37, 0x5A));
    EXPECT_EQ(reader.Tell(), static_cast<int>(file.size()));
    LimitedWriter refusing(20);
    // 37 bytes cannot fit under a limit of 20, so the write is refused.
    EXPECT_EQ(qgi.CopyMetadataChunk(&refusing), kOutOfMemory);
    // Dropping the last byte leaves the remembered chunk one payload byte short.
    file.resize(file.size() - 1);
    MemReader cut = readerOver(file);
    QovqgiImage qgiCut(MemoryManager::S(true), &cut);
    qgiCut.rememberMetadataChunk(8 + 4 + 9);
    EXPECT_EQ(qgiCut.CopyMetadataChunk(&out), kReadError);
}

TEST(ChunkCopy, QwiHeaderCopyAnnouncesNoDataParts) {
    ChunkWriter in(Format::Qwi);
    in.add(0, {0x37, 0x21});                    // piece marker: low nibble of byte 0 cleared
    in.add(2, Bytes(14, 0x66));                 // image header
    in.add(4, Bytes(52, 0x77), true);           // critical weights: copied
    in.add(7, Bytes(3, 0x88));                  // ancillary: skipped
    in.add(21, {1, 2});                         // data
    Bytes file = in.bytes();
    ChunkWriter expected(Format::Qwi);
    // Output keeps the piece marker, the header and the critical weights chunks, with the marker's
    // first payload byte turned into 0x30.
    expected.chunks() = {in.chunks()[0], in.chunks()[1], in.chunks()[2]};
    expected.chunks()[0].payload[0] = 0x30;
    MemReader reader = readerOver(file);
    QovqwiImage qwi(MemoryManager::S(true), &reader);
    LimitedWriter out(1 << 20);
    EXPECT_EQ(qwi.CopyHeaderChunks(&out), kOk);
    EXPECT_EQ(out.bytes(), expected.bytes());
    // The data chunk is 4 header bytes plus 2 payload bytes, so the copy stops 6 bytes before the
    // end.
    EXPECT_EQ(reader.Tell(), static_cast<int>(file.size() - 6));

    // The skipped ancillary chunk occupies the 7 bytes (4 header, 3 payload) just before the data
    // chunk.
    qwi.rememberAncillaryChunk(static_cast<int>(file.size() - 6 - 7));
    LimitedWriter meta(1 << 20);
    EXPECT_EQ(qwi.CopyMetadataChunk(&meta), kOk);
    EXPECT_EQ(meta.bytes(), Bytes(3, 0x88));
}

TEST(MemWriterTest, WriteAtRules) {
    struct Step {
        int offset, n;
        bool ok;
        // The length and capacity the writer must have after this step.
        int length, capacity;
    };
    struct Case {
        const char* what;
        int initialCapacity;
        std::vector<Step> steps;
    } cases[] = {
        {"first write at 100 allocates exactly what it needs", 0, {{100, 10, true, 110, 110}}},
        {"nothing to write", 0, {{0, 0, true, 0, 0}}},
        {"negative count or offset", 0, {{0, -1, false, 0, 0}, {-1, 4, false, 0, 0}}},
        {"initial capacity, then growth to exactly the end", 64,
         {{0, 10, true, 10, 64}, {10, 20, true, 30, 64}, {60, 10, true, 70, 70}}},
        {"a write inside the valid bytes keeps the length", 0, {{0, 20, true, 20, 20}, {5, 5, true, 20, 20}}},
        {"an append reaching the capacity reallocates", 16, {{0, 16, true, 16, 16}}},
    };
    // One 200-byte source serves every step; each step reads only its first n bytes.
    Bytes source(200, 0xAB);
    for (const Case& c : cases) {
        MemWriter w(c.initialCapacity);
        for (const Step& s : c.steps) {
            // A write past the current length moves the length to offset + n. When that passes the
            // capacity, the buffer grows to exactly offset + n, so 60 + 10 gives 70 rather than a
            // doubled size.
            EXPECT_EQ(w.WriteAt(source.data(), s.n, s.offset), s.ok) << c.what;
            EXPECT_EQ(w.length, s.length) << c.what;
            EXPECT_EQ(w.capacity, s.capacity) << c.what;
        }
    }
    MemWriter w;
    // A zero count is accepted even with a null source; a null source with a count is refused.
    EXPECT_TRUE(w.WriteAt(nullptr, 0, 0));
    EXPECT_FALSE(w.WriteAt(nullptr, 1, 0));
    EXPECT_TRUE(w.Write("ab", 2));
    // Write appends at the current length, so the second call lands at offset 2.
    EXPECT_TRUE(w.Write("cd", 2));
    EXPECT_EQ(std::memcmp(w.data, "abcd", 4), 0);
    // Offset plus one would pass the int range; the write is refused.
    EXPECT_FALSE(w.WriteAt("x", 1, 0x7FFFFFFF));
}

TEST(MemoryManagerTest, TwoStableInstances) {
    // S hands out one manager per flag value and returns the same pointer on every call.
    MemoryManager* keep = MemoryManager::S(true);
    MemoryManager* shrink = MemoryManager::S(false);
    EXPECT_NE(keep, shrink);
    EXPECT_EQ(keep, MemoryManager::S(true));
    EXPECT_TRUE(keep->keepOnShrink);
    EXPECT_FALSE(shrink->keepOnShrink);
    void* block = keep->Malloc(4096);
    ASSERT_NE(block, nullptr);
    // The keeping manager shrinks in place: Realloc down to 16 returns the same block.
    EXPECT_EQ(keep->Realloc(block, 4096, 16), block);
    void* grown = keep->Realloc(block, 4096, 8192);
    ASSERT_NE(grown, nullptr);
    // The free functions take the manager as their first argument; here the shrinking manager
    // reallocates a block the keeping one grew.
    void* shrunk = MemoryRealloc(shrink, grown, 8192, 16);
    ASSERT_NE(shrunk, nullptr);
    MemoryFree(shrink, shrunk);
    // Free accepts a null pointer.
    keep->Free(nullptr);
}

TEST(MemReaderTest, OperationsAndSkip) {
    Bytes bytes{1, 2, 3, 4, 5};
    MemReader r = readerOver(bytes);
    EXPECT_EQ(r.Size(), 5u);
    // Skip returns how far it actually moved: 0, then 2, and later only the 3 remaining bytes when
    // 10 are asked.
    EXPECT_EQ(r.Skip(0), 0);
    EXPECT_EQ(r.Skip(2), 2);
    EXPECT_EQ(r.Tell(), 2);
    const unsigned char* data;
    int count;
    // GetData exposes the unread bytes from the current position without consuming them.
    r.GetData(&data, &count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(data[0], 3);
    EXPECT_EQ(r.Tell(), 2);
    EXPECT_EQ(r.Skip(10), 3);
    EXPECT_EQ(r.Tell(), 5);
    std::uint8_t buf[4];
    // At the end Read gets 0 bytes; from position 3 it gets the 2 that remain.
    EXPECT_EQ(r.Read(buf, 4), 0);
    r.Seek(3);
    EXPECT_EQ(r.Read(buf, 4), 2);
    // A negative skip moves nothing and returns 0.
    EXPECT_EQ(r.Skip(-3), 0);
    EXPECT_EQ(r.Tell(), 5);
}

// ---- The exports ----

TEST(CodecExports, NullHandlesFailSilently) {
    // Null handles make every export return false or do nothing, and nothing reaches stderr; a
    // live handle given a null writer or buffer also fails without a word.
    unsigned w = 0, h = 0;
    std::uint8_t buffer[4];
    MemWriter writer;
    // Stderr is captured from here, so any text an export printed would show in the final
    // comparison.
    ztest::captureSystemStderr();
    EXPECT_FALSE(QwiGetWH(nullptr, &w, &h));
    EXPECT_FALSE(QdiGetWH(nullptr, &w, &h));
    EXPECT_FALSE(QgiGetWH(nullptr, &w, &h));
    EXPECT_FALSE(QpiGetWH(nullptr, &w, &h));
    EXPECT_FALSE(QwiGetRGB(nullptr, &writer));
    EXPECT_FALSE(QdiGetRGB(nullptr, &writer));
    EXPECT_FALSE(QgiGetRGB(nullptr, buffer));
    EXPECT_FALSE(QpiGetRGB(nullptr, buffer));
    QwiDeath(nullptr);
    QdiDeath(nullptr);
    QgiDeath(nullptr);
    QpiDeath(nullptr);
    Bytes bytes(8, 0);
    MemReader reader = readerOver(bytes);
    void* qwi = QwiBirth(MemoryManager::S(true), &reader);
    EXPECT_FALSE(QwiGetRGB(qwi, nullptr));
    QwiDeath(qwi);
    void* qdi = QdiBirth(MemoryManager::S(true), &reader);
    EXPECT_FALSE(QdiGetRGB(qdi, nullptr));
    QdiDeath(qdi);
    void* qgi = QgiBirth(MemoryManager::S(true), &reader);
    EXPECT_FALSE(QgiGetRGB(qgi, nullptr));
    QgiDeath(qgi);
    EXPECT_EQ(ztest::capturedSystemStderr(), "");
}

// Formats without a decoder yet answer "not decodable" with the format error.
TEST(CodecExports, FailedPassesPrintTheirTexts) {
    // Sixteen zero bytes, read from offset 3, hold no chunk either format accepts, so every pass
    // fails.
    Bytes bytes(16, 0);
    MemReader reader = readerOver(bytes, 3);
    unsigned w, h;
    std::uint8_t rgb[3];
    MemWriter writer;
    struct Case {
        std::function<bool()> call;
        const char* text;
    } cases[] = {
        {[&] { void* i = QdiBirth(MemoryManager::S(true), &reader); bool ok = QdiGetWH(i, &w, &h); QdiDeath(i); return ok; },
         "qdi->DecodeImageInformation 6\n"},
        {[&] { void* i = QdiBirth(MemoryManager::S(true), &reader); bool ok = QdiGetRGB(i, &writer); QdiDeath(i); return ok; },
         "qdi->DecodeToRGB 6\n"},
        {[&] { void* i = QgiBirth(MemoryManager::S(true), &reader); bool ok = QgiGetWH(i, &w, &h); QgiDeath(i); return ok; },
         "qgi->DecodeImageInformation 6\n"},
        {[&] { void* i = QgiBirth(MemoryManager::S(true), &reader); bool ok = QgiGetRGB(i, rgb); QgiDeath(i); return ok; },
         "qgi->DecodeToRGB 6\n"},
    };
    // Level 2 lets the failure texts, logged at level 2, through to the log checked below.
    hollowreed::quemo::setLogLevel(2);
    ztest::startSystemStdio();
    // Clears earlier log lines so the count below covers only these four calls.
    simhost::clearDebugLines();
    for (const Case& c : cases) {
        ztest::captureSystemStderr();
        EXPECT_FALSE(c.call());
        EXPECT_EQ(ztest::capturedSystemStderr(), c.text);
    }
    // Each text also reaches the log, without its newline (beside QGI's three trace lines).
    std::vector<simhost::DebugLine> lines = simhost::debugLines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0].text, "qdi->DecodeImageInformation 6");
    EXPECT_EQ(lines[0].level, 2);
}

TEST(CodecExports, BirthPlacesTheReader) {
    // Sixteen bytes with the reader at 3, so a move is visible.
    Bytes bytes(16, 0);
    MemReader reader = readerOver(bytes, 3);
    QwiDeath(QwiBirth(MemoryManager::S(true), &reader));
    // QWI birth seeks to 8, past the signature, from wherever the reader was.
    EXPECT_EQ(reader.Tell(), 8);
    reader.Seek(3);
    QgiDeath(QgiBirth(MemoryManager::S(true), &reader));
    EXPECT_EQ(reader.Tell(), 8);
    reader.Seek(3);
    // QDI and QPI births leave the reader at 3.
    QdiDeath(QdiBirth(MemoryManager::S(true), &reader));
    QpiDeath(QpiBirth(MemoryManager::S(true), &reader));
    EXPECT_EQ(reader.Tell(), 3);
}

}  // namespace
