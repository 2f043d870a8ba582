// SQLite's allocator runs on the system's heap seam; here the seam is a checking allocator that
// looks for the key material in every block given back.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "sqlite_support.h"
#include "zlibc/stdlib.h"

namespace {

std::atomic<bool> gWatching{false};
std::atomic<int> gBlocksWithKey{0};
std::atomic<long> gAllocations{0};
std::uint8_t gKey[32];

void inspect(void* block) {
    if (block == nullptr || !gWatching.load()) return;
    const auto* p = static_cast<const std::uint8_t*>(block);
    const std::size_t size = malloc_usable_size(block);
    if (std::search(p, p + size, gKey, gKey + sizeof gKey) != p + size) ++gBlocksWithKey;
}

}  // namespace

// The seam: these take the place of the system library's weak defaults in this program.
namespace zlibc {
void* malloc(std::size_t size) {
    ++gAllocations;
    return std::malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    ++gAllocations;
    return std::calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
    inspect(block);
    return std::realloc(block, size);
}
void free(void* block) {
    inspect(block);
    std::free(block);
}
}  // namespace zlibc

namespace {

using namespace ztest;

TEST(KeyWipe, NoFreedBlockHoldsTheKey) {
    const Bytes key = testKey(32, 77);
    std::copy(key.begin(), key.end(), gKey);
    makeDirectory("/media/mmc/db");
    KeyProvider::instance().setDefault(key, 16);
    KeyProvider::instance().install();

    // SQLite's allocator reaches the seam, and the check sees a key left in a block.
    gWatching = true;
    const long before = gAllocations.load();
    void* probe = sqlite3_malloc(64);
    std::memcpy(probe, gKey, sizeof gKey);
    sqlite3_free(probe);
    EXPECT_EQ(gBlocksWithKey.load(), 1);
    EXPECT_GT(gAllocations.load(), before);
    gBlocksWithKey = 0;

    sqlite3* db = openDb("/media/mmc/db/w.db");
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(exec(db, "CREATE TABLE t(a); INSERT INTO t VALUES(randomblob(5000));"), SQLITE_OK);
    EXPECT_EQ(rows(db, "SELECT length(a) FROM t"), std::vector<std::string>{"5000"});
    sqlite3_close(db);
    gWatching = false;
    EXPECT_EQ(gBlocksWithKey.load(), 0);
}

}  // namespace
