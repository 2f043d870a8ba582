// The big integers of the conversions: allocation (free lists by size class and a static pool),
// arithmetic, and the cached powers of five.
#include "bigint.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zlibc/heap_marks.h"
#include "zlibc/pthread.h"
#include "zlibc/stdlib.h"

namespace zlibc {
namespace {

using bignum::fromU64;
using bignum::mult;
using bignum::u32;
using bignum::u64;

// ---- Allocation -------------------------------------------------------------------------------

// Held only for a free-list or pool operation, or while one cache entry is built.
struct Guard {
    explicit Guard(pthread_mutex_t& m) : mutex(m) { pthread_mutex_lock(&mutex); }
    ~Guard() { pthread_mutex_unlock(&mutex); }
    pthread_mutex_t& mutex;
};

constexpr int kMaxKeptClass = 7;
constexpr std::size_t kPoolDoubles = 288;
constexpr std::size_t kHeaderBytes = offsetof(Bigint, x);
// Under AddressSanitizer the pool leaves two poisoned doubles after each block it carves, so that
// a read past a block into its neighbour is reported; elsewhere the blocks lie side by side.
constexpr std::size_t kPoolRedZoneDoubles = ZEPHRIN_HEAP_MARKS ? 2 : 0;

pthread_mutex_t gListLock = kMutexInitializer;   // free lists and pool
pthread_mutex_t gPowerLock = kMutexInitializer;  // growth of the powers-of-five cache
Bigint* gFreeList[kMaxKeptClass + 1];
alignas(8) double gPool[kPoolDoubles];
std::size_t gPoolUsed;
bool gPoolMarked;  // the pool's unused part is poisoned (under AddressSanitizer)

std::size_t doublesForClass(int k) { return (kHeaderBytes + (sizeof(u32) << k) + 7) / 8; }

bool fromHeap(const Bigint* b) {
    const auto p = reinterpret_cast<std::uintptr_t>(b);
    const auto pool = reinterpret_cast<std::uintptr_t>(gPool);
    return p - pool >= sizeof gPool;
}

// A block on a list is poisoned under AddressSanitizer: it is unpoisoned before its link is read.
// A block of the heap is shown to the leak checker as kept only while it is on a list.
Bigint* takeFrom(Bigint*& list, int k) {
    Bigint* b = list;
    heapmarks::unpoison(b, doublesForClass(k) * sizeof(double));
    list = b->next;
    if (fromHeap(b)) heapmarks::takenOffList(b);
    return b;
}
void putOn(Bigint*& list, Bigint* b, int k) {
    b->next = list;
    list = b;
    heapmarks::poison(b, doublesForClass(k) * sizeof(double));
    if (fromHeap(b)) heapmarks::keptOnList(b);
}

// Each thread keeps the blocks it frees on lists of its own, so the common take and give need no
// lock; the shared lists (and the pool, and the heap) serve what a thread's lists cannot, and a
// thread's lists go back to the shared ones when the thread ends.
struct LocalLists {
    Bigint* list[kMaxKeptClass + 1];
    bool closed;  // the thread is ending: its blocks went to the shared lists
};
constinit thread_local LocalLists tLocal{};

struct LocalListsCloser {
    LocalListsCloser() = default;
    LocalListsCloser(const LocalListsCloser&) = delete;
    LocalListsCloser& operator=(const LocalListsCloser&) = delete;
    ~LocalListsCloser() {
        Guard g(gListLock);
        for (int k = 0; k <= kMaxKeptClass; ++k)
            while (tLocal.list[k] != nullptr) putOn(gFreeList[k], takeFrom(tLocal.list[k], k), k);
        tLocal.closed = true;
    }
};
thread_local LocalListsCloser tLocalCloser;

}  // namespace

Bigint* bigintAlloc(int k) {
    Bigint* b = nullptr;
    if (k <= kMaxKeptClass && tLocal.list[k] != nullptr) {
        b = takeFrom(tLocal.list[k], k);
    } else {
        Guard g(gListLock);
        if (k <= kMaxKeptClass && gFreeList[k] != nullptr) {
            b = takeFrom(gFreeList[k], k);
        } else {
            const std::size_t n = doublesForClass(k);
            if (k <= kMaxKeptClass && kPoolDoubles - gPoolUsed >= n) {
                if (!gPoolMarked) {
                    heapmarks::poison(gPool + gPoolUsed, (kPoolDoubles - gPoolUsed) * sizeof(double));
                    gPoolMarked = true;
                }
                b = reinterpret_cast<Bigint*>(gPool + gPoolUsed);
                heapmarks::unpoison(b, n * sizeof(double));
                gPoolUsed += n;
                if constexpr (kPoolRedZoneDoubles != 0)
                    gPoolUsed = std::min(kPoolDoubles, gPoolUsed + kPoolRedZoneDoubles);
            } else {
                b = static_cast<Bigint*>(zlibc::malloc(n * sizeof(double)));
                if (b == nullptr) std::abort();
            }
            b->k = k;
            b->maxwds = 1 << k;
        }
    }
    b->sign = 0;
    b->wds = 0;
    return b;
}

void bigintFree(Bigint* b) {
    if (b == nullptr) return;
    if (b->k > kMaxKeptClass) {
        zlibc::free(b);
        return;
    }
    if (!tLocal.closed) {
        (void)&tLocalCloser;  // gives this thread's lists back when it ends
        putOn(tLocal.list[b->k], b, b->k);
        return;
    }
    Guard g(gListLock);
    putOn(gFreeList[b->k], b, b->k);
}

namespace {

std::atomic<Bigint*> gPowers{nullptr};  // 5^4, then successive squares through Bigint::next
std::atomic<std::size_t> gPowerBuilds{0};

Bigint* loadNext(Bigint* p) { return __atomic_load_n(&p->next, __ATOMIC_ACQUIRE); }

Bigint* firstPower() {
    Bigint* p = gPowers.load(std::memory_order_acquire);
    if (p != nullptr) return p;
    Guard g(gPowerLock);
    p = gPowers.load(std::memory_order_acquire);
    if (p == nullptr) {
        p = fromU64(625);
        p->next = nullptr;
        gPowerBuilds.fetch_add(1, std::memory_order_relaxed);
        gPowers.store(p, std::memory_order_release);
    }
    return p;
}

Bigint* nextPower(Bigint* p) {
    Bigint* n = loadNext(p);
    if (n != nullptr) return n;
    Guard g(gPowerLock);
    n = loadNext(p);
    if (n == nullptr) {
        n = mult(p, p);
        n->next = nullptr;
        gPowerBuilds.fetch_add(1, std::memory_order_relaxed);
        __atomic_store_n(&p->next, n, __ATOMIC_RELEASE);
    }
    return n;
}

}  // namespace

std::size_t dtoaPowerCacheBuilds() { return gPowerBuilds.load(); }

namespace bignum {

int classForWords(int words) {
    int k = 0;
    while ((1 << k) < words) ++k;
    return k;
}

// ---- Arithmetic -------------------------------------------------------------------------------

Bigint* fromU64(u64 v) {
    Bigint* b = bigintAlloc(1);
    b->x[0] = static_cast<u32>(v);
    b->x[1] = static_cast<u32>(v >> 32);
    b->wds = b->x[1] != 0 ? 2 : 1;
    return b;
}

Bigint* copyOf(const Bigint* a, int minWords) {
    Bigint* b = bigintAlloc(classForWords(minWords > a->wds ? minWords : a->wds));
    std::memcpy(b->x, a->x, sizeof(u32) * static_cast<std::size_t>(a->wds));
    b->wds = a->wds;
    b->sign = a->sign;
    return b;
}

// Room for `words` words, keeping the value.
Bigint* reserve(Bigint* b, int words) {
    if (words <= b->maxwds) return b;
    Bigint* c = copyOf(b, words);
    bigintFree(b);
    return c;
}

void trim(Bigint* b) {
    while (b->wds > 1 && b->x[b->wds - 1] == 0) --b->wds;
}

bool isZero(const Bigint* b) { return b->wds == 0 || (b->wds == 1 && b->x[0] == 0); }

// b * m + a
Bigint* multAdd(Bigint* b, u32 m, u32 a) {
    u64 carry = a;
    for (int i = 0; i < b->wds; ++i) {
        const u64 t = u64{b->x[i]} * m + carry;
        b->x[i] = static_cast<u32>(t);
        carry = t >> 32;
    }
    if (carry != 0) {
        b = reserve(b, b->wds + 1);
        b->x[b->wds++] = static_cast<u32>(carry);
    }
    return b;
}

Bigint* mult(const Bigint* a, const Bigint* b) {
    const int n = a->wds + b->wds;
    Bigint* c = bigintAlloc(classForWords(n));
    std::memset(c->x, 0, sizeof(u32) * static_cast<std::size_t>(n));
    for (int i = 0; i < a->wds; ++i) {
        u64 carry = 0;
        const u64 ai = a->x[i];
        for (int j = 0; j < b->wds; ++j) {
            const u64 t = ai * b->x[j] + c->x[i + j] + carry;
            c->x[i + j] = static_cast<u32>(t);
            carry = t >> 32;
        }
        c->x[i + b->wds] = static_cast<u32>(carry);
    }
    c->wds = n;
    trim(c);
    return c;
}

Bigint* shiftLeft(Bigint* b, int bits) {
    if (bits <= 0 || isZero(b)) return b;
    const int words = bits / 32;
    const int rest = bits % 32;
    const int n = b->wds + words + 1;
    Bigint* c = bigintAlloc(classForWords(n));
    std::memset(c->x, 0, sizeof(u32) * static_cast<std::size_t>(words));
    u32 carry = 0;
    for (int i = 0; i < b->wds; ++i) {
        const u32 w = b->x[i];
        c->x[words + i] = rest != 0 ? (w << rest) | carry : w;
        carry = rest != 0 ? w >> (32 - rest) : 0;
    }
    c->x[words + b->wds] = carry;
    c->wds = n;
    trim(c);
    bigintFree(b);
    return c;
}

// Drops the lowest `bits` bits in place.
void shiftRight(Bigint* b, int bits) {
    const int words = bits / 32;
    const int rest = bits % 32;
    if (words >= b->wds) {
        b->wds = 1;
        b->x[0] = 0;
        return;
    }
    const int n = b->wds - words;
    for (int i = 0; i < n; ++i) {
        u32 w = b->x[i + words] >> rest;
        if (rest != 0 && i + words + 1 < b->wds) w |= b->x[i + words + 1] << (32 - rest);
        b->x[i] = w;
    }
    b->wds = n;
    trim(b);
}

int compare(const Bigint* a, const Bigint* b) {
    if (a->wds != b->wds) return a->wds < b->wds ? -1 : 1;
    for (int i = a->wds - 1; i >= 0; --i)
        if (a->x[i] != b->x[i]) return a->x[i] < b->x[i] ? -1 : 1;
    return 0;
}

// a -= b, with a >= b.
void subtract(Bigint* a, const Bigint* b) {
    u64 borrow = 0;
    for (int i = 0; i < a->wds; ++i) {
        const u64 t = u64{a->x[i]} - (i < b->wds ? b->x[i] : 0) - borrow;
        a->x[i] = static_cast<u32>(t);
        borrow = (t >> 32) & 1;
    }
    trim(a);
}

// Compares a + b with c.
int compareSum(const Bigint* a, const Bigint* b, const Bigint* c) {
    const int n = a->wds > b->wds ? a->wds : b->wds;
    Bigint* s = bigintAlloc(classForWords(n + 1));
    u64 carry = 0;
    for (int i = 0; i < n; ++i) {
        const u64 t = u64{i < a->wds ? a->x[i] : 0} + (i < b->wds ? b->x[i] : 0) + carry;
        s->x[i] = static_cast<u32>(t);
        carry = t >> 32;
    }
    s->x[n] = static_cast<u32>(carry);
    s->wds = n + 1;
    trim(s);
    const int r = compare(s, c);
    bigintFree(s);
    return r;
}

// 2a compared with b.
int compareDouble(const Bigint* a, const Bigint* b) {
    Bigint* t = shiftLeft(copyOf(a, a->wds + 1), 1);
    const int r = compare(t, b);
    bigintFree(t);
    return r;
}

// ---- Powers of five ---------------------------------------------------------------------------

Bigint* mulPow5(Bigint* b, int e) {
    static constexpr u32 kSmall[] = {1, 5, 25, 125};
    if ((e & 3) != 0) b = multAdd(b, kSmall[e & 3], 0);
    e >>= 2;
    for (Bigint* p = e != 0 ? firstPower() : nullptr; e != 0; p = nextPower(p)) {
        if ((e & 1) != 0) {
            Bigint* c = mult(b, p);
            bigintFree(b);
            b = c;
        }
        e >>= 1;
        if (e == 0) break;
    }
    return b;
}

Bigint* mulPow10(Bigint* b, int e) { return shiftLeft(mulPow5(b, e), e); }

}  // namespace bignum
}  // namespace zlibc
