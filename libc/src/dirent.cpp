// Directory streams.
#include "zlibc/dirent.h"

#include <cstring>

#include "zlibc/stdlib.h"
#include "zlibc/syscalls.h"

namespace zlibc {

// Opens a directory stream as one allocation holding the DIR followed by a copy of the path, which
// is at most kDirPathMax bytes. The magic value marks a live stream, and readdir and closedir
// ignore pointers without it.
DIR* opendir(const char* path) {
    if (path == nullptr) return nullptr;
    const std::size_t length = strnlen(path, kDirPathMax + 1);
    if (length > kDirPathMax) return nullptr;
    auto* dir = static_cast<DIR*>(malloc(sizeof(DIR) + length + 1));
    if (dir == nullptr) return nullptr;
    dir->path = reinterpret_cast<char*>(dir + 1);
    std::memcpy(dir->path, path, length + 1);
    dir->fd = open(dir->path, host::kOpenReadOnly | host::kOpenDirectory, 0400);
    if (dir->fd < 0) {
        free(dir);
        return nullptr;
    }
    dir->magic = kDirMagic;
    return dir;
}

dirent* readdir(DIR* dir) {
    if (dir == nullptr || dir->magic != kDirMagic) return nullptr;
    // Each call reads one entry into the stream's own dirent, so the returned pointer's contents
    // are replaced by the next call.
    return sys_read_dir_entry(dir->fd, &dir->entry, 1) == 1 ? &dir->entry : nullptr;
}

int closedir(DIR* dir) {
    if (dir == nullptr || dir->magic != kDirMagic) return 0;
    const int fd = dir->fd;
    dir->magic = 0;
    free(dir);
    return close(fd);
}

}  // namespace zlibc
