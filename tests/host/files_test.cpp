// The host's file and directory calls through the library's stubs: results, host errno values,
// the host's flag and status encodings, and the sandbox.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "simhost/host.h"
#include "zlibc/gate.h"
#include "zlibc/syscalls.h"

namespace {

namespace fs = std::filesystem;
namespace h = zlibc::host;

// Reads the error number the stubs leave in the calling thread's control block; the checks below
// read it right after the call they test.
int lastErr() { return zlibc::gate::tcb()->err; }

std::string slurp(const std::string& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The cases run in table order and share `fd`, `rd`, `dirFd` and the files, so each successful
// call sets up the next: read takes "hello" and leaves the position at 5, write makes "helloabc",
// lseek moves to 2, ftruncate cuts the file to "h", and utimes sets its modification time, all
// checked after the loop.
TEST(HostFiles, EachStubSucceedsAndFailsWithTheHostErrno) {
    ztest::writeFile("/tmp/f", "hello");
    // Creating a file inside /tmp/full leaves that directory non-empty, so rmdir of it fails with
    // ENOTEMPTY and unlink of it with EISDIR.
    ztest::writeFile("/tmp/full/x", "");
    // The rename case moves /tmp/g to /tmp/h, which the unlink case then removes; swapping those
    // two cases would make unlink fail.
    ztest::writeFile("/tmp/g", "");
    const int fd = zlibc::open("/tmp/f", h::kOpenReadWrite, 0);
    ASSERT_GE(fd, 0);
    // A read-only descriptor on the same file, so the failing write case gets EBADF rather than a
    // path error.
    const int rd = zlibc::open("/tmp/f", h::kOpenReadOnly, 0);
    const int dirFd = zlibc::open("/tmp/full", h::kOpenReadOnly | h::kOpenDirectory, 0);
    char buf[8];
    char entry[h::kDirEntrySize];
    h::FileLock lock{h::kLockWrite, 0, 0, 1};
    h::StatRecord st;
    // The second entry, 2000 seconds, is the modification time that the check after the loop
    // expects to find on the real file.
    const zlibc::timeval times[2] = {{1000, 0}, {2000, 0}};

    // One stub's pair of calls: `ok` must return `okResult`, and `bad` must return -1 and leave
    // `badErrno`.
    struct Case {
        const char* stub;
        std::function<long()> ok;
        long okResult;  // -2: any descriptor (>= 0)
        std::function<long()> bad;
        int badErrno;
    };
    const Case cases[] = {
        {"open", [] { return zlibc::open("/tmp/f", h::kOpenReadOnly, 0); }, -2,
         [] { return zlibc::open("/tmp/none", h::kOpenReadOnly, 0); }, h::kENOENT},
        {"read", [&] { return zlibc::read(fd, buf, 5); }, 5, [&] { return zlibc::read(999, buf, 1); }, h::kEBADF},
        {"write", [&] { return zlibc::write(fd, "abc", 3); }, 3, [&] { return zlibc::write(rd, "abc", 3); }, h::kEBADF},
        {"lseek", [&] { return zlibc::lseek(fd, 2, 0); }, 2, [&] { return zlibc::lseek(fd, -1, 0); }, h::kEINVAL},
        {"dup", [&] { return zlibc::dup(fd); }, -2, [] { return zlibc::dup(999); }, h::kEBADF},
        {"close", [&] { return zlibc::close(zlibc::dup(fd)); }, 0, [] { return zlibc::close(999); }, h::kEBADF},
        {"fsync", [&] { return zlibc::fsync(fd); }, 0, [] { return zlibc::fsync(999); }, h::kEBADF},
        {"fcntl", [&] { return zlibc::fcntl(fd, h::kFcntlSetLock, reinterpret_cast<std::intptr_t>(&lock)); }, 0,
         [&] { return zlibc::fcntl(fd, 77, 0); }, h::kEINVAL},
        {"stat", [&] { return zlibc::stat("/tmp/f", &st); }, 0, [&] { return zlibc::stat("/tmp/none", &st); }, h::kENOENT},
        {"fstat", [&] { return zlibc::fstat(fd, &st); }, 0, [&] { return zlibc::fstat(999, &st); }, h::kEBADF},
        {"ftruncate", [&] { return zlibc::ftruncate(fd, 1); }, 0, [&] { return zlibc::ftruncate(fd, -1); }, h::kEINVAL},
        {"rename", [] { return zlibc::rename("/tmp/g", "/tmp/h"); }, 0,
         [] { return zlibc::rename("/tmp/none", "/tmp/x"); }, h::kENOENT},
        {"unlink", [] { return zlibc::unlink("/tmp/h"); }, 0, [] { return zlibc::unlink("/tmp/full"); }, h::kEISDIR},
        {"mkdir", [] { return zlibc::mkdir("/tmp/nd", 0755); }, 0, [] { return zlibc::mkdir("/tmp/nd", 0755); }, h::kEEXIST},
        {"rmdir", [] { return zlibc::rmdir("/tmp/nd"); }, 0, [] { return zlibc::rmdir("/tmp/full"); }, h::kENOTEMPTY},
        {"utimes", [&] { return zlibc::utimes("/tmp/f", times); }, 0, [&] { return zlibc::utimes("/tmp/none", times); },
         h::kENOENT},
        {"sys_fd_check", [&] { return zlibc::sys_fd_check(fd); }, 1, [] { return zlibc::sys_fd_check(999); }, h::kEBADF},
        {"sys_read_dir_entry", [&] { return zlibc::sys_read_dir_entry(dirFd, entry, 1); }, 1,
         [&] { return zlibc::sys_read_dir_entry(fd, entry, 1); }, h::kENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stub);
        // The ok call runs before the bad one, so the bad call always meets the state the ok call
        // left.
        const long r = c.ok();
        if (c.okResult == -2)
            EXPECT_GE(r, 0);
        else
            EXPECT_EQ(r, c.okResult);
        // Clearing the error first means a value left by an earlier call cannot pass the errno
        // check.
        zlibc::gate::tcb()->err = 0;
        EXPECT_EQ(c.bad(), -1);
        EXPECT_EQ(lastErr(), c.badErrno);
    }
    // "hello" plus "abc" gives "helloabc", and ftruncate to 1 leaves "h".
    EXPECT_EQ(slurp(ztest::hostPath("/tmp/f")), "h");
    struct stat real;
    ASSERT_EQ(::stat(ztest::hostPath("/tmp/f").c_str(), &real), 0);
    EXPECT_EQ(real.st_mtime, 2000);
}

TEST(HostFiles, OpenFlagsAreTheHostEncoding) {
    ztest::writeFile("/tmp/f", "0123456789");
    // Create with a mode; without the create flag the mode slot is ignored, whatever it holds.
    int fd = zlibc::open("/tmp/new", h::kOpenWriteOnly | h::kOpenCreate | h::kOpenExclusive, 0400);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(zlibc::close(fd), 0);
    struct stat real;
    ASSERT_EQ(::stat(ztest::hostPath("/tmp/new").c_str(), &real), 0);
    EXPECT_EQ(real.st_mode & 0777, 0400u);
    // The file now exists, so create with the exclusive flag reports EEXIST and does not reopen
    // it.
    EXPECT_EQ(zlibc::open("/tmp/new", h::kOpenWriteOnly | h::kOpenCreate | h::kOpenExclusive, 0600), -1);
    EXPECT_EQ(lastErr(), h::kEEXIST);
    // An all-ones mode without the create flag must not cause an error.
    fd = zlibc::open("/tmp/f", h::kOpenReadOnly, 0xFFFFFFFFu);
    EXPECT_GE(fd, 0);

    // Append and truncate.
    fd = zlibc::open("/tmp/f", h::kOpenWriteOnly | h::kOpenAppend, 0);
    // With the append flag, the write lands after "0123456789" even though the new descriptor
    // starts at position 0.
    EXPECT_EQ(zlibc::write(fd, "AB", 2), 2);
    EXPECT_EQ(slurp(ztest::hostPath("/tmp/f")), "0123456789AB");
    // The truncate flag empties the file at open time, before anything is written.
    fd = zlibc::open("/tmp/f", h::kOpenWriteOnly | h::kOpenTruncate, 0);
    EXPECT_EQ(slurp(ztest::hostPath("/tmp/f")), "");

    // Directory flag on a file; read-write of a directory; non-blocking FIFO without a reader.
    EXPECT_EQ(zlibc::open("/tmp/f", h::kOpenReadOnly | h::kOpenDirectory, 0), -1);
    EXPECT_EQ(lastErr(), h::kENOTDIR);
    // Opening a directory for writing is refused with EISDIR.
    EXPECT_EQ(zlibc::open("/tmp", h::kOpenReadWrite, 0), -1);
    EXPECT_EQ(lastErr(), h::kEISDIR);
    // The FIFO is made on the host directly, so this part depends only on how open handles it.
    ASSERT_EQ(::mkfifo(ztest::hostPath("/tmp/fifo").c_str(), 0600), 0);
    // With the non-blocking flag and no reader on the FIFO, a write-only open fails with ENXIO
    // instead of waiting.
    EXPECT_EQ(zlibc::open("/tmp/fifo", h::kOpenWriteOnly | h::kOpenNonBlock, 0), -1);
    EXPECT_EQ(lastErr(), h::kENXIO);
    // An access mode of 0 is not one of the host's.
    EXPECT_EQ(zlibc::open("/tmp/f", 0, 0), -1);
    EXPECT_EQ(lastErr(), h::kEINVAL);
}

TEST(HostFiles, StatRecordsAreTheHostEncoding) {
    ztest::writeFile("/tmp/f", "12345");
    ASSERT_EQ(::chmod(ztest::hostPath("/tmp/f").c_str(), 0640), 0);
    // The second entry is the modification time, 123456, that the stat record must report.
    const struct timespec t[2] = {{100, 0}, {123456, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, ztest::hostPath("/tmp/f").c_str(), t, 0), 0);
    ASSERT_EQ(::mkfifo(ztest::hostPath("/tmp/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/tmp/f", ztest::hostPath("/tmp/link").c_str()), 0);

    h::StatRecord st;
    ASSERT_EQ(zlibc::stat("/tmp/f", &st), 0);
    // Owner's rw- in all three groups.
    EXPECT_EQ(st.mode, h::kModeRegular | 0666);
    EXPECT_EQ(std::uint32_t{st.size}, 5u);
    EXPECT_EQ(std::uint32_t{st.mtime}, 123456u);
    // The record is also checked as raw bytes: size is a 4-byte value at offset 10 and mtime a
    // 4-byte value at offset 18, read in this machine's byte order. A layout change that keeps the
    // field names would fail here.
    unsigned char raw[sizeof st];
    std::memcpy(raw, &st, sizeof st);
    std::uint32_t size, mtime;
    std::memcpy(&size, raw + 10, 4);
    std::memcpy(&mtime, raw + 18, 4);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(mtime, 123456u);

    struct {
        const char* path;
        std::uint16_t type;
    } types[] = {{"/tmp", h::kModeDirectory}, {"/", h::kModeDirectory}, {"/tmp/fifo", h::kModeFifo},
                 {"/tmp/link", h::kModeOther}, {"/dev/null", h::kModeOther}, {"/dev/entropy", h::kModeOther}};
    for (const auto& c : types) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(zlibc::stat(c.path, &st), 0);
        EXPECT_EQ(st.mode & h::kModeTypeMask, c.type);
    }
    const int fd = zlibc::open("/tmp/f", h::kOpenReadOnly, 0);
    ASSERT_EQ(zlibc::fstat(fd, &st), 0);
    EXPECT_EQ(st.mode, h::kModeRegular | 0666);
    struct stat real;
    ASSERT_EQ(::stat(ztest::hostPath("/tmp/f").c_str(), &real), 0);
    // The inode number matches the real one in its low 32 bits.
    EXPECT_EQ(std::uint32_t{st.ino}, static_cast<std::uint32_t>(real.st_ino));
}

TEST(HostFiles, DescriptorsAreTheHostsOwnNumbers) {
    ztest::writeFile("/tmp/f", "abc");
    // 0, 1 and 2 stand for the process's standard descriptors.
    EXPECT_EQ(zlibc::sys_fd_check(1), 1);
    const int a = zlibc::open("/tmp/f", h::kOpenReadOnly, 0);
    const int b = zlibc::open("/tmp/f", h::kOpenReadOnly, 0);
    // Once 0 to 2 are taken, the first file descriptor is at most 3, and the next one is one
    // higher.
    EXPECT_LE(a, 3);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(zlibc::close(a), 0);
    // A closed number fails the check with EBADF.
    EXPECT_EQ(zlibc::sys_fd_check(a), -1);
    EXPECT_EQ(lastErr(), h::kEBADF);
    // The lowest free number is reused; a duplicate shares the position.
    const int c = zlibc::dup(b);
    EXPECT_EQ(c, a);
    char x;
    // Reading one byte through `b` moves the offset that `c` shares with it: whence 1 (current)
    // then gives 1, whence 2 (end) gives 3 for "abc", and whence 7 is invalid.
    EXPECT_EQ(zlibc::read(b, &x, 1), 1);
    EXPECT_EQ(zlibc::lseek(c, 0, 1), 1);
    EXPECT_EQ(zlibc::lseek(c, 0, 2), 3);
    EXPECT_EQ(zlibc::lseek(c, 0, 7), -1);
    EXPECT_EQ(lastErr(), h::kEINVAL);
}

// Once asked for whole lines (the simulator's log), a stream written in pieces on one thread and
// the host's debug lines from another never interleave within a line; the stream cannot seek,
// and the piece of its last line goes out when the process ends, ended as a line (nothing written
// after it runs into it).
TEST(HostFiles, TheStandardStreamsGoOutInWholeLines) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    constexpr int kLines = 300;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        ::dup2(pipeFds[1], 2);  // where the host writes its debug lines
        // The pipe's write end becomes a library descriptor that the stream is written through; fd
        // 2 carries the host's debug lines into the same pipe.
        const int out = simhost::adoptDescriptor(::dup(pipeFds[1]), true);
        ::close(pipeFds[1]);
        simhost::writeWholeLines();
        // Debug output is turned on, so each sys_debug_print call writes a line; the expected set
        // shows each line gets a "1: " prefix from the level argument.
        simhost::setDebugQuiet(false);
        std::thread debug([] {
            for (int i = 0; i < kLines; ++i) zlibc::sys_debug_print(1, ("debug line " + std::to_string(i)).c_str());
        });
        // A pipe cannot seek, so lseek must fail with ESPIPE before any writing starts.
        bool ok = zlibc::lseek(out, 0, 1) == -1 && lastErr() == h::kESPIPE;
        for (int i = 0; i < kLines; ++i) {
            const std::string line = "stream line " + std::to_string(i) + " of the library's output\n";
            for (std::size_t at = 0; at < line.size(); at += 5)
                ok = ok && zlibc::write(out, line.data() + at, std::min<std::size_t>(5, line.size() - at)) > 0;
        }
        // This last piece has no newline; it is expected to come out when the process ends, with a
        // newline added.
        ok = ok && zlibc::write(out, "the end", 7) == 7;
        debug.join();
        // std::exit, unlike _exit, runs exit-time handlers; a failed write or a seek that did not
        // fail gives status 3.
        std::exit(ok ? 0 : 3);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    // The read stops only when every write end is closed: the parent's was closed above, and the
    // child's are closed when it exits.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::set<std::string> expected;
    for (int i = 0; i < kLines; ++i) {
        expected.insert("1: debug line " + std::to_string(i));
        expected.insert("stream line " + std::to_string(i) + " of the library's output");
    }
    std::istringstream lines(text);
    std::vector<std::string> streamOrder;
    int seen = 0;
    // `continue` still runs `++seen`, so the unprefixed final "the end" is counted but exempt from
    // the set check; 300 stream lines, 300 debug lines and that one give 601.
    for (std::string line; std::getline(lines, line); ++seen) {
        if (line == "the end" && lines.peek() == EOF) continue;
        // Any line not in the set is stream and debug output mixed inside one line.
        EXPECT_EQ(expected.count(line), 1u) << "a line made of pieces of others: " << line;
        if (line.rfind("stream", 0) == 0) streamOrder.push_back(line);
    }
    EXPECT_EQ(seen, 2 * kLines + 1);
    ASSERT_EQ(streamOrder.size(), static_cast<std::size_t>(kLines));
    // The stream lines keep their written order, ending with number 299.
    EXPECT_EQ(streamOrder.back(), "stream line 299 of the library's output");
    // The final piece follows a complete line and is itself ended with a newline.
    EXPECT_EQ(text.substr(text.size() - 9), "\nthe end\n");
}

TEST(HostFiles, ShortTransfersOnRequest) {
    ztest::writeFile("/tmp/f", "0123456789");
    const int fd = zlibc::open("/tmp/f", h::kOpenReadWrite, 0);
    char buf[10];
    // Only the next read is capped at 3 bytes; the following read returns the other 7 and the one
    // after that reaches end of file.
    simhost::shortenNext(h::kRead, 3);
    EXPECT_EQ(zlibc::read(fd, buf, 10), 3);
    EXPECT_EQ(zlibc::read(fd, buf, 10), 7);
    EXPECT_EQ(zlibc::read(fd, buf, 10), 0);
    // The position is now 10, so the write cut to 2 bytes adds "ab" at the end.
    simhost::shortenNext(h::kWrite, 2);
    EXPECT_EQ(zlibc::write(fd, "abcdef", 6), 2);
    EXPECT_EQ(slurp(ztest::hostPath("/tmp/f")), "0123456789ab");
}

TEST(HostFiles, DevicesAreServedByTheHost) {
    int fd = zlibc::open("/dev/null", h::kOpenReadWrite, 0);
    ASSERT_GE(fd, 0);
    char buf[70000];
    EXPECT_EQ(zlibc::write(fd, "abc", 3), 3);
    EXPECT_EQ(zlibc::read(fd, buf, 10), 0);
    // /dev/null is provided by the host and is not a file inside the sandbox root.
    EXPECT_FALSE(fs::exists(ztest::hostPath("/dev/null")));

    fd = zlibc::open("/dev/entropy", h::kOpenReadOnly, 0);
    ASSERT_GE(fd, 0);
    std::memset(buf, 0, sizeof buf);
    // A 65,536-byte read is filled completely; more than 200 distinct byte values among them shows
    // the data is not a short repeating pattern.
    EXPECT_EQ(zlibc::read(fd, buf, 65536), 65536);
    std::set<unsigned char> seen(buf, buf + 65536);
    EXPECT_GT(seen.size(), 200u);
    EXPECT_EQ(zlibc::read(fd, buf, sizeof buf), 65536);  // one read delivers at most 65,536
    // The device was opened read-only, so write fails with EBADF; it also cannot seek, and opening
    // it read-write is refused with EACCES.
    EXPECT_EQ(zlibc::write(fd, buf, 1), -1);
    EXPECT_EQ(lastErr(), h::kEBADF);
    EXPECT_EQ(zlibc::lseek(fd, 0, 0), -1);
    EXPECT_EQ(lastErr(), h::kESPIPE);
    EXPECT_EQ(zlibc::close(fd), 0);
    EXPECT_EQ(zlibc::open("/dev/entropy", h::kOpenReadWrite, 0), -1);
    EXPECT_EQ(lastErr(), h::kEACCES);
}

TEST(HostFiles, DirectoryEntriesIncludeDotsAndEnd) {
    ztest::writeFile("/tmp/d/one", "");
    ztest::writeFile("/tmp/d/two", "");
    // The mode argument is ignored here because there is no create flag.
    const int fd = zlibc::open("/tmp/d", h::kOpenReadOnly | h::kOpenDirectory, 0400);
    ASSERT_GE(fd, 0);
    char entry[h::kDirEntrySize];
    std::set<std::string> names;
    int r;
    while ((r = zlibc::sys_read_dir_entry(fd, entry, 1)) == 1) names.insert(entry + h::kDirEntryNameOffset);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "one", "two"}));
    EXPECT_EQ(zlibc::close(fd), 0);
}

