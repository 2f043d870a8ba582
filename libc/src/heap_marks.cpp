// The leak checker's view of blocks that a heap of ours keeps on a list (sanitizer build only).
// The leak checker skips every word in poisoned bytes, so the links of a list of poisoned blocks
// lead it nowhere: while a block sits on such a list its address is entered in a table of
// unpoisoned memory that the checker scans from a global (the table itself comes from the C
// library's heap), and it leaves the table when it leaves the list.
#include "zlibc/heap_marks.h"

#if ZEPHRIN_HEAP_MARKS

#include <cstdlib>
#include <mutex>

namespace zlibc::heapmarks {
namespace {

// Open addressing with linear probing; a slot is an address or null. At most half full.
struct KeptTable {
    std::mutex mutex;
    const void** slots = nullptr;
    std::size_t capacity = 0;  // a power of two, or 0 before the first block
    std::size_t count = 0;

    std::size_t home(const void* p) const {
        const auto a = reinterpret_cast<std::uintptr_t>(p) >> 3;
        return static_cast<std::size_t>(a * 0x9E3779B97F4A7C15ull) & (capacity - 1);
    }
    // The slot holding p, or the empty slot where it belongs.
    std::size_t find(const void* p) const {
        std::size_t i = home(p);
        while (slots[i] != nullptr && slots[i] != p) i = (i + 1) & (capacity - 1);
        return i;
    }
    void grow() {
        const void** old = slots;
        const std::size_t oldCapacity = capacity;
        capacity = capacity == 0 ? 1024 : capacity * 2;
        slots = static_cast<const void**>(std::calloc(capacity, sizeof *slots));
        if (slots == nullptr) std::abort();
        for (std::size_t i = 0; i < oldCapacity; ++i)
            if (old[i] != nullptr) slots[find(old[i])] = old[i];
        std::free(old);
    }
    void insert(const void* p) {
        if (2 * (count + 1) > capacity) grow();
        const std::size_t i = find(p);
        if (slots[i] == nullptr) {
            slots[i] = p;
            ++count;
        }
    }
    // Removal closes the gap: a later entry whose probe passed the freed slot moves into it.
    void erase(const void* p) {
        if (capacity == 0) return;
        std::size_t i = find(p);
        if (slots[i] == nullptr) return;
        --count;
        for (std::size_t j = (i + 1) & (capacity - 1); slots[j] != nullptr; j = (j + 1) & (capacity - 1)) {
            const std::size_t h = home(slots[j]);
            // slots[j] may move to i when its home is not in the cyclic range (i, j].
            if (((j - h) & (capacity - 1)) >= ((j - i) & (capacity - 1))) {
                slots[i] = slots[j];
                i = j;
            }
        }
        slots[i] = nullptr;
    }
};

// No destructor runs at exit: the checker's last look, at exit, still finds the kept blocks.
constinit KeptTable gKept;

}  // namespace

void keptOnList(const void* p) {
    std::lock_guard<std::mutex> lock(gKept.mutex);
    gKept.insert(p);
}

void takenOffList(const void* p) {
    std::lock_guard<std::mutex> lock(gKept.mutex);
    gKept.erase(p);
}

}  // namespace zlibc::heapmarks

#endif
