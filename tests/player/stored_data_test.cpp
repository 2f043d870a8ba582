// Clearing a page name's stored data (0x302): the local-storage and application-cache
// directories of the escaped name lose their files, keep their directories, and nothing
// outside them (the database, a linked directory) is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "java_fixture.h"
#include "players/Player.h"
#include "quemo/timer.h"
#include "sandbox.h"
#include "simengine/control.h"

namespace {

namespace fs = std::filesystem;
using hollowreed::bridge::DataListWriter;

class StoredDataTest : public ztest::JavaFixture {};

bool called(const std::string& call) {
    const auto calls = simengine::calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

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

    connect([](simjava::Peer& peer) {
        DataListWriter w;
        w.writeStringZ("my page");
        w.writeInt32(0x0c);
        peer.post(0x302, &w);
        peer.serve(10000);
    });
    hollowreed::quemo::Timer tick([](hollowreed::quemo::Timer*, void*) {}, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!called("clearApplicationCache my-20-page") && std::chrono::steady_clock::now() < deadline) {
        tick.start(2);
        hollowreed::quemo::IOMultiplexer::instance()->processNextMessage();
    }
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

}  // namespace
