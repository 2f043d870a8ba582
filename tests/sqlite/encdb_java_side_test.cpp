// What zephrin-encdb plays of the Java side, reached directly at the moments real runs meet only
// by chance: an open of a file that went missing since SQLite saw it, a file that appears while
// the tool makes one of the same name, and a journal that a writer changes while it is looked at.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "guards.h"
#include "java_side.h"
#include "sandbox.h"
#include "simhost/host.h"
#include "zlibc/errno.h"
#include "zlibc/host_abi.h"

namespace {

constexpr int kHeader = 32;

// A simulated file opened for reading (or `flags`), as the database layer holds a database.
struct Opened {
    explicit Opened(const std::string& path, int flags = O_RDONLY) : fd(::open(ztest::hostPath(path).c_str(), flags | O_CLOEXEC)) {}
    ~Opened() { ::close(fd); }
    int fd;
};

std::vector<std::string> namesIn(const std::string& simulatedDirectory) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(ztest::hostPath(simulatedDirectory)))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class EncdbJavaSide : public testing::Test {
protected:
    static void SetUpTestSuite() {
        encdb::gKey.assign(16, 0x5a);
        encdb::gHeader = kHeader;
        encdb::install();
    }
    void SetUp() override {
        std::filesystem::create_directories(ztest::hostPath(kDir));
        encdb::gCause.clear();
    }
    static constexpr const char* kDir = "/media/usd/db";
};