TEST(HostFiles, LocksTestAndSet) {
    ztest::writeFile("/tmp/db", "x");
    const int fd = zlibc::open("/tmp/db", h::kOpenReadWrite, 0);
    h::FileLock lock{h::kLockWrite, 0, 1073741824, 1};
    EXPECT_EQ(zlibc::fcntl(fd, h::kFcntlSetLock, reinterpret_cast<std::intptr_t>(&lock)), 0);
    // Locks belong to the process: a test from here finds no conflict.
    h::FileLock probe{h::kLockWrite, 0, 1073741824, 1};
    // The probe covers the same range as the lock just set, yet reports no conflict because the
    // same process holds that lock.
    EXPECT_EQ(zlibc::fcntl(fd, h::kFcntlGetLock, reinterpret_cast<std::intptr_t>(&probe)), 0);
    EXPECT_EQ(probe.type, h::kLockUnlock);
    // 9 is not a lock type the host accepts, so setting it fails with EINVAL.
    h::FileLock bad{9, 0, 0, 1};
    EXPECT_EQ(zlibc::fcntl(fd, h::kFcntlSetLock, reinterpret_cast<std::intptr_t>(&bad)), -1);
    EXPECT_EQ(lastErr(), h::kEINVAL);
}

TEST(HostFiles, WithoutARootEveryPathFails) {
    // With an empty root no path resolves, not even "/", so open and mkdir fail with ENOENT and
    // create nothing.
    simhost::setRoot("");
    h::StatRecord st;
    EXPECT_EQ(zlibc::open("/tmp/f", h::kOpenWriteOnly | h::kOpenCreate, 0600), -1);
    EXPECT_EQ(lastErr(), h::kENOENT);
    EXPECT_EQ(zlibc::stat("/", &st), -1);
    EXPECT_EQ(zlibc::mkdir("/tmp/x", 0700), -1);
    EXPECT_EQ(lastErr(), h::kENOENT);
}

