/*
 * Tests the encrypted-file routines on the simulated host, once with no plain header and once with
 * a 100-byte one. Each case writes a known header to one path, opens it read-write, and drives the
 * write, read, truncate and size routines through fixture helpers that always pass the same
 * 16-byte key. The expected layout is the header unchanged, then 16-byte cipher blocks, then one
 * trailer byte giving how many bytes of the last block are used, from 1 to 16. A reference decoder
 * checks the raw file, and simhost hooks inject host faults and interruptions.
 */
#include "zdatabase/encrypted_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>

#include "oracle.h"
#include "sandbox.h"
#include "simhost/host.h"
#include "zlibc/syscalls.h"
#include "zlibc/types.h"

namespace {

using ztest::Bytes;
using namespace zdatabase;
namespace h = zlibc::host;

// Passed with length 16 to every routine, and also to the reference encoder and decoder, so both
// sides use the same key.
const Bytes kKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
constexpr const char* kPath = "/media/mmc/f.db";

// Byte i is i*7+1 cut to a char (length 3 gives 1, 8, 15), so any change the routines make inside
// the header shows in decoded().
std::string headerOf(int length) {
    std::string s;
    for (int i = 0; i < length; ++i) s.push_back(static_cast<char>(i * 7 + 1));
    return s;
}

// A file of header H (and optional body) opened read-write through the host.
class EncryptedFile : public ::testing::TestWithParam<int> {
protected:
    // Every helper passes this header length, so the routines treat exactly this many leading
    // bytes as plain.
    int H = GetParam();
    // -1 means no descriptor is open; TearDown and reopen close only a non-negative one.
    int fd = -1;