// SQLite opens a missing journal in three ways: to see whether it is hot and to roll it back (it
// was there a moment before: another run's transaction has ended since), and to write one. Only the
// last asks to create it; the first two must find it missing, or a reader's empty copy could take
// the place of a journal a writer is about to make. Temporary files and databases likewise.
TEST_F(EncdbJavaSide, AMissingFileIsMadeOnlyForAnOpenThatAsksToCreateIt) {
    sqlite3_vfs* vfs = sqlite3_vfs_find(encdb::kVfs);
    ASSERT_NE(vfs, nullptr);
    sqlite3_temp_directory = sqlite3_mprintf("%s", kDir);
    const std::string journal = std::string(kDir) + "/t.db-journal";
    struct Open {
        const char* what;
        const char* path;
        int flags;
        int rc;
        std::vector<std::string> left;  // in the directory while the file is open
    } opens[] = {
        {"the check for a hot journal", journal.c_str(), SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_JOURNAL, SQLITE_CANTOPEN, {}},
        {"the rollback of a hot journal", journal.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_JOURNAL, SQLITE_CANTOPEN, {}},
        {"a database", "/media/usd/db/t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MAIN_DB, SQLITE_CANTOPEN, {}},
        {"a writer's journal", journal.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_JOURNAL,
         SQLITE_OK, {"t.db-journal"}},
        {"a temporary file", nullptr,
         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_DELETEONCLOSE | SQLITE_OPEN_TEMP_JOURNAL,
         SQLITE_OK, {}},
    };
    for (const Open& o : opens) {
        SCOPED_TRACE(o.what);
        std::vector<unsigned char> record(static_cast<std::size_t>(vfs->szOsFile));
        auto* file = reinterpret_cast<sqlite3_file*>(record.data());
        int out = 0;
        ASSERT_EQ(vfs->xOpen(vfs, o.path, file, o.flags, &out), o.rc);
        EXPECT_EQ(namesIn(kDir), o.left);
        if (o.rc == SQLITE_OK) {
            sqlite3_int64 size = -1;
            EXPECT_EQ(file->pMethods->xFileSize(file, &size), SQLITE_OK);
            EXPECT_EQ(size, 0) << "a new file is its header alone";
            file->pMethods->xClose(file);
            if (o.path != nullptr) {
                EXPECT_EQ(ztest::readFile(o.path), std::string(kHeader, '\0'));
                std::filesystem::remove(ztest::hostPath(o.path));
            }
        }
        EXPECT_TRUE(namesIn(kDir).empty());
        EXPECT_EQ(encdb::gCause, "");
    }
    // SQLite reads a super-journal again once it has rolled back a journal that names it: gone by
    // then, another run rolling back the same commit finished first, and the line says so.
    const std::string super = std::string(kDir) + "/t.db-mj0123ABCDE";
    std::vector<unsigned char> record(static_cast<std::size_t>(vfs->szOsFile));
    int out = 0;
    encdb::gRefusal.clear();
    EXPECT_EQ(vfs->xOpen(vfs, super.c_str(), reinterpret_cast<sqlite3_file*>(record.data()),
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_SUPER_JOURNAL, &out),
              SQLITE_CANTOPEN);
    EXPECT_EQ(encdb::gRefusal, super + " went while this run rolled back its part of the commit it names: another run rolling "
                                       "back that commit finished first, and every database of it is rolled back (run again)");
    encdb::gRefusal.clear();
}

// A journal that another run made between this run's look and its rename (the rename replaces
// nothing): that journal, with the pages it holds, stays and is used; this run's copy goes.
TEST_F(EncdbJavaSide, AFileThatAppearedMeanwhileIsUsedNotReplaced) {
    const std::string journal = std::string(kDir) + "/t.db-journal";
    const std::string theirs = std::string(kHeader, '\0') + "pages of another run's transaction";
    ztest::writeFile(journal, theirs);
    EXPECT_TRUE(encdb::makeFile(journal)) << encdb::gCause;
    EXPECT_EQ(ztest::readFile(journal), theirs);
    EXPECT_EQ(namesIn(kDir), std::vector<std::string>{"t.db-journal"});
    // An open that asks for a new file (a temporary file, a super-journal) never takes one that is
    // there: SQLite would write its own into it, or remove it at close.
    EXPECT_FALSE(encdb::makeFile(journal, true));
    EXPECT_EQ(encdb::gCause, "cannot create " + journal + ": it appeared meanwhile");
    EXPECT_EQ(ztest::readFile(journal), theirs);
    EXPECT_EQ(namesIn(kDir), std::vector<std::string>{"t.db-journal"});
    std::filesystem::remove(ztest::hostPath(journal));
}

// A database that shows nothing is judged by the journal beside it, but only where SQLite would
// take that journal for hot: while nobody holds the reserved lock, before and after the look, and
// unchanged by it. A journal a writer holds, or changed meanwhile, is no wrong key.
TEST_F(EncdbJavaSide, AJournalIsJudgedOnlyAsItStandsBetweenWrites) {
    const std::string db = std::string(kDir) + "/t.db", journal = db + "-journal";
    // The header alone, and a journal of one block that does not decrypt to SQLite's journal magic.
    ztest::writeFile(db, std::string(kHeader, '\0'));
    const std::string foreign = std::string(kHeader, '\0') + std::string(16, '\xab') + '\x10';
    const Opened held(db);
    const std::string wrong = journal + " does not decrypt to an SQLite journal: a wrong key or header length; " + db +
                              " beside it shows nothing with them, and the journal is left for the right ones";
    const std::string torn =
        journal + " changed while it was looked at, with no run holding the reserved lock on " + db + ", so it could not be judged";
    // What a writer does at each question whether the reserved lock is held: nothing, hold it, or
    // write the journal and let the lock go again (the look between the two questions is torn).
    enum class Writer { Away, Holding, WritesBetween, TakesTheLockBetween, Unknown };
    const struct {
        Writer writer;
        encdb::Reading reading;
        std::string why;
    } rows[] = {
        {Writer::Away, encdb::Reading::Refused, wrong},
        {Writer::Holding, encdb::Reading::Fine, ""},
        {Writer::WritesBetween, encdb::Reading::Torn, torn},
        {Writer::TakesTheLockBetween, encdb::Reading::Torn, torn},
        // Where the reserved lock cannot be checked, the journal cannot be judged: the run is refused.
        {Writer::Unknown, encdb::Reading::Refused,
         db + ": refused: whether a run is writing it (SQLite's reserved lock on it) could not be checked, so its journal "
              "could not be judged"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.writer));
        ztest::writeFile(journal, foreign);
        int asked = 0;
        const auto live = [&]() -> std::optional<bool> {
            ++asked;
            if (asked == 2 && r.writer == Writer::WritesBetween) ztest::writeFile(journal, foreign + std::string(16, '\xcd') + '\x10');
            if (r.writer == Writer::Unknown) return std::nullopt;
            return r.writer == Writer::Holding || (asked == 2 && r.writer == Writer::TakesTheLockBetween);
        };
        std::string why;
        EXPECT_EQ(encdb::whyNotRead(db, db, held.fd, live, &why), r.reading);
        EXPECT_EQ(why, r.why);
    }
    std::filesystem::remove(ztest::hostPath(journal));
    std::filesystem::remove(ztest::hostPath(db));
}

// While it lives, no further descriptor can be opened (the process's limit is the lowest free one).
struct NoDescriptorLeft {
    NoDescriptorLeft() {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowestFree);
        const rlimit none{static_cast<rlim_t>(lowestFree), saved.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &none);
    }
    ~NoDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    rlimit saved{};
};