// The root's directory is opened once and kept: a later root takes its place at the next call,
// and going back finds the first again.
TEST(HostFiles, PathsResolveInTheRootSetLast) {
    const std::string first = ztest::sandboxRoot();
    const std::string second = first + "/second-root";
    ztest::writeFile("/tmp/which", "first");
    // The second root lies inside the first, so the same simulated path names a 5-byte file under
    // one root and a 10-byte file under the other.
    ztest::writeFile("/second-root/tmp/which", "the second");
    h::StatRecord st;
    ASSERT_EQ(zlibc::stat("/tmp/which", &st), 0);
    EXPECT_EQ(std::uint32_t{st.size}, 5u);
    simhost::setRoot(second);
    ASSERT_EQ(zlibc::stat("/tmp/which", &st), 0);
    EXPECT_EQ(std::uint32_t{st.size}, 10u);
    // Under the second root, "/second-root" is looked up inside that root, where it does not
    // exist.
    EXPECT_EQ(zlibc::stat("/second-root", &st), -1);
    EXPECT_EQ(lastErr(), h::kENOENT);
    const int fd = zlibc::open("/tmp/which", h::kOpenReadOnly);
    ASSERT_GE(fd, 0);
    char text[16] = {};
    EXPECT_EQ(zlibc::read(fd, text, sizeof text), 10);
    EXPECT_STREQ(text, "the second");
    EXPECT_EQ(zlibc::close(fd), 0);
    // Going back to the first root makes "/tmp/which" the 5-byte file again.
    simhost::setRoot(first);
    ASSERT_EQ(zlibc::stat("/tmp/which", &st), 0);
    EXPECT_EQ(std::uint32_t{st.size}, 5u);
}

