// File systems and data objects through the simulated host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/sl_data.h"
#include "base/sl_file.h"
#include "base/sl_globals.h"
#include "sandbox.h"
#include "simhost/host.h"
#include "zlibc/host_abi.h"

namespace {

using namespace OrvBase;
using zlibc::host::kClose;
using zlibc::host::kOpen;
using zlibc::host::kRead;

// Byte i is the low eight bits of i * 7 + i / 256. The i / 256 term shifts the sequence after
// every 256 bytes: byte 256 is 1 where byte 0 is 0. A block handed back from the wrong offset
// therefore fails the content checks.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 256);
    return s;
}

// Wraps a path as a CString for the file data calls that take one. The result of assignLatin1 is
// not checked.
struct OwnedPath {
    explicit OwnedPath(const std::string& p) {
        TError result;
        text.assignLatin1(result, p.c_str());
    }
    CString text;
};

// Descriptor calls since the test began.
struct Calls {
    // The host's open and close counters are read when the test starts, so opens() and closes()
    // count only the calls made after that.
    std::uint64_t openBase = simhost::callCount(kOpen), closeBase = simhost::callCount(kClose);
    std::uint64_t opens() const { return simhost::callCount(kOpen) - openBase; }
    std::uint64_t closes() const { return simhost::callCount(kClose) - closeBase; }
};

// Opening a pooled file costs no descriptor. The first access opens one, at most eight are held,
// and a ninth access closes the least recently used descriptor.
TEST(OrvFiles, PoolKeepsEightDescriptorsLeastRecentlyUsedGoes) {
    Calls calls;
    auto opens = [&] { return calls.opens(); };
    auto closes = [&] { return calls.closes(); };
    TError result;
    CPoolFileSystem* pool = CPoolFileSystem::create(result);
    ASSERT_NE(pool, nullptr);
    std::vector<MFileSystem::MFile*> files;
    for (int i = 0; i < 9; ++i) {
        std::string path = "/fonts/f" + std::to_string(i);
        ztest::writeFile(path, "file" + std::to_string(i));
        files.push_back(pool->open(result, path.c_str()));
        ASSERT_NE(files.back(), nullptr);
    }
    EXPECT_EQ(opens(), 0u);  // no descriptor before the first access
    char buffer[8];
    std::int32_t count = 0;
    // Files 0 to 7 each get a descriptor on their first read, which fills the pool.
    for (int i = 0; i < 8; ++i) files[i]->read(result, 0, buffer, 5, count);
    EXPECT_EQ(opens(), 8u);
    EXPECT_EQ(closes(), 0u);
    files[8]->read(result, 0, buffer, 5, count);  // the ninth takes the first one's descriptor
    EXPECT_EQ(std::string(buffer, 5), "file8");
    EXPECT_EQ(closes(), 1u);
    // Casts to CPoolFile so the tests can ask which files hold a descriptor.
    auto pooled = [&](int i) { return static_cast<CPoolFile*>(files[i]); };
    EXPECT_FALSE(pooled(0)->holdsDescriptor());
    files[0]->read(result, 1, buffer, 4, count);  // and the first takes the second's
    EXPECT_EQ(std::string(buffer, 4), "ile0");
    EXPECT_FALSE(pooled(1)->holdsDescriptor());
    EXPECT_TRUE(pooled(0)->holdsDescriptor());
    // Touching file 2 makes file 3 the oldest.
    files[2]->size(result, count);
    EXPECT_EQ(count, 5);
    // The use order is now 3..8, 0, 2, and file 1 has no descriptor. Reading file 1 therefore
    // takes the descriptor of file 3, the oldest holder.
    files[1]->read(result, 0, buffer, 1, count);
    EXPECT_FALSE(pooled(3)->holdsDescriptor());
    EXPECT_TRUE(pooled(2)->holdsDescriptor());
    // Deleting a file frees its slot without closing another descriptor.
    std::uint64_t closed = closes();
    // Deleting a holder closes its own descriptor and leaves a free slot. File 3 then reopens into
    // that slot and closes nothing else.
    delete files[4];
    EXPECT_EQ(closes(), closed + 1);
    files[3]->read(result, 0, buffer, 1, count);
    EXPECT_EQ(closes(), closed + 1);
    for (int i : {0, 1, 2, 3, 5, 6, 7, 8}) EXPECT_TRUE(pooled(i)->holdsDescriptor()) << i;
    delete pool;  // closes the eight and detaches their files
    EXPECT_EQ(closes(), closed + 9);
    EXPECT_FALSE(pooled(0)->holdsDescriptor());
    // Files detached by the pool's deletion hold nothing, so deleting them issues no further
    // close.
    for (int i : {0, 1, 2, 3, 5, 6, 7, 8}) delete files[i];
    EXPECT_EQ(closes(), closed + 9);
}

