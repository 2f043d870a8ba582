// What this process made that would outlive it: named semaphores and shared-memory blocks (files
// in /dev/shm) and named pipes in the sandbox. Each is recorded when the host makes it for this
// process and forgotten when the process removes it itself; removeCreatedObjects() removes the
// rest. A normal exit, the host's exit call and the simulator's ends (a signal, the Java side
// gone, the crash line) call it, so a run leaves nothing behind and removes nothing of another
// process's.
//
// Making and removing are exclusive: every call that makes or removes an object of these kinds
// holds an ObjectChange while it works. The end (beginEnd, or the removal itself) admits no new
// one from then on (the call fails with 4, "interrupted": the process is ending) and waits for
// those under way, so an object is never made after the removal looked, nor half made (a semaphore is
// made under a temporary name and linked into place: see calls_sem.cpp) when the process
// ends, and the process's own removals never race the end's.
//
// The record is a chain of slot tables: the first is static, a new one is added (before the object
// is made) when every slot is taken, so every object is recorded. Slots change state by atomic
// exchange only and the removal walks the chain without allocating, so it is async-signal-safe (a
// signal handler may run it while another thread records or forgets): it calls unlink, unlinkat,
// fstatat, close and nanosleep and nothing else.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "internal.h"

namespace simhost {
namespace detail {
namespace {

// ---- The end --------------------------------------------------------------------------------

std::atomic<pid_t> gEnder{0};       // the thread that began the end; 0 before
std::atomic<bool> gClosed{false};   // no object change is admitted any more
std::atomic<int> gChanging{0};      // object changes under way
thread_local int tChanging = 0;     // this thread's (0 or 1; nested changes count once)
// A forked child has only the forking thread: the other threads' changes are not its own.
[[maybe_unused]] const int gForkReset =
    ::pthread_atfork(nullptr, nullptr, [] { gChanging.store(tChanging > 0 ? 1 : 0); });

pid_t threadId() {
    static thread_local pid_t id = static_cast<pid_t>(::syscall(SYS_gettid));
    return id;
}

// Closes the door to object changes and waits for those under way (other threads'; a change of
// the calling thread, interrupted by a signal whose handler ends the process, cannot finish).
// Bounded, so that a thread stopped in the middle of one cannot hold the end up for ever.
void closeAndDrain() {
    gClosed.store(true, std::memory_order_seq_cst);
    const int own = tChanging > 0 ? 1 : 0;
    const timespec step{0, 1000000};
    for (int waited = 0; gChanging.load(std::memory_order_seq_cst) > own && waited < 5000; ++waited)
        ::nanosleep(&step, nullptr);
}

// ---- The record -----------------------------------------------------------------------------

enum State : int { kFree, kBusy, kLive };

struct Slot {
    std::atomic<int> state{kFree};
    pid_t creator = 0;
    int dirFd = -1;         // a pipe's directory (O_PATH), -1 for a file in /dev/shm
    dev_t dev = 0;          // a pipe's own identity, so that only the pipe made here goes
    ino_t ino = 0;
    char path[288] = {};    // "/dev/shm/<file>", or a pipe's name in dirFd
};
constexpr std::size_t kSlotsPerTable = 256;
struct SlotTable {
    Slot slots[kSlotsPerTable];
    std::atomic<SlotTable*> next{nullptr};
};
SlotTable gFirstTable;

template <typename F>
void forEachSlot(F&& f) {
    for (SlotTable* t = &gFirstTable; t != nullptr; t = t->next.load(std::memory_order_acquire))
        for (Slot& s : t->slots) f(s);
}

// Takes a free slot (state kBusy), adding a table when all are taken; null only when no memory
// is left for one.
Slot* takeSlot() {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(removeCreatedObjects); });
    SlotTable* t = &gFirstTable;
    for (;;) {
        for (Slot& s : t->slots) {
            int expected = kFree;
            if (s.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) return &s;
        }
        SlotTable* next = t->next.load(std::memory_order_acquire);
        if (next == nullptr) {
            auto* added = new (std::nothrow) SlotTable;  // never freed: the removal may walk it
            if (added == nullptr) return nullptr;
            if (t->next.compare_exchange_strong(next, added, std::memory_order_acq_rel)) {
                next = added;
            } else {
                delete added;  // another thread added one: go on in that
            }
        }
        t = next;
    }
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

void forgetFile(const char* prefix, const char* posixName) {
    char path[sizeof(Slot::path)];
    if (!devShmPath(prefix, posixName, path, sizeof path)) return;
    forEachSlot([&](Slot& s) {
        int expected = kLive;
        if (!s.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) return;
        if (s.dirFd < 0 && std::strcmp(s.path, path) == 0) {
            release(s);
        } else {
            s.state.store(kLive, std::memory_order_release);
        }
    });
}

}  // namespace

ObjectChange::ObjectChange() {
    if (tChanging++ > 0) return;
    gChanging.fetch_add(1, std::memory_order_seq_cst);
    if (gClosed.load(std::memory_order_seq_cst)) {
        gChanging.fetch_sub(1, std::memory_order_seq_cst);
        tChanging = 0;
        refused_ = true;
    }
}

ObjectChange::~ObjectChange() {
    if (refused_) return;
    if (--tChanging == 0) gChanging.fetch_sub(1, std::memory_order_seq_cst);
}

std::intptr_t ObjectChange::refusal() const { return fail(zlibc::host::kEINTR); }

void holdIfEnding() {
    const pid_t ender = gEnder.load(std::memory_order_acquire);
    if (ender == 0 || ender == threadId()) return;
    for (;;) ::pause();  // the process ends on the thread that began the end
}

RecordedName::RecordedName(const char* prefix, const char* posixName) {
    char path[sizeof(Slot::path)];
    if (!devShmPath(prefix, posixName, path, sizeof path)) return;  // not made: the name is refused
    Slot* s = takeSlot();
    if (s == nullptr) return;
    s->creator = ::getpid();
    s->dirFd = -1;
    std::memcpy(s->path, path, sizeof path);
    slot_ = s;
}

RecordedName::~RecordedName() {
    if (slot_ != nullptr) release(*static_cast<Slot*>(slot_));
}

void RecordedName::made() {
    if (slot_ == nullptr) return;
    static_cast<Slot*>(slot_)->state.store(kLive, std::memory_order_release);
    slot_ = nullptr;
}

void forgetCreatedSemaphore(const char* posixName) { forgetFile("sem.", posixName); }

bool recordCreatedPipe(int dirFd, const char* name) {
    struct stat st;
    // A name too long for a slot, or a pipe gone already, leaves nothing to remove.
    if (!fits(name) || ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    const int kept = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    Slot* s = kept < 0 ? nullptr : takeSlot();
    if (s == nullptr) {
        if (kept >= 0) ::close(kept);
        return false;
    }
    s->creator = ::getpid();
    s->dirFd = kept;
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    std::memcpy(s->path, name, std::strlen(name) + 1);
    s->state.store(kLive, std::memory_order_release);
    return true;
}

void forgetCreatedPipe(int dirFd, const char* name) {
    struct stat dir;
    if (::fstat(dirFd, &dir) != 0) return;
    forEachSlot([&](Slot& s) {
        int expected = kLive;
        if (!s.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) return;
        struct stat kept;
        if (s.dirFd >= 0 && std::strcmp(s.path, name) == 0 && ::fstat(s.dirFd, &kept) == 0 &&
            kept.st_dev == dir.st_dev && kept.st_ino == dir.st_ino) {
            release(s);
        } else {
            s.state.store(kLive, std::memory_order_release);
        }
    });
}

}  // namespace detail

bool beginEnd() {
    pid_t none = 0;
    if (!detail::gEnder.compare_exchange_strong(none, detail::threadId(), std::memory_order_acq_rel)) return false;
    detail::closeAndDrain();
    return true;
}

void removeCreatedObjects() {
    detail::closeAndDrain();
    const pid_t self = ::getpid();
    detail::forEachSlot([&](detail::Slot& s) {
        int expected = detail::kLive;
        if (!s.state.compare_exchange_strong(expected, detail::kBusy, std::memory_order_acquire)) return;
        if (s.creator != self) {  // a forked child leaves its parent's objects alone
            s.state.store(detail::kLive, std::memory_order_release);
            return;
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
    });
}

}  // namespace simhost
