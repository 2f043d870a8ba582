// The key callbacks the start-up registers, end to end: zephrin-java's Java side answers the key
// request 0x100 of the main thread, and 0x101 of a database thread with 0x102, making each missing
// file with its plain header; one database opened on each, written, reopened and read.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "java_fixture.h"
#include "players/Zephrin.h"
#include "quemo/log.h"
#include "simhost/host.h"
#include "simjava/javaside.h"
#include "sqlite_support.h"
#include "zdatabase/os_unix.h"
#include "zlibc/syscalls.h"

namespace {

constexpr int kHeader = 24;
const ztest::Bytes kKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45, 0x67,
                           0x89, 0xab, 0xcd, 0xef, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

class BridgeKeys : public ztest::JavaFixture {
protected:
    void SetUp() override {
        JavaFixture::SetUp();
        const std::string file = ztest::sandboxRoot() + ".keys";
        std::ofstream(file) << "* 1032547698badcfe0123456789abcdef1122334455667788 " << kHeader << "\n";
        side = std::make_unique<simjava::JavaSide>(ztest::sandboxRoot(), file);
        std::filesystem::remove(file);
        connect([this](simjava::Peer& peer) {
            side->attach(peer, 5, zlibc::getpid());
            peer.serve(20000);
        });
        // As the start-up's step 12 does.
        unixSetEncryptionInfoCallback(GetEncryptionInfoFromZephrinBridge);
        unixSetEncryptionFreeCallback(Zephrin::Runtime::freeEncryptionInfo);
        std::filesystem::create_directories(ztest::hostPath("/media/mmc/db"));
    }
    std::unique_ptr<simjava::JavaSide> side;
};

// Writes rows, closes, reopens and reads them back; "" when all went well.
std::string writeAndRead(const std::string& path, const std::string& tag) {
    sqlite3* db = ztest::openDb(path);
    if (db == nullptr) return "open failed";
    if (ztest::exec(db, "CREATE TABLE t(a); INSERT INTO t VALUES('" + tag + "1'), ('" + tag + "2');") != SQLITE_OK)
        return std::string("write: ") + sqlite3_errmsg(db);
    sqlite3_close(db);
    db = ztest::openDb(path);
    if (db == nullptr) return "reopen failed";
    const auto got = ztest::rows(db, "SELECT a FROM t ORDER BY a");
    sqlite3_close(db);
    return got == std::vector<std::string>{tag + "1", tag + "2"} ? "" : "rows differ";
}

int logged(const std::string& text) {
    int n = 0;
    for (const auto& line : simhost::debugLines()) n += line.text == text;
    return n;
}

TEST_F(BridgeKeys, MainThreadAndDatabaseThread) {
    hollowreed::quemo::setLogLevel(2);
    EXPECT_EQ(writeAndRead("/media/mmc/db/main.db", "m"), "");
    EXPECT_GE(logged("entering jvmUtilGetEncryptionInfo"), 2);  // request 0x100: database and journal
    EXPECT_EQ(logged("waiting for jvmUtilAsyncGetEncryptionInfo"), 0);
    std::string fromThread = "not run";
    std::thread database([&] { fromThread = writeAndRead("/media/mmc/db/worker.db", "w"); });
    database.join();
    EXPECT_EQ(fromThread, "");
    EXPECT_GE(logged("waiting for jvmUtilAsyncGetEncryptionInfo"), 2);  // message 0x101, answered by 0x102

    // The files the Java side made carry its header (zeros) and decrypt under the key.
    for (const char* path : {"/media/mmc/db/main.db", "/media/mmc/db/worker.db"}) {
        EXPECT_EQ(ztest::readFile(path).substr(0, kHeader), std::string(kHeader, '\0'));
        const std::string plain = ztest::decryptToHostFile(path, kKey, kHeader);
        ASSERT_FALSE(plain.empty()) << path;
        sqlite3* stock = ztest::openDb(plain, ztest::stockVfs());
        ASSERT_NE(stock, nullptr);
        EXPECT_EQ(ztest::rows(stock, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        sqlite3_close(stock);
    }
}

}  // namespace
