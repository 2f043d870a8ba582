// zephrin-encdb: runs SQL on an encrypted database through the database layer, on the simulated
// host, or writes a plain copy of one for the sqlite3 program.
//
//   zephrin-encdb --root DIR --key-file FILE [OPTIONS] PATH [SQL]
//   zephrin-encdb --root DIR --key-file FILE [OPTIONS] decrypt PATH OUT
//
// PATH is a simulated path on a card ("/media/mmc/..."), below the sandbox root DIR, without "."
// or ".." in it (the layer takes none). FILE holds the key as 32, 48 or 64 hex digits (never on
// the command line). Without SQL the statements come from --sql-file or standard input. A missing
// database is made only with --create, with a plain header of --header zero bytes, as the Java
// side does: as a draft under a short name of its own beside PATH, moved to PATH only when the
// run succeeds and nothing has appeared there meanwhile, and removed when it does not; a path
// whose database could not be written later (its journal would not fit beside it), or beside
// which a journal is left of a database that is gone, is refused. A journal or temporary file is
// made only where SQLite asks to create one (java_side.h): the hot-journal check and the rollback
// make none. A database that exists under such a path is opened read-only, so that a write is
// refused before it starts instead of failing once committed. OUT is a path of this machine,
// replaced only by a whole copy of what a reader of the database sees at one moment, read under
// SQLite's read lock (a hot journal rolled back first, a write under way waited for), that starts
// as every SQLite database does. SQLite's temporary files go to the database's own directory, the
// only place on the card the layer is sure to take them; a locked database is retried for
// --timeout ms. Every database SQLite opens or makes passes the guards of guards.h first: a file
// that does not read as a database with the key and header given is refused before SQLite reads
// it (judged under SQLite's shared lock, as it stands between writes), and said to be what it is
// (shorter than the header, not of the encrypted layout, or not decrypting to a database: a wrong
// key or header length), and so is a file with a second name or a name another file of a database
// has; a guard that cannot make its look refuses. The database is read before the SQL runs, so
// that it is judged whatever the SQL. A run that fails after its SQL committed a change to a
// database file says that the change stays. Nothing a run prints, and no OUT, lands on a card.
#include <signal.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "simhost/host.h"
#include "zdatabase/os_unix.h"
#include "zlibc/errno.h"
#include "zlibc/syscalls.h"
#include "zlibc/types.h"
#include "ztools/files.h"
#include "ztools/output.h"

#include "guards.h"
#include "java_side.h"