// ---- Sandbox ---------------------------------------------------------------------------------

class Sandbox : public ::testing::Test {
protected:
    void SetUp() override {
        // The outside directory sits next to the sandbox root, so a path that escapes the root by
        // one level would reach it.
        outside_ = ztest::sandboxRoot() + "-outside";
        fs::create_directories(outside_);
        std::ofstream(outside_ + "/secret") << "keep";
        // A fixed mtime of 5000 lets a utimes call that escaped the root be detected.
        const struct timespec t[2] = {{5000, 0}, {5000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (outside_ + "/secret").c_str(), t, 0), 0);
        name_ = fs::path(outside_).filename().string();
        // An absolute link to the real outside path, created on the host side and not through the
        // library.
        ASSERT_EQ(::symlink(outside_.c_str(), ztest::hostPath("/tmp/abs").c_str()), 0);
        // Resolved by the host from root/tmp, "../../" climbs to the root's parent, and `name_`
        // then names the outside directory.
        ASSERT_EQ(::symlink(("../../" + name_).c_str(), ztest::hostPath("/tmp/rel").c_str()), 0);
        // /tmp/f is a rename source in the escape attempts, so its continued presence shows the
        // rename stayed inside.
        ztest::writeFile("/tmp/f", "inside");
    }
    void TearDown() override { fs::remove_all(outside_); }

