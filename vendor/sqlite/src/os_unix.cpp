// SQLite's operating-system layer over the system library's host calls, with encrypted files.
//
// Locking follows SQLite's unix VFS: lock levels on the pending byte, the reserved byte and the
// 510 shared bytes as host record locks; one lock-information record and one open-count record
// per file, keyed by the file's identity word (offset 6 of its status record) and the path hash,
// kept in lists under SQLite's static main mutex. Record locks belong to the process, so closing
// any descriptor of a file drops them all: a file closed while other connections of the process
// hold locks keeps its descriptor on the open-count record's pending list until the last lock goes
// (and a later open of the same path with the same access may take it back).
#include "zdatabase/os_unix.h"

#include <sqlite3.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "quemo/log.h"
#include "zdatabase/encrypted_file.h"
#include "zlibc/errno.h"
#include "zlibc/pthread.h"
#include "zlibc/syscalls.h"
#include "zlibc/stdlib.h"
#include "zlibc/time.h"
#include "zlibc/types.h"
#include "zlibc/unistd.h"

using hollowreed::quemo::log;
namespace h = zlibc::host;

namespace {

// ---- Callbacks ------------------------------------------------------------------------------

// Written once at start-up, read by every open on any thread.
std::atomic<EncryptionInfoCallback> gInfoCallback{nullptr};
// The release callback, loaded next to the info callback by each open. It is called at the end of
// every open whose info callback succeeded, with the key buffer that callback returned, whether
// the open then succeeds or fails.
std::atomic<EncryptionFreeCallback> gFreeCallback{nullptr};

// Logged, together with the number below, as the position of any control operation that
// unixFileControl does not handle.
constexpr const char* kSourcePath = "vendor/sqlite/os_unix.c";
constexpr int kUnknownControlLine = 3404;

// ---- Lock bytes ----------------------------------------------------------------------------

constexpr int kPendingByte = 0x40000000;
// The reserved byte sits right after the pending byte. This lets posixUnlock drop both with one
// record of length 2 starting at kPendingByte.
constexpr int kReservedByte = kPendingByte + 1;
// The shared range starts right after the reserved byte.
constexpr int kSharedFirst = kPendingByte + 2;
// 510 bytes starting at kSharedFirst, which is 0x40000002 through 0x400001FF.
constexpr int kSharedSize = 510;

// SQLite's whole-file-locking flag of the file record.
constexpr int kWholeFileLocking = 0x02;

// ---- Records ----------------------------------------------------------------------------------

struct LockKey {
    std::uint32_t identity;  // word at offset 6 of the status record
    std::uint32_t pathHash;
    // The lists search by this member-wise comparison, so both the identity word and the path hash
    // must match.
    bool operator==(const LockKey&) const = default;
};

// One record per key for the whole process, shared by every open UnixFile of that file. Record
// locks belong to the process, so the per-connection lock levels are combined here.
struct LockInfo {
    LockKey key;
    int sharedCount;  // connections of this process holding SHARED
    int lockType;     // the strongest lock the process holds
    // The number of UnixFiles pointing at this record. releaseLockInfo unlinks and frees the
    // record when it drops to zero.
    int refs;
    // Doubly linked from gLockList. prev is null only at the head, which is why removal must
    // update gLockList in that case.
    LockInfo* next;
    LockInfo* prev;
};

// A descriptor kept for reuse, with the access flags it was opened with, the path it was opened
// by (the copy follows the record) and, once parked, the file's identity: a later open takes it
// back only for the same path naming the same file.
struct UnusedFd {
    // Stays -1 until unixOpen stores the descriptor it opened or reused.
    int fd;
    // The SQLite open flags that ended the open, after any read-only fallback. Only their
    // read/write bits are compared on reuse.
    int flags;
    UnusedFd* next;
    // Filled from the descriptor's status when posixClose parks it; zero before that.
    std::uint32_t device;
    std::uint32_t inode;
    // Points just past the record, into the same allocation, so freeing the record frees the path
    // too.
    char* path;
};

// A spare-descriptor record for a path, without a descriptor.
UnusedFd* newUnusedFd(const char* path) {
    const std::size_t length = std::strlen(path);
    // One allocation holds the record and the path with its terminator. For example,
    // "/media/mmc/a.db" has length 15, so 16 bytes follow the record.
    auto* u = static_cast<UnusedFd*>(sqlite3_malloc(static_cast<int>(sizeof(UnusedFd) + length + 1)));
    if (u == nullptr) return nullptr;
    // u + 1 is the first byte after the struct, which is where the path copy goes.
    u->path = reinterpret_cast<char*>(u + 1);
    u->fd = -1;
    u->flags = 0;
    u->next = nullptr;
    u->device = u->inode = 0;
    std::memcpy(u->path, path, length + 1);
    return u;
}

// The per-file partner of LockInfo, holding the same key. It counts locks across connections, so a
// descriptor's close can wait until no connection of the process holds a lock.
struct OpenCount {
    LockKey key;
    // The number of UnixFiles referencing this record. At zero, releaseOpenCount closes every
    // parked descriptor and frees the record.
    int refs;
    int locks;        // connections holding any lock
    UnusedFd* unused;  // descriptors waiting for the last lock to go
    OpenCount* next;
    OpenCount* prev;
};

// Heads of the two lists. The shown code reads and changes them only while holding the main mutex.
LockInfo* gLockList = nullptr;
OpenCount* gOpenList = nullptr;

// SQLite allocates szOsFile bytes for this and passes it as sqlite3_file*. methods comes first so
// it lines up with sqlite3_file's method pointer. A null methods marks a file that is not open,
// and every close function returns at once on it.
struct UnixFile {
    const sqlite3_io_methods* methods;
    OpenCount* open;
    LockInfo* lock;
    // The host descriptor, or -1 when there is none.
    int h;
    int dirfd;
    // This connection's own SQLite lock level. LockInfo::lockType holds the strongest level across
    // the process.
    unsigned char lockType;
    int lastErrno;
    char* lockingContext;  // dot-file locking: the lock file's path
    // The spare record, present only for main databases. It is owned here until posixClose parks
    // it on the open-count list or closeUnixFile frees it.
    UnusedFd* unused;
    int fileFlags;
    int encrypted;
    // The header length, key length and key copy come from the encryption callback. They are
    // passed to every encrypted read, write, truncate and size query.
    int headerLength;
    int keyLength;
    std::uint8_t* key;
    // The normalised path's hash, which becomes half of the lock key in findLockInfo.
    std::uint32_t pathHash;
};

enum class Locking { Posix, None, DotFile };

// Hung on each registered VFS as pAppData. unixOpen reads it to pick the locking method for main
// databases.
struct VfsKind {
    Locking locking;
    int fileFlags;
};

// SQLite returns the same static mutex on every call with this type, so all list updates in this
// file serialise on one lock.
sqlite3_mutex* mainMutex() { return sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_MAIN); }

// Callers read this straight after the failing call, before logging or any other call that could
// leave a different value.
int hostErrno() { return zlibc::get_errno(); }

// Whether a look at a path that failed with `e` found that nothing is there: a missing name, a
// component that is not a directory, or a name too long to exist. Any other failure (no descriptor
// to spare, an I/O error) saw nothing, and answers neither "there" nor "not there".
bool nothingThere(int e) { return e == h::kENOENT || e == h::kENOTDIR || e == h::kENAMETOOLONG; }

// SQLite's mapping of an errno to a result code for an operation whose own I/O error is ioErr.
int errorFromErrno(int e, int ioErr) {
    // For example, EAGAIN from a lock call gives SQLITE_BUSY. An errno not listed, such as ENOSPC,
    // gives the operation's own I/O code.
    switch (e) {
        case 0: return SQLITE_OK;
        case h::kEAGAIN:
        case h::kETIMEDOUT:
        case h::kEBUSY:
        case h::kEINTR:
        case h::kENOLCK: return SQLITE_BUSY;
        case h::kEACCES:
            // POSIX record locking reports a range held by another process as EACCES or EAGAIN.
            // During lock operations EACCES therefore means busy, not denied.
            if (ioErr == SQLITE_IOERR_LOCK || ioErr == SQLITE_IOERR_UNLOCK || ioErr == SQLITE_IOERR_RDLOCK ||
                ioErr == SQLITE_IOERR_CHECKRESERVEDLOCK)
                return SQLITE_BUSY;
            return SQLITE_PERM;
        case h::kEPERM: return SQLITE_PERM;
        case h::kEDEADLK: return SQLITE_IOERR_BLOCKED;
        default: return ioErr;
    }
}