// The open succeeds without touching the host. The missing file only shows at the first access,
// and size is set to 0 there: it starts at -1 to prove it is written.
TEST(OrvFiles, PoolMissingPathFailsAtAccess) {
    TError result;
    CPoolFileSystem* pool = CPoolFileSystem::create(result);
    MFileSystem::MFile* file = pool->open(result, "/fonts/missing");
    ASSERT_NE(file, nullptr);
    std::int32_t size = -1;
    EXPECT_EQ(file->size(result, size).code(), kErrNotFound);
    EXPECT_EQ(size, 0);
    delete file;
    delete pool;
}

// With false, the simple file system opens and closes the host file around every call. With true,
// it keeps one descriptor from the first access until the file is deleted.
TEST(OrvFiles, SimpleFilesKeepOrReopen) {
    ztest::writeFile("/fonts/simple", "0123456789");
    Calls calls;
    auto opens = [&] { return calls.opens(); };
    auto closes = [&] { return calls.closes(); };
    TError result;
    CSimpleFileSystem reopen(false);
    MFileSystem::MFile* file = reopen.open(result, "/fonts/simple");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(opens(), 0u);
    std::int32_t size = 0, count = 0;
    file->size(result, size);
    EXPECT_EQ(size, 10);
    char buffer[4];
    file->read(result, 6, buffer, 4, count);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    file->read(result, 8, buffer, 4, count);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(result.code(), 0);  // a short count is the caller's to judge
    // The size call and the two reads each cost one open and one close.
    EXPECT_EQ(opens(), 3u);
    EXPECT_EQ(closes(), 3u);
    delete file;

    CSimpleFileSystem keep(true);
    file = keep.open(result, "/fonts/simple");
    file->read(result, 0, buffer, 2, count);
    file->size(result, size);
    // The read opens once, and the size call reuses that descriptor. The close comes only with
    // delete.
    EXPECT_EQ(opens(), 4u);
    EXPECT_EQ(closes(), 3u);
    delete file;
    EXPECT_EQ(closes(), 4u);

    // The keeping system opens at open time, so a missing path fails there. The reopening one
    // defers the failure to the first read.
    EXPECT_EQ(keep.open(result, "/fonts/missing"), nullptr);
    EXPECT_EQ(result.code(), kErrNotFound);
    file = reopen.open(result, "/fonts/missing");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->read(result, 0, buffer, 1, count).code(), kErrNotFound);
    EXPECT_EQ(count, 0);
    delete file;
}

