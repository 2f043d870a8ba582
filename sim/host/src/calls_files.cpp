// File and directory calls.
//
// Sandbox: every simulated path resolves beneath the one root directory (simhost::root()). Paths
// are opened with openat2 and RESOLVE_IN_ROOT relative to the root, so "/" and ".." at the root
// stay at the root and absolute symbolic links resolve inside it, like a chroot: nothing outside
// the root is ever opened, created, renamed or removed. Calls that act on a path's last
// component (mkdir, unlink, rmdir, rename, utimes) resolve its parent that way and then use the
// *at call on the last component without following it; stat reports the last component itself
// (a symbolic link is reported as a link, type "other"). A read-only view (bindReadOnly) takes
// the paths that lie in it, their "." and ".." folded first: they resolve beneath the view's own
// directory in the same way, and every call that would change something there fails with EROFS.
// "/dev/null", "/dev/entropy" and
// "/dev/urandom" (the same device) are served by the host itself.
//
// Descriptors are the host's own small numbers, each standing for a Linux descriptor the host
// opened (the entropy device has none). 0, 1 and 2 stand for the process's standard descriptors
// when those are open, so the library can find its standard streams.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal.h"
#include "simhost/confined_socket.h"

namespace simhost {
namespace h = zlibc::host;
using namespace detail;

namespace {

constexpr const char* kDevNull = "/dev/null";
constexpr const char* kDevEntropy = "/dev/entropy";
constexpr const char* kDevUrandom = "/dev/urandom";
bool isEntropyDevice(const char* path) {
    return std::strcmp(path, kDevEntropy) == 0 || std::strcmp(path, kDevUrandom) == 0;
}
// The most one read of the entropy device delivers.
constexpr std::size_t kEntropyMax = 65536;

// ---- Descriptor table -----------------------------------------------------------------------

struct Descriptor {
    bool open = false;
    bool entropy = false;
    int fd = -1;          // the Linux descriptor; -1 for the entropy device
    DIR* dir = nullptr;   // directory stream over a copy of fd, made by the first entry read
    bool socket = false;  // the Java-side channel: writes never raise SIGPIPE
    bool console = false;  // the standard output or error (or a copy): whole lines (console.cpp)
    bool output = false;   // the standard output (or a copy): its write errors are kept
};

struct Descriptors {
    std::mutex lock;
    std::vector<Descriptor> table;
    Descriptors() {
        for (int i = 0; i < 3; ++i) {
            Descriptor d;
            d.fd = ::fcntl(i, F_DUPFD_CLOEXEC, 3);
            d.open = d.fd >= 0;
            d.console = i > 0;
            d.output = i == 1;
            table.push_back(d);
        }
    }
};
Descriptors& descriptors() {
    static Descriptors* d = new Descriptors;  // never destroyed: calls may arrive during exit
    return *d;
}

// The lowest free host number.
int addDescriptor(const Descriptor& d) {
    Descriptors& t = descriptors();
    std::lock_guard g(t.lock);
    for (std::size_t i = 0; i < t.table.size(); ++i) {
        if (!t.table[i].open) {
            t.table[i] = d;
            return static_cast<int>(i);
        }
    }
    t.table.push_back(d);
    return static_cast<int>(t.table.size() - 1);
}

// The entry of an open host descriptor, null when the number is not open. Under the table lock.
Descriptor* slot(Descriptors& t, Word hostFd) {
    const auto i = static_cast<std::intptr_t>(hostFd);
    if (i < 0 || static_cast<std::size_t>(i) >= t.table.size() || !t.table[i].open) return nullptr;
    return &t.table[i];
}

// A copy of an open descriptor's entry; false when the number is not open.
bool findDescriptor(Word hostFd, Descriptor& out) {
    Descriptors& t = descriptors();
    std::lock_guard g(t.lock);
    const Descriptor* d = slot(t, hostFd);
    if (d == nullptr) return false;
    out = *d;
    return true;
}

// ---- Paths ----------------------------------------------------------------------------------

// The root directory, opened once per root. Never closed (calls may arrive during exit, and a
// call on another thread may still use the descriptor of a root set before). The descriptor is
// kept with the root's generation beside it, so the path calls of one root take neither a lock
// nor a copy of the root's name.
std::atomic<std::uint64_t> gRootFd{0};  // generation + 1 in the high word, the descriptor low

int openRootDir() {
    const std::uint64_t tag = static_cast<std::uint64_t>(rootGeneration()) + 1;
    const std::uint64_t kept = gRootFd.load(std::memory_order_acquire);
    if ((kept >> 32) == (tag & 0xffffffffu)) return static_cast<int>(kept & 0xffffffffu);
    static std::mutex lock;
    static std::string opened;
    static int fd = -1;
    const std::string r = root();
    if (r.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::lock_guard g(lock);
    if (fd < 0 || r != opened) {
        const int next = ::open(r.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) return -1;
        fd = next;
        opened = r;
    }
    gRootFd.store((tag << 32) | static_cast<std::uint32_t>(fd), std::memory_order_release);
    return fd;
}

// ---- Read-only views -----------------------------------------------------------------------
// A real directory shown at a simulated directory (bindReadOnly). Views are never removed and
// their descriptors never closed (a call on another thread may be using one).

struct View {
    std::vector<std::string> point;  // the simulated directory's components
    int fd;                          // the real directory (O_PATH)
};
std::mutex gViewLock;
std::vector<View>* gViews = nullptr;  // never destroyed: calls may arrive during exit

// The components of a simulated path with "" and "." left out and ".." folded into its parent
// (at the top it stays at the top), as a process would see them if no link were on the way.
std::vector<std::string> foldedComponents(const char* path) {
    std::vector<std::string> out;
    for (const char* at = path; *at != 0;) {
        const char* end = std::strchr(at, '/');
        if (end == nullptr) end = at + std::strlen(at);
        const std::string part(at, end);
        if (part == "..") {
            if (!out.empty()) out.pop_back();
        } else if (!part.empty() && part != ".") {
            out.push_back(part);
        }
        at = *end == 0 ? end : end + 1;
    }
    return out;
}

// The view `path` lies in (its point or beneath it): the view's directory and the rest of the
// path below the point ("." for the point itself); nullopt for a path outside every view.
std::optional<std::pair<int, std::string>> inView(const char* path) {
    std::lock_guard g(gViewLock);
    if (gViews == nullptr || gViews->empty()) return std::nullopt;
    const std::vector<std::string> parts = foldedComponents(path);
    for (const View& v : *gViews) {
        if (parts.size() < v.point.size() || !std::equal(v.point.begin(), v.point.end(), parts.begin())) continue;
        std::string rest;
        for (std::size_t i = v.point.size(); i < parts.size(); ++i) rest += (rest.empty() ? "" : "/") + parts[i];
        return std::make_pair(v.fd, rest.empty() ? std::string(".") : rest);
    }
    return std::nullopt;
}

// The directory holding a path's last component, and that component.
struct ParentDir {
    int fd = -1;
    std::string name;
    ParentDir() = default;
    ParentDir(const ParentDir&) = delete;
    ParentDir& operator=(const ParentDir&) = delete;
    ~ParentDir() {
        if (fd >= 0) ::close(fd);
    }
};

// False with errno set when the parent cannot be resolved. A last component of "." or ".."
// (or the root itself) names no entry that could be changed: EINVAL.
bool openParent(const char* path, ParentDir& out) {
    if (path == nullptr) {
        errno = EFAULT;
        return false;
    }
    std::string s = path;
    if (s.empty()) {
        errno = ENOENT;
        return false;
    }
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    const std::size_t slash = s.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : s.substr(0, slash + 1);
    out.name = slash == std::string::npos ? s : s.substr(slash + 1);
    if (out.name.empty() || out.name == "." || out.name == "..") {
        errno = EINVAL;
        return false;
    }
    if (inView(path)) {  // every call that resolves a parent changes it
        errno = EROFS;
        return false;
    }
    out.fd = openInRoot(dir.c_str(), O_PATH | O_DIRECTORY, 0);
    return out.fd >= 0;
}

// ---- Status records -------------------------------------------------------------------------

// The phone has one user: the owner's read, write and execute bits are reported in all three
// groups, so a test of any group's bits sees what the owner may do.
std::uint16_t permissions(mode_t mode) {
    const unsigned owner = (mode >> 6) & 7;
    return static_cast<std::uint16_t>(owner << 6 | owner << 3 | owner);
}

std::intptr_t fillStat(const struct stat& st, h::StatRecord* rec) {
    if (st.st_size > INT32_MAX) return fail(h::kEOVERFLOW);
    std::uint16_t type = h::kModeOther;
    if (S_ISREG(st.st_mode))
        type = h::kModeRegular;
    else if (S_ISDIR(st.st_mode))
        type = h::kModeDirectory;
    else if (S_ISFIFO(st.st_mode))
        type = h::kModeFifo;
    h::StatRecord r{};
    r.mode = static_cast<std::uint16_t>(type | permissions(st.st_mode));
    r.dev = static_cast<std::uint32_t>(st.st_dev);
    r.ino = static_cast<std::uint32_t>(st.st_ino);
    r.size = static_cast<std::uint32_t>(st.st_size);
    r.atime = static_cast<std::uint32_t>(st.st_atim.tv_sec);
    r.mtime = static_cast<std::uint32_t>(st.st_mtim.tv_sec);
    r.ctime = static_cast<std::uint32_t>(st.st_ctim.tv_sec);
    std::memcpy(rec, &r, sizeof r);  // the record is packed: copy whole
    return 0;
}

std::intptr_t entropyStat(h::StatRecord* rec) {
    h::StatRecord r{};
    r.mode = h::kModeOther | 0444;
    std::memcpy(rec, &r, sizeof r);
    return 0;
}

// ---- Calls ----------------------------------------------------------------------------------

std::intptr_t openCall(const Args& a) {
    const char* path = ptr<const char>(a.a[0]);
    const int hf = i32(a.a[1]);
    if (path == nullptr) return fail(h::kEFAULT);
    int flags = 0;
    switch (hf & h::kOpenAccessMask) {
        case h::kOpenReadOnly: flags = O_RDONLY; break;
        case h::kOpenWriteOnly: flags = O_WRONLY; break;
        case h::kOpenReadWrite: flags = O_RDWR; break;
        default: return fail(h::kEINVAL);
    }
    if (hf & h::kOpenNonBlock) flags |= O_NONBLOCK;
    if (hf & h::kOpenAppend) flags |= O_APPEND;
    if (hf & h::kOpenCreate) flags |= O_CREAT;
    if (hf & h::kOpenExclusive) flags |= O_EXCL;
    if (hf & h::kOpenTruncate) flags |= O_TRUNC;
    if (hf & h::kOpenDirectory) flags |= O_DIRECTORY;
    // The mode is whatever the caller's variadic slot held unless the create flag is set.
    const unsigned mode = (hf & h::kOpenCreate) ? static_cast<unsigned>(a.a[2]) & 0777 : 0;

    Descriptor d;
    d.open = true;
    if (isChannelPath(path)) {
        d.fd = openChannel();
        if (d.fd < 0) return failErrno();
        d.socket = true;
        return addDescriptor(d);
    }
    if (isEntropyDevice(path)) {
        if ((hf & h::kOpenAccessMask) != h::kOpenReadOnly) return fail(h::kEACCES);
        d.entropy = true;
    } else {
        d.fd = std::strcmp(path, kDevNull) == 0 ? ::open(kDevNull, flags | O_CLOEXEC, mode)
                                                : openInRoot(path, flags, mode);
        if (d.fd < 0) return failErrno();
    }
    return addDescriptor(d);
}

std::intptr_t closeCall(const Args& a) {
    Descriptor d;
    {
        Descriptors& t = descriptors();
        std::lock_guard g(t.lock);
        Descriptor* s = slot(t, a.a[0]);
        if (s == nullptr) return fail(h::kEBADF);
        d = *s;
        *s = Descriptor{};
    }
    if (d.dir != nullptr) ::closedir(d.dir);
    if (d.socket) channelEnded(d.fd);
    if (d.console && !consoleClosing(d.fd)) {
        const std::intptr_t failure = failErrno();
        ::close(d.fd);
        return failure;
    }
    if (d.fd >= 0 && ::close(d.fd) != 0) return failErrno();
    return 0;
}

std::intptr_t dupCall(const Args& a) {
    Descriptor d;
    if (!findDescriptor(a.a[0], d)) return fail(h::kEBADF);
    Descriptor copy;
    copy.open = true;
    copy.entropy = d.entropy;
    copy.console = d.console;
    copy.output = d.output;
    if (d.fd >= 0) {
        copy.fd = ::fcntl(d.fd, F_DUPFD_CLOEXEC, 0);
        if (copy.fd < 0) return failErrno();
    }
    return addDescriptor(copy);
}

std::intptr_t fdCheck(const Args& a) {
    Descriptor d;
    return findDescriptor(a.a[0], d) ? 1 : fail(h::kEBADF);
}

std::intptr_t fillEntropy(unsigned char* buffer, std::size_t count) {
    count = std::min(count, kEntropyMax);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::getrandom(buffer + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failErrno();
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::intptr_t>(done);
}

std::intptr_t readCall(const Args& a) {
    Descriptor d;
    if (!findDescriptor(a.a[0], d)) return fail(h::kEBADF);
    auto* buffer = ptr<unsigned char>(a.a[1]);
    std::size_t count = a.a[2];
    if (buffer == nullptr && count != 0) return fail(h::kEFAULT);
    if (auto n = takeShorten(h::kRead)) count = std::min(count, *n);
    if (d.entropy) return fillEntropy(buffer, count);
    const ssize_t n = ::read(d.fd, buffer, count);
    // A channel whose peer went with datagrams of ours unread is reset: that too is its end.
    if (d.socket && count > 0 && (n == 0 || (n < 0 && errno == ECONNRESET))) {
        channelEnded(d.fd);
        return 0;
    }
    return n < 0 ? failErrno() : n;
}

std::intptr_t writeCall(const Args& a) {
    Descriptor d;
    if (!findDescriptor(a.a[0], d) || d.entropy) return fail(h::kEBADF);
    const auto* buffer = ptr<const unsigned char>(a.a[1]);
    std::size_t count = a.a[2];
    if (buffer == nullptr && count != 0) return fail(h::kEFAULT);
    if (auto n = takeShorten(h::kWrite)) count = std::min(count, *n);
    if (d.console && wholeLines())
        return consoleWrite(d.fd, d.output, buffer, count) ? static_cast<std::intptr_t>(count) : failErrno();
    const ssize_t n = d.socket ? ::send(d.fd, buffer, count, MSG_NOSIGNAL) : ::write(d.fd, buffer, count);
    if (d.socket && n < 0 && (errno == EPIPE || errno == ECONNRESET)) {  // the peer closed
        channelEnded(d.fd);
        return fail(h::kEPIPE);
    }
    if (n < 0 && d.output) noteOutputError(errno);
    return n < 0 ? failErrno() : n;
}

std::intptr_t lseekCall(const Args& a) {
    Descriptor d;
    if (!findDescriptor(a.a[0], d)) return fail(h::kEBADF);
    // In whole lines the standard output and error are a stream like a terminal's: a line waiting
    // for its end must go where the stream is, not where a seek before it pointed.
    if (d.entropy || (d.console && wholeLines())) return fail(h::kESPIPE);
    const int whence = i32(a.a[2]);
    if (whence < 0 || whence > 2) return fail(h::kEINVAL);
    static_assert(SEEK_SET == 0 && SEEK_CUR == 1 && SEEK_END == 2);
    const off_t r = ::lseek(d.fd, static_cast<off_t>(i32(a.a[1])), whence);
    if (r < 0) return failErrno();
    if (r > INT32_MAX) return fail(h::kEOVERFLOW);
    return static_cast<std::intptr_t>(r);
}

std::intptr_t fsyncCall(const Args& a) {
    Descriptor d;
    if (!findDescriptor(a.a[0], d)) return fail(h::kEBADF);
    if (d.entropy) return fail(h::kEINVAL);
    return ::fsync(d.fd) == 0 ? 0 : failErrno();
}

std::intptr_t ftruncateCall(const Args& a) {
    Descriptor d;
    if (!findDescriptor(a.a[0], d) || d.entropy) return fail(h::kEBADF);
    return ::ftruncate(d.fd, static_cast<off_t>(i32(a.a[1]))) == 0 ? 0 : failErrno();
}

// Lock commands only: test a lock (1) and set or clear one without waiting (2).
std::intptr_t fcntlCall(const Args& a) {
    Descriptor d;
    if (!findDescriptor(a.a[0], d)) return fail(h::kEBADF);
    const int command = i32(a.a[1]);
    if (command != h::kFcntlGetLock && command != h::kFcntlSetLock) return fail(h::kEINVAL);
    auto* lock = ptr<h::FileLock>(a.a[2]);
    if (lock == nullptr) return fail(h::kEFAULT);
    if (d.entropy) return fail(h::kEINVAL);
    struct flock fl {};
    switch (lock->type) {
        case h::kLockRead: fl.l_type = F_RDLCK; break;
        case h::kLockWrite: fl.l_type = F_WRLCK; break;
        case h::kLockUnlock: fl.l_type = F_UNLCK; break;
        default: return fail(h::kEINVAL);
    }
    fl.l_whence = static_cast<short>(lock->origin);
    fl.l_start = lock->start;
    fl.l_len = lock->length;
    if (::fcntl(d.fd, command == h::kFcntlGetLock ? F_GETLK : F_SETLK, &fl) != 0) return failErrno();
    if (command == h::kFcntlGetLock) {
        lock->type = fl.l_type == F_RDLCK ? h::kLockRead : fl.l_type == F_WRLCK ? h::kLockWrite : h::kLockUnlock;
        lock->origin = static_cast<std::int16_t>(fl.l_whence);
        lock->start = static_cast<std::int32_t>(fl.l_start);
        lock->length = static_cast<std::int32_t>(fl.l_len);
    }
    return 0;
}

std::intptr_t statCall(const Args& a) {
    const char* path = ptr<const char>(a.a[0]);
    auto* rec = ptr<h::StatRecord>(a.a[1]);
    if (path == nullptr || rec == nullptr) return fail(h::kEFAULT);
    if (isEntropyDevice(path)) return entropyStat(rec);
    struct stat st;
    if (std::strcmp(path, kDevNull) == 0) {
        if (::stat(kDevNull, &st) != 0) return failErrno();
        return fillStat(st, rec);
    }
    const int fd = openInRoot(path, O_PATH | O_NOFOLLOW, 0);
    if (fd < 0) return failErrno();
    const int rc = ::fstat(fd, &st);
    const int e = errno;
    ::close(fd);
    if (rc != 0) return fail(hostErrno(e));
    return fillStat(st, rec);
}

std::intptr_t fstatCall(const Args& a) {
    Descriptor d;
    if (!findDescriptor(a.a[0], d)) return fail(h::kEBADF);
    auto* rec = ptr<h::StatRecord>(a.a[1]);
    if (rec == nullptr) return fail(h::kEFAULT);
    if (d.entropy) return entropyStat(rec);
    struct stat st;
    if (::fstat(d.fd, &st) != 0) return failErrno();
    return fillStat(st, rec);
}

std::intptr_t mkdirCall(const Args& a) {
    ParentDir p;
    if (!openParent(ptr<const char>(a.a[0]), p)) return failErrno();
    return ::mkdirat(p.fd, p.name.c_str(), static_cast<mode_t>(a.a[1]) & 0777) == 0 ? 0 : failErrno();
}

std::intptr_t mkfifoCall(const Args& a) {
    ParentDir p;
    if (!openParent(ptr<const char>(a.a[0]), p)) return failErrno();
    const ObjectChange change;  // never made while the process's end removes what it made
    if (change.refused()) return change.refusal();
    if (::mkfifoat(p.fd, p.name.c_str(), static_cast<mode_t>(a.a[1]) & 0777) != 0) return failErrno();
    if (!recordCreatedPipe(p.fd, p.name.c_str())) {  // what cannot be recorded is not made
        ::unlinkat(p.fd, p.name.c_str(), 0);
        return fail(h::kENOMEM);
    }
    return 0;
}

std::intptr_t unlinkCall(const Args& a) {
    ParentDir p;
    if (!openParent(ptr<const char>(a.a[0]), p)) return failErrno();
    const ObjectChange change;  // a pipe the process made may be among what its end removes
    if (change.refused()) return change.refusal();
    if (::unlinkat(p.fd, p.name.c_str(), 0) != 0) return failErrno();
    forgetCreatedPipe(p.fd, p.name.c_str());
    return 0;
}

std::intptr_t rmdirCall(const Args& a) {
    ParentDir p;
    if (!openParent(ptr<const char>(a.a[0]), p)) return failErrno();
    return ::unlinkat(p.fd, p.name.c_str(), AT_REMOVEDIR) == 0 ? 0 : failErrno();
}

std::intptr_t renameCall(const Args& a) {
    ParentDir from, to;
    if (!openParent(ptr<const char>(a.a[0]), from) || !openParent(ptr<const char>(a.a[1]), to)) return failErrno();
    return ::renameat(from.fd, from.name.c_str(), to.fd, to.name.c_str()) == 0 ? 0 : failErrno();
}

std::intptr_t utimesCall(const Args& a) {
    const auto* times = ptr<const h::TimeVal32>(a.a[1]);
    struct timespec ts[2];
    for (int i = 0; i < 2; ++i) {
        if (times == nullptr) {
            ts[i] = {0, UTIME_NOW};
        } else {
            if (times[i].usec < 0 || times[i].usec > 999999) return fail(h::kEINVAL);
            ts[i] = {times[i].sec, static_cast<long>(times[i].usec) * 1000};
        }
    }
    ParentDir p;
    if (!openParent(ptr<const char>(a.a[0]), p)) return failErrno();
    return ::utimensat(p.fd, p.name.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : failErrno();
}

// One entry per call into a 1,032-byte buffer: the entry's inode number (low 32 bits) in bytes
// 0-3, its terminated name from byte 4. 1 for an entry, 0 at the end. "." and ".." are entries.
std::intptr_t readDirEntry(const Args& a) {
    auto* entry = ptr<unsigned char>(a.a[1]);
    if (entry == nullptr) return fail(h::kEFAULT);
    if (i32(a.a[2]) < 1) return fail(h::kEINVAL);
    Descriptors& t = descriptors();
    std::lock_guard g(t.lock);
    Descriptor* s = slot(t, a.a[0]);
    if (s == nullptr) return fail(h::kEBADF);
    Descriptor& d = *s;
    if (d.entropy) return fail(h::kENOTDIR);
    if (d.dir == nullptr) {
        const int copy = ::fcntl(d.fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return failErrno();
        d.dir = ::fdopendir(copy);
        if (d.dir == nullptr) {
            const int e = errno;
            ::close(copy);
            return fail(hostErrno(e));
        }
    }
    errno = 0;
    const dirent* e = ::readdir(d.dir);
    if (e == nullptr) return errno == 0 ? 0 : failErrno();
    std::memset(entry, 0, h::kDirEntrySize);
    const auto ino = static_cast<std::uint32_t>(e->d_ino);
    std::memcpy(entry, &ino, sizeof ino);
    const std::size_t room = h::kDirEntrySize - h::kDirEntryNameOffset - 1;
    std::memcpy(entry + h::kDirEntryNameOffset, e->d_name, std::min(std::strlen(e->d_name), room));
    return 1;
}

}  // namespace

namespace detail {

int openInRoot(const char* path, int linuxFlags, unsigned mode) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (const auto view = inView(path)) {
        if ((linuxFlags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0) {
            errno = EROFS;
            return -1;
        }
        return confined::openBeneathWith(view->first, view->second.c_str(), linuxFlags, mode);
    }
    const int rootFd = openRootDir();
    return rootFd < 0 ? -1 : confined::openBeneathWith(rootFd, path, linuxFlags, mode);
}

}  // namespace detail

int openConfined(const std::string& rootDirectory, const char* path, int linuxFlags, unsigned mode) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // The sandbox's own root is opened once; any other root for this call only.
    const bool ownRoot = rootDirectory == root();
    const int rootFd = ownRoot ? openRootDir() : ::open(rootDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return -1;
    const int fd = confined::openBeneathWith(rootFd, path, linuxFlags, mode);
    if (!ownRoot) {
        const int e = errno;
        ::close(rootFd);
        errno = e;
    }
    return fd;
}

bool bindReadOnly(const std::string& point, const std::string& directory) {
    std::vector<std::string> parts = foldedComponents(point.c_str());
    if (parts.empty()) {
        errno = EINVAL;
        return false;
    }
    const int fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    std::lock_guard g(gViewLock);
    if (gViews == nullptr) gViews = new std::vector<View>;
    gViews->insert(gViews->begin(), View{std::move(parts), fd});  // a later view of a point hides an earlier one
    return true;
}

int adoptDescriptor(int linuxFd, bool standardStream) {
    Descriptor d;
    d.open = true;
    d.fd = linuxFd;
    d.console = standardStream;
    return addDescriptor(d);
}

int linuxDescriptor(int hostFd) {
    Descriptor d;
    if (hostFd < 0 || !findDescriptor(static_cast<Word>(hostFd), d)) return -1;
    return d.fd;
}

namespace detail {

void registerFileCalls(Table& t) {
    t[h::kUtimes] = utimesCall;
    t[h::kFdCheck] = fdCheck;
    t[h::kLseek] = lseekCall;
    t[h::kRead] = readCall;
    t[h::kRename] = renameCall;
    t[h::kUnlink] = unlinkCall;
    t[h::kWrite] = writeCall;
    t[h::kMkdir] = mkdirCall;
    t[h::kMkfifo] = mkfifoCall;
    t[h::kReadDirEntry] = readDirEntry;
    t[h::kClose] = closeCall;
    t[h::kDup] = dupCall;
    t[h::kFcntl] = fcntlCall;
    t[h::kFsync] = fsyncCall;
    t[h::kOpen] = openCall;
    t[h::kStat] = statCall;
    t[h::kFstat] = fstatCall;
    t[h::kFtruncate] = ftruncateCall;
    t[h::kRmdir] = rmdirCall;
}

}  // namespace detail
}  // namespace simhost
