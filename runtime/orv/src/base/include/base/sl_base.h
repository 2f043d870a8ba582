// The engine's root object, its allocators and the debug print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "base/sl_error.h"

namespace OrvBase {

void* Alloc(int size);
void Free(void* block);

// Base of the engine's concrete classes: they are allocated through the current engine allocator.
class Root {
public:
    static void* operator new(std::size_t size) noexcept { return Alloc(static_cast<int>(size)); }
    static void* operator new(std::size_t, void* place) noexcept { return place; }
    static void operator delete(void* block) noexcept { Free(block); }
};

class MAllocator {
public:
    virtual void* alloc(int size) = 0;
    virtual void free(void* block) = 0;
    virtual void reserved(std::int32_t, std::int32_t) {}
    virtual TError unsupported(TError& result, std::intptr_t) { return result.set(kErrNotSupported); }

protected:
    ~MAllocator() = default;
};

// A budgeted heap over the main heap. Every block follows a 16-byte header that holds its size
// rounded up to a multiple of 4; that rounded size (not the header) is what is charged.
class THeap : public MAllocator {
public:
    THeap(std::int32_t unused, std::int32_t limit);
    virtual ~THeap() = default;
    void* alloc(int size) override;
    void free(void* block) override;

    std::int32_t limit;
    std::int32_t used = 0;
    std::int32_t peak = 0;

    static constexpr std::size_t kHeader = 16;
};

// The main heap directly: no accounting and no header.
class TFastHeap : public Root, public MAllocator {
public:
    virtual ~TFastHeap() = default;
    void* alloc(int size) override;
    void free(void* block) override;
};

// One argument of DebugPrint. value is an integer, or a pointer to a NUL-terminated text, a
// point {x, y} or a rectangle {left, top, right, bottom} of 32-bit integers.
struct TDebugArg {
    enum Kind : std::int32_t { kNone = 0, kText = 1, kInt = 2, kHex = 3, kPoint = 4, kRect = 5 };
    std::intptr_t value = 0;
    std::int32_t kind = kNone;
    std::int32_t radix = 10;
};

void DebugPrint(TDebugArg a1, TDebugArg a2, TDebugArg a3, TDebugArg a4, TDebugArg a5,
                TDebugArg a6, TDebugArg a7, TDebugArg a8, TDebugArg a9, TDebugArg a10,
                TDebugArg a11, TDebugArg a12);

}  // namespace OrvBase
