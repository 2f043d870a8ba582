// AddressSanitizer's marks for the heaps that carve blocks out of larger regions (the main and the
// graphics heap, the text engine's budgeted heap, the object pools, the conversions' big-integer
// pool, the 64 KB aligned pool, the codecs' kept blocks). Such a heap poisons what it does not
// hand out (free and cached blocks, headers, the slack past the size asked, a red zone between
// blocks that would lie side by side) and unpoisons exactly the bytes it hands out, so a use
// after free or past the end inside it is reported ("use-after-poison") as it is for the C
// library's heap. Only a clang build with AddressSanitizer has them; elsewhere every
// function here is empty or a plain access, and costs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEPHRIN_HEAP_MARKS 1
#endif
#endif
#ifndef ZEPHRIN_HEAP_MARKS
#define ZEPHRIN_HEAP_MARKS 0
#endif

#if ZEPHRIN_HEAP_MARKS
#include <sanitizer/asan_interface.h>
// A function whose own loads and stores are not checked: a heap's code that reads and writes its
// headers and links inside poisoned bytes. (Calls it makes to memcpy or memset are still checked.)
#define ZEPHRIN_UNCHECKED_ACCESS __attribute__((no_sanitize("address")))
// The same for every function between the two: a heap's whole source.
#define ZEPHRIN_UNCHECKED_BEGIN \
    _Pragma("clang attribute push(__attribute__((no_sanitize(\"address\"))), apply_to = function)")
#define ZEPHRIN_UNCHECKED_END _Pragma("clang attribute pop")
#else
#define ZEPHRIN_UNCHECKED_ACCESS
#define ZEPHRIN_UNCHECKED_BEGIN
#define ZEPHRIN_UNCHECKED_END
#endif

namespace zlibc::heapmarks {

#if ZEPHRIN_HEAP_MARKS
// Marks [p, p + n) as not handed out: any access to it is reported.
inline void poison(const void* p, std::size_t n) {
    if (n != 0) __asan_poison_memory_region(p, n);
}
// Marks [p, p + n) as handed out. Bytes after p + n in its last 8-byte granule stay poisoned when
// they were.
inline void unpoison(const void* p, std::size_t n) {
    if (n != 0) __asan_unpoison_memory_region(p, n);
}
// A block of the C library's heap that a heap of ours puts on a list of poisoned blocks, and the
// same block taken off the list again. The leak checker follows no pointer kept in poisoned
// bytes, so while the block sits on the list it is entered where the checker looks (it is not
// lost); taken off, it is its user's again, and reported when the user loses it.
void keptOnList(const void* p);
void takenOffList(const void* p);
#else
inline void poison(const void*, std::size_t) {}
inline void unpoison(const void*, std::size_t) {}
inline void keptOnList(const void*) {}
inline void takenOffList(const void*) {}
#endif

// A block shrunk from `oldSize` to `newSize` bytes that keeps its place and size: the bytes past
// the new size are no longer handed out (a later growth moves the block).
inline void shrunkInPlace(void* block, std::size_t oldSize, std::size_t newSize) {
    poison(static_cast<char*>(block) + newSize, oldSize - newSize);
}

// A heap's own word inside a block that may be poisoned (a free list's link, a tag).
ZEPHRIN_UNCHECKED_ACCESS inline std::uintptr_t readWord(const void* p) {
    std::uintptr_t w;
    __builtin_memcpy(&w, p, sizeof w);
    return w;
}
ZEPHRIN_UNCHECKED_ACCESS inline void writeWord(void* p, std::uintptr_t w) {
    __builtin_memcpy(p, &w, sizeof w);
}

}  // namespace zlibc::heapmarks
