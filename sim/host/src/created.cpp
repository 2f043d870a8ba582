// What this process made that would outlive it: named semaphores and shared-memory blocks (files
// in /dev/shm) and named pipes in the sandbox. Each is recorded when the host makes it for this
// process and forgotten when the process removes it itself; removeCreatedObjects() removes the
// rest. A normal exit, the host's exit call and the simulator's ends (a signal, the Java side
// gone, the crash line) call it, so a run leaves nothing behind and removes nothing of another
// process's.
//
// The record is a fixed table whose slots change state by atomic exchange only, so the removal is
// async-signal-safe (a signal handler may run it while another thread records or forgets): it
// calls unlink, unlinkat, fstatat and close and nothing else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal.h"

namespace simhost {
namespace detail {
namespace {

enum State : int { kFree, kBusy, kLive };

struct Slot {
    std::atomic<int> state{kFree};
    pid_t creator = 0;
    int dirFd = -1;         // a pipe's directory (O_PATH), -1 for a file in /dev/shm
    dev_t dev = 0;          // a pipe's own identity, so that only the pipe made here goes
    ino_t ino = 0;
    char path[288] = {};    // "/dev/shm/<file>", or a pipe's name in dirFd
};
constexpr std::size_t kSlots = 512;
Slot gSlots[kSlots];

// Takes a free slot (state kBusy), or null when all are taken.
Slot* takeSlot() {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(removeCreatedObjects); });
    for (Slot& s : gSlots) {
        int expected = kFree;
        if (s.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) return &s;
    }
    return nullptr;
}

void release(Slot& s) {
    if (s.dirFd >= 0) ::close(s.dirFd);
    s.dirFd = -1;
    s.state.store(kFree, std::memory_order_release);
}

bool fits(const char* text) { return std::strlen(text) < sizeof(Slot::path); }

// The /dev/shm file of a POSIX name ("/name"), with `prefix` before the name ("sem." for a
// semaphore); false when it does not fit a slot.
bool devShmPath(const char* prefix, const char* posixName, char* out, std::size_t size) {
    const char* name = posixName[0] == '/' ? posixName + 1 : posixName;
    const std::size_t a = std::strlen("/dev/shm/"), b = std::strlen(prefix), c = std::strlen(name);
    if (a + b + c >= size) return false;
    std::memcpy(out, "/dev/shm/", a);
    std::memcpy(out + a, prefix, b);
    std::memcpy(out + a + b, name, c + 1);
    return true;
}

void recordFile(const char* prefix, const char* posixName) {
    char path[sizeof(Slot::path)];
    if (!devShmPath(prefix, posixName, path, sizeof path)) return;
    Slot* s = takeSlot();
    if (s == nullptr) return;
    s->creator = ::getpid();
    s->dirFd = -1;
    std::memcpy(s->path, path, sizeof path);
    s->state.store(kLive, std::memory_order_release);
}

void forgetFile(const char* prefix, const char* posixName) {
    char path[sizeof(Slot::path)];
    if (!devShmPath(prefix, posixName, path, sizeof path)) return;
    for (Slot& s : gSlots) {
        int expected = kLive;
        if (!s.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) continue;
        if (s.dirFd < 0 && std::strcmp(s.path, path) == 0) {
            release(s);
        } else {
            s.state.store(kLive, std::memory_order_release);
        }
    }
}

}  // namespace

void recordCreatedSemaphore(const char* posixName) { recordFile("sem.", posixName); }
void forgetCreatedSemaphore(const char* posixName) { forgetFile("sem.", posixName); }
void recordCreatedSharedMemory(const char* posixName) { recordFile("", posixName); }

void recordCreatedPipe(int dirFd, const char* name) {
    struct stat st;
    if (!fits(name) || ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    const int kept = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) return;
    Slot* s = takeSlot();
    if (s == nullptr) {
        ::close(kept);
        return;
    }
    s->creator = ::getpid();
    s->dirFd = kept;
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    std::memcpy(s->path, name, std::strlen(name) + 1);
    s->state.store(kLive, std::memory_order_release);
}

void forgetCreatedPipe(int dirFd, const char* name) {
    struct stat dir;
    if (::fstat(dirFd, &dir) != 0) return;
    for (Slot& s : gSlots) {
        int expected = kLive;
        if (!s.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) continue;
        struct stat kept;
        if (s.dirFd >= 0 && std::strcmp(s.path, name) == 0 && ::fstat(s.dirFd, &kept) == 0 &&
            kept.st_dev == dir.st_dev && kept.st_ino == dir.st_ino) {
            release(s);
        } else {
            s.state.store(kLive, std::memory_order_release);
        }
    }
}

}  // namespace detail

void removeCreatedObjects() {
    const pid_t self = ::getpid();
    for (detail::Slot& s : detail::gSlots) {
        int expected = detail::kLive;
        if (!s.state.compare_exchange_strong(expected, detail::kBusy, std::memory_order_acquire)) continue;
        if (s.creator != self) {  // a forked child leaves its parent's objects alone
            s.state.store(detail::kLive, std::memory_order_release);
            continue;
        }
        if (s.dirFd < 0) {
            ::unlink(s.path);
        } else {
            struct stat st;
            if (::fstatat(s.dirFd, s.path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(st.st_mode) &&
                st.st_dev == s.dev && st.st_ino == s.ino)
                ::unlinkat(s.dirFd, s.path, 0);
        }
        detail::release(s);
    }
}

}  // namespace simhost
