// The engine's containers: growable array, ring list, least-recently-used cache, quicksort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/sl_base.h"

namespace OrvBase {

// A growable array of fixed-size elements (storage from Alloc).
class TArray {
public:
    TArray(int elementSize, int growthStep = 0) : elementSize_(elementSize), step_(growthStep) {}
    ~TArray() { Free(storage_); }
    TArray(const TArray&) = delete;
    TArray& operator=(const TArray&) = delete;

    TError append(const void* element);
    TError insert(const void* source, int index, int n);
    TError replace(int index, int removed, const void* source, int inserted);
    TError remove(int index, int n);
    TError removeValue(const void* element);
    TError grow(int n);
    TError extend(int n);
    void* at(int index) const;
    int count() const { return count_; }
    int capacity() const { return capacity_; }
    int elementSize() const { return elementSize_; }

private:
    std::uint8_t* slot(int index) const {
        return storage_ + static_cast<std::size_t>(index) * static_cast<std::size_t>(elementSize_);
    }
    TError reserve(int needed);

    std::uint8_t* storage_ = nullptr;
    int elementSize_;
    int step_;
    int count_ = 0;
    int capacity_ = 0;
};

class MCachedObject {
public:
    virtual ~MCachedObject() = default;
    virtual const void* key() const = 0;
    virtual int keyLength() const = 0;
    virtual int cost() const = 0;
    virtual int useCount() const = 0;
    // Default: the object's key bytes equal keyLength bytes of the given key.
    virtual bool matches(const void* key) const;
};

// Circular doubly linked list; the head is the most recently used entry.
class TRing {
public:
    struct Node {
        Node* previous;
        Node* next;
        MCachedObject* object;
        std::uint64_t stamp;  // the owning cache's use clock at the node's last hit (0: none since it settled)
        Node* touched;        // the owning cache's list of nodes hit since it settled
    };
    explicit TRing(bool owns) : owns_(owns) {}
    ~TRing() { clear(); }
    TRing(const TRing&) = delete;
    TRing& operator=(const TRing&) = delete;

    void insertBefore(Node* node, Node* before = nullptr);
    void insertFront(Node* node);
    void unlink(Node* node);
    void moveToFront(Node* node);
    void clear();
    Node* head() const { return head_; }
    int count() const { return count_; }

private:
    Node* head_ = nullptr;
    int count_ = 0;
    bool owns_;
};

using CacheHashFunction = std::uint32_t (*)(const void* key);

// A least-recently-used cache of MCachedObject under a cost budget, optionally with an
// open-addressing index. With a key offset k >= 0 every object holds its key as two
// pointer-width words at byte offset k from its MCachedObject part; the index hashes and
// compares both words whole.
class TCache {
public:
    TCache(int budget, int minimumCount, int keyOffset);
    ~TCache();
    TCache(const TCache&) = delete;
    TCache& operator=(const TCache&) = delete;

    TError createIndex(int expectedEntries, CacheHashFunction hash);
    // A hit becomes the most recently used entry.
    MCachedObject* find(const void* key);
    // find for a cache whose objects hold their key words at a key offset (the key given is two
    // pointer-width words): a hit in its home slot, where the newest entry always sits, is
    // answered inline.
    MCachedObject* findKeyWords(const void* key) {
        const TRing::Node* node = findNodeKeyWords(key);
        return node ? node->object : nullptr;
    }
    // findKeyWords answering with the node that holds the hit, or null.
    const TRing::Node* findNodeKeyWords(const void* key) {
        if (index_ && keyOffset_ >= 0) {
            std::uintptr_t words[2];
            std::memcpy(words, key, sizeof words);
            TRing::Node* node = index_->slots[index_->home(foldWord(words[0] ^ words[1]))];
            if (node && node != removedNode()) {
                const auto* held = reinterpret_cast<const std::uintptr_t*>(
                    reinterpret_cast<const std::uint8_t*>(node->object) + keyOffset_);
                if (held[0] == words[0] && held[1] == words[1]) {
                    touch(node);
                    return node;
                }
            }
        }
        return findProbing(key);
    }
    // The node of the object that the last successful insert took: the front of the ring.
    const TRing::Node* front() const { return ring_.head(); }
    // A hit found without a look-up, through a node that the caller remembers (and forgets when
    // the node's object is deleted): the same as finding it.
    void markUsed(const TRing::Node* node) { touch(const_cast<TRing::Node*>(node)); }
    TError insert(MCachedObject* object);
    int releaseCost(int amount);
    void trim();
    void clear();
    int count() const { return ring_.count(); }
    int totalCost() const { return total_; }
    int budget() const { return budget_; }