    // The outside directory is exactly as it was made.
    void expectOutsideUntouched() {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(outside_)) names.insert(e.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{"secret"});
        EXPECT_EQ(slurp(outside_ + "/secret"), "keep");
        struct stat real;
        ASSERT_EQ(::stat((outside_ + "/secret").c_str(), &real), 0);
        EXPECT_EQ(real.st_mtime, 5000);
        EXPECT_TRUE(fs::exists(ztest::hostPath("/tmp/f")));
    }

    std::string outside_, name_;
};

TEST_F(Sandbox, NoPathReachesOutsideTheRoot) {
    // Each prefix tries a different way out: ".." from the root, climbs from /tmp, a relative
    // path, both kinds of link, ".." after a link, and a leading "//".
    const std::string prefixes[] = {"/../" + name_,           "/tmp/../../" + name_, "../" + name_,
                                    "/tmp/abs",               "/tmp/rel",            "/tmp/abs/../" + name_,
                                    "/tmp/rel/../../" + name_, "//../../" + name_};
    const zlibc::timeval times[2] = {{1, 0}, {1, 0}};
    for (const std::string& p : prefixes) {
        SCOPED_TRACE(p);
        char buf[8] = {};
        const int fd = zlibc::open((p + "/secret").c_str(), h::kOpenReadWrite, 0);
        if (fd >= 0) {
            // Reading four bytes would mean the outside "keep" was read.
            EXPECT_NE(zlibc::read(fd, buf, 4), 4);
        }
        // The results of these calls are ignored; the outside state is checked once after all of
        // them.
        zlibc::open((p + "/secret").c_str(), h::kOpenWriteOnly | h::kOpenTruncate, 0);
        zlibc::open((p + "/new").c_str(), h::kOpenWriteOnly | h::kOpenCreate, 0600);
        h::StatRecord st{};
        if (zlibc::stat((p + "/secret").c_str(), &st) == 0) {
            EXPECT_NE(std::uint32_t{st.size}, 4u);
        }
        zlibc::unlink((p + "/secret").c_str());
        zlibc::rename((p + "/secret").c_str(), "/tmp/stolen");
        zlibc::rename("/tmp/f", (p + "/planted").c_str());
        zlibc::mkdir((p + "/made").c_str(), 0700);
        zlibc::utimes((p + "/secret").c_str(), times);
        // "p/.." would be the outside directory's parent if `p` had escaped.
        zlibc::rmdir((p + "/..").c_str());
        const int dir = zlibc::open(p.c_str(), h::kOpenReadOnly | h::kOpenDirectory, 0);
        if (dir >= 0) {
            char entry[h::kDirEntrySize];
            while (zlibc::sys_read_dir_entry(dir, entry, 1) == 1)
                EXPECT_STRNE(entry + h::kDirEntryNameOffset, "secret");
        }
        expectOutsideUntouched();
        EXPECT_FALSE(fs::exists(ztest::hostPath("/tmp/stolen")));
    }
}