// BUSY is an expected outcome, so only real errors record lastErrno.
bool isLockError(int rc) { return rc != SQLITE_OK && rc != SQLITE_BUSY; }

// The lock record's address goes through as the fcntl argument word.
int setLock(int fd, int command, h::FileLock* lock) {
    return zlibc::fcntl(fd, command, reinterpret_cast<std::intptr_t>(lock));
}

// posixUnlock passes start 0 and length 0, which under POSIX record locking covers the whole file,
// including any bytes beyond its end.
h::FileLock lockRecord(std::int16_t type, int start, int length) { return h::FileLock{type, 0, start, length}; }

// The key bytes are zeroed before the free so they don't remain in released heap. Clearing the
// pointer makes a second call do nothing, which matters because unixOpen's failure path can reach
// this after closeUnixFile already ran.
void wipeKey(UnixFile* f) {
    if (f->key != nullptr) {
        explicit_bzero(f->key, static_cast<std::size_t>(f->keyLength));
        sqlite3_free(f->key);
        f->key = nullptr;
    }
}

// ---- Lock-information and open-count lists (under the main mutex) --------------------------------

void closePendingFds(OpenCount* open) {
    // Deferred closes happen here. They run only when no connection of the process holds a lock,
    // or when the record itself goes, so closing cannot drop another connection's locks.
    UnusedFd* u = open->unused;
    while (u != nullptr) {
        UnusedFd* next = u->next;
        zlibc::close(u->fd);
        sqlite3_free(u);
        u = next;
    }
    open->unused = nullptr;
}

void releaseLockInfo(LockInfo* info) {
    // A null pointer is accepted. The record is unlinked and freed only when its last reference
    // goes.
    if (info == nullptr || --info->refs > 0) return;
    if (info->prev) info->prev->next = info->next; else gLockList = info->next;
    if (info->next) info->next->prev = info->prev;
    sqlite3_free(info);
}

void releaseOpenCount(OpenCount* open) {
    // Same as releaseLockInfo, and it also closes any descriptors still parked on the record.
    if (open == nullptr || --open->refs > 0) return;
    if (open->prev) open->prev->next = open->next; else gOpenList = open->next;
    if (open->next) open->next->prev = open->prev;
    closePendingFds(open);
    sqlite3_free(open);
}

// Must run under the main mutex. It finds or creates both records for the file's key and takes one
// reference on each. The status call fails with EOVERFLOW on a file too large for the status
// record, which is reported as SQLITE_NOLFS.
int findLockInfo(UnixFile* f) {
    log(2, "sqlite_os_unix: findLockInfo");
    h::StatRecord st;
    if (zlibc::fstat(f->h, &st) != 0) {
        const int e = hostErrno();
        f->lastErrno = e;
        log(2, "sqlite_os_unix: findLockInfo fail %d", e);
        return e == h::kEOVERFLOW ? SQLITE_NOLFS : SQLITE_IOERR;
    }
    log(2, "sqlite_os_unix: findLockInfo fstat ok");
    LockKey key{};
    // The copy goes through memcpy because offset 6 is not 4-byte aligned, so a direct 32-bit load
    // could be misaligned.
    std::memcpy(&key.identity, reinterpret_cast<const unsigned char*>(&st) + 6, 4);
    // Because the key includes the path hash, the same file opened under names with different
    // hashes gets separate records.
    key.pathHash = f->pathHash;

    LockInfo* info = gLockList;
    while (info != nullptr && !(info->key == key)) info = info->next;
    if (info == nullptr) {
        info = static_cast<LockInfo*>(sqlite3_malloc(sizeof(LockInfo)));
        if (info == nullptr) return SQLITE_NOMEM;
        *info = LockInfo{key, 0, SQLITE_LOCK_NONE, 1, gLockList, nullptr};
        if (gLockList) gLockList->prev = info;
        gLockList = info;
    } else {
        ++info->refs;
    }
    OpenCount* open = gOpenList;
    while (open != nullptr && !(open->key == key)) open = open->next;
    if (open == nullptr) {
        open = static_cast<OpenCount*>(sqlite3_malloc(sizeof(OpenCount)));
        if (open == nullptr) {
            // The lock-information reference taken above is dropped, so a failed allocation leaves
            // both counts as they were.
            releaseLockInfo(info);
            return SQLITE_NOMEM;
        }
        *open = OpenCount{key, 1, 0, nullptr, gOpenList, nullptr};
        if (gOpenList) gOpenList->prev = open;
        gOpenList = open;
    } else {
        ++open->refs;
    }
    f->lock = info;
    f->open = open;
    log(2, "sqlite_os_unix: findLockInfo exiting %d", SQLITE_OK);
    return SQLITE_OK;
}

// A descriptor kept for the same path and access, taken off its pending list. The hash only
// narrows the search (it folds case and collides easily): the path must be the same, and the path
// must still name the parked file.
UnusedFd* findReusableFd(const char* path, std::uint32_t hash, int flags) {
    // Only the read/write access bits are compared, so a read-only descriptor is never handed to a
    // read-write open.
    const int access = flags & (SQLITE_OPEN_READWRITE | SQLITE_OPEN_READONLY);
    h::StatRecord now;
    // The status is taken before the mutex is entered. A path that no longer exists reuses
    // nothing.
    if (zlibc::stat(path, &now) != 0) return nullptr;
    sqlite3_mutex_enter(mainMutex());
    UnusedFd* found = nullptr;
    for (OpenCount* open = gOpenList; open != nullptr && found == nullptr; open = open->next) {
        if (open->key.pathHash != hash) continue;
        // Walking by link pointer lets the match be unlinked the same way whether it is at the
        // list head or further in.
        for (UnusedFd** link = &open->unused; *link != nullptr; link = &(*link)->next) {
            const UnusedFd* u = *link;
            if ((u->flags & (SQLITE_OPEN_READWRITE | SQLITE_OPEN_READONLY)) == access &&
                std::strcmp(u->path, path) == 0 && u->device == now.dev && u->inode == now.ino) {
                found = *link;
                *link = found->next;
                found->next = nullptr;
                break;
            }
        }
    }
    sqlite3_mutex_leave(mainMutex());
    return found;
}

// ---- Closing --------------------------------------------------------------------------------

int closeUnixFile(UnixFile* f) {
    // Both descriptors are closed and the spare record, lock path and key copy are freed. The
    // struct is then zeroed so methods reads as null and any later close returns at once. If both
    // closes fail, the main descriptor's errno and code win.
    int rc = SQLITE_OK;
    if (f->dirfd >= 0) {
        if (zlibc::close(f->dirfd) != 0) {
            f->lastErrno = hostErrno();
            rc = SQLITE_IOERR_DIR_CLOSE;
        }
        f->dirfd = -1;
    }
    if (f->h >= 0) {
        if (zlibc::close(f->h) != 0) {
            f->lastErrno = hostErrno();
            rc = SQLITE_IOERR_CLOSE;
        }
        f->h = -1;
    }
    sqlite3_free(f->unused);
    sqlite3_free(f->lockingContext);
    wipeKey(f);
    std::memset(f, 0, sizeof *f);
    return rc;
}

// ---- POSIX locking ------------------------------------------------------------------------------

