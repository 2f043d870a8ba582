// The gate: dispatch by call number, control blocks, errno translation, fault injection.
#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal.h"

namespace simhost {
namespace h = zlibc::host;
using namespace detail;

namespace {

// Test controls for the gate, per call number: a failure to answer instead of running the call, a
// transfer length to shorten to, and a hook. The three maps are read and written only under
// `lock`. `counts` is indexed by call number and updated with atomics, without the lock.
struct Faults {
    std::mutex lock;
    // Call number to (host errno, result). Each entry answers one call and is then erased.
    std::unordered_map<std::uint32_t, std::pair<int, std::intptr_t>> failures;
    std::unordered_map<std::uint32_t, std::size_t> shortenings;
    std::unordered_map<std::uint32_t, Hook> hooks;
    std::array<std::uint64_t, h::kCallTableSize> counts{};
};
// Set when any fault or hook is armed, so the common path takes no lock.
std::atomic<bool> gArmed{false};

Faults& faults() {
    static Faults* f = new Faults;  // never destroyed: threads may call during exit
    return *f;
}

// Built once, on the first call through the gate, from every module's register function. An entry
// no module fills stays null, and the gate answers it with kENOSYS.
const Table& table() {
    static const Table t = [] {
        Table filled{};
        registerProcessCalls(filled);
        registerThreadCalls(filled);
        registerPollCalls(filled);
        registerFileCalls(filled);
        registerSemCalls(filled);
        registerShmCalls(filled);
        registerDisplayCalls(filled);
        registerMountCalls(filled);
        return filled;
    }();
    return t;
}

h::Ucb gUcb{};
// Every live thread's control block, so that a new key starts out null in all of them.
struct TcbRegistry {
    std::mutex lock;
    std::vector<h::Tcb*> live;
};
TcbRegistry& tcbRegistry() {
    static TcbRegistry* r = new TcbRegistry;  // never destroyed: threads may end during exit
    return *r;
}

// Construction runs on the thread's first use of tBlock and adds its Tcb to the registry.
// Destruction at thread end takes it out again, so clearKeyInAllThreads only writes to blocks that
// still exist.
struct ThreadBlock {
    h::Tcb tcb{};
    ThreadBlock() {
        TcbRegistry& r = tcbRegistry();
        std::lock_guard g(r.lock);
        r.live.push_back(&tcb);
    }
    ~ThreadBlock() {
        TcbRegistry& r = tcbRegistry();
        std::lock_guard g(r.lock);
        std::erase(r.live, &tcb);
    }
};
thread_local ThreadBlock tBlock;
thread_local int tCallDepth = 0;  // host calls the thread is inside (a hook may call again)

// Raises the calling thread's depth for the whole of a gate call, including any hook.
// insideHostCall therefore stays true through nested calls a hook makes.
struct InCall {
    InCall() { ++tCallDepth; }
    ~InCall() { --tCallDepth; }
};

}  // namespace

namespace detail {

// The error goes only to the calling thread's Tcb. `result` passes through unchanged, so a handler
// can write `return fail(h::kEBADF);` and answer -1.
std::intptr_t fail(int hostErr, std::intptr_t result) {
    tBlock.tcb.err = hostErr;
    return result;
}

std::intptr_t failErrno(std::intptr_t result) { return fail(hostErrno(errno), result); }

// A shortening answers exactly one transfer: it is erased here. When nothing was ever armed, the
// lock is not taken.
std::optional<std::size_t> takeShorten(std::uint32_t call) {
    if (!gArmed.load(std::memory_order_acquire)) return std::nullopt;
    Faults& f = faults();
    std::lock_guard g(f.lock);
    auto it = f.shortenings.find(call);
    if (it == f.shortenings.end()) return std::nullopt;
    std::size_t n = it->second;
    f.shortenings.erase(it);
    return n;
}

// Keys count from 1: key 1 clears `specific[0]`, so `key` must lie between 1 and the array's size.
void clearKeyInAllThreads(int key) {
    TcbRegistry& r = tcbRegistry();
    std::lock_guard g(r.lock);
    for (h::Tcb* t : r.live) __atomic_store_n(&t->specific[key - 1], 0, __ATOMIC_RELAXED);
}

}  // namespace detail

// Any Linux errno not listed becomes kEIO. For example, ECONNREFUSED reaches the library as kEIO.
// Zero stays zero.
int hostErrno(int e) {
    switch (e) {
        case 0: return 0;
        case EPERM: return h::kEPERM;
        case ENOENT: return h::kENOENT;
        case ESRCH: return h::kESRCH;
        case EINTR: return h::kEINTR;
        case EIO: return h::kEIO;
        case ENXIO: return h::kENXIO;
        case E2BIG: return h::kE2BIG;
        case EBADF: return h::kEBADF;
        case ECHILD: return h::kECHILD;
        case EAGAIN: return h::kEAGAIN;
        case ENOMEM: return h::kENOMEM;
        case EACCES: return h::kEACCES;
        case EFAULT: return h::kEFAULT;
        case EBUSY: return h::kEBUSY;
        case EEXIST: return h::kEEXIST;
        case EXDEV: return h::kEXDEV;
        case ENODEV: return h::kENODEV;
        case ENOTDIR: return h::kENOTDIR;
        case EISDIR: return h::kEISDIR;
        case EINVAL: return h::kEINVAL;
        case ENFILE: return h::kENFILE;
        case EMFILE: return h::kEMFILE;
        case ENOTTY: return h::kENOTTY;
        case EFBIG: return h::kEFBIG;
        case ENOSPC: return h::kENOSPC;
        case ESPIPE: return h::kESPIPE;
        case EROFS: return h::kEROFS;
        case EMLINK: return h::kEMLINK;
        case EPIPE: return h::kEPIPE;
        case EDOM: return h::kEDOM;
        case ERANGE: return h::kERANGE;
        case EDEADLK: return h::kEDEADLK;
        case ENAMETOOLONG: return h::kENAMETOOLONG;
        case ENOLCK: return h::kENOLCK;
        case ENOSYS: return h::kENOSYS;
        case ENOTEMPTY: return h::kENOTEMPTY;
        case EILSEQ: return h::kEILSEQ;
        case ELOOP: return h::kELOOP;
        case EOVERFLOW: return h::kEOVERFLOW;
        case ETIMEDOUT: return h::kETIMEDOUT;
        default: return h::kEIO;
    }
}

// A second failNext for the same call before that call runs replaces the first; failures do not
// queue.
void failNext(std::uint32_t call, int hostErr, std::intptr_t result) {
    Faults& f = faults();
    std::lock_guard g(f.lock);
    f.failures[call] = {hostErr, result};
    gArmed.store(true, std::memory_order_release);
}

void shortenNext(std::uint32_t call, std::size_t bytes) {
    Faults& f = faults();
    std::lock_guard g(f.lock);
    f.shortenings[call] = bytes;
    gArmed.store(true, std::memory_order_release);
}

// Unlike failures and shortenings, a hook is not consumed: it stays until clearHooks. clearHooks
// leaves pending failures and shortenings in place.
void setHook(std::uint32_t call, Hook hook) {
    Faults& f = faults();
    std::lock_guard g(f.lock);
    f.hooks[call] = std::move(hook);
    gArmed.store(true, std::memory_order_release);
}

void clearHooks() {
    Faults& f = faults();
    std::lock_guard g(f.lock);
    f.hooks.clear();
}

bool insideHostCall() { return tCallDepth > 0; }

// Call numbers outside the table count as 0.
std::uint64_t callCount(std::uint32_t call) {
    if (call >= h::kCallTableSize) return 0;
    return __atomic_load_n(&faults().counts[call], __ATOMIC_RELAXED);
}

}  // namespace simhost

