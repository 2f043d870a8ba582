// The font file page pool: reads against pread of the same file, the shared descriptors, the page
// cache's limit, eviction, purge and stamp wrap, and faults from the host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/sl_data.h"
#include "platformtext/PoolFile.h"
#include "sandbox.h"
#include "simhost/host.h"
#include "zlibc/host_abi.h"

namespace {

using namespace Zephrin::Platform::Text;
using zlibc::host::kClose;
using zlibc::host::kOpen;
using zlibc::host::kRead;

std::string pattern(std::size_t n, int salt = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251 + salt);
    return s;
}

struct Delete {
    void operator()(PoolFile* f) const { delete f; }
};
using File = std::unique_ptr<PoolFile, Delete>;

File make(const std::string& path, const std::string& contents) {
    ztest::writeFile(path, contents);
    return File(PoolFile::create(path.c_str()));
}

// What pread of the host file gives.
std::string oracle(const std::string& path, std::int32_t offset, std::int32_t length) {
    const int fd = ::open(ztest::hostPath(path).c_str(), O_RDONLY);
    std::string out(static_cast<std::size_t>(length), '\0');
    const ssize_t n = ::pread(fd, out.data(), out.size(), offset);
    ::close(fd);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::string readPool(PoolFile& f, std::int32_t offset, std::int32_t length) {
    std::string out(static_cast<std::size_t>(length), '\0');
    out.resize(static_cast<std::size_t>(f.read(offset, out.data(), length)));
    return out;
}

struct Calls {
    std::uint64_t open0 = simhost::callCount(kOpen), close0 = simhost::callCount(kClose),
                  read0 = simhost::callCount(kRead);
    std::uint64_t opens() const { return simhost::callCount(kOpen) - open0; }
    std::uint64_t closes() const { return simhost::callCount(kClose) - close0; }
    std::uint64_t reads() const { return simhost::callCount(kRead) - read0; }
};

class PagePool : public ::testing::Test {
protected:
    void SetUp() override { purgeFontPages(); }
    void TearDown() override { purgeFontPages(); }
};

// Random reads (across pages, past the end, from cached and uncached pages) equal pread.
TEST_F(PagePool, ReadsEqualPread) {
    for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 20000u}) {
        const std::string path = "/sys/font/r" + std::to_string(size);
        File f = make(path, pattern(size));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->size(), static_cast<std::int32_t>(size));
        std::mt19937 rng(static_cast<unsigned>(size));
        for (int i = 0; i < 300; ++i) {
            const auto offset = static_cast<std::int32_t>(rng() % (size + 9000));
            const auto length = static_cast<std::int32_t>(rng() % 9000);
            ASSERT_EQ(readPool(*f, offset, length), oracle(path, offset, length))
                << size << " " << offset << " " << length;
        }
    }
}

// A read over a page boundary uses two pages; once cached, reads make no host call.
TEST_F(PagePool, PagesServeReadsWithoutCalls) {
    File f = make("/sys/font/a", pattern(10000));
    Calls calls;
    EXPECT_EQ(readPool(*f, 4000, 200), oracle("/sys/font/a", 4000, 200));
    EXPECT_EQ(PageCache::instance().count(), 2);
    EXPECT_EQ(calls.opens(), 1u);
    const std::uint64_t reads = calls.reads();
    EXPECT_EQ(readPool(*f, 4090, 10), oracle("/sys/font/a", 4090, 10));
    EXPECT_EQ(calls.reads(), reads);
    // The last page ends short: what exists is returned, cached or not.
    EXPECT_EQ(readPool(*f, 9990, 100).size(), 10u);
    EXPECT_EQ(readPool(*f, 9990, 100).size(), 10u);
    EXPECT_EQ(readPool(*f, 20000, 10).size(), 0u);
}

// At most 8 descriptors: a ninth file closes the least recently used one; release closes.
TEST_F(PagePool, EightDescriptorsLeastRecentlyUsedCloses) {
    Calls calls;
    std::vector<File> files;
    for (int i = 0; i < 8; ++i) files.push_back(make("/sys/font/d" + std::to_string(i), pattern(5000, i)));
    for (auto& f : files) readPool(*f, 0, 1);
    EXPECT_EQ(calls.opens(), 8u);
    EXPECT_EQ(DescriptorTable::instance().openCount(), 8);
    readPool(*files[0], 4096, 1);  // a new page of file 0: file 1 is now the oldest
    File ninth = make("/sys/font/d8", pattern(100, 8));
    EXPECT_EQ(readPool(*ninth, 0, 100), pattern(100, 8));
    EXPECT_EQ(calls.closes(), 1u);
    EXPECT_EQ(files[1]->slot, nullptr);
    EXPECT_NE(files[0]->slot, nullptr);
    EXPECT_EQ(DescriptorTable::instance().openCount(), 8);
    files[2].reset();
    EXPECT_EQ(calls.closes(), 2u);
    EXPECT_EQ(DescriptorTable::instance().openCount(), 7);
    // Pages outlive descriptors: file 1's page is still served.
    const std::uint64_t opens = calls.opens();
    EXPECT_EQ(readPool(*files[1], 0, 100), pattern(5000, 1).substr(0, 100));
    EXPECT_EQ(calls.opens(), opens);
}

