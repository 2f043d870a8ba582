// The OS layer's own behaviour, through its VFS methods and through SQLite.
#include "zdatabase/os_unix.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

#include "quemo/log.h"
#include "simhost/host.h"
#include "sqlite_support.h"
#include "zlibc/errno.h"
#include "zlibc/syscalls.h"

namespace {

using namespace ztest;
namespace h = zlibc::host;

constexpr int kMainDbRw = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

class OsLayer : public ::testing::Test {
protected:
    sqlite3_vfs* vfs = nullptr;
    std::vector<char> storage;
    sqlite3_file* file = nullptr;

    void SetUp() override {
        makeDirectory("/media/mmc/db");
        makeDirectory("/media/usd");
        KeyProvider& keys = KeyProvider::instance();
        keys.setDefault(testKey(16), 0);
        keys.install();
        keys.resetCounters();
        vfs = sqlite3_vfs_find("unix");
        storage.assign(static_cast<std::size_t>(vfs->szOsFile), 0);
        file = reinterpret_cast<sqlite3_file*>(storage.data());
        hollowreed::quemo::setLogLevel(2);
        simhost::clearDebugLines();
    }
    int open(const char* path, int flags = kMainDbRw, int* outFlags = nullptr) {
        int out = 0;
        const int rc = vfs->xOpen(vfs, path, file, flags, outFlags ? outFlags : &out);
        EXPECT_EQ(rc == SQLITE_OK, file->pMethods != nullptr);
        return rc;
    }
    void close() {
        if (file->pMethods != nullptr) {
            EXPECT_EQ(file->pMethods->xClose(file), SQLITE_OK);
        }
    }
    static int logged(const std::string& text) {
        int n = 0;
        for (const auto& line : simhost::debugLines()) n += line.text == text;
        return n;
    }
};

TEST_F(OsLayer, RegistersFourVfsAheadOfTheLibrarys) {
    const char* names[] = {"unix", "unix-none", "unix-dotfile", "unix-wfl"};
    EXPECT_EQ(sqlite3_vfs_find(nullptr), sqlite3_vfs_find("unix"));
    for (const char* name : names) {
        sqlite3_vfs* v = sqlite3_vfs_find(name);
        ASSERT_NE(v, nullptr) << name;
        EXPECT_EQ(v->iVersion, 1) << name;
        EXPECT_EQ(v->mxPathname, 512);
        EXPECT_EQ(v->xOpen, vfs->xOpen);
        // The library's own VFS of that name is still there, behind ours.
        int seen = 0;
        for (sqlite3_vfs* x = sqlite3_vfs_find(nullptr); x; x = x->pNext) seen += std::strcmp(x->zName, name) == 0;
        EXPECT_EQ(seen, std::strcmp(name, "unix-wfl") == 0 ? 1 : 2) << name;  // 3.40 has no unix-wfl
    }
    // No extension loading: the methods refuse.
    char message[100] = {};
    EXPECT_EQ(vfs->xDlOpen(vfs, "/media/mmc/x.so"), nullptr);
    vfs->xDlError(vfs, sizeof message, message);
    EXPECT_NE(message[0], 0);
    EXPECT_EQ(vfs->xDlSym(vfs, nullptr, "x"), nullptr);
    EXPECT_EQ(zephrinSqliteOsInit(), SQLITE_OK);  // once: a second call changes nothing
    EXPECT_EQ(zephrinSqliteOsEnd(), SQLITE_OK);
}

TEST_F(OsLayer, OnlyMountedMediaPathsAreOpened) {
    std::vector<std::string> asked;
    simhost::setHook(h::kIsMount, [&](const simhost::Args& a) -> std::optional<std::intptr_t> {
        asked.emplace_back(reinterpret_cast<const char*>(a.a[0]));
        return std::nullopt;
    });
    ASSERT_EQ(open("/media/mmc/db/x.db"), SQLITE_OK);
    close();
    ASSERT_FALSE(asked.empty());
    EXPECT_TRUE(std::all_of(asked.begin(), asked.end(), [](const auto& s) { return s == "/media/mmc"; }));
    EXPECT_EQ(logged("sqlite_os_unix: zpath /media/mmc/db/x.db"), 1);
    EXPECT_EQ(KeyProvider::instance().infoCalls(), 1);
    EXPECT_EQ(KeyProvider::instance().freeCalls(), 1);
    EXPECT_EQ(KeyProvider::instance().outstanding(), 0);

    KeyProvider::instance().resetCounters();
    // Refused before the key request: off the cards, a "." or ".." component.
    for (const char* path : {"/media/mmcx/y.db", "/tmp/z.db", "/media/mmc/../z.db", "/media/mmc/./db/x.db",
                             "/media/mmc/db/.."}) {
        EXPECT_EQ(open(path), SQLITE_IOERR) << path;
    }
    EXPECT_EQ(KeyProvider::instance().infoCalls(), 0);
    EXPECT_EQ(logged("sqlite_os_unix: bad partition"), 5);

    simhost::clearHooks();
    simhost::unmount("/media/usd");
    EXPECT_EQ(open("/media/usd/x.db"), SQLITE_IOERR);
    EXPECT_EQ(logged("sqlite_os_unix: partition not mounted"), 1);
    EXPECT_EQ(KeyProvider::instance().infoCalls(), 0);
}

TEST_F(OsLayer, MissingFilesAndRefusedKeys) {
    KeyProvider& keys = KeyProvider::instance();
    keys.setCreateMissing(false);
    EXPECT_EQ(open("/media/mmc/db/missing.db"), SQLITE_CANTOPEN);
    EXPECT_EQ(keys.infoCalls(), 1);  // asked first
    EXPECT_EQ(keys.freeCalls(), 1);
    keys.setCreateMissing(true);

    struct Case { std::vector<std::uint8_t> key; int header; bool refuse; int rc; };
    const Case cases[] = {
        {testKey(16), 0, true, SQLITE_IOERR},    // refused
        {{}, 0, false, SQLITE_IOERR},             // empty key
        {testKey(15), 0, false, SQLITE_IOERR},    // lengths the cipher has no rounds for
        {testKey(20), 0, false, SQLITE_IOERR},
        {testKey(33), 0, false, SQLITE_IOERR},
        {testKey(16), -1, false, SQLITE_IOERR},   // negative header
        {testKey(24), 7, false, SQLITE_OK},
        {testKey(32), 0, false, SQLITE_OK},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = "/media/mmc/db/k" + std::to_string(n++) + ".db";
        keys.set(path, KeyProvider::Material{c.key, c.header, c.refuse});
        keys.resetCounters();
        EXPECT_EQ(open(path.c_str()), c.rc) << path;
        close();
        EXPECT_EQ(keys.infoCalls(), 1);
        EXPECT_EQ(keys.freeCalls(), c.refuse ? 0 : 1) << path;
        EXPECT_EQ(keys.outstanding(), 0);
    }
    // Without the callbacks nothing opens (a fresh process would have none; here: a refusal).
}

TEST_F(OsLayer, ReadWriteRefusedIsRetriedReadOnly) {
    ASSERT_EQ(open("/media/mmc/db/ro.db"), SQLITE_OK);
    close();
    int out = 0;
    simhost::failNext(h::kOpen, h::kEACCES);
    ASSERT_EQ(open("/media/mmc/db/ro.db", kMainDbRw, &out), SQLITE_OK);
    EXPECT_TRUE(out & SQLITE_OPEN_READONLY);
    EXPECT_FALSE(out & SQLITE_OPEN_READWRITE);
    close();
    simhost::failNext(h::kOpen, h::kEISDIR);
    EXPECT_EQ(open("/media/mmc/db/ro.db"), SQLITE_CANTOPEN);
    EXPECT_EQ(logged("open fails with errno 21!"), 1);
}

TEST_F(OsLayer, ARemountBetweenTheChecksRefusesTheDescriptor) {
    ASSERT_EQ(open("/media/mmc/db/r.db"), SQLITE_OK);
    close();
    int remounts = 0;
    auto remountOnOpen = [&](bool always) {
        simhost::setHook(h::kOpen, [&, always](const simhost::Args& a) -> std::optional<std::intptr_t> {
            const std::string path = reinterpret_cast<const char*>(a.a[0]);
            if (path == "/media/mmc/db/r.db" && (always || remounts == 0)) {
                ++remounts;
                simhost::remount("/media/mmc");
            }
            return std::nullopt;
        });
    };
    remountOnOpen(true);  // every open: the read-only retry is refused too
    EXPECT_EQ(open("/media/mmc/db/r.db"), SQLITE_CANTOPEN);
    EXPECT_EQ(logged("Remounted!"), 2);
    remounts = 0;
    remountOnOpen(false);  // once: only the read-only retry opens it
    int out = 0;
    EXPECT_EQ(open("/media/mmc/db/r.db", kMainDbRw, &out), SQLITE_OK);
    EXPECT_TRUE(out & SQLITE_OPEN_READONLY);
    close();
    simhost::clearHooks();
}

TEST_F(OsLayer, LongPathsAndDeletion) {
    const std::string longPath = "/media/mmc/db/" + std::string(600, 'p');
    EXPECT_EQ(open(longPath.c_str()), SQLITE_CANTOPEN);
    EXPECT_EQ(vfs->xDelete(vfs, longPath.c_str(), 0), SQLITE_CANTOPEN);
    char full[513];
    EXPECT_EQ(vfs->xFullPathname(vfs, longPath.c_str(), sizeof full, full), SQLITE_CANTOPEN);
    EXPECT_EQ(vfs->xFullPathname(vfs, "media/mmc/a.db", sizeof full, full), SQLITE_OK);
    EXPECT_STREQ(full, "/media/mmc/a.db");
    int rc = 0;
    EXPECT_EQ(openDb(longPath, nullptr, &rc), nullptr);
    EXPECT_EQ(rc, SQLITE_CANTOPEN);

    // Deleting syncs the directory; a directory that cannot be opened fails although the file is gone.
    writeFile("/media/mmc/db/gone", "x");
    simhost::setHook(h::kOpen, [](const simhost::Args& a) -> std::optional<std::intptr_t> {
        if (a.a[1] & h::kOpenDirectory) return -1;
        return std::nullopt;
    });
    EXPECT_EQ(vfs->xDelete(vfs, "/media/mmc/db/gone", 1), SQLITE_CANTOPEN);
    simhost::clearHooks();
    EXPECT_FALSE(std::filesystem::exists(hostPath("/media/mmc/db/gone")));
    writeFile("/media/mmc/db/gone", "x");
    EXPECT_EQ(vfs->xDelete(vfs, "/media/mmc/db/gone", 0), SQLITE_OK);
    simhost::failNext(h::kFsync, h::kEIO);
    EXPECT_EQ(vfs->xDelete(vfs, "/media/mmc/db/gone", 0), SQLITE_IOERR_DIR_FSYNC);
    EXPECT_EQ(logged("sqlite_os_unix: openDirectory"), 4);

    // A file the host could not remove fails the delete, and stays; a name that is not there (also
    // one too long to exist) is removed already, and only the directory's sync counts (a "directory"
    // that is a file cannot be opened).
    writeFile("/media/mmc/db/kept-journal", "x");
    for (int error : {h::kEMFILE, h::kEIO, h::kEACCES, h::kEBUSY}) {
        simhost::failNext(h::kUnlink, error);
        EXPECT_EQ(vfs->xDelete(vfs, "/media/mmc/db/kept-journal", 1), SQLITE_IOERR_DELETE) << error;
        EXPECT_TRUE(std::filesystem::exists(hostPath("/media/mmc/db/kept-journal"))) << error;
    }
    EXPECT_EQ(vfs->xDelete(vfs, "/media/mmc/db/never-there", 0), SQLITE_OK);
    EXPECT_EQ(vfs->xDelete(vfs, "/media/mmc/db/kept-journal/under", 0), SQLITE_CANTOPEN);
    EXPECT_EQ(vfs->xDelete(vfs, ("/media/mmc/db/" + std::string(300, 'n')).c_str(), 0), SQLITE_OK);
}

TEST_F(OsLayer, AFileOver2GBGivesNoLfs) {
    writeFile("/media/mmc/db/big.db", "");
    std::filesystem::resize_file(hostPath("/media/mmc/db/big.db"), 3ull << 30);
    EXPECT_EQ(open("/media/mmc/db/big.db"), SQLITE_NOLFS);
    EXPECT_EQ(logged("sqlite_os_unix: findLockInfo fail 72"), 1);
    EXPECT_EQ(logged("sqlite_os_unix fail A 22!!!"), 1);
    EXPECT_EQ(KeyProvider::instance().outstanding(), 0);
}

TEST_F(OsLayer, SizesReadsWritesAndControls) {
    ASSERT_EQ(open("/media/mmc/db/s.db"), SQLITE_OK);
    const sqlite3_io_methods* m = file->pMethods;
    sqlite3_int64 size = -1;
    ASSERT_EQ(m->xWrite(file, "x", 1, 0), SQLITE_OK);
    ASSERT_EQ(m->xFileSize(file, &size), SQLITE_OK);
    EXPECT_EQ(size, 0);  // a size of 1 reads as 0
    ASSERT_EQ(m->xWrite(file, "abcdefghij", 10, 100), SQLITE_OK);
    ASSERT_EQ(m->xFileSize(file, &size), SQLITE_OK);
    EXPECT_EQ(size, 110);
    char buf[32];
    ASSERT_EQ(m->xRead(file, buf, 10, 100), SQLITE_OK);
    EXPECT_EQ(std::string(buf, 10), "abcdefghij");
    // Short reads: past the end (also inside the last block and where no block is), zero-filled.
    for (int offset : {105, 110, 115, 200, 1000}) {
        std::memset(buf, 0x55, sizeof buf);
        EXPECT_EQ(m->xRead(file, buf, 16, offset), SQLITE_IOERR_SHORT_READ) << offset;
        const int have = std::max(0, 110 - offset);
        EXPECT_EQ(std::string(buf + have, 16 - have), std::string(16 - have, '\0')) << offset;
    }
    EXPECT_EQ(m->xRead(file, buf, 16, (1ll << 31) - 8), SQLITE_IOERR_READ);
    EXPECT_EQ(m->xWrite(file, buf, 16, (1ll << 31) - 8), SQLITE_IOERR_WRITE);
    EXPECT_EQ(m->xTruncate(file, 1ll << 32), SQLITE_IOERR_TRUNCATE);
    ASSERT_EQ(m->xTruncate(file, 20), SQLITE_OK);
    ASSERT_EQ(m->xFileSize(file, &size), SQLITE_OK);
    EXPECT_EQ(size, 20);

    // Host faults become the operation's error.
    simhost::failNext(h::kRead, h::kEIO);
    EXPECT_EQ(m->xRead(file, buf, 4, 0), SQLITE_IOERR_READ);
    simhost::failNext(h::kWrite, h::kENOSPC);
    EXPECT_EQ(m->xWrite(file, buf, 4, 0), SQLITE_IOERR_WRITE);
    simhost::failNext(h::kFtruncate, h::kEIO);
    EXPECT_EQ(m->xTruncate(file, 3), SQLITE_IOERR_TRUNCATE);
    simhost::failNext(h::kLseek, h::kEIO);
    EXPECT_EQ(m->xFileSize(file, &size), SQLITE_IOERR_FSTAT);
    simhost::failNext(h::kFsync, h::kEIO);
    EXPECT_EQ(m->xSync(file, SQLITE_SYNC_NORMAL), SQLITE_IOERR_FSYNC);
    int value = 0;
    EXPECT_EQ(m->xFileControl(file, SQLITE_LAST_ERRNO, &value), SQLITE_OK);
    EXPECT_EQ(value, h::kEIO);

    simhost::clearDebugLines();
    EXPECT_EQ(m->xFileControl(file, SQLITE_FCNTL_PRAGMA, nullptr), SQLITE_NOTFOUND);
    EXPECT_EQ(logged("SQLITE_ERROR vendor/sqlite/os_unix.c 3404"), 1);
    EXPECT_EQ(m->xFileControl(file, SQLITE_FCNTL_LOCKSTATE, &value), SQLITE_OK);
    EXPECT_EQ(value, SQLITE_LOCK_NONE);
    EXPECT_EQ(m->xSectorSize(file), 512);
    EXPECT_EQ(m->xDeviceCharacteristics(file), 0);
    close();
}

TEST_F(OsLayer, RandomnessTimeAndSleep) {
    char a[32], b[32];
    EXPECT_EQ(vfs->xRandomness(vfs, sizeof a, a), 32);
    EXPECT_EQ(vfs->xRandomness(vfs, sizeof b, b), 32);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    simhost::setHook(h::kOpen, [](const simhost::Args& args) -> std::optional<std::intptr_t> {
        if (std::strcmp(reinterpret_cast<const char*>(args.a[0]), "/dev/urandom") == 0) return -1;
        return std::nullopt;
    });
    std::memset(a, 0x77, sizeof a);
    EXPECT_EQ(vfs->xRandomness(vfs, sizeof a, a), 8);
    std::int32_t pid;
    std::memcpy(&pid, a + 4, 4);
    EXPECT_EQ(pid, zlibc::getpid());
    EXPECT_EQ(std::string(a + 8, 24), std::string(24, '\0'));
    simhost::clearHooks();

    double now = 0;
    ASSERT_EQ(vfs->xCurrentTime(vfs, &now), SQLITE_OK);
    EXPECT_NEAR(now, 2440587.5 + std::time(nullptr) / 86400.0, 1.0 / 86400 * 5);
    EXPECT_EQ(vfs->xSleep(vfs, 0), 0);
    EXPECT_EQ(vfs->xSleep(vfs, 1), 1000000);  // whole seconds
    EXPECT_EQ(vfs->xGetLastError(vfs, 0, nullptr), 0);
}

TEST_F(OsLayer, AccessAsksTheHost) {
    int out = -1;
    EXPECT_EQ(vfs->xAccess(vfs, "/media/mmc/db/none-journal", SQLITE_ACCESS_EXISTS, &out), SQLITE_OK);
    EXPECT_EQ(out, 0);
    writeFile("/media/mmc/db/a", "x");
    std::filesystem::permissions(hostPath("/media/mmc/db/a"), std::filesystem::perms::owner_read);
    EXPECT_EQ(vfs->xAccess(vfs, "/media/mmc/db/a", SQLITE_ACCESS_EXISTS, &out), SQLITE_OK);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(vfs->xAccess(vfs, "/media/mmc/db/a", SQLITE_ACCESS_READ, &out), SQLITE_OK);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(vfs->xAccess(vfs, "/media/mmc/db/a", SQLITE_ACCESS_READWRITE, &out), SQLITE_OK);
    EXPECT_EQ(out, 0);

    // A name that is not there is a look taken: under a file, or too long to exist.
    for (const std::string& path : {std::string("/media/mmc/db/a/under"), "/media/mmc/db/" + std::string(300, 'n')}) {
        out = -1;
        EXPECT_EQ(vfs->xAccess(vfs, path.c_str(), SQLITE_ACCESS_EXISTS, &out), SQLITE_OK) << path;
        EXPECT_EQ(out, 0) << path;
    }
    // Where the host could not look (no descriptor to spare, an I/O error), the answer is an error,
    // never "not there": SQLite would take a missing super-journal for a finished commit.
    for (int flags : {SQLITE_ACCESS_EXISTS, SQLITE_ACCESS_READ, SQLITE_ACCESS_READWRITE}) {
        for (int error : {h::kEMFILE, h::kEIO, h::kEACCES}) {
            simhost::failNext(h::kStat, error);
            out = -1;
            EXPECT_EQ(vfs->xAccess(vfs, "/media/mmc/db/a", flags, &out), SQLITE_IOERR_ACCESS) << flags << " " << error;
            EXPECT_EQ(out, 0);
        }
    }
}

// Where the host could not look, the layer's other looks answer an error too: the dot-file lock's
// reservation check (never "no reservation", which would take a writer's journal for hot), and the
// check that a temporary name is free.
TEST_F(OsLayer, OtherLooksTheHostCannotMakeFail) {
    sqlite3* db = openDb("/media/mmc/db/r.db", "unix-dotfile");
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(exec(db, "CREATE TABLE t(a)"), SQLITE_OK);
    sqlite3_file* f = nullptr;
    ASSERT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f), SQLITE_OK);
    int reserved = -1;
    simhost::failNext(h::kStat, h::kEMFILE);
    EXPECT_EQ(f->pMethods->xCheckReservedLock(f, &reserved), SQLITE_IOERR_CHECKRESERVEDLOCK);
    int error = 0;
    EXPECT_EQ(f->pMethods->xFileControl(f, SQLITE_LAST_ERRNO, &error), SQLITE_OK);
    EXPECT_EQ(error, h::kEMFILE);
    ASSERT_EQ(f->pMethods->xCheckReservedLock(f, &reserved), SQLITE_OK);
    EXPECT_EQ(reserved, 0);
    sqlite3_close(db);

    char* const temporary = sqlite3_temp_directory;
    sqlite3_temp_directory = sqlite3_mprintf("/media/mmc/db");
    simhost::setHook(h::kStat, [](const simhost::Args& a) -> std::optional<std::intptr_t> {
        if (std::strstr(reinterpret_cast<const char*>(a.a[0]), "/etilqs_") == nullptr) return std::nullopt;
        zlibc::set_errno(h::kEMFILE);
        return -1;
    });
    EXPECT_EQ(open(nullptr, SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_DELETEONCLOSE),
              SQLITE_IOERR_ACCESS);
    simhost::clearHooks();
    sqlite3_free(sqlite3_temp_directory);
    sqlite3_temp_directory = temporary;
}

