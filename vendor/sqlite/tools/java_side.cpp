#include "java_side.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "simhost/host.h"
#include "zdatabase/os_unix.h"
#include "zlibc/errno.h"
#include "zlibc/types.h"

#include "guards.h"

namespace encdb {
namespace {

namespace host = zlibc::host;

// Names drawn before giving up (one is taken only by chance, or in a directory where every name
// fails to be made).
constexpr int kDraftTries = 64;

// The database a --create run makes (as given) and its draft's path; empty when it makes none.
std::string gPath, gDraft;

// The layer's default VFS, under "encdb".
sqlite3_vfs* gLayer = nullptr;
// Whether the open under way asked SQLite's VFS to create its file, and a new one.
thread_local bool tCreating = false;
thread_local bool tFresh = false;

// Makes the new file `name` in `dir` holding a plain header of zero bytes. The name is made new
// (exclusive create, no link followed): anything planted there is refused, never followed or
// truncated. 0, or Linux's errno with nothing left.
int makeHeaderFile(int dir, const std::string& name) {
    const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    const std::vector<char> zeros(static_cast<std::size_t>(gHeader), 0);
    std::size_t done = 0;
    while (done < zeros.size()) {
        const ssize_t n = ::write(fd, zeros.data() + done, zeros.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const int error = done == zeros.size() ? 0 : errno ? errno : EIO;
    ::close(fd);
    if (error != 0) ::unlinkat(dir, name.c_str(), 0);
    return error;
}

// `count` letters or digits drawn at random.
std::string randomName(std::size_t count) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    std::string name;
    for (std::size_t i = 0; i < count; ++i) name += kChars[random() % (sizeof kChars - 1)];
    return name;
}

// The Java side's answer: the one key and header for every file, and a missing file made when
// the open asks to create it. A new file that is there already is refused.
int keyInfo(const char* path, void** key, int* keyLength, int* headerLength) {
    if (tCreating) {
        const CardDirectory dir(path);
        struct stat st;
        if (dir.fd < 0) {
            gCause = "cannot create " + shown(path) + ": " + linuxError(errno);
            return -1;
        }
        if (::fstatat(dir.fd, nameOf(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (tFresh) {
                gCause = "cannot create " + shown(path) + ": it is there already";
                return -1;
            }
        } else if (errno != ENOENT) {
            gCause = "cannot create " + shown(path) + ": whether it is there could not be looked at: " + linuxError(errno);
            return -1;
        } else if (!makeFile(path, tFresh)) {
            return -1;
        }
    }
    auto* copy = static_cast<unsigned char*>(std::malloc(gKey.size()));
    if (copy == nullptr) return -1;
    std::memcpy(copy, gKey.data(), gKey.size());
    *key = copy;
    *keyLength = static_cast<int>(gKey.size());
    *headerLength = gHeader;
    return 1;
}

void keyFree(void* key) {
    explicit_bzero(key, gKey.size());
    std::free(key);
}

// A database as the VFS hands it to SQLite: a head of its own before the layer's file, so that
// taking SQLite's shared lock on it passes the guards' look at its bytes first, and so that a
// commit tells whether it changed the file.
struct Guarded {
    sqlite3_file base;
    sqlite3_file* layer;  // the layer's file, after this head
    const char* path;     // as SQLite opened it, which keeps it to the close
    int fd;               // the Linux descriptor behind the layer's onto it, -1 when there is none
    bool written;         // written (or cut) by the write transaction under way
    bool rollingBack;     // a hot journal is being rolled back into it
    bool synced;          // synced, its journal naming this run's super-journal, for the commit under way
};
constexpr int kHead = static_cast<int>((sizeof(Guarded) + 15) & ~std::size_t{15});

sqlite3_file* layerOf(sqlite3_file* file) { return reinterpret_cast<Guarded*>(file)->layer; }

// The databases open in this run, and whether a commit of this run changed one.
std::vector<Guarded*> gOpen;
bool gCommittedAChange = false;

// The lines of the layer's first look that could not be made, first removal that failed and first
// removal whose directory could not be synced since the statement under way began: the one that
// fails it comes first (a failed commit's rollback then fails to remove its journals too).
std::string gUnlooked, gUnremoved, gUnsynced;
// Whether a commit across databases of the statement under way was done (its super-journal gone).
bool gCommittedInStatement = false;
// The super-journal of this run's commit across databases under way.
std::string gSuperJournal;

// SQLite asks whether a journal is there before it takes it for hot and again before it plays it
// back, and whether the super-journal it names is there (where it is not, the commit finished);
// the layer answers an error where it could not look, which fails the run.
int accessInLayer(sqlite3_vfs*, const char* path, int flags, int* out) {
    const int rc = gLayer->xAccess(gLayer, path, flags, out);
    if (rc != SQLITE_OK && gUnlooked.empty())
        gUnlooked = shown(path) + ": whether it is there could not be looked at: " + hostError(zlibc::get_errno());
    return rc;
}

// A commit across databases is done once its super-journal is gone after its databases were
// synced, whatever becomes of their journals then (SQLite leaves those it cannot remove for the next
// run, which takes them for a finished commit's): the databases it wrote count as changed. The
// super-journal of a commit that failed before that goes too, and counts nothing.
int deleteInLayer(sqlite3_vfs*, const char* path, int syncDirectory) {
    const int rc = gLayer->xDelete(gLayer, path, syncDirectory);
    if (rc == SQLITE_IOERR_DELETE && gUnremoved.empty())
        gUnremoved = shown(path) + " could not be removed: " + hostError(zlibc::get_errno());
    else if (rc != SQLITE_OK && rc != SQLITE_IOERR_DELETE && gUnsynced.empty())
        gUnsynced = shown(path) + " was removed, but its directory could not be synced: " + hostError(zlibc::get_errno());
    if (rc != SQLITE_IOERR_DELETE && path == gSuperJournal) {
        for (Guarded* g : gOpen) {
            const bool changed = g->synced && g->written;
            gCommittedAChange = gCommittedAChange || changed;
            gCommittedInStatement = gCommittedInStatement || changed;
            g->synced = false;
        }
        gSuperJournal.clear();
    }
    return rc;
}

// The host descriptor the layer's file record holds: the record starts, as the database layer
// lays it out, with SQLite's method table, the open-count and lock-information records, then it.
int layerDescriptor(const sqlite3_file* layer) {
    struct RecordStart {
        const sqlite3_io_methods* methods;
        void* openCount;
        void* lockInfo;
        int fd;
    } start;
    std::memcpy(&start, layer, sizeof start);
    return start.fd;
}

int guardedClose(sqlite3_file* file) {
    auto* g = reinterpret_cast<Guarded*>(file);
    gOpen.erase(std::find(gOpen.begin(), gOpen.end(), g));
    return g->layer->pMethods->xClose(g->layer);
}

// A database is read only as it stands between two writes: under SQLite's shared lock, which no
// run holds while another writes it. There the guards look at it each time the lock is taken; a
// file refused gives the lock back and fails the read with the guard's line, and a look that a
// write met gives it back and asks SQLite to wait and try again, as for any lock. From shared
// straight to exclusive, SQLite rolls a hot journal back (a write transaction takes the reserved
// lock first): its writes, up to the sync that ends it, are no commit's.
int guardedLock(sqlite3_file* file, int level) {
    auto* g = reinterpret_cast<Guarded*>(file);
    sqlite3_file* layer = g->layer;
    int before = SQLITE_LOCK_NONE;  // the lock the layer holds for this file
    layer->pMethods->xFileControl(layer, SQLITE_FCNTL_LOCKSTATE, &before);
    const int rc = layer->pMethods->xLock(layer, level);
    if (level == SQLITE_LOCK_EXCLUSIVE && before == SQLITE_LOCK_SHARED) {
        if (rc == SQLITE_OK) {
            g->rollingBack = true;
        } else {
            // The rollback must wait (another run reads the file). The layer keeps the pending lock it
            // took on the way, where SQLite believes it holds the shared one, and under exclusive
            // locking (which lets no lock go) would take it for a writer's reserved lock when it
            // looks again: the journal for no hot one, and the killed write's half for the data.
            layer->pMethods->xUnlock(layer, SQLITE_LOCK_SHARED);
        }
    }
    if (rc != SQLITE_OK || level != SQLITE_LOCK_SHARED || before != SQLITE_LOCK_NONE) return rc;
    const auto reserved = [layer]() -> std::optional<bool> {
        int held = 0;
        if (layer->pMethods->xCheckReservedLock(layer, &held) != SQLITE_OK) return std::nullopt;
        return held != 0;
    };
    std::string why;
    const Reading reading = whyNotRead(shown(g->path), g->path, g->fd, reserved, &why);
    gTorn = reading == Reading::Torn ? why : "";
    if (reading == Reading::Fine) return SQLITE_OK;
    layer->pMethods->xUnlock(layer, SQLITE_LOCK_NONE);
    if (reading == Reading::Torn) return SQLITE_BUSY;
    gRefusal = why;
    return SQLITE_NOTADB;
}

// A write transaction (or a rollback) has ended once its lock goes below the reserved one.
int guardedUnlock(sqlite3_file* file, int level) {
    auto* g = reinterpret_cast<Guarded*>(file);
    if (level < SQLITE_LOCK_RESERVED) g->written = g->rollingBack = g->synced = false;
    return g->layer->pMethods->xUnlock(g->layer, level);
}

int guardedWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    auto* g = reinterpret_cast<Guarded*>(file);
    g->written = g->written || !g->rollingBack;
    return g->layer->pMethods->xWrite(g->layer, data, amount, offset);
}

int guardedTruncate(sqlite3_file* file, sqlite3_int64 size) {
    auto* g = reinterpret_cast<Guarded*>(file);
    g->written = g->written || !g->rollingBack;
    return g->layer->pMethods->xTruncate(g->layer, size);
}

// SQLite tells the file when it is about to sync it (a rollback's last step, as a commit's) and
// when its transaction has committed, its journal done with, before any lock goes (in every
// locking mode, and for VACUUM too): a commit that wrote the file changed it.
int guardedFileControl(sqlite3_file* file, int op, void* arg) {
    auto* g = reinterpret_cast<Guarded*>(file);
    if (op == SQLITE_FCNTL_SYNC) {
        g->rollingBack = false;
        // A commit across databases passes the super-journal's name with each database's last sync
        // before the super-journal goes.
        g->synced = arg != nullptr && !gSuperJournal.empty() && gSuperJournal == static_cast<const char*>(arg);
    }
    if (op == SQLITE_FCNTL_COMMIT_PHASETWO) {
        gCommittedAChange = gCommittedAChange || g->written;
        g->written = false;
    }
    return g->layer->pMethods->xFileControl(g->layer, op, arg);
}

// Everything else goes to the layer's file as it is.
const sqlite3_io_methods kGuardedMethods = {
    1,
    guardedClose,
    [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
        return layerOf(f)->pMethods->xRead(layerOf(f), data, amount, offset);
    },
    guardedWrite,
    guardedTruncate,
    [](sqlite3_file* f, int flags) { return layerOf(f)->pMethods->xSync(layerOf(f), flags); },
    [](sqlite3_file* f, sqlite3_int64* size) { return layerOf(f)->pMethods->xFileSize(layerOf(f), size); },
    guardedLock,
    guardedUnlock,
    [](sqlite3_file* f, int* out) { return layerOf(f)->pMethods->xCheckReservedLock(layerOf(f), out); },
    guardedFileControl,
    [](sqlite3_file* f) { return layerOf(f)->pMethods->xSectorSize(layerOf(f)); },
    [](sqlite3_file* f) { return layerOf(f)->pMethods->xDeviceCharacteristics(layerOf(f)); },
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Opens through the layer, noting whether the open asked to create the file, and a new one.
int openInLayer(const char* path, sqlite3_file* file, int flags, int* outFlags) {
    tCreating = (flags & SQLITE_OPEN_CREATE) != 0;
    tFresh = (flags & SQLITE_OPEN_EXCLUSIVE) != 0;
    const int rc = gLayer->xOpen(gLayer, path, file, flags, outFlags);
    tCreating = tFresh = false;
    return rc;
}

// Every database SQLite opens passes the guards first (a missing one that is to be made, VACUUM
// INTO's target, those of a new one), and again, for its bytes, each time SQLite takes its shared
// lock; a database that could not be written is opened read-only, so that a write is refused
// before it starts. No WAL is opened: the layer has no shared memory.
int openGuarded(sqlite3_vfs*, const char* path, sqlite3_file* file, int flags, int* outFlags) {
    file->pMethods = nullptr;  // until a file is open: SQLite closes no file it failed to open
    const int type = flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL);
    if (path == nullptr || type != SQLITE_OPEN_MAIN_DB) {
        std::string why;
        if (path != nullptr && type == SQLITE_OPEN_WAL)
            why = shown(path) + ": refused: a write-ahead log, which the database layer cannot keep (it has no shared memory)";
        else if (path != nullptr && type != 0)
            why = whyJournalRefused(path, shown(path));
        if (!why.empty()) {
            gRefusal = why;
            return SQLITE_CANTOPEN;
        }
        const int rc = openInLayer(path, file, flags, outFlags);  // the layer's file, its methods its own
        if (rc == SQLITE_OK && type == SQLITE_OPEN_SUPER_JOURNAL && (flags & SQLITE_OPEN_CREATE)) gSuperJournal = path;
        // The layer draws a temporary file's name where SQLite gives none, and looks whether it is free.
        if (rc == SQLITE_IOERR_ACCESS && path == nullptr && gUnlooked.empty())
            gUnlooked = std::string("a temporary file's name in ") +
                        (sqlite3_temp_directory != nullptr ? sqlite3_temp_directory : "the temporary directory") +
                        ": whether it is free could not be looked at: " + hostError(zlibc::get_errno());
        // SQLite reads a super-journal again once it has rolled back a journal that names it; where
        // it is gone by then, another run rolling back the same commit finished with it first.
        struct stat st;
        if (rc == SQLITE_CANTOPEN && type == SQLITE_OPEN_SUPER_JOURNAL && !(flags & SQLITE_OPEN_CREATE)) {
            const CardDirectory dir(path);
            if (dir.fd >= 0 && ::fstatat(dir.fd, nameOf(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
                gRefusal = shown(path) + " went while this run rolled back its part of the commit it names: another run "
                                         "rolling back that commit finished first, and every database of it is rolled back "
                                         "(run again)";
        }
        return rc;
    }
    const std::string name = shown(path);
    struct stat st;
    const CardDirectory dir(path);
    const bool missing =
        dir.fd >= 0 && ::fstatat(dir.fd, nameOf(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    // A run that makes a database only reads the others it opens, and makes no other: the new one
    // goes when the run fails, and a change committed to another would stay without it.
    const bool besideADraft = !gDraft.empty() && path != gDraft;
    std::string why;
    if (missing && (flags & SQLITE_OPEN_CREATE))
        why = besideADraft ? "cannot create " + name + ": a run that makes a database makes no other (it removes the new one "
                             "when it fails, and the other would stay without it)"
                           : whyNotMade(name);
    else
        why = whyNotOpened(name, path);
    if (!why.empty()) {
        gRefusal = why;
        return SQLITE_CANTOPEN;
    }
    if ((flags & SQLITE_OPEN_READWRITE) && (besideADraft || !whyUnwritable(name).empty()))
        flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    auto* g = reinterpret_cast<Guarded*>(file);
    g->layer = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kHead);
    const int rc = openInLayer(path, g->layer, flags, outFlags);
    if (rc != SQLITE_OK) return rc;
    g->path = path;
    g->fd = simhost::linuxDescriptor(layerDescriptor(g->layer));
    g->written = g->rollingBack = g->synced = false;
    g->base.pMethods = &kGuardedMethods;
    gOpen.push_back(g);
    return SQLITE_OK;
}

}  // namespace

void install() {
    unixSetEncryptionInfoCallback(keyInfo);
    unixSetEncryptionFreeCallback(keyFree);
    static sqlite3_vfs vfs;
    gLayer = sqlite3_vfs_find(nullptr);
    vfs = *gLayer;
    vfs.pNext = nullptr;
    vfs.zName = kVfs;
    vfs.szOsFile = kHead + gLayer->szOsFile;
    vfs.xOpen = openGuarded;
    vfs.xAccess = accessInLayer;
    vfs.xDelete = deleteInLayer;
    sqlite3_vfs_register(&vfs, 0);
}

void forgetLayerFailures() {
    gUnlooked.clear();
    gUnremoved.clear();
    gUnsynced.clear();
    gCommittedInStatement = false;
}

std::string layerFailure(sqlite3* db) {
    switch (sqlite3_extended_errcode(db)) {
        case SQLITE_IOERR_ACCESS: return gUnlooked;
        case SQLITE_IOERR_DELETE: return gUnremoved;
        // The layer's delete syncs the directory once the file is gone: a directory that cannot be
        // opened (SQLITE_CANTOPEN), synced or closed fails it, though the commit or rollback the file
        // was kept for is done (a commit across databases of the statement is said by the run).
        case SQLITE_CANTOPEN:
        case SQLITE_IOERR_DIR_FSYNC:
        case SQLITE_IOERR_DIR_CLOSE:
            return gUnsynced.empty() || gCommittedInStatement
                       ? gUnsynced
                       : gUnsynced + " (the transaction it ended stands: look at the database before running the SQL again)";
        default: return "";
    }
}

bool aCommitOfTheStatementWasDone() { return gCommittedInStatement; }

bool aCommitChangedAFile() { return gCommittedAChange; }

void forgetRolledBackWrites() {
    for (Guarded* g : gOpen) g->written = false;
}

void nameDraft(const std::string& path, const std::string& draft) {
    gPath = path;
    gDraft = draft;
}

std::string shown(const std::string& name) {
    if (gDraft.empty() || name.compare(0, gDraft.size(), gDraft) != 0) return name;
    return name.compare(gDraft.size(), std::string::npos, "-journal") == 0 ? "the journal of " + gPath
           : name.size() == gDraft.size()                                  ? gPath
                                                                           : name;
}

std::string makeBeside(const std::string& path, int* error) {
    const CardDirectory dir(path);
    if (dir.fd < 0) {
        *error = errno;
        return "";
    }
    *error = EEXIST;
    for (int i = 0; i < kDraftTries && *error == EEXIST; ++i) {
        const std::string name = std::string(kDraftPrefix) + randomName(kDraftRandom);
        if (name == nameOf(path)) continue;
        struct stat st;
        *error = makeHeaderFile(dir.fd, name);
        if (*error != 0) continue;
        // A journal of that name would be taken for the new file's: another name is drawn. Where
        // that cannot be looked at, nothing is made.
        const int journal = ::fstatat(dir.fd, (name + "-journal").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? EEXIST : errno;
        if (journal == ENOENT) return directoryOf(path) + "/" + name;
        ::unlinkat(dir.fd, name.c_str(), 0);
        *error = journal;
    }
    return "";
}

std::string cannotCreate(const std::string& shownAs, int error) {
    return "cannot create " + shownAs + ": " +
           (error == EEXIST ? "every name drawn for a file beside it was taken" : linuxError(error));
}

int putInPlace(const std::string& made, const std::string& path) {
    const CardDirectory dir(path);
    if (dir.fd < 0) return errno;
    return ::renameat2(dir.fd, nameOf(made).c_str(), dir.fd, nameOf(path).c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

bool removeFile(const std::string& path) {
    const CardDirectory dir(path);
    return dir.fd >= 0 && ::unlinkat(dir.fd, nameOf(path).c_str(), 0) == 0;
}

// Made whole under a name of its own beside `path` and then put in place, so that there is never
// a file without its header there. That name is no longer than a draft's, whatever `path`'s: any
// journal whose own name the host takes can be made.
bool makeFile(const std::string& path, bool fresh) {
    int error = 0;
    const std::string made = makeBeside(path, &error);
    if (made.empty()) {
        gCause = cannotCreate(shown(path), error);
        return false;
    }
    error = putInPlace(made, path);
    if (error == 0) return true;
    removeFile(made);
    if (error == EEXIST && !fresh) return true;
    gCause = "cannot create " + shown(path) + ": " + (error == EEXIST ? "it appeared meanwhile" : linuxError(error));
    return false;
}

std::string hostError(int error) {
    if (error == host::kELOOP) return "a link";
    for (int e = 1; e < 256; ++e)
        if (simhost::hostErrno(e) == error) return std::strerror(e);
    return "host error " + std::to_string(error);
}

}  // namespace encdb
