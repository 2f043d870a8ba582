// UNIX sockets at a place beneath a sandbox root, for the host (which connects) and the Java
// side (which binds, and removes its socket again). The directory is resolved inside the root
// (openat2 with RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS, so ".." and absolute links stay inside);
// the last component is never followed: a connect opens the path with O_PATH | O_NOFOLLOW (one
// openat2), checks with fstat that it is a socket and connects through that descriptor's /proc
// path; a bind creates
// the name in the opened directory through the directory's /proc path (bind never follows a last
// component), and removal takes only the socket that was bound (same device and inode). Header
// only, so a peer program uses it without linking the host. Every call answers -1 (or false)
// with errno set.
#pragma once

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>

namespace simhost::confined {

// Opens `path` (a simulated path) beneath the directory `rootFd` as if that were "/", with the
// Linux open flags `linuxFlags` (O_CLOEXEC added; the mode only with O_CREAT). -1 with errno.
inline int openBeneathWith(int rootFd, const char* path, int linuxFlags, unsigned mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(linuxFlags | O_CLOEXEC);
    how.mode = (linuxFlags & O_CREAT) ? (mode & 0777) : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    // EAGAIN: a concurrent rename raced the lookup of ".."; the kernel asks for a retry.
    for (int tries = 0; tries < 8; ++tries) {
        fd = ::syscall(SYS_openat2, rootFd, path, &how, sizeof how);
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    return static_cast<int>(fd);
}

// The same with O_PATH and `flags` (O_DIRECTORY for a directory, O_NOFOLLOW to take a last
// component that is a link as the link).
inline int openBeneath(int rootFd, const char* path, int flags) {
    return openBeneathWith(rootFd, path, O_PATH | flags, 0);
}

// Splits a simulated path into its directory ("/" when it has none) and last component; false
// (ENOENT) when the last component is empty, "." or "..".
inline bool splitLast(const std::string& path, std::string& dir, std::string& name) {
    const std::size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        errno = ENOENT;
        return false;
    }
    return true;
}

// The /proc path of a descriptor, optionally followed by a name, as a socket address.
inline bool procAddress(sockaddr_un& address, int fd, const char* name) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    const int n = name == nullptr
                      ? std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d", fd)
                      : std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", fd, name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Connects the socket `fd` to the socket that `target` (opened O_PATH | O_NOFOLLOW) stands for,
// through the descriptor's /proc path; a link, or anything but a socket, is refused (ELOOP for
// a link, ECONNREFUSED otherwise).
inline int connectTo(int fd, int target) {
    struct stat st;
    sockaddr_un address;
    if (::fstat(target, &st) != 0) return -1;
    if (!S_ISSOCK(st.st_mode)) {
        errno = S_ISLNK(st.st_mode) ? ELOOP : ECONNREFUSED;
        return -1;
    }
    if (!procAddress(address, target, nullptr)) return -1;
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Whether a listener takes connections at the socket `name` in the directory `dirFd` (never
// following a link there). The probe connects and closes at once: the listener sees a connection
// that ends before it says anything, or, with `say`, after that one datagram (a listener may tell
// such probes apart).
inline bool listensAt(int dirFd, const char* name, const char* say = nullptr) {
    const int target = ::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (target < 0) return false;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const bool connected = fd >= 0 && connectTo(fd, target) == 0;
    // A full backlog (EAGAIN) is a listener too.
    const bool live = connected || (fd >= 0 && (errno == EAGAIN || errno == EINPROGRESS));
    if (connected && say != nullptr) {
        [[maybe_unused]] const ssize_t said = ::send(fd, say, std::strlen(say), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (fd >= 0) ::close(fd);
    ::close(target);
    return live;
}

// Binds the socket `fd` as `name` in the directory `dirFd` and records what was bound in
// `bound`. A socket already there is replaced (a program that must not take a live one asks
// listensAt first); anything else stays and the bind fails with EADDRINUSE.
inline int bindAt(int fd, int dirFd, const char* name, struct stat& bound) {
    struct stat old;
    if (::fstatat(dirFd, name, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(old.st_mode))
        ::unlinkat(dirFd, name, 0);
    sockaddr_un address;
    if (!procAddress(address, dirFd, name)) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
    return ::fstatat(dirFd, name, &bound, AT_SYMLINK_NOFOLLOW);
}

// Removes `name` from the directory `dirFd` if it is still the socket `bound`. Async-signal-safe.
inline bool unlinkBoundAt(int dirFd, const char* name, const struct stat& bound) {
    struct stat now;
    if (::fstatat(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISSOCK(now.st_mode) || now.st_dev != bound.st_dev || now.st_ino != bound.st_ino) return false;
    return ::unlinkat(dirFd, name, 0) == 0;
}

}  // namespace simhost::confined