// 512 pages at most; the least recently used goes; the purge counts 4112 per page.
TEST_F(PagePool, LimitEvictionAndPurge) {
    File f = make("/sys/font/big", pattern(513 * 4096));
    for (int i = 0; i < 512; ++i) readPool(*f, i * 4096, 1);
    EXPECT_EQ(PageCache::instance().count(), 512);
    readPool(*f, 0, 1);  // page 0 used again: page 1 is the oldest
    Calls calls;
    EXPECT_EQ(readPool(*f, 512 * 4096, 4096), oracle("/sys/font/big", 512 * 4096, 4096));
    EXPECT_EQ(PageCache::instance().count(), 512);
    const std::uint64_t reads = calls.reads();
    readPool(*f, 0, 1);
    EXPECT_EQ(calls.reads(), reads);
    readPool(*f, 4096, 1);
    EXPECT_GT(calls.reads(), reads);
    EXPECT_EQ(purgeFontPages(), 512 * 4112);
    EXPECT_EQ(PageCache::instance().count(), 0);
    EXPECT_EQ(purgeFontPages(), 0);
}

// Stamps wrap: they are renumbered in map order and the cache goes on working.
TEST_F(PagePool, StampWrapRenumbers) {
    File f = make("/sys/font/w", pattern(8 * 4096));
    readPool(*f, 0, 1);
    readPool(*f, 4096, 1);
    PageCache::instance().counter = 0xFFFFFFFFu;
    readPool(*f, 2 * 4096, 1);
    EXPECT_EQ(PageCache::instance().counter, 4u);  // three renumbered, then the new page again
    EXPECT_EQ(readPool(*f, 0, 3 * 4096), oracle("/sys/font/w", 0, 3 * 4096));
    EXPECT_EQ(PageCache::instance().count(), 3);
}

// Pages are keyed by a serial that is never reused: a new file never sees a released one's pages.
TEST_F(PagePool, NewFileNeverSeesReleasedFilesPages) {
    for (int i = 0; i < 20; ++i) {
        File f = make("/sys/font/s" + std::to_string(i), pattern(64, i));
        ASSERT_EQ(readPool(*f, 0, 64), pattern(64, i)) << i;
    }
}

// Faults: an unopenable file reads empty with size 0; a failed open or read is not cached, so
// the next read sees the file; a short read is completed.
TEST_F(PagePool, FaultsAreNotCached) {
    File missing(PoolFile::create("/sys/font/none"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->size(), 0);
    EXPECT_EQ(readPool(*missing, 0, 10), "");
    EXPECT_EQ(PageCache::instance().count(), 0);

    File f = make("/sys/font/fault", pattern(6000));
    simhost::failNext(kOpen, zlibc::host::kEIO);
    EXPECT_EQ(readPool(*f, 0, 10), "");
    EXPECT_EQ(readPool(*f, 0, 10), pattern(10));
    simhost::failNext(kRead, zlibc::host::kEIO);
    EXPECT_EQ(readPool(*f, 4096, 10), "");
    EXPECT_EQ(readPool(*f, 4096, 10), oracle("/sys/font/fault", 4096, 10));
    purgeFontPages();
    simhost::shortenNext(kRead, 100);
    EXPECT_EQ(readPool(*f, 0, 6000), pattern(6000));
}

// The page map cannot be made: the page read for it is dropped and the read stops there, so the
// engine's stream reports its short read; nothing is copied from the dropped page. The next read
// makes the map and is served.
TEST_F(PagePool, MapThatCannotBeMadeFailsTheRead) {
    ztest::writeFile("/sys/font/nomap", pattern(6000));
    File f(PoolFile::create("/sys/font/nomap"));
    ASSERT_TRUE(f);
    purgeFontPages();  // no map until the next page is cached
    PageCache::allocateMap = [](std::size_t) -> void* { return nullptr; };
    EXPECT_EQ(readPool(*f, 0, 10), "");
    {
        OrvBase::StreamData data(StreamCallbacks(PoolFile::create("/sys/font/nomap")));
        std::string buffer(100, '\0');
        OrvBase::TError result;
        data.read(result, 4000, 100, buffer.data());
        EXPECT_EQ(result.code(), OrvBase::kErrShortRead);
    }
    EXPECT_EQ(PageCache::instance().count(), 0);
    PageCache::allocateMap = zephrinMalloc;
    EXPECT_EQ(readPool(*f, 4090, 20), pattern(6000).substr(4090, 20));
    EXPECT_EQ(PageCache::instance().count(), 2);
}

// The stream callbacks through the engine's stream data object; release frees the pool file.
TEST_F(PagePool, StreamCallbacksServeTheEngine) {
    ztest::writeFile("/sys/font/cb", pattern(5000));
    PoolFile* file = PoolFile::create("/sys/font/cb");
    ASSERT_NE(file, nullptr);
    Calls calls;
    {
        OrvBase::StreamData data(StreamCallbacks(file));
        EXPECT_EQ(data.size(), 5000);
        std::string buffer(100, '\0');
        OrvBase::TError result;
        data.read(result, 4950, 100, buffer.data());
        EXPECT_EQ(result.code(), OrvBase::kErrShortRead);
        data.read(result, 0, 100, buffer.data());
        EXPECT_EQ(result.code(), 0);
        EXPECT_EQ(buffer, pattern(100));
    }
    EXPECT_EQ(calls.closes(), 1u);  // released with the data object
}

}  // namespace
