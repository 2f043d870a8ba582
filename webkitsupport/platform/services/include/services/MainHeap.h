// Containers and objects of the network road live on the main heap (the zlibc allocation seam),
// like everything else the system allocates for the engine.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "zlibc/stdlib.h"

namespace Zephrin::Platform {

template <typename T>
struct MainHeapAllocator {
    using value_type = T;
    MainHeapAllocator() = default;
    template <typename U>
    MainHeapAllocator(const MainHeapAllocator<U>&) {}  // NOLINT: rebinding
    T* allocate(std::size_t n) {
        void* p = n > static_cast<std::size_t>(-1) / sizeof(T) ? nullptr : zlibc::malloc(n * sizeof(T));
        if (p == nullptr) std::abort();  // the main heap's out-of-memory chain ran and gave up
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) { zlibc::free(p); }
    template <typename U>
    bool operator==(const MainHeapAllocator<U>&) const { return true; }
};

using HeapString = std::basic_string<char, std::char_traits<char>, MainHeapAllocator<char>>;
template <typename T>
using HeapVector = std::vector<T, MainHeapAllocator<T>>;

}  // namespace Zephrin::Platform

// Class-level operators over the main heap: a failed allocation answers null.
#define ZEPHRIN_MAIN_HEAP_OPERATORS                                                                       \
    static void* operator new(std::size_t size) noexcept { return zlibc::malloc(size); }                 \
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return zlibc::malloc(size); } \
    static void* operator new(std::size_t, void* place) noexcept { return place; }                       \
    static void operator delete(void* pointer) noexcept { zlibc::free(pointer); }                        \
    static void operator delete(void*, void*) noexcept {}
