#include "services/Files.h"

#include <cstring>

#include "platform/Platform.h"
#include "zlibc/dirent.h"
#include "zlibc/errno.h"
#include "zlibc/stdio.h"
#include "zlibc/syscalls.h"

namespace Zephrin::Platform {

namespace h = zlibc::host;

namespace {

constexpr int kEINTR = h::kEINTR;
constexpr int kEEXIST = h::kEEXIST;
constexpr int kEINVAL = h::kEINVAL;
// Fresh names drawn when another file took the drawn one first.
constexpr int kTemporaryNameTries = 16;

void logFailure(const char* call, const char* path, int error) {
    log(ErrorLevel, "Zephrin::Platform::File: error %d calling %s(%s)", error, call, path);
}

bool isDirectory(const char* path) {
    zlibc::StatRecord record{};
    return zlibc::stat(path, &record) == 0 && (record.mode & h::kModeTypeMask) == h::kModeDirectory;
}

}  // namespace

bool fileExists(const char* path) {
    const int fd = zlibc::open(path, h::kOpenReadOnly | h::kOpenNonBlock);
    const int error = zlibc::get_errno();
    if (fd >= 0) zlibc::close(fd);
    if (fd > 0) return true;
    logFailure("open", path, error);
    return false;
}

bool getFileSize(const char* path, std::int64_t& size) {
    zlibc::StatRecord record{};
    if (zlibc::stat(path, &record) != 0) {
        logFailure("stat", path, zlibc::get_errno());
        return false;
    }
    const std::uint32_t bytes = record.size;
    log(VerboseLevel, "Zephrin::Platform::File: file(%s): size = %llu", path, static_cast<unsigned long long>(bytes));
    size = static_cast<std::int64_t>(bytes);
    return true;
}

bool getFileModificationTime(const char* path, long& time) {
    zlibc::StatRecord record{};
    if (zlibc::stat(path, &record) != 0) {
        logFailure("stat", path, zlibc::get_errno());
        return false;
    }
    time = static_cast<long>(record.mtime);
    return true;
}

bool deleteFile(const char* path) {
    if (zlibc::unlink(path) == 0) return true;
    logFailure("unlink", path, zlibc::get_errno());
    return false;
}

bool deleteEmptyDirectory(const char* path) {
    if (zlibc::rmdir(path) == 0) return true;
    logFailure("rmdir", path, zlibc::get_errno());
    return false;
}

bool createDirectory(const char* path) {
    if (zlibc::mkdir(path, 0777) == 0) return true;
    const int error = zlibc::get_errno();
    // "Exists" is success only when what exists is a directory.
    if ((error == kEEXIST || error == kEINVAL) && isDirectory(path)) return true;
    logFailure("mkdir", path, error);
    return false;
}

std::string openTemporaryFile(const char* prefix, int& descriptor) {
    const std::string start = prefix != nullptr ? prefix : "";
    std::string path;
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        const char* name = zlibc::tmpnam(nullptr);
        if (name == nullptr) {
            log(ErrorLevel, "Zephrin::Platform::File: error %d calling tmpnam(0)", zlibc::get_errno());
            return start;
        }
        path = start + name;
        // Created here or not at all: a name drawn is only free until someone else takes it.
        descriptor = zlibc::open(path.c_str(), h::kOpenReadWrite | h::kOpenCreate | h::kOpenExclusive, 0600);
        if (descriptor >= 1 || zlibc::get_errno() != kEEXIST) break;
    }
    if (descriptor < 1) logFailure("open", path.c_str(), zlibc::get_errno());
    log(VerboseLevel, "Zephrin::Platform::File: created temp file: %s", path.c_str());
    return path;
}

void FileClose(int descriptor) { zlibc::close(descriptor); }

bool FileWrite(int descriptor, const char* data, unsigned length) {
    std::size_t done = 0;
    while (done < length) {
        const zlibc::ssize_t n = zlibc::write(descriptor, data + done, length - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        const int error = zlibc::get_errno();
        if (n < 0 && error == kEINTR) continue;
        // An error, or a write that made no progress (which would loop for ever).
        log(ErrorLevel, "Zephrin::Platform::File: error %d calling write(%d)", error, descriptor);
        return false;
    }
    return true;
}

bool listDirectory(const char* path, const char*, std::vector<std::string>&) {
    log(ErrorLevel, "Zephrin::Platform::File: listDirectory(%s) not supported", path);
    return false;
}

namespace {

void logMode(std::uint16_t mode, const char* path) {
    log(ErrorLevel, "Zephrin::Platform::File: error mode 0x%x for stat(%s)", static_cast<unsigned>(mode), path);
}

// Empties the directory `directory`, whose status (taken without following a link) is `expected`:
// the stream opened must be that very directory, or a link swapped in meanwhile would lead
// elsewhere. The host's stat does not follow a last component that is a link: a link reports its
// own type and is neither descended nor deleted through.
void deleteTree(const std::string& directory, const zlibc::StatRecord& expected) {
    zlibc::DIR* dir = zlibc::opendir(directory.c_str());
    if (dir == nullptr) {
        logFailure("opendir", directory.c_str(), zlibc::get_errno());
        return;
    }
    zlibc::StatRecord opened{};
    if (zlibc::fstat(dir->fd, &opened) != 0 || opened.dev != expected.dev || opened.ino != expected.ino) {
        logMode(opened.mode, directory.c_str());
        zlibc::closedir(dir);
        return;
    }
    while (zlibc::dirent* entry = zlibc::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        const std::string path = directory + "/" + entry->d_name;
        zlibc::StatRecord record{};
        if (zlibc::stat(path.c_str(), &record) != 0) {
            logFailure("stat", path.c_str(), zlibc::get_errno());
            continue;
        }
        const unsigned type = record.mode & h::kModeTypeMask;
        if (type == h::kModeRegular)
            zlibc::unlink(path.c_str());
        else if (type == h::kModeDirectory)
            deleteTree(path, record);
        else
            logMode(record.mode, path.c_str());
    }
    zlibc::closedir(dir);
}

}  // namespace

// No link is followed anywhere: every directory on the way to the top, the top itself and every
// directory below it must be a plain directory.
void deleteFilesRecursively(const char* directory) {
    const std::string top = directory;
    zlibc::StatRecord record{};
    for (std::size_t at = 1; at <= top.size(); ++at) {
        if (at < top.size() && top[at] != '/') continue;
        const std::string prefix = top.substr(0, at);
        if (zlibc::stat(prefix.c_str(), &record) != 0) {
            logFailure("opendir", directory, zlibc::get_errno());
            return;
        }
        if ((record.mode & h::kModeTypeMask) != h::kModeDirectory) {
            logMode(record.mode, prefix.c_str());
            return;
        }
    }
    deleteTree(top, record);
}

}  // namespace Zephrin::Platform