int posixLock(sqlite3_file* id, int lockType) {
    // Lock levels only rise here. Host record locks are taken on the pending, reserved and shared
    // bytes, and the per-process LockInfo resolves conflicts between connections of the same
    // process, which the host cannot tell apart.
    auto* f = reinterpret_cast<UnixFile*>(id);
    if (f->lockType >= lockType) return SQLITE_OK;
    int rc = SQLITE_OK;
    sqlite3_mutex_enter(mainMutex());
    LockInfo* info = f->lock;
    // Another connection of this process holds a different level. If that level is PENDING or
    // above, or if this call wants more than SHARED, the answer is BUSY without touching the host
    // locks.
    if (f->lockType != info->lockType && (info->lockType >= SQLITE_LOCK_PENDING || lockType > SQLITE_LOCK_SHARED)) {
        rc = SQLITE_BUSY;
    } else if (lockType == SQLITE_LOCK_SHARED &&
               (info->lockType == SQLITE_LOCK_SHARED || info->lockType == SQLITE_LOCK_RESERVED)) {
        f->lockType = SQLITE_LOCK_SHARED;
        ++info->sharedCount;
        ++f->open->locks;
    } else {
        bool failed = false;
        // The pending byte is taken first. A reader takes it for reading, and a writer going to
        // EXCLUSIVE from below PENDING takes it for writing, so new readers are held off while the
        // writer waits.
        if (lockType == SQLITE_LOCK_SHARED || (lockType == SQLITE_LOCK_EXCLUSIVE && f->lockType < SQLITE_LOCK_PENDING)) {
            h::FileLock l = lockRecord(lockType == SQLITE_LOCK_SHARED ? h::kLockRead : h::kLockWrite, kPendingByte, 1);
            if (setLock(f->h, h::kFcntlSetLock, &l) != 0) {
                const int e = hostErrno();
                rc = errorFromErrno(e, SQLITE_IOERR_LOCK);
                if (isLockError(rc)) f->lastErrno = e;
                failed = true;
            }
        }
        if (failed) {
        } else if (lockType == SQLITE_LOCK_SHARED) {
            // The shared range is read-locked, then the pending byte is released whatever the
            // outcome. s keeps the range result.
            h::FileLock l = lockRecord(h::kLockRead, kSharedFirst, kSharedSize);
            int s = setLock(f->h, h::kFcntlSetLock, &l);
            // The range lock's errno is saved before the pending unlock can overwrite it.
            int e = hostErrno();
            h::FileLock p = lockRecord(h::kLockUnlock, kPendingByte, 1);
            // If dropping the pending byte fails after the range lock succeeded, the result
            // becomes SQLITE_IOERR_UNLOCK, and the connection is not counted as holding SHARED.
            if (setLock(f->h, h::kFcntlSetLock, &p) != 0 && s != -1) {
                s = -1;
                e = hostErrno();
                rc = SQLITE_IOERR_UNLOCK;
                f->lastErrno = e;
            } else if (s != 0) {
                rc = errorFromErrno(e, SQLITE_IOERR_LOCK);
                if (isLockError(rc)) f->lastErrno = e;
            }
            if (s == 0) {
                f->lockType = SQLITE_LOCK_SHARED;
                ++f->open->locks;
                // This is the first SHARED holder in the process, because the earlier branch
                // handles joining existing holders.
                info->sharedCount = 1;
            }
        } else if (lockType == SQLITE_LOCK_EXCLUSIVE && info->sharedCount > 1) {
            // A write lock on the shared range would succeed at host level despite this process's
            // other readers, so they are checked here.
            rc = SQLITE_BUSY;  // another connection of this process reads
        } else {
            // RESERVED write-locks the reserved byte. EXCLUSIVE write-locks the whole shared
            // range, turning this process's read lock there into a write lock.
            h::FileLock l = lockType == SQLITE_LOCK_RESERVED ? lockRecord(h::kLockWrite, kReservedByte, 1)
                                                             : lockRecord(h::kLockWrite, kSharedFirst, kSharedSize);
            if (setLock(f->h, h::kFcntlSetLock, &l) != 0) {
                const int e = hostErrno();
                rc = errorFromErrno(e, SQLITE_IOERR_LOCK);
                if (isLockError(rc)) f->lastErrno = e;
            }
        }
        if (rc == SQLITE_OK && lockType != SQLITE_LOCK_SHARED) {
            f->lockType = static_cast<unsigned char>(lockType);
            info->lockType = lockType;
        } else if (rc == SQLITE_OK) {
            info->lockType = SQLITE_LOCK_SHARED;
        } else if (lockType == SQLITE_LOCK_EXCLUSIVE && !failed) {
            f->lockType = SQLITE_LOCK_PENDING;
            info->lockType = SQLITE_LOCK_PENDING;
        }
    }
    sqlite3_mutex_leave(mainMutex());
    return rc;
}

// Levels only fall here, to SHARED or NONE. The process-wide counts in LockInfo and OpenCount
// decide when host locks and parked descriptors actually go.
int posixUnlock(sqlite3_file* id, int lockType) {
    auto* f = reinterpret_cast<UnixFile*>(id);
    if (f->lockType <= lockType) return SQLITE_OK;
    int rc = SQLITE_OK;
    sqlite3_mutex_enter(mainMutex());
    LockInfo* info = f->lock;
    // When going from above SHARED down to SHARED, the shared range is read-locked again first.
    // This turns an EXCLUSIVE write lock there back into a read lock before pending and reserved
    // are dropped.
    if (f->lockType > SQLITE_LOCK_SHARED) {
        if (lockType == SQLITE_LOCK_SHARED) {
            h::FileLock l = lockRecord(h::kLockRead, kSharedFirst, kSharedSize);
            if (setLock(f->h, h::kFcntlSetLock, &l) != 0) {
                const int e = hostErrno();
                rc = errorFromErrno(e, SQLITE_IOERR_RDLOCK);
                if (isLockError(rc)) f->lastErrno = e;
                goto end;
            }
        }
        {
            // Length 2 starting at the pending byte also covers the reserved byte right after it.
            h::FileLock l = lockRecord(h::kLockUnlock, kPendingByte, 2);
            if (setLock(f->h, h::kFcntlSetLock, &l) != 0) {
                const int e = hostErrno();
                rc = errorFromErrno(e, SQLITE_IOERR_UNLOCK);
                if (isLockError(rc)) f->lastErrno = e;
                goto end;
            }
        }
        info->lockType = SQLITE_LOCK_SHARED;
    }
    if (lockType == SQLITE_LOCK_NONE) {
        // Host locks are dropped only when the last SHARED holder of the process leaves, because
        // one unlock would drop them for every connection.
        if (--info->sharedCount == 0) {
            h::FileLock l = lockRecord(h::kLockUnlock, 0, 0);
            if (setLock(f->h, h::kFcntlSetLock, &l) != 0) {
                const int e = hostErrno();
                rc = errorFromErrno(e, SQLITE_IOERR_UNLOCK);
                if (isLockError(rc)) f->lastErrno = e;
                // sharedCount has already dropped, so both the connection and the process record
                // are set to NONE even when the host refuses.
                f->lockType = SQLITE_LOCK_NONE;
            }
            info->lockType = SQLITE_LOCK_NONE;
        }
        OpenCount* open = f->open;
        // When no connection of the process holds a lock any more, closing parked descriptors can
        // no longer drop anyone's locks.
        if (--open->locks == 0) closePendingFds(open);
    }
end:
    sqlite3_mutex_leave(mainMutex());
    // Set only on success. A failure that jumped to end leaves the connection at its old level.
    if (rc == SQLITE_OK) f->lockType = static_cast<unsigned char>(lockType);
    return rc;
}

int posixCheckReservedLock(sqlite3_file* id, int* out) {
    auto* f = reinterpret_cast<UnixFile*>(id);
    int rc = SQLITE_OK;
    int reserved = 0;
    sqlite3_mutex_enter(mainMutex());
    // Another connection of this process holding RESERVED or above answers without asking the
    // host.
    if (f->lock->lockType > SQLITE_LOCK_SHARED) reserved = 1;
    if (!reserved) {
        h::FileLock l = lockRecord(h::kLockWrite, kReservedByte, 1);
        // The get-lock query asks whether a write lock on the reserved byte would conflict. It
        // reports the unlock type when no other process holds the byte.
        if (setLock(f->h, h::kFcntlGetLock, &l) != 0) {
            const int e = hostErrno();
            rc = errorFromErrno(e, SQLITE_IOERR_CHECKRESERVEDLOCK);
            f->lastErrno = e;
        } else if (l.type != h::kLockUnlock) {
            reserved = 1;
        }
    }
    sqlite3_mutex_leave(mainMutex());
    *out = reserved;
    return rc;
}