    void SetUp() override { reopen(headerOf(H)); }
    void TearDown() override {
        if (fd >= 0) zlibc::close(fd);
    }
    // Replaces the whole file with the given bytes and opens a fresh descriptor, so each case can
    // restart from a known file, even a corrupt one.
    void reopen(const std::string& contents) {
        if (fd >= 0) zlibc::close(fd);
        ztest::writeFile(kPath, contents);
        fd = zlibc::open(kPath, h::kOpenReadWrite);
        ASSERT_GE(fd, 0);
    }
    std::string raw() const { return ztest::readFile(kPath); }
    int write(const Bytes& data, int offset) {
        // The routine works on a private copy, so whatever it does to the buffer it is given never
        // reaches the caller's data.
        Bytes copy = data;
        return writeEncryptedFile(fd, H, kKey.data(), 16, copy.data(), static_cast<int>(copy.size()), offset);
    }
    int write(const std::string& data, int offset) { return write(Bytes(data.begin(), data.end()), offset); }
    int read(int amount, int offset, Bytes* out) {
        // The 0xee fill marks bytes the routine did not write; only on kEncOk is the vector cut to
        // the reported count.
        out->assign(static_cast<std::size_t>(amount), 0xee);
        int count = -1;
        const int rc = readEncryptedFile(fd, H, kKey.data(), 16, out->data(), amount, offset, &count);
        if (rc == kEncOk) out->resize(static_cast<std::size_t>(count));
        return rc;
    }
    int truncate(int size) { return truncateEncryptedFile(fd, H, kKey.data(), 16, size); }
    // The logical size, by both functions (they must agree).
    int logicalSize() {
        // encryptedFileSize takes the physical length, found by seeking to the end, in the same
        // variable it overwrites with the logical size, while logicalFileSize works from the
        // descriptor alone.
        int size = zlibc::lseek(fd, 0, zlibc::kSeekEnd);
        const int rc = encryptedFileSize(fd, H, &size);
        int quick = -1;
        const int quickRc = logicalFileSize(fd, H, &quick);
        EXPECT_EQ(quickRc, rc);
        if (rc == kEncOk) {
            EXPECT_EQ(quick, size);
        }
        // Failures come back as -100 - rc so they stay below every valid size;
        // ShortReadsAndBadTrailers compares against -100 - kEncLayout.
        return rc == kEncOk ? size : -100 - rc;
    }
    // The file decoded by OpenSSL; its header intact and the last block zero beyond the trailer.
    Bytes decoded() {
        const std::string file = raw();
        EXPECT_EQ(file.substr(0, static_cast<std::size_t>(H)), headerOf(H));
        Bytes data;
        bool tailZero = false;
        EXPECT_TRUE(ztest::decodeFile(kKey, static_cast<std::size_t>(H), file, &data, &tailZero));
        EXPECT_TRUE(tailZero);
        return data;
    }
    std::size_t physical() const { return raw().size(); }
    // The last byte of the file, read as unsigned so 0xff gives 255 rather than -1.
    int trailer() const { return static_cast<unsigned char>(raw().back()); }
};

TEST_P(EncryptedFile, LayoutOfSmallWrites) {
    EXPECT_EQ(logicalSize(), 0);
    ASSERT_EQ(write("abcde", 0), kEncOk);
    // Five bytes take one 16-byte block plus the trailer byte: H + 16 + 1.
    EXPECT_EQ(physical(), H + 17u);
    EXPECT_EQ(trailer(), 5);
    EXPECT_EQ(decoded(), Bytes({'a', 'b', 'c', 'd', 'e'}));

    reopen(headerOf(H));
    ASSERT_EQ(write(std::string(16, 'x'), 0), kEncOk);
    // Exactly 16 bytes fill the block; the trailer says 16 and no empty block follows.
    EXPECT_EQ(physical(), H + 17u);
    EXPECT_EQ(trailer(), 16);
    reopen(headerOf(H));
    ASSERT_EQ(write(std::string(17, 'x'), 0), kEncOk);
    // Seventeen bytes spill one byte into a second block: H + 32 + 1, trailer 1.
    EXPECT_EQ(physical(), H + 33u);
    EXPECT_EQ(trailer(), 1);
    EXPECT_EQ(decoded(), Bytes(17, 'x'));
}

TEST_P(EncryptedFile, WritesAroundTheEnd) {
    const std::string twenty = "0123456789abcdefghij";
    ASSERT_EQ(write(twenty, 0), kEncOk);
    // Twenty bytes use two blocks, the second holding 20 - 16 = 4.
    EXPECT_EQ(trailer(), 4);
    ASSERT_EQ(write("xy", 17), kEncOk);  // inside: the size stays
    EXPECT_EQ(logicalSize(), 20);
    ASSERT_EQ(write("KL", 20), kEncOk);  // appends to the last block
    // Bytes 20 and 21 land in the partly used second block, so the block count stays two and the
    // trailer goes from 4 to 6.
    EXPECT_EQ(trailer(), 6);
    EXPECT_EQ(logicalSize(), 22);
    std::string expected = twenty + "KL";
    expected.replace(17, 2, "xy");
    EXPECT_EQ(decoded(), Bytes(expected.begin(), expected.end()));

    // A write far past the end fills the gap with zeros.
    reopen(headerOf(H));
    ASSERT_EQ(write(Bytes(2048, 0x41), 0), kEncOk);
    // From 2048 bytes (128 full blocks) to 4096 (256 blocks, trailer 16); bytes 2048 to 4094 must
    // read as zero.
    ASSERT_EQ(write("Z", 4095), kEncOk);
    EXPECT_EQ(logicalSize(), 4096);
    Bytes want(4096, 0);
    std::fill(want.begin(), want.begin() + 2048, 0x41);
    want[4095] = 'Z';
    EXPECT_EQ(decoded(), want);
}

TEST_P(EncryptedFile, Truncation) {
    ASSERT_EQ(write(std::string(40, 'q'), 0), kEncOk);
    // Forty bytes are three blocks with trailer 8; cutting to 32 drops the third block, leaving
    // two full ones.
    ASSERT_EQ(truncate(32), kEncOk);
    EXPECT_EQ(physical(), H + 33u);
    EXPECT_EQ(trailer(), 16);
    ASSERT_EQ(truncate(20), kEncOk);
    // Cutting to 20 keeps both blocks and changes only the trailer, 20 - 16 = 4.
    EXPECT_EQ(physical(), H + 33u);
    EXPECT_EQ(trailer(), 4);
    EXPECT_EQ(decoded(), Bytes(20, 'q'));  // and zeros beyond the trailer
    // Growing again reads zeros, not the old bytes.
    ASSERT_EQ(truncate(50), kEncOk);
    Bytes want(50, 0);
    std::fill(want.begin(), want.begin() + 20, 'q');
    EXPECT_EQ(decoded(), want);
    ASSERT_EQ(truncate(0), kEncOk);
    // Size zero leaves the header alone, with no block and no trailer.
    EXPECT_EQ(raw(), headerOf(H));
    EXPECT_EQ(logicalSize(), 0);
}

TEST_P(EncryptedFile, ShortReadsAndBadTrailers) {
    ASSERT_EQ(write("abcd", 0), kEncOk);
    Bytes out;
    ASSERT_EQ(read(10, 0, &out), kEncOk);
    EXPECT_EQ(out, Bytes({'a', 'b', 'c', 'd'}));
    // Offset 6 is inside the only block but past the 4 valid bytes, which is a layout error rather
    // than an empty read.
    EXPECT_EQ(read(10, 6, &out), kEncLayout);
    ASSERT_EQ(read(10, 16, &out), kEncOk);  // a whole block past the end: nothing there
    EXPECT_TRUE(out.empty());
    // Trailers outside 1..16 are refused by both size functions.
    for (int bad : {0, 17, 0xff}) {
        std::string file = raw();
        file.back() = static_cast<char>(bad);
        reopen(file);
        EXPECT_EQ(logicalSize(), -100 - kEncLayout) << bad;
    }
}

// Random writes, reads and truncations against a byte vector; OpenSSL decodes the file after
// every step, so the layout, the cipher and the zero tail are checked each time.
TEST_P(EncryptedFile, RandomOperationsMatchAModel) {
    // The seed depends on H, so the two instances run different sequences. Ops 0-4 write, 5-7 read
    // and 8-9 truncate; offsets stay below 3000, and amounts run 1-40, or 1-1500 about one time in
    // four.
    std::mt19937 rng(static_cast<unsigned>(H) + 1);
    Bytes model;
    for (int step = 0; step < 400; ++step) {
        const int op = static_cast<int>(rng() % 10);
        const int offset = static_cast<int>(rng() % 3000);
        const int amount = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 1500 : 40));
        if (op < 5) {
            Bytes data(static_cast<std::size_t>(amount));
            for (auto& b : data) b = static_cast<std::uint8_t>(rng());
            ASSERT_EQ(write(data, offset), kEncOk);
            // Growing the model with zeros matches the zero fill of any gap the write leaves.
            if (model.size() < static_cast<std::size_t>(offset + amount)) model.resize(static_cast<std::size_t>(offset + amount), 0);
            std::copy(data.begin(), data.end(), model.begin() + offset);
        } else if (op < 8) {
            Bytes out;
            const int rc = read(amount, offset, &out);
            if (offset >= static_cast<int>(model.size())) {
                // Past the end: nothing there, or (inside a block) a head block that ends before it.
                ASSERT_EQ(rc, offset % 16 != 0 ? kEncLayout : kEncOk) << step;
                if (rc == kEncOk) {
                    ASSERT_TRUE(out.empty());
                }
                continue;
            }
            ASSERT_EQ(rc, kEncOk) << step;
            // Reads that run past the end are clamped to the model's size, like the short read at
            // 151.
            const std::size_t end = std::min(model.size(), static_cast<std::size_t>(offset + amount));
            const Bytes want = static_cast<std::size_t>(offset) < end ? Bytes(model.begin() + offset, model.begin() + static_cast<long>(end)) : Bytes();
            ASSERT_EQ(out, want) << step;
        } else {
            const int size = static_cast<int>(rng() % 3000);
            ASSERT_EQ(truncate(size), kEncOk);
            model.resize(static_cast<std::size_t>(size), 0);
        }
        // The size is checked after every step; the full decode only every tenth step, since it
        // reads the whole file.
        ASSERT_EQ(logicalSize(), static_cast<int>(model.size()));
        if (step % 10 == 0) {
            ASSERT_EQ(decoded(), model) << step;
        }
    }
    EXPECT_EQ(decoded(), model);
}

