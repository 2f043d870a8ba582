// Threads, thread-specific keys and the address wait/wake calls.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "internal.h"

namespace simhost {
namespace h = zlibc::host;
using namespace detail;

namespace {

// The kernel's id of the calling thread; it is also the handle threadCreate returns and the key of
// the registry below.
std::uint32_t currentTid() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// ---- Threads --------------------------------------------------------------------------------
// Each host thread runs on a Linux thread with a stack of its own (glibc's default size, with a
// guard page); the stack the library names in the start spec is only recorded by the library.

struct ThreadRecord {
    pthread_t native;
    // detached makes ExitNotice erase the record at thread end; exited is set instead for a
    // joinable thread, so a later detach erases at once; joining, set when a join begins, refuses
    // a second join or a detach.
    bool detached = false;
    bool exited = false;
    bool joining = false;
};

struct Threads {
    std::mutex lock;
    std::unordered_map<std::uint32_t, ThreadRecord> byId;
};
Threads& threads() {
    // Never destroyed, so an ExitNotice running while the process exits still finds the registry
    // and its lock.
    static Threads* t = new Threads;
    return *t;
}

// Handed from threadCreate to the new thread; the new thread deletes it once registered is true.
struct Start {
    h::ThreadEntry entry;
    void* record;
    bool detached;
    std::atomic<std::uint32_t> tid{0};
    std::atomic<bool> registered{false};
};

// Runs when a host thread ends, however it ends (return or pthread_exit).
struct ExitNotice {
    std::uint32_t id = 0;
    // A thread that never set id (one not started by threadCreate) skips the registry; a record
    // already erased by join or detach is left alone.
    ~ExitNotice() {
        if (id == 0) return;
        Threads& t = threads();
        std::lock_guard g(t.lock);
        auto it = t.byId.find(id);
        if (it == t.byId.end()) return;
        if (it->second.detached)
            t.byId.erase(it);
        else
            it->second.exited = true;
    }
};
thread_local ExitNotice tExit;

void* threadMain(void* p) {
    auto* start = static_cast<Start*>(p);
    const std::uint32_t id = currentTid();
    // Set first, so that even a thread ending inside entry through pthread_exit reports its end.
    tExit.id = id;
    start->tid.store(id);
    start->tid.notify_one();
    // Waits until threadCreate has put the record in byId; a thread ending before that would find
    // no record, and a detached thread's record, made afterwards, would stay for ever.
    start->registered.wait(false);
    const h::ThreadEntry entry = start->entry;
    void* record = start->record;
    delete start;
    entry(record);
    return nullptr;
}

std::intptr_t threadCreate(const Args& a) {
    const auto* spec = ptr<const h::ThreadStartSpec>(a.a[0]);
    auto entry = reinterpret_cast<h::ThreadEntry>(a.a[1]);
    if (spec == nullptr || entry == nullptr) return -h::kEINVAL;
    // Only the detached flag of the spec is used.
    auto* start = new Start{entry, ptr<void>(a.a[2]), spec->detached != 0};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    // A default stack under 256 KiB is raised to 256 KiB; a larger default, such as 8 MiB, is
    // kept.
    if (size < 256 * 1024) pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t native;
    const int rc = pthread_create(&native, &attr, threadMain, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        // Failure is returned negated here, while join and detach return the code itself.
        return -hostErrno(rc);
    }
    // Blocks until the new thread stores its id, which is never 0.
    start->tid.wait(0);
    const std::uint32_t id = start->tid.load();
    const bool detached = start->detached;
    {
        Threads& t = threads();
        std::lock_guard g(t.lock);
        // Recorded under the lock before the thread is let run, and detached in the same step, so
        // ExitNotice sees the final flag.
        t.byId[id] = ThreadRecord{native, detached};
        if (detached) pthread_detach(native);
    }
    start->registered.store(true);
    start->registered.notify_one();
    return static_cast<std::intptr_t>(id);
}

[[noreturn]] std::intptr_t threadExit(const Args& a) { pthread_exit(ptr<void>(a.a[0])); }

std::intptr_t threadJoin(const Args& a) {
    const auto id = static_cast<std::uint32_t>(a.a[0]);
    auto** value = ptr<void*>(a.a[1]);
    // Joining oneself would never return.
    if (id == currentTid()) return h::kEDEADLK;
    Threads& t = threads();
    pthread_t native;
    {
        std::lock_guard g(t.lock);
        auto it = t.byId.find(id);
        if (it == t.byId.end()) return h::kESRCH;
        if (it->second.detached || it->second.joining) return h::kEINVAL;
        // pthread_join runs without the lock, since the joined thread's ExitNotice takes it;
        // joining keeps a detach or a second join out meanwhile.
        it->second.joining = true;
        native = it->second.native;
    }
    void* result = nullptr;
    pthread_join(native, &result);
    {
        std::lock_guard g(t.lock);
        t.byId.erase(id);
    }
    if (value != nullptr) *value = result;
    return 0;
}

std::intptr_t threadDetach(const Args& a) {
    const auto id = static_cast<std::uint32_t>(a.a[0]);
    Threads& t = threads();
    std::lock_guard g(t.lock);
    auto it = t.byId.find(id);
    if (it == t.byId.end()) return h::kESRCH;
    if (it->second.detached || it->second.joining) return h::kEINVAL;
    pthread_detach(it->second.native);
    // An exited thread gets no further notice, so its record goes now; otherwise ExitNotice erases
    // it.
    if (it->second.exited)
        t.byId.erase(it);
    else
        it->second.detached = true;
    return 0;
}

// ---- Keys -----------------------------------------------------------------------------------
std::mutex gKeyLock;

std::intptr_t keyCreate(const Args& a) {
    h::Ucb* u = GetUcb();
    std::lock_guard g(gKeyLock);
    // Key k is bit (k-1)%32 of word (k-1)/32: key 33 is bit 0 of word 1. Returns 0 when every key
    // is taken.
    for (int k = 1; k <= h::kMaxKeys; ++k) {
        std::uint32_t& bits = u->keyBits[(k - 1) / 32];
        const std::uint32_t bit = 1u << ((k - 1) % 32);
        if ((bits & bit) == 0) {
            // Values a deleted key left in threads are cleared before the bit is set, so a reused
            // key starts empty everywhere.
            clearKeyInAllThreads(k);
            __atomic_or_fetch(&bits, bit, __ATOMIC_RELEASE);
            __atomic_store_n(&u->keyDestructor[k - 1], a.a[0], __ATOMIC_RELEASE);
            return k;
        }
    }
    return 0;
}

std::intptr_t keyDelete(const Args& a) {
    const auto k = static_cast<std::intptr_t>(a.a[0]);
    h::Ucb* u = GetUcb();
    std::lock_guard g(gKeyLock);
    if (k < 1 || k > h::kMaxKeys) return h::kEINVAL;
    std::uint32_t& bits = u->keyBits[(k - 1) / 32];
    const std::uint32_t bit = 1u << ((k - 1) % 32);
    if ((bits & bit) == 0) return h::kEINVAL;
    // Threads' values stay until the key is created again.
    __atomic_and_fetch(&bits, ~bit, __ATOMIC_RELEASE);
    __atomic_store_n(&u->keyDestructor[k - 1], 0, __ATOMIC_RELEASE);
    return 0;
}

// ---- Address wait and wake ------------------------------------------------------------------
// Exact wait queues per address: a waiter raises the waiter count before it compares the word
// (so an unlocker that stores first and reads the count next cannot miss it), a waker takes one
// queued waiter off and lowers the count for it, and answers 11 while others stay queued. The
// waker notifies after releasing the bucket's lock (so the woken thread does not block on it at
// once); the shared record keeps the waiter's condition alive until then.

struct Waiter {
    // Compared by address only; woken is written under the bucket lock.
    std::int32_t* word = nullptr;
    bool woken = false;
    std::condition_variable cv;
};

struct Bucket {
    std::mutex lock;
    std::list<std::shared_ptr<Waiter>> queue;
};

constexpr std::size_t kBuckets = 256;
Bucket* buckets() {
    static Bucket* b = new Bucket[kBuckets];
    return b;
}
Bucket& bucketFor(const void* address) {
    // Words are 4-byte aligned, so the low two bits are dropped: 0x1000 falls in bucket 0, 0x1004
    // in bucket 1.
    return buckets()[(reinterpret_cast<std::uintptr_t>(address) >> 2) % kBuckets];
}

std::intptr_t syncWait(const Args& a) {
    auto* word = ptr<std::int32_t>(a.a[0]);
    const auto expected = static_cast<std::int32_t>(a.a[1]);
    const auto* deadline = ptr<const h::TimeSpec32>(a.a[2]);
    auto* waiters = ptr<std::int32_t>(a.a[3]);
    if (word == nullptr || waiters == nullptr) return h::kEFAULT;

    Bucket& b = bucketFor(word);
    std::unique_lock g(b.lock);
    // Raised under the bucket lock, before the compare, as the section above requires.
    __atomic_add_fetch(waiters, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(word, __ATOMIC_SEQ_CST) != expected) {
        __atomic_sub_fetch(waiters, 1, __ATOMIC_SEQ_CST);
        return h::kEAGAIN;
    }
    const auto record = std::make_shared<Waiter>();
    Waiter& self = *record;
    self.word = word;
    auto pos = b.queue.insert(b.queue.end(), record);
    if (deadline == nullptr) {
        // No deadline: waits until a waker sets woken, which has already removed the entry and
        // lowered the count.
        self.cv.wait(g, [&] { return self.woken; });
        return 0;
    }
    // Absolute wall-clock time since the epoch.
    const auto until = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(deadline->sec) + std::chrono::nanoseconds(deadline->nsec)));
    if (self.cv.wait_until(g, until, [&] { return self.woken; })) return 0;
    // Timed out with no waker: the waiter removes its own entry and lowers the count itself, under
    // the lock, so no waker can take it too.
    b.queue.erase(pos);
    __atomic_sub_fetch(waiters, 1, __ATOMIC_SEQ_CST);
    return h::kETIMEDOUT;
}