// The file's own locks are dropped first. If other connections of this process still hold locks,
// the descriptor is parked instead of closed. Then both references are released and the file is
// closed, all under the main mutex.
int posixClose(sqlite3_file* id) {
    auto* f = reinterpret_cast<UnixFile*>(id);
    if (f->methods == nullptr) return SQLITE_OK;
    posixUnlock(id, SQLITE_LOCK_NONE);
    sqlite3_mutex_enter(mainMutex());
    if (f->open != nullptr && f->open->locks > 0 && f->unused != nullptr) {
        // Closing now would drop the locks other connections of this process hold.
        UnusedFd* u = f->unused;
        h::StatRecord st;
        // The identity is recorded so findReusableFd only hands the descriptor back while the path
        // still names this same file.
        if (zlibc::fstat(f->h, &st) == 0) {
            u->device = st.dev;
            u->inode = st.ino;
        }
        u->fd = f->h;
        u->next = f->open->unused;
        f->open->unused = u;
        f->unused = nullptr;
        // With h set to -1, closeUnixFile leaves the parked descriptor open.
        f->h = -1;
    }
    // Other connections still hold locks and therefore references, so these releases cannot free
    // the records or close the descriptor just parked.
    releaseLockInfo(f->lock);
    releaseOpenCount(f->open);
    const int rc = closeUnixFile(f);
    sqlite3_mutex_leave(mainMutex());
    return rc;
}

// ---- No locking -----------------------------------------------------------------------------

int noLock(sqlite3_file* id, int lockType) {
    // Serves as both lock and unlock. It only records the level and gives no exclusion against
    // other connections.
    reinterpret_cast<UnixFile*>(id)->lockType = static_cast<unsigned char>(lockType);
    return SQLITE_OK;
}
// Always reports that nothing is reserved.
int noCheckReservedLock(sqlite3_file*, int* out) {
    *out = 0;
    return SQLITE_OK;
}
int noLockClose(sqlite3_file* id) {
    auto* f = reinterpret_cast<UnixFile*>(id);
    if (f->methods == nullptr) return SQLITE_OK;
    return closeUnixFile(f);
}

// ---- Dot-file locking ---------------------------------------------------------------------------

int dotCheckReservedLock(sqlite3_file* id, int* out) {
    // Any level from SHARED up is the same lock file, so other processes are excluded even at
    // SHARED. out starts at 1 and stays 1 when a check failure says nothing either way.
    auto* f = reinterpret_cast<UnixFile*>(id);
    *out = 1;
    // At or above RESERVED the answer comes from this connection's own level. Otherwise a
    // successful access check on the lock path means someone else holds the lock.
    if (f->lockType > SQLITE_LOCK_SHARED || zlibc::access(f->lockingContext, 1) == 0) return SQLITE_OK;
    const int e = hostErrno();
    if (!nothingThere(e)) {
        f->lastErrno = e;
        return SQLITE_IOERR_CHECKRESERVEDLOCK;
    }
    *out = 0;
    return SQLITE_OK;
}

int dotLock(sqlite3_file* id, int lockType) {
    auto* f = reinterpret_cast<UnixFile*>(id);
    // Already holding the lock file, the level just changes and the file's times are set to now.
    if (f->lockType > SQLITE_LOCK_NONE) {
        f->lockType = static_cast<unsigned char>(lockType);
        zlibc::utimes(f->lockingContext, nullptr);
        return SQLITE_OK;
    }
    // An exclusive create makes the file's existence the lock, and EEXIST means another holder.
    // The descriptor isn't needed afterwards.
    const int fd = zlibc::open(f->lockingContext, h::kOpenReadOnly | h::kOpenCreate | h::kOpenExclusive, 0600);
    if (fd < 0) {
        const int e = hostErrno();
        if (e == h::kEEXIST) return SQLITE_BUSY;
        const int rc = errorFromErrno(e, SQLITE_IOERR_LOCK);
        if (isLockError(rc)) f->lastErrno = e;
        return rc;
    }
    zlibc::close(fd);
    f->lockType = static_cast<unsigned char>(lockType);
    return SQLITE_OK;
}

int dotUnlock(sqlite3_file* id, int lockType) {
    auto* f = reinterpret_cast<UnixFile*>(id);
    // The same level means nothing to do. Going down to SHARED keeps the file, because every level
    // shares it.
    if (f->lockType == lockType) return SQLITE_OK;
    if (lockType == SQLITE_LOCK_SHARED) {
        f->lockType = SQLITE_LOCK_SHARED;
        return SQLITE_OK;
    }
    if (zlibc::unlink(f->lockingContext) != 0) {
        const int e = hostErrno();
        // A lock file that is already gone counts as unlocked.
        if (e != h::kENOENT) {
            const int rc = errorFromErrno(e, SQLITE_IOERR_UNLOCK);
            if (isLockError(rc)) f->lastErrno = e;
            return rc;
        }
    }
    f->lockType = SQLITE_LOCK_NONE;
    return SQLITE_OK;
}

int dotClose(sqlite3_file* id) {
    auto* f = reinterpret_cast<UnixFile*>(id);
    if (f->methods == nullptr) return SQLITE_OK;
    dotUnlock(id, SQLITE_LOCK_NONE);
    return closeUnixFile(f);
}

// ---- Data ---------------------------------------------------------------------------------------

unsigned low32(const void* p) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)); }

// The check keeps offset + amount within int, because the encrypted layer takes an int offset. For
// example, offset INT32_MAX - 10 with amount 20 is refused.
int unixRead(sqlite3_file* id, void* buffer, int amount, sqlite3_int64 offset) {
    auto* f = reinterpret_cast<UnixFile*>(id);
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (offset < 0 || amount < 0 || offset + amount > INT32_MAX) return SQLITE_IOERR_READ;
    log(2, "os_unix: b4 readEncryptedFile-> (id->contextPtr %x id %x)\n", low32(f->key), low32(f));
    int got = 0;
    const int rc = zdatabase::readEncryptedFile(f->h, f->headerLength, f->key, f->keyLength, out, amount,
                                                static_cast<int>(offset), &got);
    log(2, "os_unix: aft readEncryptedFile(fs=%d read=%d i->contextPtr %x )\n", rc, got, low32(f->key));
    // A layout failure at or past the logical end is a read beyond the file. For example, 4096
    // bytes at 8192 on an 8192-byte file gives zeros and SQLITE_IOERR_SHORT_READ, as SQLite
    // expects.
    if (rc == zdatabase::kEncLayout) {
        // A read at or past the logical end is short, not failed.
        int size = 0;
        if (zdatabase::logicalFileSize(f->h, f->headerLength, &size) == zdatabase::kEncOk && offset >= size) {
            std::memset(out, 0, static_cast<std::size_t>(amount));
            return SQLITE_IOERR_SHORT_READ;
        }
    }
    if (rc != zdatabase::kEncOk) {
        f->lastErrno = hostErrno();
        return SQLITE_IOERR_READ;
    }
    if (got == amount) return SQLITE_OK;
    // SQLite requires the unread tail of a short read to be zero-filled.
    std::memset(out + got, 0, static_cast<std::size_t>(amount - got));
    return SQLITE_IOERR_SHORT_READ;
}

