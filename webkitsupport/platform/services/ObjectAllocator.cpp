/*
 * Keeps per-size pools of freed fixed-size objects for reuse. create rounds the size up to a
 * multiple of 8, then either returns the pool of that size from a global ascending list (raising
 * its capacity) or links in a new one. getObject pops a cached object or mallocs a new one.
 * releaseObject caches objects up to the capacity and frees the rest, and collect or collectAll
 * frees every cached object. The first word of a cached object links to the next one.
 */
#include "services/ObjectAllocator.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "zlibc/heap_marks.h"

namespace Zephrin::Platform {

namespace {

namespace marks = zlibc::heapmarks;

// A kept object is poisoned (under AddressSanitizer) but for what reads its link unchecked, and
// shown to the leak checker as kept only while it is on the list.
void* linkOf(const void* object) {
    return reinterpret_cast<void*>(marks::readWord(object));
}

// Every pool, in ascending size order; never destroyed.
ObjectAllocator* gPools = nullptr;

}  // namespace

ObjectAllocator* ObjectAllocator::create(unsigned size, int count) {
    if (size == 0) size = 8;
    if (size > UINT_MAX - 7) return nullptr;
    // Rounding example: 13 becomes 16; the check above keeps the addition from wrapping.
    size = (size + 7) & ~7u;
    ObjectAllocator** link = &gPools;
    while (*link != nullptr && (*link)->size_ < size) link = &(*link)->next_;
    if (*link != nullptr && (*link)->size_ == size) {
        ObjectAllocator* pool = *link;
        const std::int64_t capacity = static_cast<std::int64_t>(pool->capacity_) + count;
        // Capacities add up across every create call for the same size, clamped to the int range.
        pool->capacity_ = capacity > INT_MAX ? INT_MAX : capacity < INT_MIN ? INT_MIN : static_cast<int>(capacity);
        return pool;
    }
    auto* pool = new (std::nothrow) ObjectAllocator(size, count);
    if (pool == nullptr) return nullptr;
    pool->next_ = *link;
    *link = pool;
    return pool;
}

void* ObjectAllocator::getObject() {
    if (void* object = freeList_) {
        freeList_ = linkOf(object);
        --cached_;
        marks::unpoison(object, size_);
        marks::takenOffList(object);
        return object;
    }
    return std::malloc(size_);
}

void ObjectAllocator::releaseObject(void* object) {
    if (object == nullptr) return;
    // A capacity of zero or below caches nothing.
    if (capacity_ > 0 && cached_ < static_cast<unsigned>(capacity_)) {
        *static_cast<void**>(object) = freeList_;
        freeList_ = object;
        ++cached_;
        marks::keptOnList(object);
        marks::poison(object, size_);
        return;
    }
    std::free(object);
}

unsigned ObjectAllocator::collect() {
    unsigned freed = 0;
    while (void* object = freeList_) {
        freeList_ = linkOf(object);
        marks::unpoison(object, size_);
        marks::takenOffList(object);
        std::free(object);
        ++freed;
    }
    cached_ = 0;
    // The result is in bytes: the number of objects freed times the object size.
    return freed * size_;
}

unsigned ObjectAllocator::collectAll() {
    unsigned total = 0;
    for (ObjectAllocator* pool = gPools; pool != nullptr; pool = pool->next_) total += pool->collect();
    return total;
}

}  // namespace Zephrin::Platform