// Files made by the OpenSSL encoder read back whole and in pieces.
TEST_P(EncryptedFile, ReadsFilesOfTheReferenceEncoder) {
    std::mt19937 rng(3);
    // Sizes on both sides of each block boundary; size 0 is a file of header only.
    for (int size : {0, 1, 15, 16, 17, 31, 32, 33, 1000, 4096}) {
        Bytes data(static_cast<std::size_t>(size));
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        reopen(ztest::encodeFile(kKey, headerOf(H), data));
        EXPECT_EQ(logicalSize(), size);
        Bytes out;
        // Asking for 20 bytes more than the file holds must return exactly size bytes.
        ASSERT_EQ(read(size + 20, 0, &out), kEncOk);
        EXPECT_EQ(out, data) << size;
        if (size > 10) {
            // Starts 5 bytes in and ends 2 before the end, so neither edge falls on a block
            // boundary.
            ASSERT_EQ(read(size - 7, 5, &out), kEncOk);
            EXPECT_EQ(out, Bytes(data.begin() + 5, data.end() - 2));
        }
    }
}

TEST_P(EncryptedFile, HostFaultsGiveTheirCodes) {
    ASSERT_EQ(write(std::string(40, 'a'), 0), kEncOk);
    Bytes out;
    // Each failNext affects only the next call of that kind, so the following call runs normally.
    simhost::failNext(h::kLseek, h::kEIO);
    EXPECT_EQ(read(8, 0, &out), kEncSeekFailed);
    simhost::failNext(h::kRead, h::kEIO);
    EXPECT_EQ(read(8, 0, &out), kEncReadFailed);
    simhost::failNext(h::kWrite, h::kENOSPC);
    EXPECT_EQ(write("b", 50), kEncWriteFailed);
    simhost::shortenNext(h::kWrite, 8);
    // A write the host accepts only in part, 8 bytes here, counts as a failed write.
    EXPECT_EQ(write(std::string(16, 'c'), 0), kEncWriteFailed);
    simhost::failNext(h::kFtruncate, h::kEIO);
    EXPECT_EQ(truncate(3), kEncTruncateFailed);
    // The physical size is the input encryptedFileSize expects; the injected read fault must come
    // back as its own code.
    int size = static_cast<int>(physical());
    simhost::failNext(h::kRead, h::kEIO);
    EXPECT_EQ(encryptedFileSize(fd, H, &size), kEncReadFailed);
}