// Every open asks once and frees once; the record keeps a copy (the provider wipes its buffer).
TEST_F(OsLayer, KeyCopyOutlivesTheProvidersBuffer) {
    KeyProvider::instance().setDefault(testKey(32, 9), 100);
    sqlite3* db = openDb("/media/mmc/db/copy.db");
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(exec(db, "CREATE TABLE t(a); INSERT INTO t VALUES('kept');"), SQLITE_OK);
    EXPECT_EQ(rows(db, "SELECT a FROM t"), std::vector<std::string>{"kept"});
    sqlite3_close(db);
    KeyProvider& keys = KeyProvider::instance();
    EXPECT_EQ(keys.infoCalls(), keys.freeCalls());
    EXPECT_EQ(keys.outstanding(), 0);
    EXPECT_GE(keys.infoCalls(), 2);  // the database and its journal
    EXPECT_EQ(readFile("/media/mmc/db/copy.db").substr(0, 100), plainHeader(100));
}

// SQLite reads 16 bytes at offset 24 of an empty database before its first write and accepts only
// a short read there.
TEST_F(OsLayer, FirstTableAfterAnEarlierStatement) {
    sqlite3* db = openDb("/media/mmc/db/first.db");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(rows(db, "SELECT count(*) FROM sqlite_master"), std::vector<std::string>{"0"});
    EXPECT_EQ(exec(db, "CREATE TABLE t(a)"), SQLITE_OK) << sqlite3_errmsg(db);
    EXPECT_EQ(exec(db, "INSERT INTO t VALUES(1)"), SQLITE_OK);
    sqlite3_close(db);
}