// With the last argument false, the ten bytes form a single block at offsets 0 to 9 and do not
// support read(). With true, the bytes are taken into root heap memory.
TEST(OrvData, MemoryDataBlocks) {
    TError result;
    const char bytes[10] = {};
    CMemoryData* data = CreateMemoryData(result, bytes, 10, false);
    ASSERT_NE(data, nullptr);
    EXPECT_NE(data->blockAt(result, 9), nullptr);
    EXPECT_EQ(data->blockAt(result, 10), nullptr);
    EXPECT_EQ(result.code(), kErrRange);
    EXPECT_EQ(data->blockAt(result, -1), nullptr);
    EXPECT_EQ(result.code(), kErrRange);
    EXPECT_FALSE(data->canRead());
    EXPECT_EQ(data->read(result, 0, 1, nullptr).code(), kErrNotSupported);
    delete data;
    EXPECT_EQ(CreateMemoryData(result, nullptr, 3, true), nullptr);
    EXPECT_EQ(result.code(), kErrNullArgument);
    std::int32_t used = Globals().rootHeap.used;
    data = CreateMemoryData(result, bytes, 10, true);
    // The heap grows by more than the ten bytes themselves, and delete returns usage to exactly
    // its former value.
    EXPECT_GT(Globals().rootHeap.used, used + 10);
    delete data;
    EXPECT_EQ(Globals().rootHeap.used, used);
}

// File data is cut into 4096-byte blocks. Offset 4100 falls in the block starting at 4096, which
// holds the last 5000 - 4096 = 904 bytes.
TEST(OrvData, FileDataBlocksAndPins) {
    std::string contents = pattern(5000);
    ztest::writeFile("/fonts/five", contents);
    OwnedPath path("/fonts/five");
    TError result;
    CFileData* data = CFileData::create(result, &path.text, kPathDataBudget, true, nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->size(), 5000);
    const MData::TMemoryBlock* tail = data->blockAt(result, 4100);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(tail->start, 4096);
    EXPECT_EQ(tail->size, 904);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tail->data), 904), contents.substr(4096));
    // Pinned: the second block exceeds the 5,000 budget but the first stays.
    const MData::TMemoryBlock* head = data->blockAt(result, 4095);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->start, 0);
    EXPECT_EQ(head->size, 4096);
    EXPECT_EQ(data->cache().count(), 2);
    // Each block is costed at 4136 in the cache. Both blocks stay because each blockAt pins its
    // block until releaseBlock.
    EXPECT_EQ(data->cache().totalCost(), 2 * 4136);
    std::uint64_t reads = simhost::callCount(kRead);
    EXPECT_EQ(data->blockAt(result, 10), head);  // served from the cache
    EXPECT_EQ(simhost::callCount(kRead), reads);
    // The head block was taken twice, once by offset 4095 and once by offset 10, so it is released
    // twice.
    data->releaseBlock(head);
    data->releaseBlock(head);
    data->releaseBlock(tail);
    // Offset 5000 equals the size, one past the last byte.
    EXPECT_EQ(data->blockAt(result, 5000), nullptr);
    EXPECT_EQ(result.code(), kErrRange);
    delete data;
}

// Releasing the first block unpins it. Taking the second then evicts the first, because the budget
// holds only one block.
TEST(OrvData, FileBlockCacheEvictsUnpinnedBlocks) {
    ztest::writeFile("/fonts/nine", pattern(9000));
    OwnedPath path("/fonts/nine");
    TError result;
    CFileData* data = CFileData::create(result, &path.text, kPathDataBudget, true, nullptr);
    ASSERT_NE(data, nullptr);
    data->releaseBlock(data->blockAt(result, 0));
    const MData::TMemoryBlock* second = data->blockAt(result, 4096);
    EXPECT_EQ(data->cache().count(), 1);  // one 4,136-unit block fits the budget
    std::uint64_t reads = simhost::callCount(kRead);
    // While the second block is pinned it cannot be evicted, so the re-read first block joins it
    // and the count reaches two.
    const MData::TMemoryBlock* first = data->blockAt(result, 0);  // read again; the second is pinned
    EXPECT_EQ(simhost::callCount(kRead), reads + 1);
    EXPECT_EQ(data->cache().count(), 2);
    EXPECT_EQ(first->start, 0);
    data->releaseBlock(first);
    data->releaseBlock(second);
    // Releasing a block more times than it was taken aborts the process.
    EXPECT_DEATH(data->releaseBlock(second), "");
    delete data;
}