// A look that cannot be made refuses, in a line naming what could not be looked at and why: a
// descriptor that reads nothing, none at all, and no descriptor left for a directory.
TEST_F(EncdbJavaSide, ALookThatCannotBeMadeRefuses) {
    const std::string db = std::string(kDir) + "/t.db", journal = db + "-journal";
    // The header alone, so that its journal is judged too, and a journal that is not SQLite's.
    ztest::writeFile(db, std::string(kHeader, '\0'));
    ztest::writeFile(journal, std::string(kHeader, '\0') + std::string(16, '\xab') + '\x10');
    const auto away = []() -> std::optional<bool> { return false; };
    std::string why;
    {
        const Opened writeOnly(db, O_WRONLY);
        EXPECT_EQ(encdb::whyNotRead(db, db, writeOnly.fd, away, &why), encdb::Reading::Refused);
        EXPECT_EQ(why, db + ": refused: its last byte could not be read: Bad file descriptor");
    }
    EXPECT_EQ(encdb::whyNotRead(db, db, -1, away, &why), encdb::Reading::Refused);
    EXPECT_EQ(why, db + ": refused: its bytes could not be read: the database layer holds no descriptor onto it");

    const Opened held(db);
    encdb::Reading reading;
    std::string opened, journalOpened;
    {
        const NoDescriptorLeft none;
        reading = encdb::whyNotRead(db, db, held.fd, away, &why);
        opened = encdb::whyNotOpened(db, db);
        journalOpened = encdb::whyJournalRefused(journal, journal);
    }
    EXPECT_EQ(reading, encdb::Reading::Refused);
    EXPECT_EQ(why, db + ": refused: its directory, where its journal would be, could not be looked at: Too many open files");
    EXPECT_EQ(opened, db + ": refused: its directory could not be looked at: Too many open files");
    EXPECT_EQ(journalOpened, journal + ": refused: its directory could not be looked at: Too many open files");
    std::filesystem::remove(ztest::hostPath(journal));
    std::filesystem::remove(ztest::hostPath(db));
}