// Two spellings of one path share the lock records: the second writer is kept out.
TEST_F(OsLayer, RepeatedSlashesShareLocks) {
    sqlite3* a = openDb("/media/mmc/db/slashes.db");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(exec(a, "CREATE TABLE t(a)"), SQLITE_OK);
    sqlite3* b = openDb("/media/mmc//db///slashes.db");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(exec(a, "BEGIN IMMEDIATE; INSERT INTO t VALUES(1);"), SQLITE_OK);
    EXPECT_EQ(exec(b, "BEGIN IMMEDIATE"), SQLITE_BUSY) << sqlite3_errmsg(b);
    ASSERT_EQ(exec(a, "COMMIT"), SQLITE_OK);
    EXPECT_EQ(exec(b, "BEGIN IMMEDIATE; INSERT INTO t VALUES(2); COMMIT;"), SQLITE_OK);
    EXPECT_EQ(rows(a, "SELECT count(*) FROM t"), std::vector<std::string>{"2"});
    sqlite3_close(b);
    sqlite3_close(a);
}

// A spare descriptor goes back only to an open of the same path naming the same file: paths whose
// hashes collide (the hash folds case and is weak) keep their own files.
TEST_F(OsLayer, CollidingPathsKeepTheirOwnFiles) {
    const std::pair<const char*, const char*> pairs[] = {{"/media/mmc/db/p29.db", "/media/mmc/db/p30.db"},
                                                         {"/media/mmc/db/aa.db", "/media/mmc/db/bz.db"},
                                                         {"/media/mmc/db/Up.db", "/media/mmc/db/up.db"}};
    for (const auto& [x, y] : pairs) {
        ASSERT_EQ(zdatabase::pathHash(x), zdatabase::pathHash(y)) << x;
        sqlite3* a = openDb(x);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(exec(a, "CREATE TABLE tx(a); INSERT INTO tx VALUES(1);"), SQLITE_OK);
        sqlite3* b = openDb(x);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(exec(b, "BEGIN; SELECT * FROM tx;"), SQLITE_OK);  // b holds a shared lock on x
        sqlite3_close(a);  // a's descriptor waits for b's lock
        sqlite3* c = openDb(y);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(exec(c, "CREATE TABLE ty(a)"), SQLITE_OK) << sqlite3_errmsg(c);
        EXPECT_EQ(rows(c, "SELECT name FROM sqlite_master"), std::vector<std::string>{"ty"}) << y;
        ASSERT_EQ(exec(b, "COMMIT"), SQLITE_OK);
        EXPECT_EQ(rows(b, "SELECT name FROM sqlite_master"), std::vector<std::string>{"tx"}) << x;
        sqlite3_close(c);
        sqlite3_close(b);
        // Once the path names another file, the parked descriptor is not taken back either.
        a = openDb(x);
        b = openDb(x);
        ASSERT_EQ(exec(b, "BEGIN; SELECT * FROM tx;"), SQLITE_OK);
        sqlite3_close(a);
        std::filesystem::rename(hostPath(x), hostPath(std::string(x) + ".old"));
        std::filesystem::copy_file(hostPath(y), hostPath(x));
        c = openDb(x);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(rows(c, "SELECT name FROM sqlite_master"), std::vector<std::string>{"ty"}) << x;
        sqlite3_close(c);
        ASSERT_EQ(exec(b, "COMMIT"), SQLITE_OK);
        sqlite3_close(b);
    }
}

