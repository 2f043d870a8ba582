// The file services in the sandbox: the exact log lines, a FIFO, the temporary file's mode and
// exclusive creation, a short write, sizes past 2 GB and a tree deletion that leaves links.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "debug_lines.h"
#include "sandbox.h"
#include "services/Files.h"
#include "simhost/host.h"
#include "zlibc/debuglog.h"
#include "zlibc/host_abi.h"
#include "zlibc/syscalls.h"

namespace {

namespace P = Zephrin::Platform;
namespace h = zlibc::host;
namespace fs = std::filesystem;

// Each test starts with debug level 2, an empty line capture, no hooks and a fresh sandbox /files
// directory. TearDown removes that directory with its contents and clears the hooks again, so a
// test that stops at a failed ASSERT leaves no hook behind.
class FilesTest : public testing::Test {
protected:
    void SetUp() override {
        // The tests match lines at level 2 (sizes, temporary files) as well as level 0 (errors),
        // so the level is raised to 2 before each one.
        zlibc::debug_set_level(2);
        simhost::clearDebugLines();
        simhost::clearHooks();
        // hostPath gives the host directory behind a sandbox path: the services are called with
        // "/files/..." while the host-side setup and checks use the mapped path.
        fs::create_directories(ztest::hostPath("/files"));
    }
    void TearDown() override {
        simhost::clearHooks();
        fs::remove_all(ztest::hostPath("/files"));
    }
    // Both the level and the whole text must match; a line that merely starts with the text does
    // not count.
    static bool logged(int level, const std::string& text) {
        for (const auto& l : simhost::debugLines())
            if (l.level == level && l.text == text) return true;
        return false;
    }
    // Comparing the count before and after a call proves that the call logged nothing.
    static std::size_t lineCount() { return simhost::debugLines().size(); }
};

// A FIFO with no writer would block a plain read-only open, so the five-second bound catches a
// fileExists that opens it that way.
TEST_F(FilesTest, ExistenceOpensWithoutBlockingAndClosesAgain) {
    ztest::writeFile("/files/a", "x");
    ASSERT_EQ(::mkfifo(ztest::hostPath("/files/fifo").c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(P::fileExists("/files/fifo")) << "a FIFO without a writer answers at once";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(P::fileExists("/files/a"));
    EXPECT_FALSE(P::fileExists("/files/missing"));
    // A missing path answers false and logs the failed open at level 0, with the host's code and
    // the path.
    EXPECT_TRUE(logged(0, "Zephrin::Platform::File: error 2 calling open(/files/missing)"));
    // Nothing stays open: the next descriptor is the one the first check got.
    const int fd = zlibc::open("/files/a", h::kOpenReadOnly);
    EXPECT_TRUE(P::fileExists("/files/a"));
    zlibc::close(fd);
    const int again = zlibc::open("/files/a", h::kOpenReadOnly);
    EXPECT_EQ(again, fd);
    zlibc::close(again);

    // A host that hands out descriptor 0: counted as a failure, and still closed.
    std::vector<std::uintptr_t> closed;
    // Every open now answers descriptor 0. fileExists counts that as a failure but still hands 0
    // to close, which the second hook records.
    simhost::setHook(h::kOpen, [](const simhost::Args&) -> std::optional<std::intptr_t> { return 0; });
    simhost::setHook(h::kClose, [&closed](const simhost::Args& a) -> std::optional<std::intptr_t> {
        closed.push_back(a.a[0]);
        return 0;
    });
    EXPECT_FALSE(P::fileExists("/files/a"));
    simhost::clearHooks();
    EXPECT_EQ(closed, std::vector<std::uintptr_t>{0});
}

TEST_F(FilesTest, SizesWidenUnsignedAndMissingFilesLeaveTheOutputAlone) {
    ztest::writeFile("/files/k", std::string(1000, 'k'));
    // -7 is a sentinel: success must overwrite it, failure must leave it as it is.
    std::int64_t size = -7;
    ASSERT_TRUE(P::getFileSize("/files/k", size));
    EXPECT_EQ(size, 1000);
    EXPECT_TRUE(logged(2, "Zephrin::Platform::File: file(/files/k): size = 1000"));

    // A sparse 3 GB file: the host refuses its size (72) like a 32-bit system; nothing negative
    // comes out and the output is left alone.
    {
        // Creating the file on the host and extending it with ftruncate gives 3 << 30 = 3221225472
        // bytes without writing any data.
        const int fd = ::open(ztest::hostPath("/files/big").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 3LL << 30), 0);
        ::close(fd);
    }
    size = 5;
    // The refused stat makes getFileSize return false before it touches the output, so the 5 set
    // just above survives.
    EXPECT_FALSE(P::getFileSize("/files/big", size));
    EXPECT_EQ(size, 5);
    EXPECT_TRUE(logged(0, "Zephrin::Platform::File: error 72 calling stat(/files/big)"));
    // A host that reports the 32-bit size with its top bit set: widened unsigned.
    simhost::setHook(h::kStat, [](const simhost::Args& a) -> std::optional<std::intptr_t> {
        h::StatRecord record{};
        record.mode = h::kModeRegular | 0600;
        record.size = 0xC0000000u;
        std::memcpy(reinterpret_cast<void*>(a.a[1]), &record, sizeof record);
        return 0;
    });
    ASSERT_TRUE(P::getFileSize("/files/big", size));
    simhost::clearHooks();
    EXPECT_EQ(size, 3LL << 30);
    EXPECT_TRUE(logged(2, "Zephrin::Platform::File: file(/files/big): size = 3221225472"));

    // Both outputs start at -7. A missing file fails for size and time alike and changes neither.
    size = -7;
    long time = -7;
    EXPECT_FALSE(P::getFileSize("/files/none", size));
    EXPECT_FALSE(P::getFileModificationTime("/files/none", time));
    EXPECT_EQ(size, -7);
    EXPECT_EQ(time, -7);
    EXPECT_TRUE(logged(0, "Zephrin::Platform::File: error 2 calling stat(/files/none)"));
}

// utimensat sets the access time to 1000000000 and the modification time to 1234567890. Only the
// second may come back, which shows the two are not mixed up.
TEST_F(FilesTest, ModificationTimeIsTheFilesSeconds) {
    ztest::writeFile("/files/t", "t");
    const timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, ztest::hostPath("/files/t").c_str(), times, 0), 0);
    long time = 0;
    ASSERT_TRUE(P::getFileModificationTime("/files/t", time));
    EXPECT_EQ(time, 1234567890);
}

