// The handle tables of surfaces and contexts, and the guards of their records.
#include <cstring>

#include "egl_internal.h"
#include "zlibc/stdlib.h"
#include "zlibc/syscalls.h"

namespace egl {

constinit HandleTable gSurfaceHandles(0xE5);
constinit HandleTable gContextHandles(0xEC);

namespace {

constexpr std::uint32_t kGuards = 64;
struct alignas(64) GuardWord {
    std::uint32_t holder;  // kdThreadSelf () of the holding thread, 0: free
};
GuardWord gGuards[kGuards];
std::uint32_t gNextGuard = 0;
constinit thread_local std::uint32_t tGuard = 0;  // this thread's guard + 1, 0 until first asked

// The guard of the records the calling thread makes: threads take the guards in turn.
std::uint32_t threadGuard() {
    if (tGuard == 0) tGuard = __atomic_fetch_add(&gNextGuard, 1u, __ATOMIC_RELAXED) % kGuards + 1;
    return tGuard - 1;
}

// Waits a little for another thread: spins first, then gives the processor away.
void backOff(int& rounds) {
    if (++rounds < 64)
        __builtin_ia32_pause();
    else
        zlibc::sched_yield();
}

class SpinLock {
public:
    explicit SpinLock(std::uint32_t& word) : word_(word) {
        int rounds = 0;
        while (__atomic_exchange_n(&word_, 1u, __ATOMIC_ACQUIRE) != 0) backOff(rounds);
    }
    ~SpinLock() { __atomic_store_n(&word_, 0u, __ATOMIC_RELEASE); }
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

private:
    std::uint32_t& word_;
};

void wantLater(std::uint32_t* extra, std::uint32_t guard) {
    if (extra[0] == 0 || extra[0] == guard)
        extra[0] = guard;
    else
        extra[1] = guard;
}

}  // namespace

void* HandleTable::add(void* record) {
    std::uint32_t index = 0;
    Slot* slot = nullptr;
    {
        SpinLock lock(lock_);
        if (freeHead_ != 0) {
            index = freeHead_ - 1;
            slot = slotAt(index);
            freeHead_ = slot->nextFree;
        } else {
            index = used_;
            if (index >= kChunks * kChunkSlots) return nullptr;
            Slot*& chunk = chunks_[index / kChunkSlots];
            if (__atomic_load_n(&chunk, __ATOMIC_RELAXED) == nullptr) {
                auto* fresh = static_cast<Slot*>(zlibc::malloc(sizeof(Slot) * kChunkSlots));
                if (fresh == nullptr) return nullptr;
                std::memset(fresh, 0, sizeof(Slot) * kChunkSlots);
                __atomic_store_n(&chunk, fresh, __ATOMIC_RELEASE);
            }
            slot = slotAt(index);
            __atomic_store_n(&used_, index + 1, __ATOMIC_RELEASE);
        }
    }
    std::uint32_t generation = generationOf(__atomic_load_n(&slot->word, __ATOMIC_RELAXED));
    if (generation == 0) generation = 1;  // a fresh slot
    // Guard and record before the word: whoever sees the live word sees them (a look-up that read
    // them for a later generation sees that generation's word when it checks again).
    __atomic_store_n(&slot->guard, threadGuard(), __ATOMIC_RELEASE);
    __atomic_store_n(&slot->record, record, __ATOMIC_RELEASE);
    __atomic_store_n(&slot->word, static_cast<std::uint64_t>(generation) << 32 | kLive, __ATOMIC_RELEASE);
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(generation) << 32 |
                                   static_cast<std::uintptr_t>(tag_) << 24 | index);
}

void* HandleTable::find(const void* handle) const {
    std::uint32_t generation = 0;
    const Slot* slot = handle == nullptr ? nullptr : slotOf(handle, &generation);
    if (slot == nullptr) return nullptr;
    const std::uint64_t before = __atomic_load_n(&slot->word, __ATOMIC_ACQUIRE);
    if (generationOf(before) != generation || (before & kLive) == 0) return nullptr;
    void* record = __atomic_load_n(&slot->record, __ATOMIC_ACQUIRE);
    const std::uint64_t after = __atomic_load_n(&slot->word, __ATOMIC_ACQUIRE);
    if (generationOf(after) != generation || (after & kLive) == 0) return nullptr;  // left meanwhile
    return record;
}

void HandleTable::retire(const void* handle) {
    std::uint32_t generation = 0;
    Slot* slot = slotOf(handle, &generation);
    if (slot == nullptr) return;
    std::uint32_t next = generation + 1;
    if (next == 0) next = 1;
    __atomic_store_n(&slot->word, static_cast<std::uint64_t>(next) << 32, __ATOMIC_RELEASE);
    SpinLock lock(lock_);
    slot->nextFree = freeHead_;
    freeHead_ = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle) & 0xFFFFFF) + 1;
}

std::size_t HandleTable::liveCount() const {
    std::size_t n = 0;
    forEachLive([&](void*) { ++n; });
    return n;
}

// A handle decoded once: its slot (null: none of the table's) and generation.
struct Decoded {
    const Slot* slot = nullptr;
    std::uint32_t generation = 0;
    Decoded(const HandleTable& table, const void* handle) {
        if (handle != nullptr) slot = table.slotOf(handle, &generation);
    }
    std::uint32_t guard() const { return slot == nullptr ? 0 : __atomic_load_n(&slot->guard, __ATOMIC_ACQUIRE) + 1; }
};

