// The working directory, access checks and directory streams.
#include <cstring>

#include "zlibc/dirent.h"
#include "zlibc/errno.h"
#include "zlibc/stdlib.h"
#include "zlibc/syscalls.h"
#include "zlibc/unistd.h"

namespace zlibc {

char* getcwd(char* buffer, std::size_t size) {
    // A buffer of two or more bytes always gets "/"; a null buffer sets EFAULT and a shorter one
    // EINVAL.
    if (buffer != nullptr && size >= 2) {
        buffer[0] = '/';
        buffer[1] = '\0';
        return buffer;
    }
    set_errno(buffer == nullptr ? host::kEFAULT : host::kEINVAL);
    return nullptr;
}

int access(const char* path, int mode) {
    // Any mode bit outside the accepted mask fails with EINVAL before the path is examined.
    if ((mode & ~0x39) != 0) {
        set_errno(host::kEINVAL);
        return -1;
    }
    StatRecord st{};
    if (stat(path, &st) != 0) return -1;
    // Mode 1 needs only a successful stat; any other accepted mode passes when st.mode has a bit
    // in the 0x38 mask.
    if (mode == 1) return 0;
    return (st.mode & 0x38) != 0 ? 0 : -1;
}

DIR* opendir(const char* path) {
    if (path == nullptr) return nullptr;
    const std::size_t length = strnlen(path, kDirPathMax + 1);
    if (length > kDirPathMax) return nullptr;
    // One block holds the DIR and, right after it, the path with its terminator, so one free
    // releases both.
    auto* dir = static_cast<DIR*>(malloc(sizeof(DIR) + length + 1));
    if (dir == nullptr) return nullptr;
    dir->path = reinterpret_cast<char*>(dir + 1);
    std::memcpy(dir->path, path, length + 1);
    dir->fd = open(dir->path, host::kOpenReadOnly | host::kOpenDirectory, 0400);
    if (dir->fd < 0) {
        free(dir);
        return nullptr;
    }
    // The magic is set only once the descriptor is open; readdir and closedir ignore a DIR without
    // it.
    dir->magic = kDirMagic;
    return dir;
}

dirent* readdir(DIR* dir) {
    if (dir == nullptr || dir->magic != kDirMagic) return nullptr;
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