    // Index geometry, 0 without an index.
    int indexSize() const;
    int indexTrimTarget() const;
    int indexMaximumCount() const;

private:
    struct Index {
        CacheHashFunction hash;
        int size;
        int trimTarget;
        int maximumCount;
        // floor(2^64 / size) + 1: a hash modulo the size without a division (below).
        std::uint64_t sizeMagic;
        TRing::Node* slots[1];

        std::uint32_t reduce(std::uint32_t hash32) const {
            const std::uint64_t fraction = sizeMagic * hash32;
            return static_cast<std::uint32_t>((static_cast<unsigned __int128>(fraction) * static_cast<std::uint32_t>(size)) >> 64);
        }
        // The home slot of a hash: the hash modulo the size, 0 taken as 1.
        std::uint32_t home(std::uint32_t hash32) const {
            const std::uint32_t slot = reduce(hash32);
            return slot == 0 ? 1 : slot;
        }
        // The next slot of a probe sequence: slot + step modulo the size, both below it.
        std::uint32_t advance(std::uint32_t slot, std::uint32_t step) const {
            const std::uint32_t next = slot + step;
            return next >= static_cast<std::uint32_t>(size) ? next - static_cast<std::uint32_t>(size) : next;
        }
        static std::size_t bytes(int size) {
            return offsetof(Index, slots) + static_cast<std::size_t>(size) * sizeof(TRing::Node*);
        }
    };
    static std::uint32_t foldWord(std::uintptr_t word) {
        return static_cast<std::uint32_t>(word ^ (static_cast<std::uint64_t>(word) >> 32));
    }
    TRing::Node* removedNode() const { return reinterpret_cast<TRing::Node*>(const_cast<char*>(&removedMarker_)); }
    // A hit is stamped instead of moved to the front; settle() later moves the stamped nodes to
    // the front in the order of their last hits, which leaves the ring exactly as moving each
    // hit at once would have. Every walk of the ring and every insertion settles first.
    void touch(TRing::Node* node) {
        if (node->stamp == 0) {
            node->touched = touched_;
            touched_ = node;
        }
        node->stamp = ++clock_;
    }
    void settle();
    TRing::Node* findProbing(const void* key);
    std::uint32_t hashKey(const void* key) const;
    std::uint32_t homeSlot(const void* key) const;
    const void* objectKey(const MCachedObject* object) const;
    bool sameKey(const MCachedObject* object, const void* key) const;
    void removeNode(TRing::Node* node);
    // With wanted: the slot holding it along the object's probe sequence; without: the first
    // empty or removed slot. Null when there is none.
    TRing::Node** probe(const MCachedObject* object, const TRing::Node* wanted);

    int budget_;
    int minimumCount_;
    int total_ = 0;
    TRing ring_{true};
    Index* index_ = nullptr;
    int keyOffset_;
    char removedMarker_ = 0;
    std::uint64_t clock_ = 0;
    TRing::Node* touched_ = nullptr;
};

using QSortCompare = int (*)(const void* a, const void* b);
void QSort(void* base, std::size_t count, std::size_t width, QSortCompare compare);

}  // namespace OrvBase