std::intptr_t syncWake(const Args& a) {
    auto* word = ptr<std::int32_t>(a.a[0]);
    auto* waiters = ptr<std::int32_t>(a.a[1]);
    if (word == nullptr || waiters == nullptr) return h::kEFAULT;
    Bucket& b = bucketFor(word);
    std::unique_lock g(b.lock);
    std::shared_ptr<Waiter> woken;
    bool more = false;
    // Other addresses sharing the bucket are skipped; the first match, the longest queued, is
    // taken, and a second match ends the scan.
    for (auto it = b.queue.begin(); it != b.queue.end();) {
        if ((*it)->word != word) {
            ++it;
        } else if (woken == nullptr) {
            woken = *it;
            it = b.queue.erase(it);
        } else {
            more = true;
            break;
        }
    }
    // No waiter queued: nothing to lower.
    if (woken == nullptr) return 0;
    __atomic_sub_fetch(waiters, 1, __ATOMIC_SEQ_CST);
    woken->woken = true;
    // The shared record keeps the Waiter, and its condition, alive even if the woken thread
    // returns first.
    g.unlock();
    woken->cv.notify_one();
    return more ? h::kEAGAIN : 0;
}

}  // namespace

namespace detail {
void registerThreadCalls(Table& t) {
    t[h::kThreadCreate] = threadCreate;
    t[h::kThreadExit] = threadExit;
    t[h::kThreadJoin] = threadJoin;
    t[h::kThreadDetach] = threadDetach;
    t[h::kKeyCreate] = keyCreate;
    t[h::kKeyDelete] = keyDelete;
    t[h::kSyncWait] = syncWait;
    t[h::kSyncWake] = syncWake;
}
}  // namespace detail

}  // namespace simhost
