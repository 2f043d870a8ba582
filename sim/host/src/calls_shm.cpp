// Shared memory (calls 2, 0x28, 0x29, 0x2a) over POSIX shared-memory objects, and page
// protection (0x3d). A block whose object a peer truncates cannot end the process (see guard()).
//
// ftok does not touch the file system: the key stands for the pair (path, id), and the block
// behind it is the POSIX object simhost::names::sharedMemoryName(root, path, id). The first
// shmget of a key in a process creates the block: a stale object of that name (left by a process
// that did not exit normally) is removed, and the object is created exclusively with mode 0600
// and the size asked for. Later shmgets of the key in the same process answer the same block.
// The flag words the library passes (0x41000, 0x43000) carry nothing further here. The objects a
// process created are removed when it ends (simhost::removeCreatedObjects); a peer maps a block by
// opening the same name.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "simhost/names.h"

namespace simhost {
namespace h = zlibc::host;
using namespace detail;

namespace {

// Linux keeps a shared-memory object as a file in /dev/shm: the name without its slash must fit
// a file name.
constexpr std::size_t kMaxName = 250;

// A peer with the block open can truncate its object; every later access of a mapping past the
// new end then faults (SIGBUS). The host keeps the process alive instead: a fault inside one of
// its mappings maps zero pages over that whole mapping and the access goes on. The block's
// contents are gone (as they are for the peer), and the library's own checks of what it reads
// there (the rings' magic and descriptors) see that. Faults elsewhere go to the handler that
// was installed before, or end the process as they would have.
struct Guarded {
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::size_t> size{0};
};
constexpr std::size_t kGuarded = 64;
Guarded gGuarded[kGuarded];
struct sigaction gPreviousBus;

void onBusError(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Guarded& g : gGuarded) {
        const std::uintptr_t start = g.start.load(std::memory_order_acquire);
        const std::size_t size = g.size.load(std::memory_order_acquire);
        if (start == 0 || address < start || address - start >= size) continue;
        if (::mmap(reinterpret_cast<void*>(start), size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
            return;
        break;
    }
    if ((gPreviousBus.sa_flags & SA_SIGINFO) != 0 && gPreviousBus.sa_sigaction != nullptr) {
        gPreviousBus.sa_sigaction(signal, info, context);
        return;
    }
    if (gPreviousBus.sa_handler != SIG_DFL && gPreviousBus.sa_handler != SIG_IGN) {
        gPreviousBus.sa_handler(signal);
        return;
    }
    ::signal(SIGBUS, SIG_DFL);  // the access faults again and ends the process
}

void guard(std::uintptr_t start, std::size_t size) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &gPreviousBus);
    });
    for (Guarded& g : gGuarded) {
        if (g.start.load(std::memory_order_relaxed) != 0) continue;
        g.size.store(size, std::memory_order_release);
        g.start.store(start, std::memory_order_release);
        return;
    }
}

void unguard(std::uintptr_t start) {
    for (Guarded& g : gGuarded)
        if (g.start.load(std::memory_order_relaxed) == start) g.start.store(0, std::memory_order_release);
}

struct Block {
    std::string name;
    int fd;
    std::size_t size;
};

struct SharedMemory {
    std::mutex lock;
    std::vector<std::string> keys;  // key k stands for keys[k - 1]
    std::vector<Block> blocks;      // id i is blocks[i - 1]
    std::map<std::uintptr_t, std::size_t> mappings;
};
SharedMemory& shared() {
    static SharedMemory* s = new SharedMemory;  // never destroyed: calls may arrive during exit
    return *s;
}