int unixWrite(sqlite3_file* id, const void* buffer, int amount, sqlite3_int64 offset) {
    auto* f = reinterpret_cast<UnixFile*>(id);
    if (offset < 0 || amount < 0 || offset + amount > INT32_MAX) return SQLITE_IOERR_WRITE;
    // sqlite3_malloc returns null for a zero size, so at least one byte is requested. The write is
    // always given this private copy, never the caller's buffer.
    auto* copy = static_cast<std::uint8_t*>(sqlite3_malloc(amount > 0 ? amount : 1));
    if (copy == nullptr) {
        f->lastErrno = hostErrno();
        return SQLITE_IOERR_WRITE;
    }
    std::memcpy(copy, buffer, static_cast<std::size_t>(amount));
    const int rc = zdatabase::writeEncryptedFile(f->h, f->headerLength, f->key, f->keyLength, copy, amount,
                                                 static_cast<int>(offset));
    // The copy is zeroed before it is freed, as the key is in wipeKey.
    explicit_bzero(copy, static_cast<std::size_t>(amount));
    sqlite3_free(copy);
    if (rc != zdatabase::kEncOk) {
        f->lastErrno = hostErrno();
        return SQLITE_IOERR_WRITE;
    }
    return SQLITE_OK;
}

int unixTruncate(sqlite3_file* id, sqlite3_int64 size) {
    auto* f = reinterpret_cast<UnixFile*>(id);
    // The same int limit as reads and writes applies.
    if (size < 0 || size > INT32_MAX) return SQLITE_IOERR_TRUNCATE;
    if (zdatabase::truncateEncryptedFile(f->h, f->headerLength, f->key, f->keyLength, static_cast<int>(size)) !=
        zdatabase::kEncOk) {
        f->lastErrno = hostErrno();
        return SQLITE_IOERR_TRUNCATE;
    }
    return SQLITE_OK;
}

// The sync flags are ignored, and every sync is one full fsync of the descriptor.
int unixSync(sqlite3_file* id, int) {
    auto* f = reinterpret_cast<UnixFile*>(id);
    if (zlibc::fsync(f->h) != 0) {
        f->lastErrno = hostErrno();
        return SQLITE_IOERR_FSYNC;
    }
    return SQLITE_OK;
}

// The logical size from the trailer: one seek to the last byte and one read (the descriptor's
// position is not kept: every read and write seeks first).
int unixFileSize(sqlite3_file* id, sqlite3_int64* out) {
    auto* f = reinterpret_cast<UnixFile*>(id);
    log(2, "sqlite_os_unix: unixFileSize (using lseek!)");
    *out = 0;
    int size = 0;
    const int rc = zdatabase::logicalFileSize(f->h, f->headerLength, &size);
    // Only seek and read failures leave a meaningful errno to record.
    if (rc == zdatabase::kEncSeekFailed || rc == zdatabase::kEncReadFailed) f->lastErrno = hostErrno();
    if (rc != zdatabase::kEncOk) return SQLITE_IOERR_FSTAT;
    // A logical size of 1 is reported as 0.
    if (size == 1) size = 0;
    *out = size;
    log(2, "sqlite_os_unix: unixFileSize %d %d %d", size, 0, f->h);
    return SQLITE_OK;
}

int unixFileControl(sqlite3_file* id, int op, void* arg) {
    auto* f = reinterpret_cast<UnixFile*>(id);
    switch (op) {
        case SQLITE_FCNTL_LOCKSTATE: *static_cast<int*>(arg) = f->lockType; return SQLITE_OK;
        case SQLITE_LAST_ERRNO: *static_cast<int*>(arg) = f->lastErrno; return SQLITE_OK;
        default:
            log(2, "SQLITE_ERROR %s %d", kSourcePath, kUnknownControlLine);
            // SQLITE_NOTFOUND tells SQLite the operation is not handled here.
            return SQLITE_NOTFOUND;  // SQLite goes on with its own handling
    }
}

int unixSectorSize(sqlite3_file*) { return 512; }
// No guarantees such as atomic or safe-append writes are claimed, so SQLite keeps its default
// journaling behaviour.
int unixDeviceCharacteristics(sqlite3_file*) { return 0; }