using namespace simhost;

// An out-of-range number is answered with kENOSYS before it is counted. A pending failure is taken
// before any hook, so a failure armed alongside a hook wins once. The hook runs after the lock is
// released, so it may make host calls itself. A hook that answers an empty optional lets the
// registered handler run.
extern "C" Word UserModeSystemSwi(Word a0, Word a1, Word a2, Word a3, std::uint32_t call, const Word* extra) {
    if (call >= h::kCallTableSize) return static_cast<Word>(detail::fail(h::kENOSYS));
    const InCall inCall;
    Faults& f = faults();
    __atomic_fetch_add(&f.counts[call], 1, __ATOMIC_RELAXED);
    const Args args{{a0, a1, a2, a3}, call, extra};
    if (gArmed.load(std::memory_order_acquire)) {
        // A copy of the hook, so the call does not depend on the map entry once the lock is
        // released.
        Hook hook;
        {
            std::lock_guard g(f.lock);
            auto it = f.failures.find(call);
            if (it != f.failures.end()) {
                auto [err, result] = it->second;
                f.failures.erase(it);
                return static_cast<Word>(detail::fail(err, result));
            }
            auto hk = f.hooks.find(call);
            if (hk != f.hooks.end()) hook = hk->second;
        }
        if (hook) {
            if (auto r = hook(args)) return static_cast<Word>(*r);
        }
    }
    detail::Handler handler = table()[call];
    if (handler == nullptr) return static_cast<Word>(detail::fail(h::kENOSYS));
    return static_cast<Word>(handler(args));
}

// One block for the whole process, shared by every thread, unlike the per-thread Tcb.
extern "C" h::Ucb* GetUcb() { return &gUcb; }

// A thread the library did not create gets its block on first use.
extern "C" h::Tcb* GetTcb() { return &tBlock.tcb; }