// A descriptor opened read-only cannot be cut, shrunk, grown or left at its size: each answers
// the truncation's own code, and the file stays as it was.
TEST_P(EncryptedFile, TruncatingAReadOnlyDescriptorFailsAsTheCut) {
    ASSERT_EQ(write(std::string(40, 'a'), 0), kEncOk);
    const std::string before = raw();
    zlibc::close(fd);
    fd = zlibc::open(kPath, h::kOpenReadOnly);
    ASSERT_GE(fd, 0);
    // Cut to zero, shrink inside a block, shrink to a block boundary, keep the same size, and
    // grow.
    for (int size : {0, 7, 32, 40, 200}) EXPECT_EQ(truncate(size), kEncTruncateFailed) << size;
    EXPECT_EQ(raw(), before);
}

// A writer that stops after any one host call of an append or a cut (as a killed process does)
// leaves a file whose size and trailer still fit the layout.
TEST_P(EncryptedFile, AnInterruptedAppendOrCutKeepsTheLayout) {
    // stopAfter lets that many host writes or truncations through, then fails every later one,
    // across each of the three operations.
    for (int stopAfter = 0; stopAfter < 12; ++stopAfter) {
        for (int op = 0; op < 3; ++op) {
            reopen(headerOf(H));
            ASSERT_EQ(write(std::string(40, 'a'), 0), kEncOk);
            int calls = 0;
            // One counter is shared by both hooks, so writes and truncations together count toward
            // stopAfter.
            auto stop = [&](const simhost::Args&) -> std::optional<std::intptr_t> {
                return calls++ >= stopAfter ? std::optional<std::intptr_t>(-1) : std::nullopt;
            };
            simhost::setHook(h::kWrite, stop);
            simhost::setHook(h::kFtruncate, stop);
            if (op == 0) write(std::string(50, 'b'), 30);  // grows over the old trailer
            if (op == 1) truncate(7);
            if (op == 2) truncate(200);
            // Cleared before the size check and before the next reopen writes the file.
            simhost::clearHooks();
            const int size = logicalSize();
            // Any size is accepted; only a layout or read error fails.
            EXPECT_GE(size, 0) << "stop after " << stopAfter << ", op " << op;
        }
    }
}

TEST_P(EncryptedFile, RefusesOffsetsPast2GB) {
    Bytes out(16);
    int count = 0;
    // Offset INT_MAX - 8 plus 16 bytes would pass INT_MAX.
    EXPECT_EQ(readEncryptedFile(fd, H, kKey.data(), 16, out.data(), 16, INT_MAX - 8, &count), kEncLayout);
    // The header length itself is huge here; with offset 64 the block position passes INT_MAX.
    EXPECT_EQ(readEncryptedFile(fd, INT_MAX - 4, kKey.data(), 16, out.data(), 4, 64, &count), kEncLayout);
    EXPECT_EQ(writeEncryptedFile(fd, H, kKey.data(), 16, out.data(), 16, INT_MAX - 8), kEncLayout);
    EXPECT_EQ(truncate(INT_MAX - 4), kEncLayout);
    // The refused write and truncation must leave the file at its header alone.
    EXPECT_EQ(physical(), static_cast<std::size_t>(H));
    // A null key with a valid length is the only bad argument here.
    EXPECT_EQ(readEncryptedFile(fd, H, nullptr, 16, out.data(), 16, 0, &count), kEncBadArgument);
}

// Names the cases Header0 and Header100.
std::string headerName(const ::testing::TestParamInfo<int>& param) { return "Header" + std::to_string(param.param); }

INSTANTIATE_TEST_SUITE_P(, EncryptedFile, ::testing::Values(0, 100), headerName);

}  // namespace