// Version 1 tables, so SQLite does not read the trailing shared-memory and fetch entries. The
// three tables differ only in close, lock, unlock and reserved-lock check.
constexpr sqlite3_io_methods kPosixMethods = {1, posixClose, unixRead, unixWrite, unixTruncate, unixSync,
                                              unixFileSize, posixLock, posixUnlock, posixCheckReservedLock,
                                              unixFileControl, unixSectorSize, unixDeviceCharacteristics,
                                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr sqlite3_io_methods kNoLockMethods = {1, noLockClose, unixRead, unixWrite, unixTruncate, unixSync,
                                               unixFileSize, noLock, noLock, noCheckReservedLock,
                                               unixFileControl, unixSectorSize, unixDeviceCharacteristics,
                                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr sqlite3_io_methods kDotFileMethods = {1, dotClose, unixRead, unixWrite, unixTruncate, unixSync,
                                                unixFileSize, dotLock, dotUnlock, dotCheckReservedLock,
                                                unixFileControl, unixSectorSize, unixDeviceCharacteristics,
                                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// ---- Paths ----------------------------------------------------------------------------------

// Copies a path with repeated slashes folded. SQLITE_CANTOPEN when it does not fit; SQLITE_IOERR
// for a "." or ".." component (which would get past the media prefix test, or give one file two
// lock records).
int normalisePath(const char* path, char* out, std::size_t size) {
    std::size_t n = 0;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' && n > 0 && out[n - 1] == '/') continue;
        if (n + 1 >= size) return SQLITE_CANTOPEN;
        out[n++] = *p;
    }
    out[n] = '\0';
    for (const char* c = out; *c != '\0';) {
        while (*c == '/') ++c;
        const char* e = c;
        while (*e != '\0' && *e != '/') ++e;
        const std::size_t len = static_cast<std::size_t>(e - c);
        if ((len == 1 && c[0] == '.') || (len == 2 && c[0] == '.' && c[1] == '.')) return SQLITE_IOERR;
        c = e;
    }
    return SQLITE_OK;
}

// The path is cut at its last slash after the first character. For example, "/media/mmc/a.db"
// opens "/media/mmc".
int openDirectory(const char* path, int* fd) {
    log(2, "sqlite_os_unix: openDirectory");
    *fd = -1;
    char dir[zdatabase::kMaxPathname];
    const std::size_t len = std::strlen(path);
    if (len >= sizeof dir) return SQLITE_CANTOPEN;
    std::memcpy(dir, path, len + 1);
    std::size_t i = len;
    while (i > 1 && dir[i - 1] != '/') --i;
    // i - 1 is the last '/' at index 1 or more; a path "/x" keeps "/".
    if (i > 1) dir[i - 1] = '\0';
    else if (dir[0] == '/') dir[1] = '\0';
    *fd = zlibc::open(dir, h::kOpenReadOnly | h::kOpenDirectory, 0);
    const int e = hostErrno();
    log(2, "sqlite_os_unix: openDir %d %d", *fd, e);
    zlibc::set_errno(e);  // as the open left it, for the caller
    return *fd < 0 ? SQLITE_CANTOPEN : SQLITE_OK;
}

// Returns the first candidate that exists as a directory. Null candidates, such as an unset
// TMPDIR, are skipped, and "." is the fallback.
const char* temporaryDirectory() {
    const char* candidates[] = {sqlite3_temp_directory, std::getenv("TMPDIR"), "/var/tmp", "/usr/tmp", "/tmp", "."};
    for (const char* dir : candidates) {
        if (dir == nullptr) continue;
        h::StatRecord st;
        if (zlibc::stat(dir, &st) == 0 && (st.mode & h::kModeTypeMask) == h::kModeDirectory) return dir;
    }
    return ".";
}

// Builds the directory, "/etilqs_" and 15 random characters from the 62-character set. This needs
// len + 24 bytes, and the check refuses unless size is larger. Names are drawn again while the
// result already exists.
int temporaryName(char* buffer, std::size_t size) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const char* dir = temporaryDirectory();
    const std::size_t len = std::strlen(dir);
    if (len + 7 + 17 >= size) return SQLITE_CANTOPEN;
    for (;;) {
        std::memcpy(buffer, dir, len);
        std::memcpy(buffer + len, "/etilqs_", 8);
        unsigned char random[15];
        sqlite3_randomness(sizeof random, random);
        for (std::size_t i = 0; i < sizeof random; ++i) buffer[len + 8 + i] = kChars[random[i] % 62];
        buffer[len + 8 + 15] = '\0';
        // A name that the check saw not to exist is free. Any other failure of the check is an
        // error, not a free name.
        if (zlibc::access(buffer, 1) != 0) return nothingThere(hostErrno()) ? SQLITE_OK : SQLITE_IOERR_ACCESS;
    }
}

// ---- Opening --------------------------------------------------------------------------------

int unixOpen(sqlite3_vfs* vfs, const char* zPath, sqlite3_file* id, int flags, int* outFlags) {
    auto* f = reinterpret_cast<UnixFile*>(id);
    std::memset(f, 0, sizeof *f);
    f->h = -1;
    f->dirfd = -1;
    // The kind is set by makeVfs for each registered VFS.
    const auto* kind = static_cast<const VfsKind*>(vfs->pAppData);
    const int type = flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TRANSIENT_DB |
                              SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL |
                              SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL);
    const bool exclusive = flags & SQLITE_OPEN_EXCLUSIVE;
    const bool deleteOnClose = flags & SQLITE_OPEN_DELETEONCLOSE;
    const bool readOnly = flags & SQLITE_OPEN_READONLY;
    const bool readWrite = flags & SQLITE_OPEN_READWRITE;

    char path[zdatabase::kMaxPathname + 1];
    if (zPath != nullptr) {
        log(2, "sqlite_os_unix: zpath %s", zPath);
        if (const int rc = normalisePath(zPath, path, sizeof path)) {
            log(2, "sqlite_os_unix: bad partition");
            return rc;
        }
    } else {
        if (const int rc = temporaryName(path, sizeof path)) return rc;
    }
    // A temporary name is checked as well: the key request must not make a file off the card.
    const char* mount = zdatabase::mediaMountPoint(path);
    if (mount == nullptr) {
        log(2, "sqlite_os_unix: bad partition");
        return SQLITE_IOERR;
    }
    if (zlibc::ismount(mount, nullptr) != 1) {
        log(2, "sqlite_os_unix: partition not mounted");
        return SQLITE_IOERR;
    }
    // Hashed after normalising, so spellings that differ only in repeated slashes share a hash.
    f->pathHash = zdatabase::pathHash(path);

    UnusedFd* unused = nullptr;
    // Only main databases get a spare record, so only they can be parked on close or take back a
    // parked descriptor.
    if (type == SQLITE_OPEN_MAIN_DB) {
        unused = findReusableFd(path, f->pathHash, flags);
        if (unused == nullptr) {
            unused = newUnusedFd(path);
            if (unused == nullptr) return SQLITE_NOMEM;
        }
    }
    int hostFlags = readOnly ? h::kOpenReadOnly : h::kOpenReadWrite;
    if (exclusive) hostFlags |= h::kOpenExclusive;

    void* key = nullptr;
    int keyLength = 0, headerLength = 0;
    int rc = SQLITE_OK;
    int fd = -1;
    const EncryptionInfoCallback info = gInfoCallback.load(std::memory_order_acquire);
    const EncryptionFreeCallback release = gFreeCallback.load(std::memory_order_acquire);
    // Without the callback, or when it reports failure, the open is refused. No release call
    // follows, because no key was handed out.
    if (info == nullptr || info(path, &key, &keyLength, &headerLength) < 0) {
        if (unused != nullptr && unused->fd >= 0) zlibc::close(unused->fd);
        sqlite3_free(unused);
        log(2, "sqlite_os_unix open End %d", SQLITE_IOERR);
        return SQLITE_IOERR;
    }
    // Only key lengths of 16, 24 or 32 and a non-negative header length are accepted.
    if (key == nullptr || (keyLength != 16 && keyLength != 24 && keyLength != 32) || headerLength < 0) {
        rc = SQLITE_IOERR;
        goto done;
    }
    // A reused descriptor skips openOnMedia. findReusableFd has already matched its path, access,
    // device and inode.
    if (unused != nullptr && unused->fd >= 0) {
        fd = unused->fd;
    } else {
        fd = zdatabase::openOnMedia(path, hostFlags);
        log(2, "sqlite_os_unix: unixOpen (%s %d)", path, fd);
        // A read-write, non-exclusive open that fails for any reason other than naming a directory
        // is retried read-only. The SQLite flags are rewritten so outFlags reports the downgrade.
        if (fd < 0 && hostErrno() != h::kEISDIR && readWrite && !exclusive) {
            hostFlags = (hostFlags & ~0x203) | h::kOpenReadOnly;
            flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
            fd = zdatabase::openOnMedia(path, hostFlags);
        }
        if (fd < 0) {
            rc = SQLITE_CANTOPEN;
            goto done;
        }
    }
    if (outFlags != nullptr) *outFlags = flags;
    // The spare record remembers the descriptor and final flags, which findReusableFd matches on
    // later.
    if (unused != nullptr) {
        unused->fd = fd;
        unused->flags = flags;
    }
    f->key = static_cast<std::uint8_t*>(sqlite3_malloc(keyLength));
    if (f->key == nullptr) {
        log(2, "sqlite_os_unix B %d!!!", rc);
        zlibc::close(fd);
        // Cleared so the done path doesn't close the descriptor a second time.
        if (unused != nullptr) unused->fd = -1;
        rc = SQLITE_NOMEM;
        goto done;
    }
    f->encrypted = 1;
    std::memcpy(f->key, key, static_cast<std::size_t>(keyLength));
    f->keyLength = keyLength;
    f->headerLength = headerLength;
    // Removing the name right after opening leaves the file usable through the descriptor until it
    // is closed.
    if (deleteOnClose) zlibc::unlink(path);

    f->h = fd;
    f->unused = unused;
    unused = nullptr;
    f->fileFlags = 0;
    {
        // Journals and temporary files get no locking, whatever the VFS.
        const Locking locking = type == SQLITE_OPEN_MAIN_DB ? kind->locking : Locking::None;
        if (locking == Locking::Posix) {
            f->fileFlags = kind->fileFlags;
            sqlite3_mutex_enter(mainMutex());
            rc = findLockInfo(f);
            sqlite3_mutex_leave(mainMutex());
            f->methods = &kPosixMethods;
        } else if (locking == Locking::DotFile) {
            f->lockingContext = sqlite3_mprintf("%s.lock", path);
            if (f->lockingContext == nullptr) rc = SQLITE_NOMEM;
            f->methods = &kDotFileMethods;
        } else {
            f->methods = &kNoLockMethods;
        }
    }
    if (rc != SQLITE_OK) {
        log(2, "sqlite_os_unix fail A %d!!!", rc);
        // closeUnixFile zeroes the struct, so the done path finds methods null and its wipeKey has
        // nothing left to free.
        closeUnixFile(f);  // closes the descriptor, frees the spare record and the key copy
    } else {
        // The seeks only log the position and the end. The position is then restored, or set to 0
        // if it could not be read.
        const int a = zlibc::lseek(fd, 0, zlibc::kSeekCur);
        log(2, "sqlite_os_unix openA %d", a);
        log(2, "sqlite_os_unix openB %d", zlibc::lseek(fd, 0, zlibc::kSeekEnd));
        log(2, "sqlite_os_unix openC %d", zlibc::lseek(fd, a < 0 ? 0 : a, zlibc::kSeekSet));
    }

done:
    // The callback's buffer is released on every path past a successful info call. The key lives
    // on only in f's copy.
    if (release != nullptr) release(key);
    if (rc != SQLITE_OK) {
        if (unused != nullptr) {
            // Closes a reused descriptor that was never handed to f. A descriptor equal to fd has
            // already been closed above.
            if (unused->fd >= 0 && unused->fd != fd) zlibc::close(unused->fd);
            sqlite3_free(unused);
        }
        // methods is still null when the key was never passed through closeUnixFile, so it is
        // wiped here.
        if (f->methods == nullptr) wipeKey(f);
        // The zeroed struct shows SQLite no methods, so no close will be called on the failed
        // file.
        std::memset(f, 0, sizeof *f);
    }
    log(2, "sqlite_os_unix open End %d", rc);
    return rc;
}

// ---- VFS methods ------------------------------------------------------------------------------