TEST_F(Sandbox, SymlinksAndDotsResolveInsideTheRoot) {
    // ".." at the root stays at the root; an absolute link names a path inside the root.
    ASSERT_EQ(::symlink("/tmp/f", ztest::hostPath("/tmp/in").c_str()), 0);
    char buf[8] = {};
    // Leading ".." components stop at the root, so this path reaches /tmp/f inside it.
    int fd = zlibc::open("/../../tmp/f", h::kOpenReadOnly, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(zlibc::read(fd, buf, 6), 6);
    EXPECT_STREQ(buf, "inside");
    // /tmp/in was created on the host holding the text "/tmp/f", which is resolved inside the
    // root.
    fd = zlibc::open("/tmp/in", h::kOpenReadOnly, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(zlibc::read(fd, buf, 6), 6);
    // The link itself is what unlink removes and what rename moves.
    EXPECT_EQ(zlibc::unlink("/tmp/abs"), 0);
    EXPECT_EQ(zlibc::rename("/tmp/rel", "/tmp/rel2"), 0);
    // The moved link still exists at /tmp/rel2, so mkdir there fails with EEXIST.
    EXPECT_EQ(zlibc::mkdir("/tmp/rel2", 0700), -1);
    EXPECT_EQ(lastErr(), h::kEEXIST);
    // A last component of "." or ".." names nothing that could change.
    EXPECT_EQ(zlibc::rmdir("/.."), -1);
    EXPECT_EQ(lastErr(), h::kEINVAL);
    // The last component is "..", so this utimes call must fail.
    EXPECT_EQ(zlibc::utimes("/tmp/..", nullptr), -1);
    expectOutsideUntouched();
}

TEST_F(Sandbox, LongPathsFailWithoutTouchingAnything) {
    // A single 300-character component, longer than a file name can be.
    std::string longName(300, 'a');
    std::string longPath = "/tmp";
    while (longPath.size() < 5000) longPath += "/" + std::string(200, 'b');
    std::string climb;
    // 1500 "../" steps make 4500 characters, so this path is refused for its length before any
    // climbing is done.
    for (int i = 0; i < 1500; ++i) climb += "../";
    for (const std::string& p : {"/tmp/" + longName, longPath, climb + name_ + "/new"}) {
        EXPECT_EQ(zlibc::open(p.c_str(), h::kOpenWriteOnly | h::kOpenCreate, 0600), -1);
        EXPECT_EQ(lastErr(), h::kENAMETOOLONG);
        EXPECT_EQ(zlibc::mkdir(p.c_str(), 0700), -1);
        EXPECT_EQ(lastErr(), h::kENAMETOOLONG);
    }
    expectOutsideUntouched();
}

// A real directory shown read-only at a simulated one: what lies in it once "." and ".." are
// folded is read there (an absolute link stays inside it), and every change there fails with
// EROFS.
TEST(HostFiles, AReadOnlyViewShowsADirectoryInPlace) {
    const std::string real = ztest::hostPath("/real");
    ztest::writeFile("/real/a", "A");
    ztest::writeFile("/real/sub/b", "B");
    ztest::writeFile("/c", "C");
    // The link text "/a" is resolved inside the view and reads "A"; the sandbox root has no /a.
    ASSERT_EQ(::symlink("/a", (real + "/link").c_str()), 0);
    ASSERT_TRUE(simhost::bindReadOnly("/view", real));
    // Binding a real directory that does not exist returns false.
    EXPECT_FALSE(simhost::bindReadOnly("/none", real + "/none"));
    auto read = [](const char* path) {
        const int fd = zlibc::open(path, h::kOpenReadOnly, 0);
        // A failed open returns "errno N", so failures can be compared in the same table as file
        // contents.
        if (fd < 0) return "errno " + std::to_string(lastErr());
        char buf[8] = {};
        const long n = zlibc::read(fd, buf, sizeof buf);
        zlibc::close(fd);
        // A failed read returns -1, which is turned into an empty string instead of a negative
        // length.
        return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    };
    // Paths that leave the view with ".." are folded back into it, and ".." at the root stops
    // there.
    const std::pair<const char*, std::string> reads[] = {
        {"/view/a", "A"}, {"/view/link", "A"}, {"//view/./sub/../a", "A"}, {"/../view/sub/b", "B"},
        {"/view/../../view/a", "A"}, {"/view/none", "errno " + std::to_string(h::kENOENT)},
    };
    for (const auto& [path, expected] : reads) EXPECT_EQ(read(path), expected) << path;
    h::StatRecord st;
    ASSERT_EQ(zlibc::stat("/view", &st), 0);
    EXPECT_EQ(st.mode & h::kModeTypeMask, h::kModeDirectory);
    // Every change fails with EROFS: moving a writable file into the view, removing the view's own
    // path, or going through ".." inside it.
    const std::pair<const char*, std::function<long()>> changes[] = {
        {"open rw", [] { return zlibc::open("/view/a", h::kOpenReadWrite, 0); }},
        {"create", [] { return zlibc::open("/view/new", h::kOpenWriteOnly | h::kOpenCreate, 0600); }},
        {"mkdir", [] { return zlibc::mkdir("/view/d", 0755); }},
        {"unlink", [] { return zlibc::unlink("/view/a"); }},
        {"unlink by ..", [] { return zlibc::unlink("/view/sub/../a"); }},
        {"rename out", [] { return zlibc::rename("/view/a", "/d"); }},
        {"rename in", [] { return zlibc::rename("/c", "/view/c"); }},
        {"rmdir", [] { return zlibc::rmdir("/view/sub"); }},
        {"rmdir the point", [] { return zlibc::rmdir("/view"); }},
    };
    for (const auto& [what, change] : changes) {
        EXPECT_EQ(change(), -1) << what;
        EXPECT_EQ(lastErr(), h::kEROFS) << what;
    }
    // The real files are left as they were and nothing new was created in the real directory.
    EXPECT_EQ(slurp(real + "/a"), "A");
    EXPECT_EQ(slurp(ztest::hostPath("/c")), "C");
    EXPECT_FALSE(fs::exists(real + "/new"));
}

}  // namespace