// A non-empty directory, a second unlink of the same file and a mkdir over a plain file each fail
// and log the call's name, its path and the host's code at level 0.
TEST_F(FilesTest, DeletionAndDirectoriesReportTheFailingCall) {
    ztest::writeFile("/files/d/f", "f");
    EXPECT_FALSE(P::deleteEmptyDirectory("/files/d"));
    EXPECT_TRUE(logged(0, "Zephrin::Platform::File: error 41 calling rmdir(/files/d)"));
    EXPECT_TRUE(P::deleteFile("/files/d/f"));
    EXPECT_FALSE(P::deleteFile("/files/d/f"));
    EXPECT_TRUE(logged(0, "Zephrin::Platform::File: error 2 calling unlink(/files/d/f)"));
    EXPECT_TRUE(P::deleteEmptyDirectory("/files/d"));
    EXPECT_FALSE(fs::exists(ztest::hostPath("/files/d")));

    EXPECT_TRUE(P::createDirectory("/files/n"));
    EXPECT_TRUE(fs::is_directory(ztest::hostPath("/files/n")));
    const std::size_t lines = lineCount();
    // A directory that already exists counts as success and adds no line, while a plain file at
    // the same path is a failure.
    EXPECT_TRUE(P::createDirectory("/files/n")) << "an existing directory";
    EXPECT_EQ(lineCount(), lines) << "without a line";
    ztest::writeFile("/files/plain", "p");
    EXPECT_FALSE(P::createDirectory("/files/plain")) << "a file is there, not a directory";
    EXPECT_TRUE(logged(0, "Zephrin::Platform::File: error 17 calling mkdir(/files/plain)"));
    // The parent /files/none does not exist; mkdir fails rather than creating it.
    EXPECT_FALSE(P::createDirectory("/files/none/n"));
    EXPECT_TRUE(logged(0, "Zephrin::Platform::File: error 2 calling mkdir(/files/none/n)"));
}

