// Debian's SQLite through the layer: databases written, reopened and read; checked by decrypting
// them with OpenSSL and opening the plain copy with the library's own VFS; connections on threads
// and in other processes; a writer killed at random points.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "sqlite_support.h"
#include "zdatabase/os_unix.h"

namespace {

using namespace ztest;

class EndToEnd : public ::testing::TestWithParam<std::tuple<int, int>> {
protected:
    int keyLength = std::get<0>(GetParam());
    int header = std::get<1>(GetParam());
    Bytes key = testKey(keyLength, 3);

    void SetUp() override {
        makeDirectory("/media/mmc/db");
        makeDirectory("/media/mmc/tmp");
        KeyProvider::instance().setDefault(key, header);
        KeyProvider::instance().install();
        stockVfs();
    }
};

std::vector<std::string> contents(sqlite3* db) {
    return rows(db, "SELECT id, name, hex(data) FROM t ORDER BY id");
}

TEST_P(EndToEnd, WriteReopenReadAndCheckWithTheStockVfs) {
    const std::string path = "/media/mmc/db/e2e.db";
    sqlite3* db = openDb(path);
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, data BLOB)"), SQLITE_OK);
    ASSERT_EQ(exec(db, "BEGIN"), SQLITE_OK);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(exec(db, "INSERT INTO t(name, data) VALUES('row" + std::to_string(i) + "', randomblob(" +
                               std::to_string(i * 7 % 900) + "))"),
                  SQLITE_OK);
    ASSERT_EQ(exec(db, "COMMIT"), SQLITE_OK);
    ASSERT_EQ(exec(db, "DELETE FROM t WHERE id % 3 = 0; CREATE INDEX tn ON t(name);"), SQLITE_OK);
    const auto written = contents(db);
    ASSERT_EQ(written.size(), 200u);
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);

    db = openDb(path);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(contents(db), written);
    EXPECT_EQ(rows(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // A temporary database (VACUUM's) on the card.
    sqlite3_temp_directory = sqlite3_mprintf("%s", "/media/mmc/tmp");
    EXPECT_EQ(exec(db, "VACUUM"), SQLITE_OK) << sqlite3_errmsg(db);
    EXPECT_EQ(contents(db), written);
    ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
    sqlite3_free(sqlite3_temp_directory);
    sqlite3_temp_directory = nullptr;
    for (const auto& e : std::filesystem::directory_iterator(hostPath("/media/mmc/tmp")))
        ADD_FAILURE() << "left behind: " << e.path();

    const std::string file = readFile(path);
    EXPECT_EQ(file.substr(0, static_cast<std::size_t>(header)), plainHeader(header));
    EXPECT_EQ(file.find("row17"), std::string::npos);  // nothing in the clear
    const std::string plain = decryptToHostFile(path, key, header);
    ASSERT_FALSE(plain.empty());
    sqlite3* stock = openDb(plain, stockVfs());
    ASSERT_NE(stock, nullptr);
    EXPECT_EQ(rows(stock, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(contents(stock), written);
    sqlite3_close(stock);
    EXPECT_EQ(KeyProvider::instance().outstanding(), 0);
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<int, int>>& param) {
    return "Key" + std::to_string(std::get<0>(param.param)) + "Header" + std::to_string(std::get<1>(param.param));
}

INSTANTIATE_TEST_SUITE_P(, EndToEnd,
                         ::testing::Values(std::tuple{16, 0}, std::tuple{16, 100}, std::tuple{24, 3}, std::tuple{32, 100}),
                         caseName);

class Concurrency : public ::testing::Test {
protected:
    const std::string path = "/media/mmc/db/shared.db";
    void SetUp() override {
        makeDirectory("/media/mmc/db");
        KeyProvider::instance().setDefault(testKey(16, 5), 64);
        KeyProvider::instance().install();
        sqlite3* db = openDb(path);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(exec(db, "CREATE TABLE t(who INTEGER, n INTEGER, pad BLOB)"), SQLITE_OK);
        sqlite3_close(db);
    }
    // Inserts `count` rows, one transaction each, retrying while busy.
    static bool insertRows(const std::string& path, int who, int count, const char* vfs = nullptr) {
        sqlite3* db = openDb(path, vfs);
        if (db == nullptr) return false;
        sqlite3_busy_handler(db, retryBusy, nullptr);
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) {
            // IMMEDIATE: a deferred writer holding SHARED gets BUSY without the handler (deadlock).
            ok = exec(db, "BEGIN IMMEDIATE; INSERT INTO t VALUES(" + std::to_string(who) + "," + std::to_string(i) +
                              ", randomblob(300)); COMMIT;") == SQLITE_OK;
        }
        return sqlite3_close(db) == SQLITE_OK && ok;
    }
    void expectAllRows(int writers, int count) {
        sqlite3* db = openDb(path);
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(rows(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        EXPECT_EQ(rows(db, "SELECT count(*), count(DISTINCT who || '.' || n) FROM t"),
                  std::vector<std::string>{std::to_string(writers * count) + "|" + std::to_string(writers * count)});
        sqlite3_close(db);
    }
    // Runs `body` in `n` child processes; true when all exit with 0.
    template <typename Body>
    static bool inChildren(int n, Body body) {
        std::vector<pid_t> pids;
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) _exit(body(i) ? 0 : 1);
            pids.push_back(pid);
        }
        bool ok = true;
        for (pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
            ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        return ok;
    }
};

TEST_F(Concurrency, TwoConnectionsOnThreads) {
    KeyProvider::instance().resetCounters();
    bool ok[2] = {false, false};
    std::thread::id ids[2];
    std::thread a([&] { ids[0] = std::this_thread::get_id(); ok[0] = insertRows(path, 1, 150); });
    std::thread b([&] { ids[1] = std::this_thread::get_id(); ok[1] = insertRows(path, 2, 150); });
    a.join();
    b.join();
    EXPECT_TRUE(ok[0] && ok[1]);
    expectAllRows(2, 150);
    // The keys were asked for on the threads that opened the files.
    const auto threads = KeyProvider::instance().askingThreads();
    for (auto id : ids) EXPECT_NE(std::find(threads.begin(), threads.end(), id), threads.end());
}

TEST_F(Concurrency, TwoProcesses) {
    EXPECT_TRUE(inChildren(2, [&](int i) { return insertRows(path, i, 150); }));
    expectAllRows(2, 150);
}

TEST_F(Concurrency, TwoProcessesWithDotFileLocks) {
    EXPECT_TRUE(inChildren(2, [&](int i) { return insertRows(path, i, 60, "unix-dotfile"); }));
    expectAllRows(2, 60);
    EXPECT_FALSE(std::filesystem::exists(hostPath(path + ".lock")));
}

// Two child processes commit rows one at a time and tell each commit through a pipe; this
// process keeps one connection open and selects between the commits: every row a writer has told
// of must be there, and each writer's rows must be a prefix of its sequence (no half-seen commit).
TEST_F(Concurrency, TwoWritersWhileOneSelects) {
    constexpr int kWriters = 2, kRowsEach = 150;
    int told[kWriters][2];
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
        ASSERT_EQ(pipe(told[w]), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            for (int v = 0; v <= w; ++v) close(told[v][0]);
            sqlite3* db = openDb(path);
            if (db == nullptr) _exit(1);
            sqlite3_busy_handler(db, retryBusy, nullptr);
            for (int i = 0; i < kRowsEach; ++i) {
                if (exec(db, "BEGIN IMMEDIATE; INSERT INTO t VALUES(" + std::to_string(w) + "," + std::to_string(i) +
                                 ", randomblob(" + std::to_string(100 + i * 37 % 900) + ")); COMMIT;") != SQLITE_OK)
                    _exit(2);
                if (write(told[w][1], "c", 1) != 1) _exit(3);
            }
            _exit(sqlite3_close(db) == SQLITE_OK ? 0 : 4);
        }
        close(told[w][1]);
        fcntl(told[w][0], F_SETFL, O_NONBLOCK);
        pids.push_back(pid);
    }
    sqlite3* db = openDb(path);
    ASSERT_NE(db, nullptr);
    sqlite3_busy_handler(db, retryBusy, nullptr);
    int committed[kWriters] = {};
    bool talking[kWriters] = {true, true};
    int selects = 0;
    while (talking[0] || talking[1]) {
        for (int w = 0; w < kWriters; ++w) {
            char buffer[256];
            const ssize_t n = talking[w] ? read(told[w][0], buffer, sizeof buffer) : -1;
            if (n == 0) talking[w] = false;
            if (n > 0) committed[w] += static_cast<int>(n);
        }
        const int seen[kWriters] = {committed[0], committed[1]};
        const auto got = rows(db, "SELECT who, count(*), max(n) FROM t GROUP BY who ORDER BY who");
        ++selects;
        for (int w = 0; w < kWriters; ++w) {
            if (seen[w] == 0) continue;
            std::string line;
            for (const auto& r : got)
                if (r.rfind(std::to_string(w) + "|", 0) == 0) line = r;
            ASSERT_FALSE(line.empty()) << "writer " << w << " told of " << seen[w] << " rows";
            const int count = std::stoi(line.substr(line.find('|') + 1));
            const int max = std::stoi(line.substr(line.rfind('|') + 1));
            ASSERT_GE(count, seen[w]) << "writer " << w;
            ASSERT_EQ(count, max + 1) << "writer " << w;
            // The last told row by a point select.
            ASSERT_EQ(rows(db, "SELECT length(pad) FROM t WHERE who=" + std::to_string(w) +
                                   " AND n=" + std::to_string(seen[w] - 1)),
                      std::vector<std::string>{std::to_string(100 + (seen[w] - 1) * 37 % 900)});
        }
    }
    EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (auto& t : told) close(t[0]);
    EXPECT_EQ(committed[0] + committed[1], kWriters * kRowsEach);
    EXPECT_GT(selects, 1);
    expectAllRows(kWriters, kRowsEach);
}

// A child writes transactions of ten rows until it is killed; every reopen rolls the interrupted
// one back. The child tells each commit through a pipe; the last round waits for one before its
// kill, so that rows are there at the end however slowly a loaded machine runs the child.
TEST_F(Concurrency, KilledWriterRollsBack) {
    std::mt19937 rng(11);
    int previous = 0;
    for (int round = 0; round < 25; ++round) {
        int committed[2];
        ASSERT_EQ(pipe(committed), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(committed[0]);
            fcntl(committed[1], F_SETFL, O_NONBLOCK);  // a full pipe must not stop the writer
            sqlite3* db = openDb(path);
            if (db == nullptr) _exit(1);
            // Any failed statement ends the child, so a partial transaction can only come from the kill.
            auto run = [db](const std::string& sql) {
                if (exec(db, sql) != SQLITE_OK) {
                    std::fprintf(stderr, "child: %s: %d %s\n", sql.substr(0, 30).c_str(), sqlite3_extended_errcode(db),
                                 sqlite3_errmsg(db));
                    _exit(2);
                }
            };
            run("PRAGMA synchronous=NORMAL");
            for (int i = 0;; ++i) {
                run("BEGIN");
                for (int r = 0; r < 10; ++r)
                    run("INSERT INTO t VALUES(" + std::to_string(round) + "," + std::to_string(i) + ", randomblob(700))");
                run("UPDATE t SET pad = randomblob(100) WHERE rowid % 7 = " + std::to_string(i % 7));
                run("COMMIT");
                [[maybe_unused]] const ssize_t told = write(committed[1], "c", 1);
            }
        }
        close(committed[1]);
        pollfd first{committed[0], POLLIN, 0};
        const bool told = round < 24 || poll(&first, 1, 120000) == 1;
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        close(committed[0]);  // only now: a pipe without reader would end the child at a commit
        ASSERT_TRUE(told) << "no commit within two minutes";
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_EQ(WTERMSIG(status), SIGKILL);
        sqlite3* db = openDb(path);
        ASSERT_NE(db, nullptr);
        ASSERT_EQ(rows(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << round;
        const int count = std::stoi(rows(db, "SELECT count(*) FROM t").at(0));
        EXPECT_EQ(count % 10, 0) << round;
        EXPECT_GE(count, previous);
        previous = count;
        sqlite3_close(db);
    }
    EXPECT_GT(previous, 0);
}

}  // namespace