// The host's next read returns only 100 of the 3000 bytes. The failed block must not be cached, so
// the retry reads the whole file as one 3000-byte block.
TEST(OrvData, FailedFileBlockIsNotCached) {
    ztest::writeFile("/fonts/short", pattern(3000));
    OwnedPath path("/fonts/short");
    TError result;
    CFileData* data = CFileData::create(result, &path.text, 100000, true, nullptr);
    ASSERT_NE(data, nullptr);
    simhost::shortenNext(kRead, 100);
    EXPECT_EQ(data->blockAt(result, 0), nullptr);
    EXPECT_EQ(result.code(), kErrShortRead);
    EXPECT_EQ(data->cache().count(), 0);
    const MData::TMemoryBlock* block = data->blockAt(result, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(result.code(), 0);
    EXPECT_EQ(block->size, 3000);
    data->releaseBlock(block);
    delete data;
}

// Empty and null paths are rejected as invalid before the host is asked. A missing path gives not
// found from both CFileData::create and LoadFileData.
TEST(OrvData, FileDataFailures) {
    TError result;
    CString empty;
    EXPECT_EQ(CFileData::create(result, &empty, 10, true, nullptr), nullptr);
    EXPECT_EQ(result.code(), kErrInvalid);
    EXPECT_EQ(CFileData::create(result, nullptr, 10, true, nullptr), nullptr);
    EXPECT_EQ(result.code(), kErrInvalid);
    OwnedPath missing("/fonts/none");
    EXPECT_EQ(CFileData::create(result, &missing.text, 10, true, nullptr), nullptr);
    EXPECT_EQ(result.code(), kErrNotFound);
    EXPECT_EQ(LoadFileData(result, missing.text), nullptr);
    EXPECT_EQ(result.code(), kErrNotFound);
    ztest::writeFile("/fonts/whole", "whole file");
    OwnedPath whole("/fonts/whole");
    CMemoryData* data = LoadFileData(result, whole.text);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->size(), 10);
    // LoadFileData reads the whole file into memory data, which a TDataReader can walk.
    TDataReader reader(data);
    char text[10];
    reader.read(result, 10, text);
    EXPECT_EQ(std::string(text, 10), "whole file");
    reader.close();
    delete data;
    // A shortened host read makes LoadFileData fail as a whole with a short-read error.
    simhost::shortenNext(kRead, 3);
    EXPECT_EQ(LoadFileData(result, whole.text), nullptr);
    EXPECT_EQ(result.code(), kErrShortRead);
    // Through a pool file system, as the engine's font files are read.
    CPoolFileSystem* pool = CPoolFileSystem::create(result);
    // The last argument routes the file's reads through the given pool file system.
    CFileData* pooled = CFileData::create(result, &whole.text, 5000, false, pool);
    ASSERT_NE(pooled, nullptr);
    EXPECT_EQ(pooled->size(), 10);
    delete pooled;
    delete pool;
}

// Serves its bytes at most chunk bytes per call, and at the end serves a null pointer with length
// 0. failAfter counts the calls that still succeed: 5 gives five chunks of 1000, then a short-read
// error. -1 never fails.
struct Chunks : MDataSource {
    std::string bytes;
    std::size_t at = 0, chunk = 1000;
    int failAfter = -1;
    bool ignoresWanted = false;  // hands out whole chunks whatever length is asked for
    TError nextChunk(TError& result, const void*& out, std::int32_t wanted, std::int32_t& length) override {
        if (failAfter == 0) return result.set(kErrShortRead), result;
        if (failAfter > 0) --failAfter;
        // bytes.size() - at never underflows because at advances by n, which is capped to the
        // bytes left.
        std::size_t n = std::min(chunk, bytes.size() - at);
        if (!ignoresWanted) n = std::min(n, static_cast<std::size_t>(wanted));
        out = n ? bytes.data() + at : nullptr;
        length = static_cast<std::int32_t>(n);
        at += n;
        return result.set(kErrNone), result;
    }
};

