// The engine's containers: growable array, ring list, least-recently-used cache, quicksort.
#pragma once

#include <cstddef>
#include <cstdint>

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
    MCachedObject* find(const void* key);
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
    struct Index;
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
};

using QSortCompare = int (*)(const void* a, const void* b);
void QSort(void* base, std::size_t count, std::size_t width, QSortCompare compare);

}  // namespace OrvBase