// A file that could not be removed fails the delete: SQLite would take a journal left in place for
// a finished commit's, and the next run for a hot one. A name that is not there is removed already.
int unixDelete(sqlite3_vfs*, const char* path, int) {
    // errno is read straight after the unlink, before logging.
    const int r = zlibc::unlink(path);
    const int e = hostErrno();
    log(2, "sqlite_os_unix: unlink %d %s %d", r, path, e);
    if (r != 0 && !nothingThere(e)) {
        zlibc::set_errno(e);  // as the unlink left it, for the caller
        return SQLITE_IOERR_DELETE;
    }
    // The containing directory is synced so the removal survives a crash. This also happens when
    // the name was already gone.
    int fd;
    int rc = openDirectory(path, &fd);
    if (rc == SQLITE_OK) {
        if (zlibc::fsync(fd) != 0) rc = SQLITE_IOERR_DIR_FSYNC;
        if (zlibc::close(fd) != 0 && rc == SQLITE_OK) rc = SQLITE_IOERR_DIR_CLOSE;
    }
    return rc;
}

// The host's status of the path. Where the host could not look, the answer is an error, never
// "not there": SQLite takes a journal that is not there for no hot one, and a super-journal that is
// not there for a commit that finished, and would keep the half of a killed one.
int unixAccess(sqlite3_vfs*, const char* path, int flags, int* out) {
    *out = 0;
    h::StatRecord st;
    // A stat that failed because nothing is there answers 0 with SQLITE_OK.
    if (zlibc::stat(path, &st) != 0) return nothingThere(hostErrno()) ? SQLITE_OK : SQLITE_IOERR_ACCESS;
    // EXISTS needs no mode bits. READWRITE needs both owner read and write bits, and any other
    // check needs owner read. For example, mode 0644 checked for READWRITE gives 0644 & 0600 ==
    // 0600, which is 1.
    const unsigned want = flags == SQLITE_ACCESS_EXISTS ? 0 : flags == SQLITE_ACCESS_READWRITE ? 0600 : 0400;
    *out = (st.mode & want) == want;
    return SQLITE_OK;
}