TEST(OrvData, ChunkSources) {
    TError result;
    // A source that hands out more than the room asked for loses nothing either.
    for (const bool ignoresWanted : {false, true}) {
        Chunks source;
        source.bytes = pattern(40000);
        source.ignoresWanted = ignoresWanted;
        // ReadSourceData joins every chunk into one memory data whose block at offset 0 covers all
        // 40000 bytes.
        CMemoryData* data = ReadSourceData(result, &source);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(result.code(), 0);
        EXPECT_EQ(data->size(), 40000);
        const MData::TMemoryBlock* block = data->blockAt(result, 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block->data), 40000), source.bytes);
        delete data;
    }

    Chunks failing;
    failing.bytes = pattern(40000);
    failing.failAfter = 5;
    // The error on the sixth call discards the 5000 bytes already gathered, and no data is
    // returned.
    EXPECT_EQ(ReadSourceData(result, &failing), nullptr);
    EXPECT_EQ(result.code(), kErrShortRead);

    Chunks counted;
    counted.bytes = pattern(2500);
    std::int32_t count = 0;
    // Asks for 5000 bytes from a source holding 2500. count reports the 2500 that were there, and
    // the code is kErrEnd.
    ReadFromSource(result, &counted, nullptr, 5000, count);
    EXPECT_EQ(result.code(), kErrEnd);
    EXPECT_EQ(count, 2500);
}

// Six bytes for the stream tests. gReleases counts calls of the release callback.
std::string gStream = "\x12\x34\x56\x78\x34\x12";
int gReleases;

TEST(OrvData, StreamForwardedAndFactory) {
    TStreamCallbacks callbacks{};
    callbacks.context = &gStream;
    callbacks.size = [](TStreamCallbacks* record) {
        return static_cast<std::int32_t>(static_cast<std::string*>(record->context)->size());
    };
    // Copies at most the bytes left after offset. A read at offset 4 of 4 bytes gets 2.
    callbacks.read = [](TStreamCallbacks* record, std::int32_t offset, void* buffer, std::int32_t length) {
        auto* s = static_cast<std::string*>(record->context);
        std::int32_t n = std::min<std::int32_t>(length, static_cast<std::int32_t>(s->size()) - offset);
        std::memcpy(buffer, s->data() + offset, static_cast<std::size_t>(n));
        return n;
    };
    callbacks.release = [](TStreamCallbacks*) { ++gReleases; };
    auto* stream = new StreamData(callbacks);
    TError result;
    EXPECT_TRUE(stream->canRead());
    // A stream offers no memory blocks: blockAt returns null and sets no error code.
    EXPECT_EQ(stream->blockAt(result, 0), nullptr);
    EXPECT_EQ(result.code(), 0);
    char buffer[8];
    // Only 2 of the 4 bytes exist past offset 4, so the read reports a short read.
    EXPECT_EQ(stream->read(result, 4, 4, buffer).code(), kErrShortRead);
    {
        TDataReader reader(stream);
        // The default mode reads big-endian. In 16-bit little-endian mode, bytes 34 12 give
        // 0x1234, and the exhausted stream then yields 0 with a short read.
        EXPECT_EQ(reader.readU32(result), 0x12345678u);
        reader.setMode(TDataReader::k16BitLittleEndian);
        EXPECT_EQ(reader.readChar(result), 0x1234u);
        EXPECT_EQ(reader.readU8(result), 0u);
        EXPECT_EQ(result.code(), kErrShortRead);
    }

    // CreateData wraps borrowed data in another object, and deleting that wrapper leaves the
    // stream unreleased. For owned data, CreateData returns the stream itself, and deleting it
    // calls release once.
    TFontSource borrowed{TFontSource::kBorrowedData, nullptr, nullptr, 0, false, nullptr, stream};
    MData* forwarded = CreateData(result, borrowed);
    ASSERT_NE(forwarded, nullptr);
    EXPECT_EQ(forwarded->size(), 6);
    EXPECT_FALSE(forwarded->canRead());
    delete forwarded;
    EXPECT_EQ(gReleases, 0);
    TFontSource owned{TFontSource::kOwnedData, nullptr, nullptr, 0, false, nullptr, stream};
    EXPECT_EQ(CreateData(result, owned), stream);
    delete stream;
    EXPECT_EQ(gReleases, 1);

    const char bytes[] = "abc";
    TFontSource memory{TFontSource::kMemory, nullptr, bytes, 3, true, nullptr, nullptr};
    MData* copy = CreateData(result, memory);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->size(), 3);
    delete copy;
    ztest::writeFile("/fonts/by-path", "path data");
    OwnedPath path("/fonts/by-path");
    TFontSource byPath{TFontSource::kPath, &path.text, nullptr, 0, false, nullptr, nullptr};
    MData* file = CreateData(result, byPath);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->size(), 9);
    delete file;
}