// The live record of a decoded handle whose guard is held here (null: stale); false: a guard not
// held is needed.
[[gnu::always_inline]] inline bool Guarded::keep(const Decoded& d, void** record) {
    *record = nullptr;
    if (d.slot == nullptr) return true;
    const std::uint64_t word = __atomic_load_n(&d.slot->word, __ATOMIC_ACQUIRE);
    if (generationOf(word) != d.generation || (word & kLive) == 0) return true;  // stale: no record
    // A live record's guard stays; it may not be the one read before the guards were taken, when
    // the slot was reused meanwhile (or the handle was found only now).
    const std::uint32_t guard = __atomic_load_n(&d.slot->guard, __ATOMIC_ACQUIRE) + 1;
    if (!holds(guard)) {
        wantLater(extra_, guard);
        return false;
    }
    *record = __atomic_load_n(&d.slot->record, __ATOMIC_ACQUIRE);
    return true;
}

void Guarded::want(std::uint32_t guard) {
    if (guard == 0) return;
    int k = guards_;
    for (int m = 0; m < k; ++m)
        if (held_[m] == guard) return;
    ++guards_;
    for (; k > 0 && held_[k - 1] > guard; --k) held_[k] = held_[k - 1];
    held_[k] = guard;
}

void Guarded::keepSurface(EGLSurface handle, EglSurfaceRecord* record) {
    handles_[surfaces_] = handle;
    records_[surfaces_++] = record;
}

bool Guarded::protect(EGLContext context, EGLSurface draw, EGLSurface read, bool withCurrent) {
    HandleTable& contexts = contextTable();
    HandleTable& surfaces = surfaceTable();
    EGLContext current = withCurrent ? currentContextValue() : nullptr;
    if (current == context) current = nullptr;  // (kept once, below)
    const bool same = read == draw;
    if (same) read = nullptr;  // (likewise)
    const Decoded dc(contexts, context), dm(contexts, current), dd(surfaces, draw), dr(surfaces, read);
    // In guard order, each once (mostly one: the records of one thread).
    want(dc.guard());
    want(dm.guard());
    want(dd.guard());
    want(dr.guard());
    want(extra_[0]);
    want(extra_[1]);
    const std::uint32_t self = threadSelf();
    for (int k = 0; k < guards_; ++k) {
        std::uint32_t& holder = gGuards[held_[k] - 1].holder;
        std::uint32_t seen = __atomic_load_n(&holder, __ATOMIC_RELAXED);
        nested_[k] = seen == self;  // an operation of this thread further out holds it
        if (nested_[k]) continue;
        int rounds = 0;
        for (;;) {
            if (seen == 0 &&
                __atomic_compare_exchange_n(&holder, &seen, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                break;
            backOff(rounds);
            seen = __atomic_load_n(&holder, __ATOMIC_RELAXED);
        }
    }
    void* record = nullptr;
    if (!keep(dc, &record)) return false;
    c = static_cast<EglContextRecord*>(record);
    EglContextRecord* mine = c;
    if (current != nullptr) {
        if (!keep(dm, &record)) return false;
        mine = static_cast<EglContextRecord*>(record);
    } else if (!withCurrent || currentContextValue() == nullptr) {
        mine = nullptr;
    }
    // The thread's current context counts only while it is the thread's: one another thread took
    // over, or one freed since, is not.
    old = mine != nullptr && mine->owner == self ? mine : nullptr;
    if (!keep(dd, &record)) return false;
    ds = static_cast<EglSurfaceRecord*>(record);
    if (draw != nullptr) keepSurface(draw, ds);
    rs = same ? ds : nullptr;
    if (read != nullptr) {
        if (!keep(dr, &record)) return false;
        rs = static_cast<EglSurfaceRecord*>(record);
        keepSurface(read, rs);
    }
    // The surfaces the two contexts hold (mostly kept already, or none).
    const EGLSurface more[4] = {c != nullptr ? c->draw : nullptr, c != nullptr ? c->read : nullptr,
                                old != nullptr ? old->draw : nullptr, old != nullptr ? old->read : nullptr};
    for (EGLSurface h : more) {
        if (h == nullptr || h == draw || h == read || surface(h) != nullptr) continue;
        if (!keep(Decoded(surfaces, h), &record)) return false;
        keepSurface(h, static_cast<EglSurfaceRecord*>(record));
    }
    return true;
}

void Guarded::release(EglContextRecord* context) const {
    context->current = 0;
    unbind(context->draw);
    unbind(context->read);
    context->draw = nullptr;
    context->read = nullptr;
}

void Guarded::freeSurface(EGLSurface handle) {
    for (int k = 0; k < surfaces_; ++k) {
        if (handles_[k] != handle || records_[k] == nullptr) continue;
        EglSurfaceRecord* s = records_[k];
        records_[k] = nullptr;
        surfaceTable().retire(handle);
        freeSurfaceRecord(s);
    }
}

void Guarded::freeContext(EglContextRecord* context) {
    if (context == c) c = nullptr;
    if (context == old) old = nullptr;
    contextTable().retire(context->handle);
    freeContextRecord(context);
}

Guarded::~Guarded() {
    for (int k = guards_ - 1; k >= 0; --k)
        if (!nested_[k]) __atomic_store_n(&gGuards[held_[k] - 1].holder, 0u, __ATOMIC_RELEASE);
}

}  // namespace egl