std::intptr_t ftokCall(const Args& a) {
    const char* path = ptr<const char>(a.a[0]);
    if (path == nullptr) return fail(h::kEFAULT);
    if (path[0] == 0) return fail(h::kEINVAL);
    std::string name = names::sharedMemoryName(root(), path, i32(a.a[1]));
    if (name.empty()) return fail(h::kEACCES);  // no secret of the sandbox to name it by
    if (name.size() > kMaxName) return fail(h::kENAMETOOLONG);
    SharedMemory& s = shared();
    std::lock_guard g(s.lock);
    for (std::size_t i = 0; i < s.keys.size(); ++i)
        if (s.keys[i] == name) return static_cast<std::intptr_t>(i + 1);
    s.keys.push_back(std::move(name));
    return static_cast<std::intptr_t>(s.keys.size());
}

std::intptr_t shmGet(const Args& a) {
    const std::intptr_t key = i32(a.a[0]);
    const std::size_t size = a.a[1];
    SharedMemory& s = shared();
    std::lock_guard g(s.lock);
    if (key < 1 || static_cast<std::size_t>(key) > s.keys.size()) return fail(h::kENOENT);
    if (size == 0) return fail(h::kEINVAL);
    const std::string& name = s.keys[static_cast<std::size_t>(key) - 1];
    for (std::size_t i = 0; i < s.blocks.size(); ++i) {
        if (s.blocks[i].name != name) continue;
        if (s.blocks[i].size < size) return fail(h::kEINVAL);
        return static_cast<std::intptr_t>(i + 1);
    }
    // Recorded before it is made (removed at exit, simhost::removeCreatedObjects), and never made
    // while the process's end removes what it made.
    const ObjectChange change;
    if (change.refused()) return change.refusal();
    RecordedName record("", name.c_str());
    if (!record.ok()) return fail(h::kENOMEM);
    ::shm_unlink(name.c_str());  // a stale object of a process that did not exit normally
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return failErrno();
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const std::intptr_t failure = failErrno();
        ::close(fd);
        ::shm_unlink(name.c_str());
        return failure;
    }
    record.made();
    s.blocks.push_back({name, fd, size});
    return static_cast<std::intptr_t>(s.blocks.size());
}

// The whole block, read-write, at an address of the host's choosing; null on failure.
std::intptr_t shmAt(const Args& a) {
    const std::intptr_t id = i32(a.a[0]);
    SharedMemory& s = shared();
    std::lock_guard g(s.lock);
    if (id < 1 || static_cast<std::size_t>(id) > s.blocks.size() || a.a[1] != 0) return fail(h::kEINVAL, 0);
    const Block& b = s.blocks[static_cast<std::size_t>(id) - 1];
    void* address = ::mmap(nullptr, b.size, PROT_READ | PROT_WRITE, MAP_SHARED, b.fd, 0);
    if (address == MAP_FAILED) return failErrno(0);
    s.mappings[reinterpret_cast<std::uintptr_t>(address)] = b.size;
    guard(reinterpret_cast<std::uintptr_t>(address), b.size);
    return reinterpret_cast<std::intptr_t>(address);
}

std::intptr_t shmDt(const Args& a) {
    SharedMemory& s = shared();
    std::lock_guard g(s.lock);
    auto it = s.mappings.find(a.a[0]);
    if (it == s.mappings.end()) return fail(h::kEINVAL);
    unguard(it->first);
    ::munmap(reinterpret_cast<void*>(it->first), it->second);
    s.mappings.erase(it);
    return 0;
}

// Protection bits: 1 read, 2 write, 4 execute (Linux's values).
std::intptr_t mprotectCall(const Args& a) {
    const int protection = i32(a.a[2]);
    if ((protection & ~7) != 0) return fail(h::kEINVAL);
    return ::mprotect(ptr<void>(a.a[0]), a.a[1], protection) == 0 ? 0 : failErrno();
}

}  // namespace

namespace detail {
void registerShmCalls(Table& t) {
    t[h::kFtok] = ftokCall;
    t[h::kShmGet] = shmGet;
    t[h::kShmAt] = shmAt;
    t[h::kShmDt] = shmDt;
    t[h::kMprotect] = mprotectCall;
}
}  // namespace detail

}  // namespace simhost