// Serves three-byte blocks: the start is the offset rounded down to a multiple of 3. Offset 7
// gives the block 6..8, and the last block is cut to what remains. held counts blocks taken minus
// blocks released.
struct Blocks : CData {
    // Blocks of three bytes, to make reads cross block boundaries.
    std::string bytes;
    MData::TMemoryBlock block;
    int held = 0;
    std::int32_t size() override { return static_cast<std::int32_t>(bytes.size()); }
    const TMemoryBlock* blockAt(TError& result, std::int32_t offset) override {
        result.set(kErrNone);
        block.start = offset / 3 * 3;
        block.size = std::min<std::int32_t>(3, size() - block.start);
        block.data = reinterpret_cast<const std::uint8_t*>(bytes.data()) + block.start;
        ++held;
        return &block;
    }
    void releaseBlock(const TMemoryBlock*) override { --held; }
};

TEST(OrvData, ReaderAcrossBlocks) {
    Blocks data;
    // 12 34 56 78, then the UTF-8 sequence E2 82 AC for U+20AC, then C3 followed by 28, which is
    // no continuation byte.
    data.bytes = std::string("\x12\x34\x56\x78\xE2\x82\xAC\xC3\x28", 9);
    TError result;
    {
        TDataReader reader(&data);
        EXPECT_EQ(reader.seek(result, 9).code(), 0);
        EXPECT_EQ(reader.seek(result, 10).code(), kErrRange);
        reader.seek(result, 0);
        EXPECT_EQ(reader.readU32(result), 0x12345678u);
        EXPECT_EQ(reader.position(), 4);
        reader.setMode(TDataReader::kUtf8);
        // The three-byte character runs from offset 4 to 6 and spans the blocks 3..5 and 6..8.
        EXPECT_EQ(reader.readChar(result), 0x20ACu);
        EXPECT_EQ(reader.position(), 7);
        // Only the lead byte C3 is consumed, so the following 28 is still read as a character of
        // its own.
        EXPECT_EQ(reader.readChar(result), 0xFFFFu);  // ill-formed: replacement, no failure
        EXPECT_EQ(result.code(), 0);
        EXPECT_EQ(reader.position(), 8);
        EXPECT_EQ(reader.readChar(result), 0x28u);
        // At offset 9, the end, readChar returns 0 and sets kErrRange.
        EXPECT_EQ(reader.readChar(result), 0u);
        EXPECT_EQ(result.code(), kErrRange);
        reader.seek(result, 7);
        char tail[4];
        // Three bytes from 7 would need offset 9, which does not exist.
        EXPECT_EQ(reader.read(result, 3, tail).code(), kErrRange);
        EXPECT_EQ(reader.position(), 7);  // a failed read leaves the position
        // The default big-endian order reads C3 28 as 0xC328.
        EXPECT_EQ(reader.readU16(result), 0xC328u);
        EXPECT_EQ(reader.readU8(result), 0u);
        EXPECT_EQ(result.code(), kErrRange);
        reader.seek(result, 3);
        // The reader now holds the block 3..5. Three bytes from position 3 lie inside it, but four
        // do not.
        reader.blockAt(result, 3);
        EXPECT_NE(reader.pointerAt(3), nullptr);
        EXPECT_EQ(reader.pointerAt(4), nullptr);
        TDataReader copy(reader);
        EXPECT_EQ(copy.position(), 3);
        // The copy holds no block yet, even though the original does.
        EXPECT_EQ(copy.pointerAt(1), nullptr);  // the copy acquires its own block
        EXPECT_EQ(copy.readU8(result), 0x78u);
        // A negative length (a length taken from damaged font data) reads nothing.
        char buffer[4] = {};
        // The readU8 left the position at 4, and the rejected negative read does not move it.
        EXPECT_EQ(copy.read(result, -2, buffer).code(), kErrRange);
        EXPECT_EQ(copy.position(), 4);
    }
    EXPECT_EQ(data.held, 0);  // every block given back
}