// Only regular files reached through plain directories are opened: a link (at the file or at a
// directory below the card's mount point) would take the file off the card, and a FIFO would hold
// the open for ever. Each refusal is logged and answers SQLITE_CANTOPEN; the link's target is
// left as it was.
TEST_F(OsLayer, LinksAndFifosOnTheCardAreRefused) {
    makeDirectory("/sys/off");
    writeFile("/sys/off/victim", "keep");
    writeFile("/sys/off/x.db", "keep");
    ASSERT_EQ(open("/media/mmc/db/j.db"), SQLITE_OK);
    close();
    std::filesystem::create_symlink("/sys/off/victim", hostPath("/media/mmc/db/j.db-journal"));
    std::filesystem::create_symlink("/sys/off/victim", hostPath("/media/mmc/db/l.db"));
    std::filesystem::create_symlink("/sys/off", hostPath("/media/mmc/db/dir"));
    ASSERT_EQ(::mkfifo(hostPath("/media/mmc/db/f.db").c_str(), 0444), 0);
    ASSERT_EQ(::mkfifo(hostPath("/media/mmc/db/g.db").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(hostPath("/media/mmc/db/h.db").c_str(), 0644), 0);
    const int journal = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const std::pair<const char*, int> cases[] = {{"/media/mmc/db/j.db-journal", journal},
                                                 {"/media/mmc/db/l.db", kMainDbRw},
                                                 {"/media/mmc/db/dir/x.db", kMainDbRw},
                                                 {"/media/mmc/db/f.db", kMainDbRw},
                                                 {"/media/mmc/db/g.db", kMainDbRw},
                                                 {"/media/mmc/db/h.db", SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY}};
    for (const auto& [path, flags] : cases) {
        simhost::clearDebugLines();
        EXPECT_EQ(open(path, flags), SQLITE_CANTOPEN) << path;
        EXPECT_GE(logged(std::string("sqlite_os_unix: not a plain file ") +
                         (std::strstr(path, "/dir/") != nullptr ? "/media/mmc/db/dir" : path)),
                  1)
            << path;
    }
    EXPECT_EQ(readFile("/sys/off/victim"), "keep");
    EXPECT_EQ(readFile("/sys/off/x.db"), "keep");
    // Through SQLite: a database with data, whose journal is a planted link, is not written
    // through the link (SQLite takes the link for a hot journal and cannot open it).
    std::filesystem::remove(hostPath("/media/mmc/db/j.db-journal"));
    std::filesystem::remove(hostPath("/media/mmc/db/j.db"));
    sqlite3* db = openDb("/media/mmc/db/j.db");
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(exec(db, "CREATE TABLE t(a); INSERT INTO t VALUES(1);"), SQLITE_OK);
    sqlite3_close(db);
    std::filesystem::create_symlink("/sys/off/victim", hostPath("/media/mmc/db/j.db-journal"));
    db = openDb("/media/mmc/db/j.db");
    ASSERT_NE(db, nullptr);
    EXPECT_NE(exec(db, "INSERT INTO t VALUES(2);"), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(readFile("/sys/off/victim"), "keep");
}

// The dot-file lock: the lock file exists while a lock is held, blocks a second writer, and a
// stale one (a crashed writer's) counts as a reservation.
TEST_F(OsLayer, DotFileLocking) {
    sqlite3* a = openDb("/media/mmc/db/d.db", "unix-dotfile");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(exec(a, "CREATE TABLE t(a)"), SQLITE_OK);
    const std::string lockFile = hostPath("/media/mmc/db/d.db.lock");
    EXPECT_FALSE(std::filesystem::exists(lockFile));
    ASSERT_EQ(exec(a, "BEGIN IMMEDIATE; INSERT INTO t VALUES(1);"), SQLITE_OK);
    EXPECT_TRUE(std::filesystem::exists(lockFile));
    sqlite3* b = openDb("/media/mmc/db/d.db", "unix-dotfile");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(exec(b, "BEGIN IMMEDIATE"), SQLITE_BUSY) << sqlite3_errmsg(b);
    ASSERT_EQ(exec(a, "COMMIT"), SQLITE_OK);
    EXPECT_FALSE(std::filesystem::exists(lockFile));
    EXPECT_EQ(rows(b, "SELECT count(*) FROM t"), std::vector<std::string>{"1"});
    sqlite3_close(b);

    sqlite3_file* f = nullptr;
    ASSERT_EQ(sqlite3_file_control(a, "main", SQLITE_FCNTL_FILE_POINTER, &f), SQLITE_OK);
    int reserved = -1;
    ASSERT_EQ(f->pMethods->xCheckReservedLock(f, &reserved), SQLITE_OK);
    EXPECT_EQ(reserved, 0);
    writeFile("/media/mmc/db/d.db.lock", "");
    ASSERT_EQ(f->pMethods->xCheckReservedLock(f, &reserved), SQLITE_OK);
    EXPECT_EQ(reserved, 1);
    sqlite3_close(a);
}

}  // namespace