int unixFullPathname(sqlite3_vfs*, const char* path, int size, char* out) {
    const std::size_t len = std::strlen(path);
    // An absolute path is copied as-is when it fits with its terminator.
    if (path[0] == '/') {
        if (len + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
        std::memcpy(out, path, len + 1);
        return SQLITE_OK;
    }
    char cwd[2];
    if (zlibc::getcwd(cwd, sizeof cwd) == nullptr) return SQLITE_CANTOPEN;
    const std::size_t cwdLength = std::strlen(cwd);
    // No slash is inserted when the directory already ends in one. For example, "/" plus "a.db"
    // gives "/a.db".
    const std::size_t sep = cwd[cwdLength - 1] == '/' ? 0 : 1;
    if (cwdLength + sep + len + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
    std::memcpy(out, cwd, cwdLength);
    if (sep) out[cwdLength] = '/';
    std::memcpy(out + cwdLength + sep, path, len + 1);
    return SQLITE_OK;
}

// Loadable extensions are unsupported. A null handle makes SQLite fetch the message from
// unixDlError.
void* unixDlOpen(sqlite3_vfs*, const char*) { return nullptr; }
void unixDlError(sqlite3_vfs*, int size, char* out) {
    sqlite3_snprintf(size, out, "Loadable extensions are not available");
}
void (*unixDlSym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void unixDlClose(sqlite3_vfs*, void*) {}

int unixRandomness(sqlite3_vfs*, int size, char* out) {
    // Zeroed first, so a short read from the random device leaves the rest of the buffer zero.
    std::memset(out, 0, static_cast<std::size_t>(size));
    const int fd = zlibc::open("/dev/urandom", h::kOpenReadOnly);
    if (fd >= 0) {
        const auto got = zlibc::read(fd, out, static_cast<std::size_t>(size));
        zlibc::close(fd);
        if (got >= 0) return static_cast<int>(got);
    }
    // Without the random device, the first 8 bytes take the seconds and process id when the buffer
    // has room for them.
    zlibc::timeval tv{};
    zlibc::gettimeofday(&tv, nullptr);
    const std::int32_t seconds = tv.tv_sec;
    const std::int32_t pid = zlibc::getpid();
    if (size >= 4) std::memcpy(out, &seconds, 4);
    if (size >= 8) std::memcpy(out + 4, &pid, 4);
    return 8;
}

int unixSleep(sqlite3_vfs*, int microseconds) {
    // Rounded up to whole seconds. For example, 1500 microseconds sleeps 1 second and reports
    // 1000000, and 0 reports 0.
    const int seconds = (microseconds + 999999) / 1000000;
    zlibc::sleep(static_cast<unsigned>(seconds));
    return seconds * 1000000;
}

int unixCurrentTime(sqlite3_vfs*, double* out) {
    zlibc::timeval tv{};
    zlibc::gettimeofday(&tv, nullptr);
    *out = 2440587.5 + tv.tv_sec / 86400.0 + tv.tv_usec / 86400000000.0;
    return SQLITE_OK;
}

// Always 0, with no message text.
int unixGetLastError(sqlite3_vfs*, int, char*) { return 0; }

// ---- The heap seam under SQLite's allocator ----------------------------------------------------

// Each block carries its size in a 16-byte prefix (SQLite asks for it; 16 keeps the alignment).
constexpr std::size_t kPrefix = 16;

// The requested size is stored in the prefix and the caller receives the address just after it.
// heapSize reads the size back from there.
void* heapMalloc(int n) {
    auto* p = static_cast<unsigned char*>(zlibc::malloc(static_cast<std::size_t>(n) + kPrefix));
    if (p == nullptr) return nullptr;
    const std::size_t size = static_cast<std::size_t>(n);
    std::memcpy(p, &size, sizeof size);
    return p + kPrefix;
}
void heapFree(void* block) {
    if (block != nullptr) zlibc::free(static_cast<unsigned char*>(block) - kPrefix);
}
void* heapRealloc(void* block, int n) {
    // A null block is a fresh allocation. On success the prefix is rewritten with the new size.
    if (block == nullptr) return heapMalloc(n);
    auto* p = static_cast<unsigned char*>(
        zlibc::realloc(static_cast<unsigned char*>(block) - kPrefix, static_cast<std::size_t>(n) + kPrefix));
    if (p == nullptr) return nullptr;
    const std::size_t size = static_cast<std::size_t>(n);
    std::memcpy(p, &size, sizeof size);
    return p + kPrefix;
}
int heapSize(void* block) {
    if (block == nullptr) return 0;
    std::size_t size;
    std::memcpy(&size, static_cast<unsigned char*>(block) - kPrefix, sizeof size);
    return static_cast<int>(size);
}
// Rounds up to a multiple of 8. For example, 13 gives 16 and 16 stays 16.
int heapRoundup(int n) { return (n + 7) & ~7; }
int heapInit(void*) { return SQLITE_OK; }
void heapShutdown(void*) {}

// Installed by initialiseOnce before SQLite starts. The last member, SQLite's app-data pointer, is
// null.
const sqlite3_mem_methods kHeapMethods = {heapMalloc, heapFree, heapRealloc, heapSize, heapRoundup,
                                          heapInit, heapShutdown, nullptr};

// ---- Registration -------------------------------------------------------------------------------

const VfsKind kPosixKind{Locking::Posix, 0};
const VfsKind kNoneKind{Locking::None, 0};
const VfsKind kDotKind{Locking::DotFile, 0};
// POSIX locking with the whole-file flag, which unixOpen copies into f->fileFlags.
const VfsKind kWholeFileKind{Locking::Posix, kWholeFileLocking};

// szOsFile makes SQLite allocate a UnixFile for each open. pAppData carries the locking kind that
// unixOpen reads.
sqlite3_vfs makeVfs(const char* name, const VfsKind* kind) {
    sqlite3_vfs v{};
    v.iVersion = 1;
    v.szOsFile = sizeof(UnixFile);
    v.mxPathname = zdatabase::kMaxPathname;
    v.zName = name;
    v.pAppData = const_cast<VfsKind*>(kind);
    v.xOpen = unixOpen;
    v.xDelete = unixDelete;
    v.xAccess = unixAccess;
    v.xFullPathname = unixFullPathname;
    v.xDlOpen = unixDlOpen;
    v.xDlError = unixDlError;
    v.xDlSym = unixDlSym;
    v.xDlClose = unixDlClose;
    v.xRandomness = unixRandomness;
    v.xSleep = unixSleep;
    v.xCurrentTime = unixCurrentTime;
    v.xGetLastError = unixGetLastError;
    return v;
}

// Four VFS entries sharing every method and differing only in locking kind.
sqlite3_vfs gVfs[4] = {makeVfs("unix", &kPosixKind), makeVfs("unix-none", &kNoneKind),
                       makeVfs("unix-dotfile", &kDotKind), makeVfs("unix-wfl", &kWholeFileKind)};

zlibc::pthread_once_t gInitOnce = zlibc::kOnceInitializer;
// Written only inside initialiseOnce, and returned to every caller of zephrinSqliteOsInit.
int gInitResult = SQLITE_OK;

void initialiseOnce() {
    // The allocator must be configured before sqlite3_initialize. The result of this call is not
    // checked.
    sqlite3_config(SQLITE_CONFIG_MALLOC, &kHeapMethods);  // refused once SQLite runs: then it keeps its own
    gInitResult = sqlite3_initialize();
    // The first entry is registered as the default. Registration stops at the first failure, and
    // that failure is the recorded result.
    for (int i = 0; i < 4 && gInitResult == SQLITE_OK; ++i) gInitResult = sqlite3_vfs_register(&gVfs[i], i == 0);
}

}  // namespace

int zephrinSqliteOsInit() {
    // The one-time guard runs initialiseOnce exactly once, whatever thread arrives first. Later
    // callers get the stored result.
    zlibc::pthread_once(&gInitOnce, initialiseOnce);
    return gInitResult;
}

int zephrinSqliteOsEnd() { return SQLITE_OK; }

void unixSetEncryptionInfoCallback(EncryptionInfoCallback callback) {
    // Initialises first, so setting a callback also registers the VFS entries.
    zephrinSqliteOsInit();
    // The release store pairs with the acquire load in unixOpen, so an open that sees the callback
    // sees a fully published pointer.
    gInfoCallback.store(callback, std::memory_order_release);
}

void unixSetEncryptionFreeCallback(EncryptionFreeCallback callback) {
    zephrinSqliteOsInit();
    gFreeCallback.store(callback, std::memory_order_release);
}

namespace zdatabase {

const char* mediaMountPoint(const char* path) {
    if (path == nullptr) return nullptr;
    // The trailing slash in the prefix means "/media/mmc" alone, or a name such as
    // "/media/mmcx/a", does not match. The returned mount point has no trailing slash, which
    // openOnMedia relies on through its length.
    if (std::strncmp(path, "/media/mmc/", 11) == 0) return "/media/mmc";
    if (std::strncmp(path, "/media/usd/", 11) == 0) return "/media/usd";
    return nullptr;
}

namespace {

// Refuses (logged, errno set) a path whose directories below the mount point are not all plain
// directories, or whose last component is not a regular file: a link would take the file off the
// card, and opening a FIFO would wait for a writer. The host's status of a path describes its last
// component itself (a link reads as a link). `file` receives the file's status.
bool plainFileOnCard(const char* path, std::size_t mountLength, h::StatRecord& file) {
    char prefix[kMaxPathname + 1];
    const std::size_t length = std::strlen(path);
    if (length >= sizeof prefix) {
        zlibc::set_errno(h::kENAMETOOLONG);
        return false;
    }
    // Checks each prefix ending at a slash or at the end, starting just after the mount point's
    // slash. For example, with mountLength 10, "/media/mmc/db/a.db" checks "/media/mmc/db" as a
    // directory, then the whole path as a regular file.
    for (std::size_t at = mountLength + 1; at <= length; ++at) {
        if (path[at] != '/' && path[at] != '\0') continue;
        std::memcpy(prefix, path, at);
        prefix[at] = '\0';
        h::StatRecord st;
        if (zlibc::stat(prefix, &st) != 0) {
            // A file too large for the status record is a regular file (a link's or a FIFO's
            // size is small): it is opened, and the lock records report it as too large.
            if (at == length && hostErrno() == h::kEOVERFLOW) {
                // A mode of 0 tells openOnMedia this is the too-large case, where no status can be
                // compared.
                file.mode = 0;
                return true;
            }
            return false;
        }
        const unsigned type = st.mode & h::kModeTypeMask;
        const unsigned wanted = at == length ? h::kModeRegular : h::kModeDirectory;
        if (type != wanted) {
            log(2, "sqlite_os_unix: not a plain file %s", prefix);
            // A directory reports EISDIR, which unixOpen uses to skip its read-only retry.
            // Anything else reports ELOOP.
            zlibc::set_errno(type == h::kModeDirectory ? h::kEISDIR : h::kELOOP);
            return false;
        }
        if (at == length) file = st;
    }
    return true;
}

}  // namespace

// Returns a descriptor only if the card was mounted before and after the open with the same two
// words from ismount, and if the descriptor names the regular file checked beforehand. Otherwise
// it returns -1 with errno set.
int openOnMedia(const char* path, int hostFlags) {
    const char* mount = mediaMountPoint(path);
    if (mount == nullptr) {
        log(2, "path does not specify media.");
        return -1;
    }
    // The two words ismount fills in are compared across the open to catch a remount between the
    // checks.
    std::uint32_t before[2] = {0, 0}, after[2] = {0, 0};
    int r = zlibc::ismount(mount, before);
    if (r != 1) {
        log(2, "ismount returns %d with errno %d!", r, hostErrno());
        return -1;
    }
    h::StatRecord file{};
    if (!plainFileOnCard(path, std::strlen(mount), file)) {
        log(2, "open fails with errno %d!", hostErrno());
        return -1;
    }
    // Non-blocking, so that a file swapped for a FIFO meanwhile cannot hold the open; what was
    // opened must be the file looked at.
    const int fd = zlibc::open(path, hostFlags | h::kOpenNonBlock, 0);
    if (fd < 0) {
        log(2, "open fails with errno %d!", hostErrno());
        return -1;
    }
    h::StatRecord opened{};
    const bool tooLarge = file.mode == 0;  // then the descriptor's status cannot be had either
    // In the too-large case, the descriptor's status must fail the same way. Otherwise the
    // descriptor must name a regular file with the checked device and inode.
    const bool same = tooLarge ? zlibc::fstat(fd, &opened) != 0 && hostErrno() == h::kEOVERFLOW
                               : zlibc::fstat(fd, &opened) == 0 &&
                                     (opened.mode & h::kModeTypeMask) == h::kModeRegular &&
                                     opened.dev == file.dev && opened.ino == file.ino;
    if (!same) {
        log(2, "sqlite_os_unix: not a plain file %s", path);
        zlibc::close(fd);
        zlibc::set_errno(h::kELOOP);
        return -1;
    }
    r = zlibc::ismount(mount, after);
    if (r == 1 && before[0] == after[0] && before[1] == after[1]) return fd;
    if (r == 1)
        log(2, "Remounted!");
    else
        log(2, "ismount returns %d with errno %d!", r, hostErrno());
    // errno is saved across the close so the caller sees the cause of the failure.
    const int e = hostErrno();
    zlibc::close(fd);
    zlibc::set_errno(e);
    return -1;
}

std::uint32_t pathHash(const char* path) {
    std::uint32_t hash = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p != '\0'; ++p) {
        // ASCII upper case is folded to lower case, so "A.DB" and "a.db" hash alike.
        const unsigned c = (*p >= 'A' && *p <= 'Z') ? *p + 32u : *p;
        // For example, "a" gives 97. "ab" gives (97 << 3) ^ 97 ^ 98, which is 779, and "AB" gives
        // the same.
        hash = (hash << 3) ^ hash ^ c;
    }
    return hash;
}

}  // namespace zdatabase