// Makes the databases `a` and `b`, each with a table t, written without a journal, and opens `a`
// through the tool's VFS with `b` attached as o; null when that fails.
sqlite3* openTwo(const std::string& a, const std::string& b) {
    for (const std::string& path : {a, b}) {
        if (std::filesystem::exists(ztest::hostPath(path))) continue;
        ztest::writeFile(path, std::string(kHeader, '\0'));
        sqlite3* plain = nullptr;
        const bool made = sqlite3_open_v2(path.c_str(), &plain, SQLITE_OPEN_READWRITE, "unix") == SQLITE_OK &&
                          sqlite3_exec(plain, "PRAGMA journal_mode = OFF; CREATE TABLE t(x);", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(plain);
        if (!made) return nullptr;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(a.c_str(), &db, SQLITE_OPEN_READWRITE, encdb::kVfs) != SQLITE_OK ||
        sqlite3_exec(db, ("ATTACH '" + b + "' AS o;").c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// The rows of t in main and in o, as "main|o".
std::string rowCounts(sqlite3* db) {
    std::string counts;
    const auto keep = [](void* into, int, char** values, char**) {
        *static_cast<std::string*>(into) = values[0];
        return 0;
    };
    sqlite3_exec(db, "SELECT (SELECT count(*) FROM t) || '|' || (SELECT count(*) FROM o.t);", keep, &counts, nullptr);
    return counts;
}

// A failed statement is named by the removal or look that failed it, not by one SQLite went on
// past before: a commit across databases is done once its super-journal is gone after its
// databases were synced, and journals that could not be removed after it leave it done (and
// counted as a change) for the next run; a super-journal removed because its own sync failed counts
// nothing, though its transaction wrote the databases before. A temporary file's name whose look
// cannot be made is named by its directory.
TEST_F(EncdbJavaSide, AFailedStatementIsNamedByItsOwnRemovalOrLook) {
    const std::string a = std::string(kDir) + "/ra.db", b = std::string(kDir) + "/rb.db";
    sqlite3* db = openTwo(a, b);
    ASSERT_NE(db, nullptr);
    ASSERT_FALSE(encdb::aCommitChangedAFile());
    const std::string spilled = "PRAGMA cache_size = 2; PRAGMA o.cache_size = 2; BEGIN; WITH RECURSIVE c(i) AS (SELECT 1 "
                                "UNION ALL SELECT i + 1 FROM c WHERE i < 200) INSERT INTO t SELECT randomblob(600) FROM c; "
                                "INSERT INTO o.t SELECT x FROM t;";
    ASSERT_EQ(sqlite3_exec(db, spilled.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    simhost::failNext(zlibc::host::kFsync, zlibc::host::kEIO);  // the commit's first: its super-journal's
    EXPECT_NE(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(encdb::aCommitChangedAFile()) << "a commit that failed before its databases were synced";
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    simhost::setHook(zlibc::host::kUnlink, [](const simhost::Args& args) -> std::optional<std::intptr_t> {
        const std::string path = reinterpret_cast<const char*>(args.a[0]);
        if (!path.ends_with("-journal")) return std::nullopt;
        zlibc::set_errno(zlibc::host::kEIO);
        return -1;
    });
    encdb::forgetLayerFailures();
    EXPECT_EQ(sqlite3_exec(db, "BEGIN; INSERT INTO t VALUES(1); INSERT INTO o.t VALUES(1); COMMIT;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_TRUE(encdb::aCommitChangedAFile()) << "done once the super-journal is gone";
    encdb::forgetLayerFailures();
    EXPECT_NE(sqlite3_exec(db, "INSERT INTO o.t VALUES(2);", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(encdb::layerFailure(db), b + "-journal could not be removed: Input/output error");
    simhost::clearHooks();
    sqlite3_close(db);
    db = openTwo(a, b);
    EXPECT_EQ(rowCounts(db), "1|1") << "the commit stands in both";
    EXPECT_EQ(namesIn(kDir), (std::vector<std::string>{"ra.db", "rb.db"}));

    char* const temporary = sqlite3_temp_directory;
    sqlite3_temp_directory = sqlite3_mprintf("%s", kDir);
    simhost::setHook(zlibc::host::kStat, [](const simhost::Args& args) -> std::optional<std::intptr_t> {
        if (std::string(reinterpret_cast<const char*>(args.a[0])).find("/etilqs_") == std::string::npos) return std::nullopt;
        zlibc::set_errno(zlibc::host::kEMFILE);
        return -1;
    });
    encdb::forgetLayerFailures();
    const std::string spill = "PRAGMA temp_store = FILE; PRAGMA temp.cache_size = 2; CREATE TEMP TABLE x(y); WITH RECURSIVE "
                              "c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200) INSERT INTO x SELECT "
                              "randomblob(2000) FROM c;";
    EXPECT_NE(sqlite3_exec(db, spill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(encdb::layerFailure(db), std::string("a temporary file's name in ") + kDir +
                                           ": whether it is free could not be looked at: Too many open files");
    simhost::clearHooks();
    sqlite3_free(sqlite3_temp_directory);
    sqlite3_temp_directory = temporary;
    sqlite3_close(db);
    std::filesystem::remove(ztest::hostPath(a));
    std::filesystem::remove(ztest::hostPath(b));
}

// The layer syncs the directory of a file it removed: where that fails (here its directory cannot
// be opened), the file is gone all the same, and so is what it was kept for. A commit across
// databases whose super-journal went is done, and the statement says so; a single database's
// commit whose journal went stands, and the line says that the transaction it ended stands.
TEST_F(EncdbJavaSide, ARemovalWhoseDirectoryCannotBeSyncedLeavesItsTransactionDone) {
    const std::string a = std::string(kDir) + "/sa.db", b = std::string(kDir) + "/sb.db";
    sqlite3* db = openTwo(a, b);
    ASSERT_NE(db, nullptr);
    const auto noDirectory = [](const simhost::Args& args) -> std::optional<std::intptr_t> {
        if (!(args.a[1] & zlibc::host::kOpenDirectory)) return std::nullopt;
        zlibc::set_errno(zlibc::host::kEMFILE);
        return -1;
    };
    const struct {
        std::string sql, removed, said;
        bool doneAcross;
    } rows[] = {
        {"BEGIN; INSERT INTO t VALUES(1); INSERT INTO o.t VALUES(1); COMMIT;", a + "-mj", "", true},
        {"INSERT INTO o.t VALUES(2);", b + "-journal",
         " (the transaction it ended stands: look at the database before running the SQL again)", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.sql);
        encdb::forgetLayerFailures();
        simhost::setHook(zlibc::host::kOpen, noDirectory);
        EXPECT_NE(sqlite3_exec(db, r.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        simhost::clearHooks();
        const std::string line = encdb::layerFailure(db);
        EXPECT_EQ(line.rfind(r.removed, 0), 0u) << line;
        EXPECT_TRUE(line.ends_with(" was removed, but its directory could not be synced: Too many open files" + r.said)) << line;
        EXPECT_EQ(encdb::aCommitOfTheStatementWasDone(), r.doneAcross);
    }
    sqlite3_close(db);
    db = openTwo(a, b);
    EXPECT_EQ(rowCounts(db), "1|2") << "both commits stand";
    sqlite3_close(db);
    EXPECT_EQ(namesIn(kDir), (std::vector<std::string>{"sa.db", "sb.db"}));
    std::filesystem::remove(ztest::hostPath(a));
    std::filesystem::remove(ztest::hostPath(b));
}

}  // namespace