TEST_F(FilesTest, TemporaryFilesAreCreatedExclusivelyForTheOwnerOnly) {
    // The temporary file goes under the given directory's tmp subdirectory, which must exist
    // beforehand (see the failing case at the end of this test).
    fs::create_directories(ztest::hostPath("/files/tmp"));
    int fd = -5;
    const std::string path = P::openTemporaryFile("/files", fd);
    // rfind(prefix, 0) == 0 is a starts-with test.
    ASSERT_EQ(path.rfind("/files/tmp/", 0), 0u) << path;
    // fd starts at -5, so a call that left it untouched would fail this check.
    ASSERT_GT(fd, 0);
    EXPECT_TRUE(logged(2, "Zephrin::Platform::File: created temp file: " + path));
    struct stat st {};
    ASSERT_EQ(::stat(ztest::hostPath(path).c_str(), &st), 0);
    // Only the permission bits are compared: 0600 is read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(P::FileWrite(fd, "0123456789", 10));
    P::FileClose(fd);
    EXPECT_EQ(ztest::readFile(path), "0123456789");

    // The drawn name was taken meanwhile: the file is not shared, another name is drawn.
    int taken = 0;
    // The hook records the flags and mode of every open under /files/tmp/. It fails the first such
    // open as "already exists" and lets later ones reach the host by answering nullopt; paths
    // outside /files/tmp/ always pass through.
    std::uintptr_t flags = 0, mode = 0;
    simhost::setHook(h::kOpen, [&](const simhost::Args& a) -> std::optional<std::intptr_t> {
        if (std::string(reinterpret_cast<const char*>(a.a[0])).rfind("/files/tmp/", 0) != 0) return std::nullopt;
        flags = a.a[1];
        mode = a.a[2];
        if (taken++ > 0) return std::nullopt;
        // An answer of -1 with the exclusive-create error in the thread control block stands for a
        // name that someone else already took.
        GetTcb()->err = h::kEEXIST;
        return -1;
    });
    int other = -5;
    const std::string second = P::openTemporaryFile("/files", other);
    EXPECT_GT(other, 0);
    EXPECT_NE(second, path);
    // Two opens are counted: the refused one and the retry under a newly drawn name.
    EXPECT_EQ(taken, 2);
    // Exclusive creation fails instead of opening a file that already exists, and mode 0600 gives
    // access to the owner alone.
    EXPECT_EQ(flags, std::uintptr_t{h::kOpenReadWrite | h::kOpenCreate | h::kOpenExclusive});
    EXPECT_EQ(mode, 0600u);
    EXPECT_TRUE(fs::is_regular_file(ztest::hostPath(second)));
    P::FileClose(other);
    simhost::clearHooks();

    // A directory that does not exist: the open fails, the path still comes back.
    int failed = -5;
    // /files/none has no tmp directory. fd is set to -1, the drawn path is still returned, and the
    // "created temp file" line is logged next to the open error.
    const std::string missing = P::openTemporaryFile("/files/none", failed);
    EXPECT_EQ(missing.rfind("/files/none/tmp/", 0), 0u);
    EXPECT_EQ(failed, -1);
    EXPECT_TRUE(logged(0, "Zephrin::Platform::File: error 2 calling open(" + missing + ")"));
    EXPECT_TRUE(logged(2, "Zephrin::Platform::File: created temp file: " + missing));
}

TEST_F(FilesTest, WritesGoOnAfterAShortWriteAndReportErrorsWithTheDescriptor) {
    ztest::writeFile("/files/w", "");
    const int fd = zlibc::open("/files/w", h::kOpenWriteOnly);
    ASSERT_GT(fd, 0);
    // The next host write is cut short. FileWrite must issue further writes for the rest, as the
    // file's full contents show.
    simhost::shortenNext(h::kWrite, 3);
    EXPECT_TRUE(P::FileWrite(fd, "abcdefghij", 10));
    // A zero-length write counts as success.
    EXPECT_TRUE(P::FileWrite(fd, "", 0));
    zlibc::close(fd);
    EXPECT_EQ(ztest::readFile("/files/w"), "abcdefghij");
    // fd is closed by now, so the write fails, and its log line names the descriptor number
    // instead of a path.
    EXPECT_FALSE(P::FileWrite(fd, "abc", 3));
    EXPECT_TRUE(logged(0, "Zephrin::Platform::File: error 9 calling write(" + std::to_string(fd) + ")"));
}

// listDirectory fails without touching the output vector and logs the directory it was asked for.
TEST_F(FilesTest, ListingIsNotSupported) {
    std::vector<std::string> entries = {"kept"};
    EXPECT_FALSE(P::listDirectory("/files", "*", entries));
    EXPECT_EQ(entries, std::vector<std::string>{"kept"});
    EXPECT_TRUE(logged(0, "Zephrin::Platform::File: listDirectory(/files) not supported"));
}

TEST_F(FilesTest, TreeDeletionEmptiesDirectoriesOfFilesAndNeverFollowsLinks) {
    ztest::writeFile("/files/tree/a", "a");
    ztest::writeFile("/files/tree/sub/b", "b");
    ztest::writeFile("/files/outside/keep", "k");
    // The link inside the tree points at a directory outside it, whose file must survive the
    // deletion.
    fs::create_directory_symlink(ztest::hostPath("/files/outside"), ztest::hostPath("/files/tree/link"));
    P::deleteFilesRecursively("/files/tree");
    EXPECT_FALSE(fs::exists(ztest::hostPath("/files/tree/a")));
    EXPECT_FALSE(fs::exists(ztest::hostPath("/files/tree/sub/b")));
    // Only files are removed: the directories stay, and so does the link itself.
    EXPECT_TRUE(fs::is_directory(ztest::hostPath("/files/tree/sub")));
    EXPECT_TRUE(fs::exists(ztest::hostPath("/files/outside/keep"))) << "the link was not descended";
    EXPECT_TRUE(fs::is_symlink(ztest::hostPath("/files/tree/link")));
    // The line for the link is matched only by how it starts and by the stat call it names, not by
    // its whole text.
    bool modeLine = false;
    for (const auto& text : ztest::debugTexts())
        modeLine = modeLine || (text.rfind("Zephrin::Platform::File: error mode 0x4", 0) == 0 &&
                                text.find(" for stat(/files/tree/link)") != std::string::npos);
    EXPECT_TRUE(modeLine);

    // A missing root fails at opendir and is logged there; the call itself returns nothing to
    // check.
    P::deleteFilesRecursively("/files/none");
    EXPECT_TRUE(logged(0, "Zephrin::Platform::File: error 2 calling opendir(/files/none)"));
}

}  // namespace
