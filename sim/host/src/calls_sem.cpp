// Named semaphores (calls 0x2c to 0x34) over POSIX named semaphores.
//
// Host names are paths such as "/sys/sem/Fifo.5.1234.O2I"; POSIX names are flat. A host name
// becomes "/zephrin.<token>.<name with its leading slash dropped and every other slash a dot>",
// e.g. "/zephrin.<token>.sys.sem.Fifo.5.1234.O2I" (simhost::names::semaphoreName). The token
// (the sandbox's random secret) keeps the objects of two sandboxes apart, so tests running side
// by side never share a semaphore, while two processes of one sandbox do; without it (no
// sandbox, or a secret file that is not surely ours) every named call fails with 13.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "internal.h"
#include "simhost/names.h"

namespace simhost {
namespace h = zlibc::host;
using namespace detail;

namespace {

// Linux keeps a named semaphore as the file "sem.<name>" in /dev/shm: the name without its slash
// and that prefix must fit a file name.
constexpr std::size_t kMaxFlatName = 250;

struct Semaphores {
    std::mutex lock;
    std::unordered_map<Word, sem_t*> open;
    Word next = 1;
};
Semaphores& semaphores() {
    static Semaphores* s = new Semaphores;  // never destroyed: calls may arrive during exit
    return *s;
}

sem_t* find(Word handle) {
    Semaphores& s = semaphores();
    std::lock_guard g(s.lock);
    auto it = s.open.find(handle);
    return it == s.open.end() ? nullptr : it->second;
}

// Makes the semaphore `flat` holding `value` if no semaphore of that name is there (else fails
// with EEXIST), as sem_open(O_CREAT | O_EXCL) does: a file made and set up under a temporary name,
// then linked into place whole, so that an opener never finds it half made. The temporary name is
// the sandbox's own ("sem.zephrin.<token>..making.<pid>.<n>"), not glibc's "sem.XXXXXX": a
// process killed between the steps leaves a file that the next run on the sandbox (or the tests'
// clean-up) knows as its own and removes.
sem_t* makeExclusive(const std::string& flat, mode_t mode, unsigned value) {
    static std::atomic<unsigned> made{0};
    const std::string draftName = "/.making." + std::to_string(::getpid()) + "." + std::to_string(made++);
    const std::string draft = "/dev/shm/sem." + names::semaphoreName(root(), draftName.c_str()).substr(1);
    const int fd = ::open(draft.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return SEM_FAILED;
    bool ready = ::ftruncate(fd, sizeof(sem_t)) == 0;
    if (ready) {
        void* place = ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ready = place != MAP_FAILED && ::sem_init(static_cast<sem_t*>(place), 1, value) == 0;
        if (place != MAP_FAILED) ::munmap(place, sizeof(sem_t));
    }
    ready = ready && ::link(draft.c_str(), ("/dev/shm/sem." + flat.substr(1)).c_str()) == 0;
    const int error = errno;
    ::unlink(draft.c_str());
    ::close(fd);
    if (!ready) {
        errno = error;
        return SEM_FAILED;
    }
    return ::sem_open(flat.c_str(), 0);
}

// Resolves the host name in a0, or fails the call.
bool resolve(const Args& a, std::string& flat, std::intptr_t& failure) {
    const char* name = ptr<const char>(a.a[0]);
    if (name == nullptr) {
        failure = fail(h::kEFAULT);
        return false;
    }
    if (name[0] == 0 || (name[0] == '/' && name[1] == 0)) {
        failure = fail(h::kEINVAL);
        return false;
    }
    flat = names::semaphoreName(root(), name);
    if (flat.empty()) {  // no secret of the sandbox to name it by
        failure = fail(h::kEACCES);
        return false;
    }
    if (flat.size() > kMaxFlatName) {
        failure = fail(h::kENAMETOOLONG);
        return false;
    }
    return true;
}

std::intptr_t semOpen(const Args& a) {
    std::string flat;
    std::intptr_t failure = 0;
    if (!resolve(a, flat, failure)) return failure;
    const int flags = i32(a.a[1]);
    sem_t* sem = SEM_FAILED;
    if (flags & h::kOpenCreate) {
        // Made exclusively, so that the process knows what it made (and removes only that); without
        // the exclusive flag a semaphore that is there already is opened instead, tried first, so
        // that opening one makes nothing even for a moment. Recorded before it is made, and never
        // while the process's end removes what it made.
        const ObjectChange change;
        if (change.refused()) return change.refusal();
        RecordedName record("sem.", flat.c_str());
        if (!record.ok()) return fail(h::kENOMEM);
        const mode_t mode = static_cast<mode_t>(a.a[2] & 0777);
        const unsigned value = static_cast<unsigned>(a.a[3]);
        const bool exclusive = (flags & h::kOpenExclusive) != 0;
        for (int tries = 0; tries < 8; ++tries) {
            if (!exclusive) {
                sem = ::sem_open(flat.c_str(), 0);
                if (sem != SEM_FAILED || errno != ENOENT) break;
            }
            sem = makeExclusive(flat, mode, value);
            if (sem != SEM_FAILED) {
                record.made();
                break;
            }
            if (errno != EEXIST || exclusive) break;  // EEXIST: made meanwhile by another, open it
        }
    } else {
        sem = ::sem_open(flat.c_str(), 0);
    }
    if (sem == SEM_FAILED) return failErrno();
    Semaphores& s = semaphores();
    std::lock_guard g(s.lock);
    const Word handle = s.next++;
    s.open[handle] = sem;
    return static_cast<std::intptr_t>(handle);
}

std::intptr_t semClose(const Args& a) {
    sem_t* sem = nullptr;
    {
        Semaphores& s = semaphores();
        std::lock_guard g(s.lock);
        auto it = s.open.find(a.a[0]);
        if (it == s.open.end()) return fail(h::kEINVAL);
        sem = it->second;
        s.open.erase(it);
    }
    return ::sem_close(sem) == 0 ? 0 : failErrno();
}

// wait, post, trywait: one POSIX call on the semaphore behind the handle.
template <int (*Op)(sem_t*)>
std::intptr_t semSimple(const Args& a) {
    sem_t* sem = find(a.a[0]);
    if (sem == nullptr) return fail(h::kEINVAL);
    return Op(sem) == 0 ? 0 : failErrno();
}

// The deadline is absolute wall-clock time, the clock behind sys_time_ms.
std::intptr_t semTimedWait(const Args& a) {
    sem_t* sem = find(a.a[0]);
    if (sem == nullptr) return fail(h::kEINVAL);
    const auto* deadline = ptr<const h::TimeSpec32>(a.a[1]);
    if (deadline == nullptr) return fail(h::kEFAULT);
    const timespec ts{deadline->sec, deadline->nsec};
    return ::sem_timedwait(sem, &ts) == 0 ? 0 : failErrno();
}

std::intptr_t semUnlink(const Args& a) {
    std::string flat;
    std::intptr_t failure = 0;
    if (!resolve(a, flat, failure)) return failure;
    const ObjectChange change;
    if (change.refused()) return change.refusal();
    if (::sem_unlink(flat.c_str()) != 0) return failErrno();
    forgetCreatedSemaphore(flat.c_str());
    return 0;
}

}  // namespace

namespace detail {
void registerSemCalls(Table& t) {
    t[h::kSemOpen] = semOpen;
    t[h::kSemClose] = semClose;
    t[h::kSemWait] = semSimple<::sem_wait>;
    t[h::kSemPost] = semSimple<::sem_post>;
    t[h::kSemUnlink] = semUnlink;
    t[h::kSemTryWait] = semSimple<::sem_trywait>;
    t[h::kSemTimedWait] = semTimedWait;
}
}  // namespace detail

}  // namespace simhost
