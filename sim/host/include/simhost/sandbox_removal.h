// Removing a sandbox: its root directory tree and its host objects outside it (the named
// semaphores and shared-memory blocks in /dev/shm, "sem.zephrin.<token>.*" and
// "zephrin.<token>.*"), with system calls only, so that a signal handler may call it. Header only:
// the test programs' main (with or without the host linked in) and the benchmarks include it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace simhost {

namespace detail {

// Removes the entries of a directory: recursively, or, with `prefix`, only the names starting
// with it or with "sem." and it (an empty directory under such a name too: a test that squats
// an object's name with one).
inline void removeEntries(int dirFd, const char* prefix) {
    alignas(8) char buffer[4096];
    long n;
    while ((n = ::syscall(SYS_getdents64, dirFd, buffer, sizeof buffer)) > 0) {
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            if (prefix != nullptr) {
                const std::size_t k = std::strlen(prefix);
                if (std::strncmp(name, prefix, k) == 0 || (std::strncmp(name, "sem.", 4) == 0 && std::strncmp(name + 4, prefix, k) == 0))
                    ::unlinkat(dirFd, name, entry->d_type == DT_DIR ? AT_REMOVEDIR : 0);
                continue;
            }
            if (entry->d_type == DT_DIR) {
                const int sub = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) {
                    removeEntries(sub, nullptr);
                    ::close(sub);
                }
                ::unlinkat(dirFd, name, AT_REMOVEDIR);
            } else {
                ::unlinkat(dirFd, name, 0);
            }
        }
    }
}

}  // namespace detail

// Removes the sandbox at `root` and its objects in /dev/shm named with `shmPrefix`
// ("zephrin.<token>.", made while the root still held its secret).
inline void removeSandbox(const char* root, const char* shmPrefix) {
    if (root[0] == 0) return;
    if (shmPrefix[0] != 0) {
        const int shm = ::open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (shm >= 0) {
            detail::removeEntries(shm, shmPrefix);
            ::close(shm);
        }
    }
    const int dir = ::open(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
        detail::removeEntries(dir, nullptr);
        ::close(dir);
    }
    ::rmdir(root);
}

}  // namespace simhost
