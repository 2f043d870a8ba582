/*
 * Provides a growable element array, a cost-bounded object cache and an in-place sort. TArray
 * keeps fixed-size elements in one block and moves them with memcpy and memmove, so elements must
 * be byte-copyable. TCache keeps its objects on a TRing, a circular doubly linked list with the
 * most recently used entry at the head. It evicts idle entries from the tail when their summed
 * cost passes a budget, and it can add an open-addressed table of node pointers for look-up. Hits
 * found through that table are only queued, and settle() applies them to the ring order; every
 * routine that walks or reorders the ring calls settle() first. QSort is a three-way quicksort
 * over raw elements.
 */
#include "base/sl_cache.h"

#include <cstring>

namespace OrvBase {

// ---------------------------------------------------------------------------------------------
// TArray

TError TArray::grow(int n) {
    assertCondition(n > 0);
    // Growth is step_ elements when step_ is set, else doubling from 16, and either is raised to
    // at least capacity_ + n. Example: capacity 16, step 0, n 1 gives 32; capacity 10, step 4, n 6
    // gives 16 rather than 14. The arithmetic is 64-bit so the byte check below sees the true
    // product.
    std::int64_t wanted = step_ > 0 ? std::int64_t{capacity_} + step_
                                    : capacity_ == 0 ? 16 : std::int64_t{capacity_} * 2;
    if (wanted < std::int64_t{capacity_} + n) wanted = std::int64_t{capacity_} + n;
    std::int64_t bytes = wanted * elementSize_;
    if (bytes > 0x7FFFFFFF) return TError(kErrNoMemory);
    auto* storage = static_cast<std::uint8_t*>(Alloc(static_cast<int>(bytes)));
    if (!storage) return TError(kErrNoMemory);
    // Only the old capacity_ elements are carried over; slots past them stay uninitialised until
    // written.
    if (storage_) std::memcpy(storage, storage_, static_cast<std::size_t>(capacity_) * elementSize_);
    Free(storage_);
    storage_ = storage;
    capacity_ = static_cast<int>(wanted);
    return TError();
}

TError TArray::reserve(int needed) {
    // The request grows by the shortfall, and grow() may add more, so capacity_ ends at least at
    // needed; a smaller request leaves the block alone.
    if (needed > capacity_) return grow(needed - capacity_);
    return TError();
}

TError TArray::append(const void* element) {
    if (count_ == capacity_) {
        TError result = grow(1);
        if (result) return result;
    }
    std::memcpy(slot(count_), element, static_cast<std::size_t>(elementSize_));
    ++count_;
    return TError();
}

TError TArray::insert(const void* source, int index, int n) {
    assertCondition(index >= 0 && index <= count_ && n >= 0);
    if (n == 0) return TError();
    TError result = reserve(count_ + n);
    if (result) return result;
    // The tail from index moves up by n first, so the copy below fills a gap instead of
    // overwriting elements; memmove copes with the overlap.
    std::memmove(slot(index + n), slot(index), static_cast<std::size_t>(count_ - index) * elementSize_);
    if (n > 0) std::memcpy(slot(index), source, static_cast<std::size_t>(n) * elementSize_);
    count_ += n;
    return TError();
}

TError TArray::replace(int index, int removed, const void* source, int inserted) {
    assertCondition(index >= 0 && removed >= 0 && inserted >= 0 && index + removed <= count_);
    // Example: count 5, index 1, removed 2, inserted 1 moves elements 3 and 4 down to 2 and 3,
    // leaves count 4, then writes the new element at 1. Equal counts skip the shift and only
    // overwrite.
    if (removed != inserted) {
        TError result = reserve(count_ + inserted - removed);
        if (result) return result;
        std::memmove(slot(index + inserted), slot(index + removed),
                     static_cast<std::size_t>(count_ - index - removed) * elementSize_);
        count_ += inserted - removed;
    }
    if (inserted > 0) std::memcpy(slot(index), source, static_cast<std::size_t>(inserted) * elementSize_);
    return TError();
}

TError TArray::remove(int index, int n) {
    assertCondition(index >= 0 && n >= 0 && index + n <= count_);
    if (n == 0) return TError();  // an empty array may have no block at all
    std::memmove(slot(index), slot(index + n), static_cast<std::size_t>(count_ - index - n) * elementSize_);
    count_ -= n;
    return TError();
}

TError TArray::removeValue(const void* element) {
    for (int i = 0; i < count_; ++i) {
        // Elements compare bytewise, so padding bytes count too; only the first match is removed.
        if (std::memcmp(slot(i), element, static_cast<std::size_t>(elementSize_)) == 0) return remove(i, 1);
    }
    return TError(kErrNotFound);
}

TError TArray::extend(int n) {
    assertCondition(n >= 0);
    TError result = reserve(count_ + n);
    if (result) return result;
    // The n new slots are counted but not initialised; the caller fills them.
    count_ += n;
    return TError();
}

void* TArray::at(int index) const {
    assertCondition(index >= 0 && index < count_);
    return slot(index);
}

// ---------------------------------------------------------------------------------------------
// TRing

bool MCachedObject::matches(const void* otherKey) const {
    return std::memcmp(key(), otherKey, static_cast<std::size_t>(keyLength())) == 0;
}

// Called without before, the node goes ahead of head_, which in a circle is the tail position.
void TRing::insertBefore(Node* node, Node* before) {
    if (!head_) {
        // The first node links to itself, so next and previous are never null while the node is in
        // the ring.
        node->previous = node->next = node;
        head_ = node;
    } else {
        if (!before) before = head_;
        node->next = before;
        node->previous = before->previous;
        before->previous->next = node;
        before->previous = node;
    }
    ++count_;
}

void TRing::insertFront(Node* node) {
    insertBefore(node);
    // Inserting before the head puts the node at the tail; making it head_ turns that same
    // position into the front without relinking.
    head_ = node;
}

void TRing::unlink(Node* node) {
    // A node whose next is itself is the only one, so the ring empties; otherwise a removed head
    // passes the head to its successor. The removed node's own links are left as they were.
    if (node->next == node) {
        head_ = nullptr;
    } else {
        node->previous->next = node->next;
        node->next->previous = node->previous;
        if (head_ == node) head_ = node->next;
    }
    --count_;
}

void TRing::moveToFront(Node* node) {
    assertCondition(node);
    if (node == head_) return;
    unlink(node);
    insertFront(node);
}

void TRing::clear() {
    Node* node = head_;
    // The loop counts count_ nodes instead of testing for null, because the links form a closed
    // circle.
    for (int i = count_; i > 0; --i) {
        Node* next = node->next;
        if (owns_) delete node->object;
        Free(node);
        node = next;
    }
    head_ = nullptr;
    count_ = 0;
}

// ---------------------------------------------------------------------------------------------
// TCache

namespace {

bool isOddPrime(int n) {
    if (n < 3) return false;  // 1 would give an index whose one slot no key reaches
    // Only odd divisors are tried, so even numbers are not rejected; createIndex passes only odd
    // sizes.
    for (int d = 3; d * d <= n; d += 2) {
        if (n % d == 0) return false;
    }
    return true;
}

}  // namespace

TCache::TCache(int budget, int minimumCount, int keyOffset)
    : budget_(budget), minimumCount_(minimumCount), keyOffset_(keyOffset) {}

TCache::~TCache() {
    // Queued touches are applied before the ring is torn down.
    settle();
    ring_.clear();
    Free(index_);
}

int TCache::indexSize() const { return index_ ? index_->size : 0; }
int TCache::indexTrimTarget() const { return index_ ? index_->trimTarget : 0; }
int TCache::indexMaximumCount() const { return index_ ? index_->maximumCount : 0; }

// A negative keyOffset_ means the object supplies its own key; otherwise the key is two machine
// words stored keyOffset_ bytes into the object.
const void* TCache::objectKey(const MCachedObject* object) const {
    if (keyOffset_ < 0) return object->key();
    return reinterpret_cast<const std::uint8_t*>(object) + keyOffset_;
}

// Two-word keys hash as the XOR of the words. Other keys use the index's hash function when one
// was given, else the key's first machine word, so such keys must be at least that long.
std::uint32_t TCache::hashKey(const void* key) const {
    if (keyOffset_ >= 0) {
        std::uintptr_t words[2];
        std::memcpy(words, key, sizeof words);
        return foldWord(words[0] ^ words[1]);
    }
    if (index_->hash) return index_->hash(key);
    std::uintptr_t word;
    std::memcpy(&word, key, sizeof word);
    return foldWord(word);
}

std::uint32_t TCache::homeSlot(const void* key) const { return index_->home(hashKey(key)); }

void TCache::settle() {
    if (!touched_) return;
    // Sort the touched nodes by stamp (a merge sort of the list, oldest first), then move each
    // to the front: the last one moved, the newest hit, ends up at the head.
    TRing::Node* list = touched_;
    touched_ = nullptr;
    // This is a bottom-up merge sort: each pass merges neighbouring runs of width nodes, and a
    // pass that needed at most one merge leaves a single sorted run. Example: stamps 5,2,7,1
    // become 2,5,1,7 at width 1 and 1,2,5,7 at width 2, so the node stamped 7 ends at the head.
    for (std::size_t width = 1;; width *= 2) {
        TRing::Node* merged = nullptr;
        TRing::Node** tail = &merged;
        std::size_t merges = 0;
        while (list) {
            ++merges;
            TRing::Node* a = list;
            TRing::Node* b = a;
            std::size_t na = 0;
            while (b && na < width) b = b->touched, ++na;
            std::size_t nb = width;
            // On equal stamps a is taken first, so equal-stamped nodes keep their list order and
            // the sort is stable.
            while (na > 0 || (nb > 0 && b)) {
                TRing::Node* take;
                if (na == 0) take = b, b = b->touched, --nb;
                else if (nb == 0 || !b || a->stamp <= b->stamp) take = a, a = a->touched, --na;
                else take = b, b = b->touched, --nb;
                *tail = take;
                tail = &take->touched;
            }
            // b now points past the second run, where the next pair begins.
            list = b;
        }
        *tail = nullptr;
        list = merged;
        if (merges <= 1) break;
    }
    for (TRing::Node* node = list; node;) {
        TRing::Node* next = node->touched;
        // The stamp and touched link are reset so the node can be queued again later.
        node->stamp = 0;
        node->touched = nullptr;
        ring_.moveToFront(node);
        node = next;
    }
}

bool TCache::sameKey(const MCachedObject* object, const void* key) const {
    if (keyOffset_ >= 0) return std::memcmp(objectKey(object), key, 2 * sizeof(std::uintptr_t)) == 0;
    return object->matches(key);
}

TError TCache::createIndex(int expectedEntries, CacheHashFunction hash) {
    assertCondition(expectedEntries >= 0);
    // Zero expected entries drops the index; look-ups then scan the ring and move each hit to the
    // front at once.
    if (expectedEntries == 0) {
        Free(index_);
        index_ = nullptr;
        return TError();
    }
    // Existing entries are dropped, since none of them is recorded in the new table.
    if (count() > 0) clear();
    // The size is 5/4 of the expected entries, forced odd, then raised to the next prime. Example:
    // 100 entries give 125, which is not prime, then 127; maximumCount becomes 101 and trimTarget
    // 88.
    int size = static_cast<int>((static_cast<std::int64_t>(expectedEntries) * 5 / 4) | 1);
    while (!isOddPrime(size)) size += 2;
    auto* index = static_cast<Index*>(Alloc(static_cast<int>(Index::bytes(size))));
    if (!index) return TError(kErrNoMemory);
    Free(index_);
    index_ = index;
    index->hash = hash;
    index->size = size;
    index->sizeMagic = ~std::uint64_t{0} / static_cast<std::uint64_t>(size) + 1;
    index->maximumCount = size * 8 / 10;
    index->trimTarget = size * 7 / 10;
    // trimTarget never drops below minimumCount_.
    if (index->trimTarget < minimumCount_) index->trimTarget = minimumCount_;
    for (int i = 0; i < size; ++i) index->slots[i] = nullptr;
    return TError();
}

MCachedObject* TCache::find(const void* key) {
    const TRing::Node* node = keyOffset_ >= 0 ? findNodeKeyWords(key) : findProbing(key);
    return node ? node->object : nullptr;
}

TRing::Node* TCache::findProbing(const void* key) {
    if (count() == 0) return nullptr;
    TRing::Node* hit = nullptr;
    if (index_) {
        const TRing::Node* removed = reinterpret_cast<const TRing::Node*>(&removedMarker_);
        std::uint32_t home = homeSlot(key);
        std::uint32_t slot = home;
        // Probing stops at a never-used slot, which ends every chain. It steps over removal
        // markers, which do not end a chain, and gives up after a full cycle back to home.
        do {
            TRing::Node* node = index_->slots[slot];
            if (!node) break;
            if (node != removed && sameKey(node->object, key)) {
                hit = node;
                break;
            }
            slot = index_->advance(slot, home);
        } while (slot != home);
    } else {
        // Without an index the ring is walked from the head, so queued touches must be applied
        // first.
        settle();
        TRing::Node* node = ring_.head();
        for (int i = count(); i > 0; --i, node = node->next) {
            if (node->object->matches(key)) {
                hit = node;
                break;
            }
        }
    }
    if (!hit) return nullptr;
    // Hits found through the index are only queued for settle(); hits found on the ring move to
    // the front at once.
    if (index_) touch(hit);
    else ring_.moveToFront(hit);
    return hit;
}

TError TCache::insert(MCachedObject* object) {
    settle();
    int cost = object->cost();
    // The overshoot is released first. Example: total 900, cost 200 and budget 1000 ask for 100.
    // Less may be freed when entries are in use or minimumCount_ is reached, and the insert
    // proceeds anyway, so total_ can exceed budget_. An empty cache evicts nothing.
    if (static_cast<std::int64_t>(total_) + cost > budget_ && count() > 0) {
        releaseCost(static_cast<int>(static_cast<std::int64_t>(total_) + cost - budget_));
    }
    auto* node = static_cast<TRing::Node*>(Alloc(sizeof(TRing::Node)));
    if (!node) return TError(kErrNoMemory);
    node->object = object;
    node->stamp = 0;
    node->touched = nullptr;
    ring_.insertFront(node);
    total_ += cost;
    if (index_) {
        // Reaching maximumCount trims idle entries toward trimTarget before the new slot is
        // chosen.
        if (count() >= index_->maximumCount) trim();
        // The newest entry takes its home slot. A previous occupant moves to the first free
        // slot along its own probe sequence, where look-ups of its key still reach it.
        TRing::Node* removed = reinterpret_cast<TRing::Node*>(&removedMarker_);
        // No check is made for an existing entry with the same key; the newest always sits at its
        // home slot, so findProbing, which starts there, reaches it first.
        std::uint32_t home = homeSlot(objectKey(object));
        TRing::Node* occupant = index_->slots[home];
        if (occupant && occupant != removed) {
            TRing::Node** freeSlot = probe(occupant->object, nullptr);
            if (!freeSlot) {
                // Every slot is held by a pinned entry: the object stays the caller's.
                ring_.unlink(node);
                total_ -= cost;
                Free(node);
                return TError(kErrNoMemory);
            }
            *freeSlot = occupant;
        }
        index_->slots[home] = node;
    }
    return TError();
}

// With wanted set, this returns the slot that holds that node; otherwise it returns the first
// empty or marked slot on the object's probe sequence. A never-used slot ends the search either
// way, and null means nothing fit.
TRing::Node** TCache::probe(const MCachedObject* object, const TRing::Node* wanted) {
    const TRing::Node* removed = reinterpret_cast<const TRing::Node*>(&removedMarker_);
    std::uint32_t home = homeSlot(objectKey(object));
    std::uint32_t slot = home;
    do {
        TRing::Node* held = index_->slots[slot];
        if (wanted ? held == wanted : (!held || held == removed)) return &index_->slots[slot];
        if (!held) break;
        slot = index_->advance(slot, home);
    } while (slot != home);
    return nullptr;
}

void TCache::removeNode(TRing::Node* node) {
    if (index_) {
        TRing::Node** slot = probe(node->object, node);
        // The slot gets the removal marker rather than null, so probe chains that passed through
        // it still reach the entries beyond it.
        if (slot) *slot = reinterpret_cast<TRing::Node*>(&removedMarker_);
    }
    ring_.unlink(node);
    // The slot is found and the cost read before the object is deleted, because both need the
    // object.
    total_ -= node->object->cost();
    delete node->object;
    Free(node);
}

int TCache::releaseCost(int amount) {
    settle();
    int released = 0;
    if (count() == 0) return 0;
    TRing::Node* front = ring_.head();
    TRing::Node* node = front->previous;
    // The walk runs from the tail, the least recent entry, toward the head and skips entries still
    // in use. It stops once amount is freed or only minimumCount_ entries remain. next is read
    // before removal frees the node, and last stops the walk after the head. The return value is
    // what was freed, which may be less than asked.
    while (released < amount && count() > minimumCount_) {
        TRing::Node* next = node->previous;
        bool last = node == front;
        if (node->object->useCount() == 0) {
            released += node->object->cost();
            removeNode(node);
        }
        if (last) break;
        node = next;
    }
    return released;
}

void TCache::trim() {
    settle();
    if (!index_ || count() == 0) return;
    TRing::Node* front = ring_.head();
    TRing::Node* node = front->previous;
    // This works like releaseCost but is bounded by trimTarget, and the head itself is never
    // removed.
    while (count() > index_->trimTarget && node != front) {
        TRing::Node* next = node->previous;
        if (node->object->useCount() == 0) removeNode(node);
        node = next;
    }
}

void TCache::clear() {
    settle();
    ring_.clear();
    total_ = 0;
    if (index_) {
        // Every slot becomes null, removal markers included, since no entry is left to chain to.
        for (int i = 0; i < index_->size; ++i) index_->slots[i] = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// QSort

namespace {

// Holds the element width, the comparator, and whether elements can be swapped as 4-byte words.
struct Sorter {
    std::size_t width;
    QSortCompare compare;
    bool words;

    std::uint8_t* at(std::uint8_t* base, std::size_t i) const { return base + i * width; }

    void swap(std::uint8_t* a, std::uint8_t* b) const {
        if (a == b) return;
        if (words) {
            for (std::size_t i = 0; i < width; i += 4) {
                std::uint32_t x, y;
                std::memcpy(&x, a + i, 4);
                std::memcpy(&y, b + i, 4);
                std::memcpy(a + i, &y, 4);
                std::memcpy(b + i, &x, 4);
            }
        } else {
            for (std::size_t i = 0; i < width; ++i) {
                std::uint8_t t = a[i];
                a[i] = b[i];
                b[i] = t;
            }
        }
    }

    void order(std::uint8_t* a, std::uint8_t* b) const {
        if (compare(a, b) > 0) swap(a, b);
    }

    // This is a three-way quicksort with the middle element as pivot. It recurses on the smaller
    // side and loops on the larger, which keeps stack depth logarithmic. Keys equal to the pivot
    // join neither side, so many duplicates do not slow it.
    void sort(std::uint8_t* base, std::size_t count) const {
        while (count > 3) {
            swap(base, at(base, count / 2));
            // base[0] is the pivot; [1, less) less, [less, i) equal, [greater, count) greater.
            std::size_t less = 1, i = 1, greater = count;
            while (i < greater) {
                int c = compare(at(base, i), base);
                if (c < 0) {
                    swap(at(base, less++), at(base, i++));
                } else if (c > 0) {
                    swap(at(base, i), at(base, --greater));
                } else {
                    ++i;
                }
            }
            // The pivot moves into the last less slot, so [less - 1, greater) holds only equal
            // keys. Example: 3,1,3,5,2 partitions to 3,1,2,3,5 with less 3 and greater 4, and this
            // swap gives 2,1,3,3,5: a low part of 2 and a high part of 1.
            swap(base, at(base, less - 1));
            std::size_t lowCount = less - 1;
            std::uint8_t* high = at(base, greater);
            std::size_t highCount = count - greater;
            if (lowCount < highCount) {
                sort(base, lowCount);
                base = high;
                count = highCount;
            } else {
                sort(high, highCount);
                count = lowCount;
            }
        }
        // Three elements are sorted by a fixed compare-and-swap network: the ends first, then the
        // first pair, then the last pair.
        if (count == 3) {
            order(base, at(base, 2));
            order(base, at(base, 1));
            order(at(base, 1), at(base, 2));
        } else if (count == 2) {
            order(base, at(base, 1));
        }
    }
};

}  // namespace

void QSort(void* base, std::size_t count, std::size_t width, QSortCompare compare) {
    // Fewer than two elements or a zero width leaves nothing to sort.
    if (count < 2 || width == 0) return;
    Sorter sorter{width, compare,
                  reinterpret_cast<std::uintptr_t>(base) % 4 == 0 && width % 4 == 0};
    sorter.sort(static_cast<std::uint8_t*>(base), count);
}

}  // namespace OrvBase
