// Clearing a page name's stored data (0x302): the local-storage and application-cache
// directories of the escaped name lose their files, keep their directories, and nothing
// outside them (the database, a linked directory) is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "java_fixture.h"
#include "players/Player.h"
#include "quemo/timer.h"
#include "sandbox.h"
#include "simengine/control.h"

namespace {

namespace fs = std::filesystem;
using hollowreed::bridge::DataListWriter;

bool called(const std::string& call) {
    const auto calls = simengine::calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

class StoredDataTest : public ztest::JavaFixture {
protected:
    // Posts 0x302 with the flags for each name, then runs the loop until the engine was called
    // with `until` (or 10 s have passed).
    void clear(std::vector<std::string> names, int flags, const std::string& until) {
        connect([names, flags](simjava::Peer& peer) {
            for (const std::string& name : names) {
                DataListWriter w;
                w.writeStringZ(name.c_str());
                w.writeInt32(flags);
                peer.post(0x302, &w);
            }
            peer.serve(10000);
        });
        hollowreed::quemo::Timer tick([](hollowreed::quemo::Timer*, void*) {}, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!called(until) && std::chrono::steady_clock::now() < deadline) {
            tick.start(2);
            hollowreed::quemo::IOMultiplexer::instance()->processNextMessage();
        }
    }
};

TEST_F(StoredDataTest, LocalStorageAndApplicationCacheFilesGoTheirDirectoriesStay) {
    simengine::clearCalls();
    const std::string& root = Zephrin::Runtime::storageRoot();
    const std::string escaped = Zephrin::Runtime::escapeStorageName("my page");
    ASSERT_EQ(escaped, "my-20-page");
    const std::string local = Zephrin::Runtime::localStoragePath(root, escaped);
    const std::string cache = Zephrin::Runtime::appCachePath(root, escaped);
    const std::string database = Zephrin::Runtime::databasePath(root, escaped);
    ztest::writeFile(local + "/a.localstorage", "a");
    ztest::writeFile(cache + "/manifests/m", "m");
    ztest::writeFile(database + "/d.db", "d");
    ztest::writeFile("/elsewhere/keep", "k");
    fs::create_directory_symlink(ztest::hostPath("/elsewhere"), ztest::hostPath(cache + "/link"));

    clear({"my page"}, 0x0c, "clearApplicationCache my-20-page");
    ASSERT_TRUE(called("clearLocalStorage my-20-page"));
    ASSERT_TRUE(called("clearApplicationCache my-20-page"));
    EXPECT_FALSE(called("clearStoredDataFlag01"));
    EXPECT_FALSE(called("clearStoredDataFlag10 my-20-page"));

    EXPECT_FALSE(fs::exists(ztest::hostPath(local + "/a.localstorage")));
    EXPECT_FALSE(fs::exists(ztest::hostPath(cache + "/manifests/m")));
    EXPECT_TRUE(fs::is_directory(ztest::hostPath(local)));
    EXPECT_TRUE(fs::is_directory(ztest::hostPath(cache + "/manifests")));
    EXPECT_EQ(ztest::readFile(database + "/d.db"), "d");
    EXPECT_EQ(ztest::readFile("/elsewhere/keep"), "k");
}

// A link where the name's directory, its local-storage or its application-cache directory should
// be is not followed (the files behind it stay), and a FIFO is left alone.
TEST_F(StoredDataTest, LinksAtOrAboveTheClearedDirectoriesAreNotFollowed) {
    simengine::clearCalls();
    const std::string& root = Zephrin::Runtime::storageRoot();
    ztest::writeFile("/victim/local/keep", "k");
    ztest::writeFile("/victim/name/appcache/keep", "k");
    ztest::writeFile("/victim/name/localstorage/keep", "k");
    fs::create_directories(ztest::hostPath(Zephrin::Runtime::localStoragePath(root, "top")));
    fs::remove(ztest::hostPath(Zephrin::Runtime::localStoragePath(root, "top")));
    fs::create_directory_symlink("/victim/local", ztest::hostPath(Zephrin::Runtime::localStoragePath(root, "top")));
    fs::create_directory_symlink("/victim/local", ztest::hostPath(Zephrin::Runtime::appCachePath(root, "top")));
    fs::create_directory_symlink("/victim/name", ztest::hostPath(root + "/above"));
    // A FIFO in a cleared directory is no regular file: left alone, and nothing waits on it.
    ztest::writeFile(Zephrin::Runtime::localStoragePath(root, "fifo") + "/a", "a");
    const std::string pipe = Zephrin::Runtime::localStoragePath(root, "fifo") + "/pipe";
    ASSERT_EQ(::mkfifo(ztest::hostPath(pipe).c_str(), 0600), 0);
    // The links name paths of the simulated host (it resolves them inside its root).

    clear({"top", "above", "fifo"}, 0x0c, "clearApplicationCache fifo");
    ASSERT_TRUE(called("clearApplicationCache fifo"));
    EXPECT_FALSE(fs::exists(ztest::hostPath(Zephrin::Runtime::localStoragePath(root, "fifo") + "/a")));
    EXPECT_TRUE(fs::is_fifo(ztest::hostPath(pipe)));
    EXPECT_EQ(ztest::readFile("/victim/local/keep"), "k");
    EXPECT_EQ(ztest::readFile("/victim/name/appcache/keep"), "k");
    EXPECT_EQ(ztest::readFile("/victim/name/localstorage/keep"), "k");
}

}  // namespace