namespace {

namespace host = zlibc::host;

using encdb::gCause;
using encdb::gHeader;
using encdb::gKey;
using encdb::gRefusal;
using encdb::hostError;
using encdb::kDeepestTemporaryDirectory;
using encdb::kLongestPath;
using encdb::whyUnwritable;

constexpr int kDefaultTimeoutMs = 5000;

constexpr const char* kHelp =
    "usage: zephrin-encdb --root DIR --key-file FILE [OPTIONS] PATH [SQL]\n"
    "       zephrin-encdb --root DIR --key-file FILE [OPTIONS] decrypt PATH OUT\n"
    "Runs SQL on an encrypted database on the simulated card (PATH begins with /media/mmc/ or\n"
    "/media/usd/, below the sandbox root DIR), or writes a plain copy of it to OUT for sqlite3.\n"
    "  --root DIR        the sandbox root (required)\n"
    "  --key-file FILE   the key as 32, 48 or 64 hex digits (required)\n"
    "  --header N        plain header length in bytes, 0 to 1048576 (default 0)\n"
    "  --create          make PATH when it does not exist (default: a missing database is an error)\n"
    "  --sql-file FILE   read the SQL from FILE (default: the SQL argument, else standard input)\n"
    "  --timeout MS      retry a locked database for MS milliseconds, 0 to 3600000 (default 5000)\n"
    "  --help            print this and exit\n";

int usageError(const std::string& message) {
    std::fprintf(stderr, "zephrin-encdb: %s (zephrin-encdb --help lists the options)\n", message.c_str());
    return 2;
}

// The key from `file`: 0, or the exit code with the reason in `error` (1 when the file cannot be
// read, 2 when it holds no key).
int readKey(const std::string& file, std::string* error) {
    std::vector<std::uint8_t> bytes;
    if (!ztools::readWholeFile(file, &bytes, error, 4096)) return 1;
    std::string hex;
    for (std::uint8_t c : bytes)
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') hex += static_cast<char>(c);
    explicit_bzero(bytes.data(), bytes.size());
    bool ok = hex.size() == 32 || hex.size() == 48 || hex.size() == 64;
    for (std::size_t i = 0; ok && i < hex.size(); i += 2) {
        unsigned value = 0;
        ok = std::isxdigit(static_cast<unsigned char>(hex[i])) && std::isxdigit(static_cast<unsigned char>(hex[i + 1])) &&
             std::sscanf(hex.c_str() + i, "%2x", &value) == 1;
        gKey.push_back(static_cast<unsigned char>(value));
    }
    explicit_bzero(hex.data(), hex.size());
    if (ok) return 0;
    *error = "holds no key of 32, 48 or 64 hex digits";
    return 2;
}

// Moves the database this run made under `made` to `path`, unless anything has appeared at `path`
// meanwhile (another run's database is never replaced): empty, or why it was not moved.
std::string moveIntoPlace(const std::string& made, const std::string& path) {
    // What was checked before the draft was made is checked again: a journal or log that appeared
    // beside PATH meanwhile would be rolled into the database once it has that name.
    if (const std::string why = encdb::whyNotMade(path); !why.empty()) return why;
    const int error = encdb::putInPlace(made, path);
    if (error == 0) return "";
    if (error == EEXIST)
        return path + " appeared while this run made it: it is left as it is, and the database this run made is removed";
    return "cannot create " + path + ": " + std::strerror(error);
}

// Retries a locked database in real time (the layer's own sleep rounds every wait up to whole
// seconds).
struct Busy {
    long timeoutMs;
    timespec start;
};

long elapsedMs(const timespec& start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

int retryWhileBusy(void* context, int count) {
    auto* busy = static_cast<Busy*>(context);
    if (count == 0) clock_gettime(CLOCK_MONOTONIC, &busy->start);
    if (elapsedMs(busy->start) >= busy->timeoutMs) return 0;
    ::usleep(count < 10 ? 1000 : 5000);
    return 1;
}

// Why `path` cannot be a database here, or empty. A missing database that may be made is made
// as a draft beside it, given in `made` (empty when `path` exists): no other run sees it or uses
// it before it is whole.
std::string checkPath(const std::string& path, bool create, std::string* made) {
    if (path.rfind("/media/mmc/", 0) != 0 && path.rfind("/media/usd/", 0) != 0)
        return path + ": not on a card (the path must begin with /media/mmc/ or /media/usd/)";
    if (encdb::hasDotComponent(path))
        return path + ": refused: the database layer takes no path with a \".\" or \"..\" in it (such a path "
                      "could lead off the card or give one file a second name)";
    if (path.size() > kLongestPath)
        return path + ": name too long (the database layer takes paths of at most " + std::to_string(kLongestPath) +
               " characters)";
    const std::string dir = path.substr(0, path.rfind('/'));
    host::StatRecord st;
    if (zlibc::stat(dir.c_str(), &st) != 0)
        return "the directory " + dir + " of " + path + ": " + hostError(zlibc::get_errno());
    if ((st.mode & host::kModeTypeMask) != host::kModeDirectory) return "the directory " + dir + ": Not a directory";
    if (zlibc::stat(path.c_str(), &st) != 0) {
        const int error = zlibc::get_errno();
        if (error != host::kENOENT) return path + ": " + hostError(error);
        if (!create) return path + " does not exist (give --create to make it)";
        // Nothing is made where the database could not be written later, or its draft not now.
        if (const std::string why = encdb::whyNotMade(path); !why.empty()) return why;
        int failure = 0;
        const std::string draft = encdb::makeBeside(path, &failure);
        if (draft.empty()) return encdb::cannotCreate(path, failure);
        encdb::nameDraft(path, draft);
        *made = draft;
    } else if ((st.mode & host::kModeTypeMask) != host::kModeRegular) {
        return path + ": not a regular file";
    }
    return "";
}

// A full card or the file-size limit behind an I/O error of SQLite (the layer reports either as
// "disk I/O error"), in words; empty for any other failure. `file` names the database whose write
// failed: the layer keeps the host's errno of a database file's failed write. A journal's is left
// in the thread's errno: then it is PATH's when the run has no other database, and `file` is empty
// where that cannot be told.
std::string writeFailure(sqlite3* db, int rc, const std::string& path, std::string* file) {
    if ((rc & 0xff) != SQLITE_IOERR && (rc & 0xff) != SQLITE_FULL) return "";
    int error = 0, databases = 0;
    for (int i = 0; const char* schema = sqlite3_db_name(db, i); ++i) {
        const char* name = sqlite3_db_filename(db, schema);
        if (i == 1 || name == nullptr || *name == 0) continue;  // TEMP, or a database in memory
        ++databases;
        int failed = 0;
        if (error == 0 && sqlite3_file_control(db, schema, SQLITE_LAST_ERRNO, &failed) == SQLITE_OK && failed != 0) {
            error = failed;
            *file = encdb::shown(name);
        }
    }
    if (error == 0) {
        error = zlibc::get_errno();
        *file = databases == 1 ? path : "";
    }
    if (error == host::kENOSPC) return "the card is full (" + hostError(error) + ")";
    if (error == host::kEFBIG) return hostError(error) + " (the file-size limit)";
    return "";
}

// Whether decrypted bytes begin as every SQLite database does.
bool startsAsSqlite(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view header = encdb::kSqliteHeader;
    return size >= header.size() && std::memcmp(bytes, header.data(), header.size()) == 0;
}

// Refuses, before it changes anything, a journal mode that could cost a database its data: WAL,
// which the layer cannot keep (it has no shared memory: once switched, no later run could open the
// database), and OFF or MEMORY, under which a run killed in a write leaves it half-written.
int refuseJournalModes(void*, int action, const char* pragma, const char* value, const char*, const char*) {
    if (action != SQLITE_PRAGMA || pragma == nullptr || value == nullptr || sqlite3_stricmp(pragma, "journal_mode") != 0)
        return SQLITE_OK;
    // The mode SQLite takes the value for: the first, in its own order, that the value begins
    // (so "w" is WAL and "of" OFF); none leaves the mode as it is.
    const char* mode = nullptr;
    for (const char* m : {"DELETE", "PERSIST", "OFF", "TRUNCATE", "MEMORY", "WAL"})
        if (sqlite3_strnicmp(value, m, static_cast<int>(std::strlen(value))) == 0) {
            mode = m;
            break;
        }
    if (mode == nullptr || std::strcmp(mode, "DELETE") == 0 || std::strcmp(mode, "PERSIST") == 0 ||
        std::strcmp(mode, "TRUNCATE") == 0)
        return SQLITE_OK;
    gRefusal = std::strcmp(mode, "WAL") == 0
                   ? "PRAGMA journal_mode = WAL is refused: the database layer has no shared memory, so no later run "
                     "could open a database in WAL mode"
                   : std::string("PRAGMA journal_mode = ") + mode +
                         " is refused: without a journal on the card, a run killed in a write would leave its database "
                         "half-written";
    return SQLITE_DENY;
}

void forgetRolledBackWrites(void*) { encdb::forgetRolledBackWrites(); }

// Runs the statements of `sql` in turn, printing each row's columns with '|' between them, until
// one fails: SQLITE_OK, or its error code (sqlite3_errmsg tells it).
int runStatements(sqlite3* db, const std::string& sql) {
    const char* next = sql.c_str();
    while (*next != 0) {
        sqlite3_stmt* statement = nullptr;
        encdb::forgetLayerFailures();
        int rc = sqlite3_prepare_v2(db, next, -1, &statement, &next);
        if (rc != SQLITE_OK) return rc;
        if (statement == nullptr) continue;  // only spaces or a comment
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            const int columns = sqlite3_column_count(statement);
            for (int i = 0; i < columns; ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                std::printf("%s%s", i ? "|" : "", text ? reinterpret_cast<const char*>(text) : "");
            }
            std::printf("\n");
        }
        sqlite3_finalize(statement);
        if (rc != SQLITE_DONE) return rc;
    }
    return SQLITE_OK;
}

// Opens the database `path`, kept in the file `file` (its own name, or the one it is made under),
// with a locked database retried through `busy`; null with the line printed. Every database SQLite
// opens passes the guards of guards.h at the VFS first: one that does not decrypt to a database
// with this key and header is refused before SQLite reads it, each time it takes its shared lock
// (that is, at the first read, not here; SQLite would take a journal beside it, read with the
// wrong key, for a stale one and remove it, and with it the only way back from a killed write).
// The VFS opens a database that could not be written read-only: a write is refused before it
// starts (with a journal that cannot be made or removed, it would fail, or fail once committed).
sqlite3* openDatabase(const std::string& path, const std::string& file, Busy* busy) {
    // The directory of the database, as the layer's temporary files must lie on a card; where it
    // leaves no room for their names, SQLite keeps them in memory.
    const std::string dir = path.substr(0, path.rfind('/'));
    sqlite3_temp_directory = sqlite3_mprintf("%s", dir.c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, encdb::kVfs) != SQLITE_OK ||
        (dir.size() > kDeepestTemporaryDirectory &&
         sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr) != SQLITE_OK)) {
        if (!gRefusal.empty())
            std::fprintf(stderr, "zephrin-encdb: %s\n", gRefusal.c_str());
        else
            std::fprintf(stderr, "zephrin-encdb: cannot open %s: %s\n", path.c_str(),
                         !gCause.empty() ? gCause.c_str() : db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_handler(db, retryWhileBusy, busy);
    sqlite3_set_authorizer(db, refuseJournalModes, nullptr);
    sqlite3_rollback_hook(db, forgetRolledBackWrites, nullptr);
    return db;
}

// Runs `sql` on the database `path`, kept in the file `file`. The database is read first, whatever
// the SQL, so that it passes the guards' look even where the SQL reads nothing of it: a wrong key
// or header is refused, never taken for a right one.
int runSql(const std::string& path, const std::string& file, const std::string& sql, long timeoutMs) {
    Busy busy{timeoutMs, {}};
    sqlite3* db = openDatabase(path, file, &busy);
    if (db == nullptr) return 1;
    int rc = sqlite3_exec(db, "PRAGMA main.schema_version", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = runStatements(db, sql);
    if (rc != SQLITE_OK) {
        std::string text = sqlite3_errmsg(db), failed;
        if (const std::string layer = encdb::layerFailure(db); !layer.empty())
            text = layer;
        else if (!gRefusal.empty())
            text = gRefusal;
        else if ((rc & 0xff) == SQLITE_BUSY && !encdb::gTorn.empty())
            text = encdb::gTorn + ", looked at again for --timeout (" + std::to_string(timeoutMs) + " ms)";
        else if (const std::string unwritable = whyUnwritable(path); (rc & 0xff) == SQLITE_READONLY && !unwritable.empty())
            text = "cannot write " + path + ": " + unwritable + "; it can only be read";
        else if ((rc & 0xff) == SQLITE_READONLY && file != path)
            text += " (a run that makes a database only reads the others: it removes the new one when it fails, and a "
                    "change to another would stay without it)";
        else if (const std::string cause = writeFailure(db, rc, path, &failed); !cause.empty())
            text = "cannot write " + (failed.empty() ? "a database of the run, or its journal" : failed) + ": " + cause;
        else if (!gCause.empty()) text += " (" + gCause + ")";
        else if (rc == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT) text += " (a wrong key or header length?)";
        // What the statements before the failed one committed stays, unless the database is a
        // new one, which goes with the failed run: nobody should run that SQL again whole.
        if (encdb::aCommitOfTheStatementWasDone() && file == path)
            text += " (its commit across databases was done all the same, and stays committed with what the SQL committed "
                    "before it)";
        else if (encdb::aCommitChangedAFile() && file == path)
            text += " (what the SQL committed before this stays committed)";
        std::fprintf(stderr, "zephrin-encdb: %s\n", text.c_str());
    }
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : 1;
}

// What the standard descriptor `fd` writes that may be a file on a card, in words, or empty (a
// terminal, a pipe, a file elsewhere): a file in or below a card's directory, or mounted from
// there, a file with more than one name on a card's file system (one of them may be on the card),
// or one whose place could not be told.
std::string cardWrittenBy(const std::string& root, int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::string("a descriptor that could not be looked at: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "";
    const encdb::CardPlace place = encdb::cardHoldingFile(root, fd);
    if (!place.unseen.empty()) return "a file that could lie on a card (" + place.unseen + ")";
    if (!place.card.empty()) return "a file on the card " + place.card;
    if (st.st_nlink > 1 && place.onACardsDevice)
        return "a file with " + std::to_string(st.st_nlink) + " names on the cards' file system";
    return "";
}

// Why decrypt must not write OUT, or empty: a plain copy is never written on a card (where it
// would replace a database, its journal or another run's file, or take a name one of them needs),
// nor over the key file.
std::string whyNotAnOutput(const std::string& root, const std::string& out, const std::string& keyFile) {
    const std::size_t slash = out.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : out.substr(0, slash);
    const encdb::CardPlace place = encdb::cardHolding(root, dir);
    if (!place.unseen.empty()) return out + ": refused: " + place.unseen + ", so it could lie on a card";
    if (!place.card.empty())
        return out + ": refused: it lies on the card " + place.card + " (a plain copy is never written among the databases)";
    struct stat o, k;
    if (::stat(out.c_str(), &o) != 0)
        return errno == ENOENT || errno == ENOTDIR ? "" : out + ": refused: it could not be looked at: " + std::strerror(errno);
    if (::stat(keyFile.c_str(), &k) != 0)
        return out + ": refused: the key file could not be looked at, to tell it from OUT: " + std::strerror(errno);
    if (o.st_dev == k.st_dev && o.st_ino == k.st_ino) return out + ": refused: it is the key file";
    return "";
}

// Copies what a reader of the database sees at one moment, committed data only: the file's bytes,
// read through the layer while SQLite's read lock is held, once a hot journal beside it has been
// rolled back (as every run does) and a write under way has ended (waited for up to `timeoutMs`).
int decrypt(const std::string& path, const std::string& out, long timeoutMs, const std::string& root,
            const std::string& keyFile) {
    if (const std::string why = whyNotAnOutput(root, out, keyFile); !why.empty()) {
        std::fprintf(stderr, "zephrin-encdb: %s\n", why.c_str());
        return 1;
    }
    host::StatRecord st;
    if (zlibc::stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "zephrin-encdb: cannot open %s: %s\n", path.c_str(), hostError(zlibc::get_errno()).c_str());
        return 1;
    }
    std::string made;
    if (const std::string problem = checkPath(path, false, &made); !problem.empty()) {
        std::fprintf(stderr, "zephrin-encdb: %s\n", problem.c_str());
        return 1;
    }
    Busy busy{timeoutMs, {}};
    sqlite3* db = openDatabase(path, path, &busy);
    if (db == nullptr) return 1;
    // The deferred transaction takes the read lock with its first read and keeps it to the end.
    int rc = sqlite3_exec(db, "BEGIN; PRAGMA schema_version;", nullptr, nullptr, nullptr);
    std::vector<std::uint8_t> plain;
    sqlite3_file* file = nullptr;
    sqlite3_int64 size = 0;
    if (rc == SQLITE_OK) rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file);
    if (rc == SQLITE_OK) rc = file->pMethods->xFileSize(file, &size);
    if (rc == SQLITE_OK) {
        plain.resize(static_cast<std::size_t>(size));
        rc = size == 0 ? SQLITE_OK : file->pMethods->xRead(file, plain.data(), static_cast<int>(size), 0);
    }
    std::string why, failed;
    if (const std::string layer = rc != SQLITE_OK ? encdb::layerFailure(db) : ""; !layer.empty())
        why = gRefusal = layer;  // names the file, and says it all
    else if ((rc & 0xff) == SQLITE_BUSY)
        why = (encdb::gTorn.empty() ? "another run kept it locked past" : encdb::gTorn + ", looked at again for") +
              " --timeout (" + std::to_string(timeoutMs) + " ms)";
    else if (rc != SQLITE_OK && (why = writeFailure(db, rc, path, &failed)).empty())  // a rollback on a full card, say
        why = !gRefusal.empty() ? gRefusal : !gCause.empty() ? gCause : sqlite3_errstr(rc);
    sqlite3_close(db);  // ends the transaction and its lock
    if (!why.empty() && why == gRefusal) {  // a guard's line names the file, and says it all
        std::fprintf(stderr, "zephrin-encdb: %s\n", why.c_str());
        return 1;
    }
    if (!why.empty()) {
        std::fprintf(stderr, "zephrin-encdb: cannot copy %s: %s (%s not written)\n", path.c_str(), why.c_str(), out.c_str());
        return 1;
    }
    // An empty database (its header alone) copies as an empty file, which SQLite reads as one.
    if (!plain.empty() && !startsAsSqlite(plain.data(), plain.size())) {
        std::fprintf(stderr,
                     "zephrin-encdb: %s does not decrypt to an SQLite database: a wrong key or header length "
                     "(%s not written)\n",
                     path.c_str(), out.c_str());
        return 1;
    }
    std::string error;
    if (!ztools::writeWholeFile(out, plain.data(), plain.size(), &error)) {
        std::fprintf(stderr, "zephrin-encdb: cannot write %s: %s\n", out.c_str(), error.c_str());
        return 1;
    }
    return 0;
}

// A whole number in [low, high] for `option`; false with the message printed.
bool number(const char* option, const std::string& text, long low, long high, long* out) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || errno != 0 || v < low || v > high) {
        usageError(std::string(option) + " takes a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high) + ", not \"" + text + "\"");
        return false;
    }
    *out = static_cast<long>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    ztools::checkOutputAtExit("zephrin-encdb");
    // Nothing is written on a card but through the database layer: a standard output or error
    // that is a file there (a database, a journal, any file a run may open) refuses the run before
    // anything is written, the line of a refused standard error going nowhere.
    const char* cardsOf = nullptr;  // the sandbox root, as the options below take it
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--root") cardsOf = argv[i + 1];
        if (a == "--root" || a == "--key-file" || a == "--header" || a == "--sql-file" || a == "--timeout") ++i;
    }
    if (cardsOf != nullptr) {
        if (!cardWrittenBy(cardsOf, 2).empty()) return 1;
        if (const std::string what = cardWrittenBy(cardsOf, 1); !what.empty()) {
            std::fprintf(stderr, "zephrin-encdb: standard output is %s: refused (nothing a run prints is written among the "
                                 "databases); nothing was run\n", what.c_str());
            return 1;
        }
    }
    // A reader that left is a failed write, said and failing the run (a database it made goes),
    // not an end by SIGPIPE that leaves the database behind.
    ::signal(SIGPIPE, SIG_IGN);
    std::string root, keyFile, sqlFile;
    bool create = false;
    long header = 0, timeoutMs = kDefaultTimeoutMs;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (a == "--create") {
            create = true;
        } else if (a == "--root" || a == "--key-file" || a == "--header" || a == "--sql-file" || a == "--timeout") {
            if (i + 1 >= argc) return usageError(a + " needs a value");
            const std::string v = argv[++i];
            if (a == "--root") root = v;
            else if (a == "--key-file") keyFile = v;
            else if (a == "--sql-file") sqlFile = v;
            else if (a == "--header" && !number("--header", v, 0, encdb::kMaxHeader, &header)) return 2;
            else if (a == "--timeout" && !number("--timeout", v, 0, 3600000, &timeoutMs)) return 2;
        } else if (a.size() > 1 && a[0] == '-') {
            return usageError("unknown option " + a);
        } else {
            rest.push_back(a);
        }
    }
    gHeader = static_cast<int>(header);
    if (root.empty()) return usageError("no sandbox root: give --root DIR");
    if (keyFile.empty()) return usageError("no key: give --key-file FILE");
    const bool decrypting = !rest.empty() && rest[0] == "decrypt";
    if (decrypting ? rest.size() != 3 : rest.empty() || rest.size() > 2)
        return usageError(decrypting ? "decrypt takes PATH and OUT" : "give PATH and at most one SQL argument");
    if (!decrypting && rest.size() == 2 && !sqlFile.empty()) return usageError("give the SQL either as an argument or with --sql-file");
    std::string error;
    if (const int refused = readKey(keyFile, &error); refused != 0) {
        std::fprintf(stderr, "zephrin-encdb: the key file %s: %s\n", keyFile.c_str(), error.c_str());
        return refused;
    }
    struct stat rootStat;
    const bool rootFound = ::stat(root.c_str(), &rootStat) == 0;
    if (!rootFound || !S_ISDIR(rootStat.st_mode)) {
        std::fprintf(stderr, "zephrin-encdb: the sandbox root %s: %s\n", root.c_str(),
                     rootFound ? "Not a directory" : std::strerror(errno));
        return 1;
    }
    int rc = 1;
    std::string made;
    std::string sql;
    if (!decrypting && rest.size() == 2) {
        sql = rest[1];
    } else if (!decrypting && !sqlFile.empty()) {
        std::vector<std::uint8_t> bytes;
        if (!ztools::readWholeFile(sqlFile, &bytes, &error)) {
            std::fprintf(stderr, "zephrin-encdb: the SQL file %s: %s\n", sqlFile.c_str(), error.c_str());
            return 1;
        }
        sql.assign(bytes.begin(), bytes.end());
    } else if (!decrypting && !ztools::readStandardInput(&sql, &error)) {
        std::fprintf(stderr, "zephrin-encdb: %s\n", error.c_str());
        return 1;
    }
    // SQLite reads SQL up to its first NUL byte: what follows would be dropped without a word.
    if (const std::size_t nul = sql.find('\0'); nul != std::string::npos) {
        std::fprintf(stderr, "zephrin-encdb: the SQL holds a NUL byte (byte %zu of %zu): refused, nothing was run\n", nul + 1,
                     sql.size());
        return 2;
    }
    simhost::setRoot(root);
    // File names are names, never URIs: a URI's parameters (vfs=, nolock=, immutable=) would open
    // a database past the guards and the locks.
    sqlite3_config(SQLITE_CONFIG_URI, 0);
    encdb::install();
    if (decrypting) {
        rc = decrypt(rest[1], rest[2], timeoutMs, root, keyFile);
    } else if (const std::string problem = checkPath(rest[0], create, &made); !problem.empty()) {
        std::fprintf(stderr, "zephrin-encdb: %s\n", problem.c_str());
    } else {
        rc = runSql(rest[0], made.empty() ? rest[0] : made, sql, timeoutMs);
        // Output that did not arrive fails the run too (known for sure only once it is flushed).
        // Where the SQL committed a change to an existing database, that stays: the line says so,
        // so that nobody runs it again for the output alone.
        const bool committed = encdb::aCommitChangedAFile() && made.empty();
        if (!ztools::flushStandardOutput(committed ? "the SQL ran, and what it changed stays committed: only its output was lost" : ""))
            rc = 1;
        // A database this run made takes its name only when the run succeeded; else it goes: no
        // empty or half-made database is left for the next run to take for a real one, and what
        // another run made under that name meanwhile stays.
        if (!made.empty()) {
            if (rc == 0) {
                if (const std::string refused = moveIntoPlace(made, rest[0]); !refused.empty()) {
                    std::fprintf(stderr, "zephrin-encdb: %s\n", refused.c_str());
                    rc = 1;
                }
            }
            if (rc != 0) encdb::removeFile(made);
            encdb::removeFile(made + "-journal");
        }
    }
    explicit_bzero(gKey.data(), gKey.size());
    return rc;
}
