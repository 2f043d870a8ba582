#include "java_side.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "simhost/host.h"
#include "zdatabase/os_unix.h"
#include "zlibc/errno.h"
#include "zlibc/syscalls.h"
#include "zlibc/types.h"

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
// Whether the open under way asked SQLite's VFS to create its file.
thread_local bool tCreating = false;

// Makes the new file `name` holding a plain header of zero bytes. The name is made new
// (exclusive create): a link or anything else planted there is refused, never followed or
// truncated. 0, or the host's errno with nothing left.
int makeHeaderFile(const std::string& name) {
    const int fd = zlibc::open(name.c_str(), host::kOpenReadWrite | host::kOpenCreate | host::kOpenExclusive, 0600);
    if (fd < 0) return zlibc::get_errno();
    const std::vector<char> zeros(static_cast<std::size_t>(gHeader), 0);
    const bool ok = zlibc::write(fd, zeros.data(), zeros.size()) == static_cast<zlibc::ssize_t>(zeros.size());
    const int error = zlibc::get_errno();
    zlibc::close(fd);
    if (ok) return 0;
    zlibc::unlink(name.c_str());
    return error;
}

// How a line names a file of this run: one made for the draft (its journal) by the database the
// draft becomes.
std::string shown(const std::string& name) {
    if (gDraft.empty() || name.compare(0, gDraft.size(), gDraft) != 0) return name;
    return name.compare(gDraft.size(), std::string::npos, "-journal") == 0 ? "the journal of " + gPath : gPath;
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
// the open asks to create it.
int keyInfo(const char* path, void** key, int* keyLength, int* headerLength) {
    host::StatRecord st;
    if (tCreating && zlibc::stat(path, &st) != 0 && zlibc::get_errno() == host::kENOENT && !makeFile(path)) return -1;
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

int openNotingFlags(sqlite3_vfs*, const char* path, sqlite3_file* file, int flags, int* outFlags) {
    tCreating = (flags & SQLITE_OPEN_CREATE) != 0;
    const int rc = gLayer->xOpen(gLayer, path, file, flags, outFlags);
    tCreating = false;
    return rc;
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
    vfs.xOpen = openNotingFlags;
    sqlite3_vfs_register(&vfs, 0);
}

void nameDraft(const std::string& path, const std::string& draft) {
    gPath = path;
    gDraft = draft;
}

std::string makeBeside(const std::string& path, int* error) {
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    *error = host::kEEXIST;
    for (int i = 0; i < kDraftTries && *error == host::kEEXIST; ++i) {
        const std::string made = dir + std::string(kDraftPrefix) + randomName(kDraftRandom);
        if (made == path) continue;
        host::StatRecord st;
        *error = makeHeaderFile(made);
        if (*error == 0 && zlibc::stat((made + "-journal").c_str(), &st) == 0) {
            zlibc::unlink(made.c_str());
            *error = host::kEEXIST;
        }
        if (*error == 0) return made;
    }
    return "";
}

std::string cannotCreate(const std::string& shownAs, int error) {
    return "cannot create " + shownAs + ": " +
           (error == host::kEEXIST ? "every name drawn for a file beside it was taken" : hostError(error));
}

// The host's rename replaces what it finds, so this one is done on the directory beneath the root.
int putInPlace(const std::string& made, const std::string& path) {
    const std::string dir = path.substr(0, path.rfind('/'));
    const int fd = simhost::openConfined(simhost::root(), dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    const int rc = fd < 0 ? -1
                          : ::renameat2(fd, made.substr(made.rfind('/') + 1).c_str(), fd,
                                        path.substr(path.rfind('/') + 1).c_str(), RENAME_NOREPLACE);
    const int error = rc == 0 ? 0 : errno;
    if (fd >= 0) ::close(fd);
    return error;
}

// Made whole under a name of its own beside `path` and then put in place, so that there is never
// a file without its header there. That name is no longer than a draft's, whatever `path`'s: any
// journal whose own name the host takes can be made.
bool makeFile(const std::string& path) {
    int error = 0;
    const std::string made = makeBeside(path, &error);
    if (made.empty()) {
        gCause = cannotCreate(shown(path), error);
        return false;
    }
    error = putInPlace(made, path);
    if (error == 0) return true;
    zlibc::unlink(made.c_str());
    if (error == EEXIST) return true;
    gCause = "cannot create " + shown(path) + ": " + std::strerror(error);
    return false;
}

std::string hostError(int error) {
    if (error == host::kELOOP) return "a link";
    for (int e = 1; e < 256; ++e)
        if (simhost::hostErrno(e) == error) return std::strerror(e);
    return "host error " + std::to_string(error);
}

}  // namespace encdb
