/*
 * Tests the zlibc stream layer running on the simulated host. Each test opens streams on sandbox
 * files and drives fopen, reads, writes, seeks, buffering calls and the standard streams. It
 * checks the return values, the per-stream code from ferror, the thread's err, and how many read,
 * write, lseek and stat calls reach the host, using simhost counters. failNext, shortenNext and
 * setHook make chosen host calls fail or come up short; the tests that install a hook remove it
 * with clearHooks. The last test replays random operation sequences against glibc's stdio on a
 * host file and requires equal results, positions and final contents.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "sandbox.h"
#include "simhost/host.h"
#include "zlibc/gate.h"
#include "zlibc/stdio.h"
#include "zlibc/syscalls.h"

namespace {

namespace h = zlibc::host;
using zlibc::FILE;

// Reads the err field of the calling thread's control block, where failing zlibc calls such as
// fopen and fclose leave their code; tests read it right after the failing call.
int err() { return zlibc::gate::tcb()->err; }

// Fills 64 records and sees the 65th fopen refused. It then closes one record in the middle, so
// the next fopen must hand back that exact pointer.
TEST(Stdio, SixtyFifthOpenFails) {
    std::vector<FILE*> open;
    for (int i = 0; i < 64; ++i) {
        FILE* f = zlibc::fopen(("/tmp/f" + std::to_string(i)).c_str(), "w");
        ASSERT_NE(f, nullptr) << i;
        open.push_back(f);
    }
    EXPECT_EQ(zlibc::fopen("/tmp/extra", "w"), nullptr);
    EXPECT_EQ(zlibc::fclose(open[10]), 0);
    EXPECT_EQ(zlibc::fopen("/tmp/extra", "w"), open[10]);  // the freed record is taken again
}

TEST(Stdio, ModeStrings) {
    ztest::writeFile("/tmp/m", "abc");
    // An unknown mode letter fails with EINVAL; the pointer comparison further down shows no
    // record was kept for it.
    EXPECT_EQ(zlibc::fopen("/tmp/m", "x"), nullptr);
    EXPECT_EQ(err(), h::kEINVAL);
    FILE* rb = zlibc::fopen("/tmp/m", "rb");
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(rb, zlibc::fopen("/tmp/m", "r") - 1);  // the failed open left its record free
    EXPECT_EQ(rb->mode, h::kOpenReadOnly);
    // Writing to a read-only stream returns -1, and ferror yields the code itself, EBADF, not just
    // a nonzero flag.
    EXPECT_EQ(zlibc::fputc('x', rb), -1);
    EXPECT_EQ(zlibc::ferror(rb), h::kEBADF);
    FILE* rw = zlibc::fopen("/tmp/m", "r+b");
    ASSERT_NE(rw, nullptr);
    EXPECT_EQ(rw->mode, h::kOpenReadWrite);
    EXPECT_EQ(zlibc::fgetc(rw), 'a');
    // The zero-length seek sits between the read and the write on the update stream; the 'X' then
    // lands at offset 1 and replaces 'b', giving "aXc".
    EXPECT_EQ(zlibc::fseek(rw, 0, zlibc::kSeekCur), 0);
    EXPECT_EQ(zlibc::fputc('X', rw), 'X');
    EXPECT_EQ(zlibc::fclose(rw), 0);
    EXPECT_EQ(ztest::readFile("/tmp/m"), "aXc");
    FILE* a = zlibc::fopen("/tmp/m", "a");
    ASSERT_NE(a, nullptr);
    // Append mode writes at the end, so "de" follows "aXc".
    EXPECT_EQ(zlibc::fputs("de", a), 0);
    EXPECT_EQ(zlibc::fclose(a), 0);
    EXPECT_EQ(ztest::readFile("/tmp/m"), "aXcde");
    // A missing directory in the path makes fopen fail with ENOENT.
    EXPECT_EQ(zlibc::fopen("/tmp/none/x", "r"), nullptr);
    EXPECT_EQ(err(), h::kENOENT);
}

TEST(Stdio, UngetcHoldsOneCharacterIncludingFF) {
    ztest::writeFile("/tmp/u", "ab");
    FILE* f = zlibc::fopen("/tmp/u", "r");
    ASSERT_NE(f, nullptr);
    // One pushback slot: a second ungetc while it is full returns -1. 0xFF is stored and read back
    // as 255, distinct from the -1 end marker.
    EXPECT_EQ(zlibc::ungetc('x', f), 'x');
    EXPECT_EQ(zlibc::ungetc('y', f), -1);
    EXPECT_EQ(zlibc::fgetc(f), 'x');
    EXPECT_EQ(zlibc::ungetc(0xFF, f), 0xFF);
    EXPECT_EQ(zlibc::ungetc('z', f), -1);
    EXPECT_EQ(zlibc::fgetc(f), 0xFF);
    EXPECT_EQ(zlibc::fgetc(f), 'a');
    EXPECT_EQ(zlibc::ungetc('q', f), 'q');
    EXPECT_EQ(zlibc::fseek(f, 0, zlibc::kSeekSet), 0);  // a seek empties the slot
    EXPECT_EQ(zlibc::fgetc(f), 'a');
    // Pushing back -1 is refused and leaves the slot empty, as the next ungetc succeeds.
    EXPECT_EQ(zlibc::ungetc(-1, f), -1);
    char buf[4];
    EXPECT_EQ(zlibc::ungetc('r', f), 'r');
    // fread takes the pushed-back 'r' first, then 'b' (the seek went to 0 and one 'a' was read),
    // then meets the end: 2 of 3 items.
    EXPECT_EQ(zlibc::fread(buf, 1, 3, f), 2u);
    EXPECT_EQ(std::string(buf, 2), "rb");
}

TEST(Stdio, Fgets) {
    ztest::writeFile("/tmp/empty", "");
    ztest::writeFile("/tmp/two", "ab");
    ztest::writeFile("/tmp/lines", "one\ntwo\n");
    char buf[16] = "untouched";
    FILE* e = zlibc::fopen("/tmp/empty", "r");
    EXPECT_EQ(zlibc::fgets(buf, sizeof buf, e), nullptr);
    FILE* t = zlibc::fopen("/tmp/two", "r");
    std::strcpy(buf, "untouched");
    // Sizes 0 and negative return null without touching buf, so the string set just before
    // survives.
    EXPECT_EQ(zlibc::fgets(buf, 0, t), nullptr);
    EXPECT_EQ(zlibc::fgets(buf, -5, t), nullptr);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(zlibc::fgets(buf, sizeof buf, t), buf);
    EXPECT_STREQ(buf, "ab");
    // After "ab" came back without a newline, the next call finds end of file and returns null.
    EXPECT_EQ(zlibc::fgets(buf, sizeof buf, t), nullptr);
    FILE* l = zlibc::fopen("/tmp/lines", "r");
    EXPECT_EQ(zlibc::fgets(buf, sizeof buf, l), buf);
    EXPECT_STREQ(buf, "one\n");
    // Size 3 leaves room for two characters and the terminator, so the call stops at "tw"
    // mid-line.
    EXPECT_EQ(zlibc::fgets(buf, 3, l), buf);
    EXPECT_STREQ(buf, "tw");
    FILE* w = zlibc::fopen("/tmp/w", "w");
    EXPECT_EQ(zlibc::fgets(buf, sizeof buf, w), nullptr);
    EXPECT_EQ(zlibc::ferror(w), h::kEBADF);
    FILE* bad = zlibc::fopen("/tmp/lines", "r");
    char small[4];
    // The 4-byte buffer holds exactly "one\n", so the first fgets is served by one host read. The
    // second fgets needs a new read, which failNext makes fail: fgets returns null and err holds
    // EIO.
    zlibc::setvbuf(bad, small, 0, sizeof small);
    EXPECT_EQ(zlibc::fgets(buf, sizeof buf, bad), buf);
    simhost::failNext(h::kRead, h::kEIO);
    EXPECT_EQ(zlibc::fgets(buf, sizeof buf, bad), nullptr);
    EXPECT_EQ(err(), h::kEIO);
}

TEST(Stdio, SeekInsideBufferedDataOfReadOnlyStreamStaysOffTheDescriptor) {
    ztest::writeFile("/tmp/s", "0123456789");
    FILE* f = zlibc::fopen("/tmp/s", "r");
    EXPECT_EQ(zlibc::fgetc(f), '0');
    // The first fgetc buffered the whole 10-byte file; the counts taken now show whether the seeks
    // below reach the host.
    const auto seeks = simhost::callCount(h::kLseek), reads = simhost::callCount(h::kRead);
    EXPECT_EQ(zlibc::fseek(f, 7, zlibc::kSeekSet), 0);
    EXPECT_EQ(zlibc::fgetc(f), '7');
    // Position 8 after reading '7'; minus 5 gives 3.
    EXPECT_EQ(zlibc::fseek(f, -5, zlibc::kSeekCur), 0);
    EXPECT_EQ(zlibc::ftell(f), 3);
    EXPECT_EQ(zlibc::fgetc(f), '3');
    EXPECT_EQ(simhost::callCount(h::kLseek), seeks);
    EXPECT_EQ(simhost::callCount(h::kRead), reads);
    // From the end: 10 - 2 = 8.
    EXPECT_EQ(zlibc::fseek(f, -2, zlibc::kSeekEnd), 0);
    EXPECT_EQ(zlibc::fgetc(f), '8');
    // An unknown whence value is refused with -1.
    EXPECT_EQ(zlibc::fseek(f, 0, 7), -1);
}

// A seek from the end asks the descriptor for the file's size, which moves it; the reads after
// a target inside the buffered data must still continue behind the buffer.
TEST(Stdio, SeekFromEndInsideBufferedDataReadsOnFromThere) {
    std::string data(10000, '\0');
    // Bytes follow a cycle of 23 letters, so a tail read from a shifted offset mostly differs from
    // the expected one.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
    ztest::writeFile("/tmp/end", data);
    for (const long offset : {-9000L, -9999L}) {  // inside the buffer; the position itself
        FILE* f = zlibc::fopen("/tmp/end", "r");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(zlibc::fgetc(f), 'a');
        EXPECT_EQ(zlibc::fseek(f, offset, zlibc::kSeekEnd), 0);
        // -9000 gives start 1000; -9999 gives start 1, the byte right after the one fgetc took.
        const auto start = static_cast<std::size_t>(10000 + offset);
        std::string rest(data.size() - start, '\0');
        EXPECT_EQ(zlibc::fread(rest.data(), 1, rest.size(), f), rest.size()) << offset;
        EXPECT_TRUE(rest == data.substr(start)) << offset;
        EXPECT_EQ(zlibc::fclose(f), 0);
    }
}

TEST(Stdio, LargeWriteGoesThroughBufferThenDirect) {
    FILE* f = zlibc::fopen("/tmp/big", "w");
    const std::string data(10000, 'q');
    const auto writes = simhost::callCount(h::kWrite);
    const auto seeks = simhost::callCount(h::kLseek);
    // Of 10000 bytes, 4096 fill the empty buffer and are flushed, the next 4096 go straight to the
    // host, and 10000 - 8192 = 1808 stay buffered.
    EXPECT_EQ(zlibc::fwrite(data.data(), 1, data.size(), f), data.size());
    EXPECT_EQ(simhost::callCount(h::kWrite), writes + 2);  // 4,096 flushed, 4,096 direct
    EXPECT_EQ(f->cursor - f->base, 1808);
    // ftell counts the buffered bytes as well as those written.
    EXPECT_EQ(zlibc::ftell(f), 10000);
    // 1808 + 1000 = 2808 bytes still fit, so no host write happens.
    EXPECT_EQ(zlibc::fwrite(data.data(), 100, 10, f), 10u);  // fits in the buffer
    EXPECT_EQ(simhost::callCount(h::kWrite), writes + 2);
    EXPECT_EQ(zlibc::fclose(f), 0);
    // fclose flushes the 2808 buffered bytes in one write.
    EXPECT_EQ(simhost::callCount(h::kWrite), writes + 3);
    EXPECT_EQ(simhost::callCount(h::kLseek), seeks + 1);  // the descriptor stays where the last write left it
    // 11000 bytes in order: the buffered tail lands after the direct write.
    EXPECT_EQ(ztest::readFile("/tmp/big"), data + data.substr(0, 1000));
}

TEST(Stdio, ShortAndFailedWritesAreReported) {
    const std::string data(10000, 'q');
    // A short flush sets err 5; the call still reports every item taken.
    FILE* f = zlibc::fopen("/tmp/short", "w");
    // Only 100 bytes of the first host write go through.
    simhost::shortenNext(h::kWrite, 100);
    EXPECT_EQ(zlibc::fwrite(data.data(), 1, data.size(), f), 10000u);
    EXPECT_EQ(zlibc::ferror(f), h::kEIO);
    // A short direct write reports the items taken so far.
    FILE* d = zlibc::fopen("/tmp/direct", "w");
    int writes = 0;
    simhost::setHook(h::kWrite, [&](const simhost::Args&) -> std::optional<std::intptr_t> {
        if (++writes == 2) return 1000;  // the direct write of 4,096
        return std::nullopt;
    });
    // 5000 items of 2 bytes: 4096 bytes are flushed, then the direct write stops at 1000. The call
    // reports 5096 / 2 = 2548 whole items.
    EXPECT_EQ(zlibc::fwrite(data.data(), 2, 5000, d), (4096u + 1000u) / 2);
    EXPECT_EQ(zlibc::ferror(d), h::kEIO);
    simhost::clearHooks();
    // A failed flush makes the call report nothing.
    zlibc::clearerr(f);
    simhost::failNext(h::kWrite, h::kENOSPC);
    // The first host write of this call fails, and fwrite reports 0 instead of a partial count.
    EXPECT_EQ(zlibc::fwrite(data.data(), 1, data.size(), f), 0u);
    EXPECT_EQ(zlibc::ferror(f), h::kENOSPC);
    // fclose reports a failed flush through errno.
    FILE* g = zlibc::fopen("/tmp/short2", "w");
    EXPECT_EQ(zlibc::fputs("abc", g), 0);
    simhost::failNext(h::kWrite, h::kENOSPC);
    // fclose flushes the buffered "abc"; the failing write makes it return -1 with ENOSPC in err.
    EXPECT_EQ(zlibc::fclose(g), -1);
    EXPECT_EQ(err(), h::kENOSPC);
}

TEST(Stdio, SizeTimesCountOverflowIsRefused) {
    FILE* f = zlibc::fopen("/tmp/o", "w+");
    char c = 0;
    // (SIZE_MAX / 2) * 3 wraps around size_t, so both calls refuse with 0 items and ferror gives
    // EINVAL.
    EXPECT_EQ(zlibc::fwrite(&c, SIZE_MAX / 2, 3, f), 0u);
    EXPECT_EQ(zlibc::fread(&c, SIZE_MAX / 2, 3, f), 0u);
    EXPECT_EQ(zlibc::ferror(f), h::kEINVAL);
    // A zero item size gives 0 items.
    EXPECT_EQ(zlibc::fwrite(&c, 0, 3, f), 0u);
}

TEST(Stdio, FlushAllReachesEveryStreamIncludingStandardOnes) {
    zlibc::_initio();
    // freopen must hand back stdout itself, so the printf and puts that follow go to /tmp/out.
    ASSERT_EQ(zlibc::freopen("/tmp/out", "w", zlibc::stdout), zlibc::stdout);
    FILE* other = zlibc::fopen("/tmp/other", "w");
    EXPECT_EQ(zlibc::printf("n=%d", 5), 3);
    // puts writes "!" plus a newline and returns '\n', a nonnegative value.
    EXPECT_EQ(zlibc::puts("!"), '\n');
    EXPECT_EQ(zlibc::fprintf(other, "%s-%03d", "x", 7), 5);
    // Still empty: the output so far sits in stdout's buffer.
    EXPECT_EQ(ztest::readFile("/tmp/out"), "");
    // A null stream flushes every open stream, stdout and other alike.
    EXPECT_EQ(zlibc::fflush(nullptr), 0);
    EXPECT_EQ(ztest::readFile("/tmp/out"), "n=5!\n");
    EXPECT_EQ(ztest::readFile("/tmp/other"), "x-007");
    // Flushing a reader does not deliver its buffered data again.
    ztest::writeFile("/tmp/r", "abc");
    FILE* r = zlibc::fopen("/tmp/r", "r");
    EXPECT_EQ(zlibc::fgetc(r), 'a');
    EXPECT_EQ(zlibc::fflush(nullptr), 0);
    // The reader's buffered "bc" survives the flush-all, so the next fgetc gets 'b', neither
    // repeated nor skipped.
    EXPECT_EQ(zlibc::fgetc(r), 'b');
}

TEST(Stdio, FprintfFailures) {
    ztest::writeFile("/tmp/ro", "x");
    FILE* ro = zlibc::fopen("/tmp/ro", "r");
    EXPECT_EQ(zlibc::fprintf(ro, "abc"), -1);
    EXPECT_EQ(zlibc::fprintf(nullptr, "abc"), -1);
    FILE* w = zlibc::fopen("/tmp/pw", "w");
    // Without a buffer the output reaches the host within the call, so failNext makes this fprintf
    // return -1.
    zlibc::setbuf(w, nullptr);
    simhost::failNext(h::kWrite, h::kEIO);
    EXPECT_EQ(zlibc::fprintf(w, "abc%d", 12), -1);
    // After the failure the stream still takes output, and fprintf returns the 2 characters
    // written.
    EXPECT_EQ(zlibc::fprintf(w, "%s", "ok"), 2);
}

TEST(Stdio, UnbufferedStreamFlushesTheByteBefore) {
    FILE* f = zlibc::fopen("/tmp/one", "w");
    EXPECT_EQ(zlibc::setbuf(f, nullptr), 0);
    const auto writes = simhost::callCount(h::kWrite);
    // The unbuffered stream still holds one byte: 'a' causes no write, 'b' writes 'a', 'c' writes
    // 'b'. The file shows "ab" while 'c' waits.
    zlibc::fputc('a', f);
    EXPECT_EQ(simhost::callCount(h::kWrite), writes);
    zlibc::fputc('b', f);
    EXPECT_EQ(simhost::callCount(h::kWrite), writes + 1);
    zlibc::fputc('c', f);
    EXPECT_EQ(simhost::callCount(h::kWrite), writes + 2);
    EXPECT_EQ(ztest::readFile("/tmp/one"), "ab");
    // setbuf on a null stream returns 1, while setvbuf further down returns -1 for the same.
    EXPECT_EQ(zlibc::setbuf(nullptr, nullptr), 1);
}

TEST(Stdio, SetvbufAfterIoKeepsThePosition) {
    FILE* f = zlibc::fopen("/tmp/v", "w");
    zlibc::fputs("hello ", f);
    char own[64];
    EXPECT_EQ(zlibc::setvbuf(f, own, 0, sizeof own), 0);  // mode 0: full buffering
    EXPECT_NE(f->flags, 0);
    // Switching to the caller's buffer keeps the 6 bytes already written; ftell still reports 6
    // and the file ends as "hello world".
    EXPECT_EQ(zlibc::ftell(f), 6);
    zlibc::fputs("world", f);
    EXPECT_EQ(zlibc::fclose(f), 0);
    EXPECT_EQ(ztest::readFile("/tmp/v"), "hello world");
    ztest::writeFile("/tmp/v2", "0123456789");
    FILE* r = zlibc::fopen("/tmp/v2", "r");
    EXPECT_EQ(zlibc::fgetc(r), '0');
    EXPECT_EQ(zlibc::fgetc(r), '1');
    // Changing a reader's buffering after two reads keeps its position, so the next byte is '2'.
    EXPECT_EQ(zlibc::setvbuf(r, nullptr, 2, 0), 0);
    EXPECT_EQ(zlibc::fgetc(r), '2');
    EXPECT_EQ(zlibc::setvbuf(nullptr, nullptr, 2, 0), -1);
}

TEST(Stdio, SeekOnWriteOnlyStreamDoesNotReadAhead) {
    FILE* f = zlibc::fopen("/tmp/wo", "w");
    const auto reads = simhost::callCount(h::kRead);
    // Seeking past the end of the new empty file issues no host read.
    EXPECT_EQ(zlibc::fseek(f, 4, zlibc::kSeekSet), 0);
    EXPECT_EQ(simhost::callCount(h::kRead), reads);
    zlibc::fputs("x", f);
    EXPECT_EQ(zlibc::fseek(f, 1, zlibc::kSeekSet), 0);  // after writing, too
    zlibc::fputs("y", f);
    zlibc::fclose(f);
    // 'x' went to offset 4 and 'y' to offset 1; the bytes never written read back as zero, giving
    // five bytes.
    EXPECT_EQ(ztest::readFile("/tmp/wo"), std::string("\0y\0\0x", 5));
}

TEST(Stdio, FdopenChecksTheDescriptor) {
    // Descriptor 57 is not open, so fdopen fails with EBADF.
    EXPECT_EQ(zlibc::fdopen(57, "r"), nullptr);
    EXPECT_EQ(err(), h::kEBADF);
    ztest::writeFile("/tmp/fd", "data");
    const int fd = zlibc::open("/tmp/fd", h::kOpenReadOnly, 0);
    ASSERT_GE(fd, 0);
    // A bad mode fails and leaves fd open, as the next fdopen on it succeeds.
    EXPECT_EQ(zlibc::fdopen(fd, "q"), nullptr);
    FILE* f = zlibc::fdopen(fd, "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zlibc::fileno(f), fd);
    EXPECT_EQ(zlibc::fgetc(f), 'd');
    EXPECT_EQ(zlibc::fclose(f), 0);
    EXPECT_EQ(zlibc::sys_fd_check(fd), -1);  // closed with the stream
}

TEST(Stdio, TmpnamNamesAFreshFile) {
    char buf[zlibc::kTmpnamSize];
    ASSERT_EQ(zlibc::tmpnam(buf), buf);
    const std::string name = buf;
    // 23 characters: the "/tmp/" prefix and 18 more, all from the listed set.
    ASSERT_EQ(name.size(), 23u);
    EXPECT_EQ(name.substr(0, 5), "/tmp/");
    EXPECT_EQ(name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmopqrstuvwxyz0123456789._", 5),
              std::string::npos);
    // Called with null, tmpnam still returns a name, held in storage it provides.
    EXPECT_NE(zlibc::tmpnam(nullptr), nullptr);
    int stats = 0;
    // The hook reports every candidate name as existing, so tmpnam keeps trying, then gives up
    // after 1025 stat calls and returns null.
    simhost::setHook(h::kStat, [&](const simhost::Args&) -> std::optional<std::intptr_t> {
        ++stats;
        return 0;  // every name exists
    });
    EXPECT_EQ(zlibc::tmpnam(buf), nullptr);
    EXPECT_EQ(stats, 1025);
    simhost::clearHooks();
}

TEST(Stdio, TwoThreadsOpeningGetDifferentRecords) {
    for (int round = 0; round < 50; ++round) {
        FILE* a = nullptr;
        FILE* b = nullptr;
        // Each thread spins until both have started, so the two fopen calls overlap closely; 50
        // rounds give the race many chances to pick the same record.
        std::atomic<int> go{0};
        std::thread t1([&] {
            ++go;
            while (go < 2) {
            }
            a = zlibc::fopen("/tmp/t1", "w");
        });
        std::thread t2([&] {
            ++go;
            while (go < 2) {
            }
            b = zlibc::fopen("/tmp/t2", "w");
        });
        t1.join();
        t2.join();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(a, b);
        zlibc::fclose(a);
        zlibc::fclose(b);
    }
}

TEST(Stdio, InitioReplacesClosedStandardDescriptors) {
    // The body runs in a child process, so closing descriptors 0 and 1 leaves the test process
    // intact. std::_Exit ends the child without exit handlers or host stream flushing, and code 0
    // means every check held. The checks: _initio logs exactly two debug lines, the first at level
    // 2. stdin gets an open descriptor that reads as empty with feof 1. stdout and stderr accept
    // and flush output on distinct descriptors.
    EXPECT_EXIT(
        {
            ::close(0);
            ::close(1);
            simhost::clearDebugLines();
            zlibc::_initio();
            const auto lines = simhost::debugLines();
            bool ok = lines.size() == 2 && lines[0].text == "QOV _initio" && lines[0].level == 2 &&
                      lines[1].text == "_initio done";
            ok = ok && zlibc::sys_fd_check(zlibc::stdin->fd) == 1 && zlibc::fgetc(zlibc::stdin) == -1 &&
                 zlibc::feof(zlibc::stdin) == 1;
            ok = ok && zlibc::fputs("to nowhere", zlibc::stdout) == 0 && zlibc::fflush(zlibc::stdout) == 0;
            ok = ok && zlibc::stderr->fd != zlibc::stdout->fd && zlibc::fputs("x", zlibc::stderr) == 0 &&
                 zlibc::fflush(zlibc::stderr) == 0;
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Stdio, InitioKeepsOpenStandardDescriptors) {
    // With descriptors 0 and 1 open, _initio keeps them, and the sizes checked are the buffers it
    // gives stdout and stderr.
    zlibc::_initio();
    EXPECT_EQ(zlibc::fileno(zlibc::stdin), 0);
    EXPECT_EQ(zlibc::fileno(zlibc::stdout), 1);
    EXPECT_EQ(zlibc::stdout->size, 512);
    EXPECT_EQ(zlibc::stderr->size, 25);
}

// Random operation sequences on an update or a read-only stream, against glibc's stdio on the same
// kind of file. Every change of direction goes through a seek, as both libraries require.
TEST(Stdio, RandomOperationsAgreeWithGlibc) {
    // A fixed seed makes every round and operation reproducible, and failures name the round and
    // op.
    std::mt19937 rng(77);
    for (int round = 0; round < 60; ++round) {
        const std::string initial(rng() % 9000, 'i');
        const std::string mine = "/tmp/mine" + std::to_string(round);
        // The sandbox name serves writeFile and readFile; glibc opens the host path that
        // ztest::hostPath gives for the same name.
        const std::string theirs = ztest::hostPath("/tmp/theirs" + std::to_string(round));
        ztest::writeFile(mine, initial);
        ztest::writeFile("/tmp/theirs" + std::to_string(round), initial);
        // Rounds 0 to 5 get w+, r+, r, r+, w+, r; only "r" has no second character, which readOnly
        // detects.
        const char* mode = round % 3 == 2 ? "r" : round % 2 ? "r+" : "w+";
        const bool readOnly = mode[1] == '\0';
        FILE* z = zlibc::fopen(mine.c_str(), mode);
        std::FILE* g = std::fopen(theirs.c_str(), mode);
        ASSERT_NE(z, nullptr);
        ASSERT_NE(g, nullptr);
        // Every third round uses 100-byte caller buffers; they are static so they outlive each
        // stream until its fclose.
        if (round % 3 == 0) {
            static char zb[100], gb[100];
            zlibc::setvbuf(z, zb, 0, sizeof zb);
            std::setvbuf(g, gb, _IOFBF, sizeof gb);
        }
        int lastDir = 0;  // 1 read, 2 write
        for (int op = 0; op < 200; ++op) {
            // Kinds: 0 fread, 1 fgetc, 2 fgets, 3 fwrite, 4 fputc, 5 seek, 6 ftell, 7 fflush; only
            // the first five have a direction.
            int kind = static_cast<int>(rng() % 8);
            if (readOnly && (kind == 3 || kind == 4)) kind = 5;  // a seek instead of a write
            const int dir = kind <= 2 ? 1 : kind <= 4 ? 2 : 0;
            // A switch between reading and writing without a seek in between gets a zero-length
            // seek on both streams, whose results must match.
            if (dir != 0 && lastDir != 0 && dir != lastDir) {
                ASSERT_EQ(zlibc::fseek(z, 0, zlibc::kSeekCur), std::fseek(g, 0, SEEK_CUR));
            }
            if (dir != 0) lastDir = dir;
            const std::string where = "round " + std::to_string(round) + " op " + std::to_string(op);
            switch (kind) {
            case 0: {
                const std::size_t n = rng() % 6000;
                std::string a(n, '\0'), b(n, '\0');
                ASSERT_EQ(zlibc::fread(a.data(), 1, n, z), std::fread(b.data(), 1, n, g)) << where;
                ASSERT_EQ(a, b) << where;
                break;
            }
            case 1:
                ASSERT_EQ(zlibc::fgetc(z), std::fgetc(g)) << where;
                break;
            case 2: {
                char a[80] = {}, b[80] = {};
                const int n = static_cast<int>(rng() % 79) + 2;  // a size of 1 at the end differs: null here
                const bool za = zlibc::fgets(a, n, z) != nullptr;
                const bool gb = std::fgets(b, n, g) != nullptr;
                ASSERT_EQ(za, gb) << where;
                ASSERT_STREQ(za ? a : "", gb ? b : "") << where;
                break;
            }
            case 3: {
                std::string data(rng() % 6000, static_cast<char>('a' + rng() % 26));
                if (!data.empty() && rng() % 2) data[data.size() / 2] = '\n';
                ASSERT_EQ(zlibc::fwrite(data.data(), 1, data.size(), z), std::fwrite(data.data(), 1, data.size(), g))
                    << where;
                break;
            }
            case 4: {
                const int c = static_cast<int>('A' + rng() % 26);
                ASSERT_EQ(zlibc::fputc(c, z), std::fputc(c, g)) << where;
                break;
            }
            case 5: {
                // The file's size on disk bounds the end-relative offsets; bytes still buffered
                // are not counted in it.
                const long size = static_cast<long>(ztest::readFile(mine).size());
                const int whence = static_cast<int>(rng() % 3);
                long offset = static_cast<long>(rng() % 12000);
                // Forward from the current position: with ftell 500 and offset 3000 the offset
                // becomes 2500, and with ftell 5000 it stays 3000, so it is never negative.
                if (whence == 1) offset -= std::ftell(g) < offset ? std::ftell(g) : 0;
                // From the end, offsets run from -size to 0.
                if (whence == 2) offset = -static_cast<long>(rng() % (size + 1));
                ASSERT_EQ(zlibc::fseek(z, offset, whence), std::fseek(g, offset, whence)) << where;
                // After a seek either direction may follow without an extra seek.
                lastDir = 0;
                break;
            }
            case 6:
                ASSERT_EQ(zlibc::ftell(z), std::ftell(g)) << where;
                break;
            default:
                ASSERT_EQ(zlibc::fflush(z), std::fflush(g)) << where;
                break;
            }
            // Positions must agree after every operation, not only the ftell ones.
            ASSERT_EQ(zlibc::ftell(z), std::ftell(g)) << where;
        }
        ASSERT_EQ(zlibc::fclose(z), 0);
        ASSERT_EQ(std::fclose(g), 0);
        // Both files must match byte for byte once closed.
        ASSERT_EQ(ztest::readFile(mine), ztest::readFile("/tmp/theirs" + std::to_string(round))) << round;
    }
}

}  // namespace
