// Pools of fixed-size objects: freed objects are kept on a list for reuse (up to the pool's
// capacity) and can all be given back at once. Objects come from the runtime library's malloc,
// not the main heap. One pool per size (raised to a multiple of 8); pools live to the end of the
// process. Meant for the main thread: nothing here locks.
#pragma once

#include "services/MainHeap.h"

namespace Zephrin::Platform {

class ObjectAllocator {
public:
    ZEPHRIN_MAIN_HEAP_OPERATORS

    // The pool of `size` raised to a multiple of 8 (0 counts as 8: a kept object holds a link),
    // with room for `count` more kept objects. Null for a size that cannot be raised (above
    // 0xFFFFFFF8) or when the pool cannot be made.
    static ObjectAllocator* create(unsigned size, int count);
    // Frees every kept object of every pool, in ascending size order; the bytes freed.
    static unsigned collectAll();

    // A kept object, else a new one from malloc (null when that fails). Not cleared.
    void* getObject();
    // Keeps the object while fewer than capacity are kept, else frees it. Null does nothing.
    void releaseObject(void* object);
    // Frees every kept object of this pool; the bytes freed.
    unsigned collect();

    unsigned size() const { return size_; }
    int capacity() const { return capacity_; }
    unsigned cached() const { return cached_; }

private:
    ObjectAllocator(unsigned size, int capacity) : size_(size), capacity_(capacity) {}
    ~ObjectAllocator() = default;

    unsigned size_;
    int capacity_;
    void* freeList_ = nullptr;  // linked through each kept object's first word
    unsigned cached_ = 0;
    ObjectAllocator* next_ = nullptr;  // the pool of the next larger size
};

}  // namespace Zephrin::Platform