// A named pipe (nobody at its other end) or a directory at a font path is no font file: every
// reader answers "not found" at once instead of waiting in the open for a writer.
TEST(OrvFiles, ReadersRefuseWhatIsNotARegularFile) {
    // Writing a file inside /fonts/dir creates the directory. mkfifo puts a named pipe at the host
    // path behind /fonts/pipe.
    ztest::writeFile("/fonts/dir/x", "x");
    ASSERT_EQ(::mkfifo(ztest::hostPath("/fonts/pipe").c_str(), 0600), 0);
    for (const char* at : {"/fonts/pipe", "/fonts/dir"}) {
        TError result;
        OwnedPath path(at);
        EXPECT_EQ(LoadFileData(result, path.text), nullptr) << at;
        EXPECT_EQ(result.code(), kErrNotFound) << at;
        EXPECT_EQ(CFileData::create(result, &path.text, 5000, true, nullptr), nullptr) << at;
        EXPECT_EQ(result.code(), kErrNotFound) << at;
        CSimpleFileSystem reopening(false);
        CPoolFileSystem* pool = CPoolFileSystem::create(result);
        for (MFileSystem* system : {static_cast<MFileSystem*>(&reopening), static_cast<MFileSystem*>(pool)}) {
            // Both file systems open lazily, so the open succeeds and only the size call reports
            // not found.
            MFileSystem::MFile* file = system->open(result, at);
            ASSERT_NE(file, nullptr) << at;
            std::int32_t size = -1;
            EXPECT_EQ(file->size(result, size).code(), kErrNotFound) << at;
            delete file;
        }
        delete pool;
    }
}

// A pooled file that outlives its file system fails its reads like a missing file.
TEST(OrvFiles, APoolFileOutlivingItsPoolFailsCleanly) {
    // Two files on one path share a pool. After the pool is deleted, the file that held a
    // descriptor and the one that never did both fail with not found, and read sets count to 0.
    ztest::writeFile("/fonts/kept", "kept");
    TError result;
    CPoolFileSystem* pool = CPoolFileSystem::create(result);
    MFileSystem::MFile* first = pool->open(result, "/fonts/kept");
    MFileSystem::MFile* second = pool->open(result, "/fonts/kept");
    std::int32_t size = 0;
    EXPECT_EQ(first->size(result, size).code(), kErrNone);
    EXPECT_EQ(size, 4);
    delete pool;
    char buffer[4];
    std::int32_t count = -1;
    EXPECT_EQ(first->read(result, 0, buffer, 4, count).code(), kErrNotFound);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(second->size(result, size).code(), kErrNotFound);
    delete second;
    delete first;
}

}  // namespace
