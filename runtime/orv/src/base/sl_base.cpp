/*
 * Provides the runtime's fatal-error and assertion entry points, two allocators, the process-wide
 * globals object and a debug print that formats up to twelve tagged arguments. Alloc and Free go
 * through whichever MAllocator the globals currently hold, which starts as a THeap capped at
 * kRootHeapLimit; SetAllocator swaps it and returns the old one. Failed assertions and fatal
 * errors call an optional hook held in the globals and then abort. DebugPrint builds its text in a
 * fixed buffer and hands it to the globals' print hook, if one is set.
 */
#include "base/sl_base.h"

#include <cstdlib>
#include <cstring>

#include "base/sl_globals.h"
#include "zlibc/debuglog.h"
#include "zlibc/heap_marks.h"
#include "zlibc/stdlib.h"

namespace OrvBase {

// The hook, if set, sees the code and source position first; the abort follows whenever the hook
// returns.
void FatalError(int code, const char* sourcePath, int line) {
    FatalHook hook = Globals().fatalHook;
    if (hook) hook(code, sourcePath, line);
    zlibc::debug_abort();
}

namespace {
// Every assertion form below reports code -2 with kAssertPath and the fixed line value passed to
// it, so the bool overload and slAssert give the same value.
void check(bool holds, int line) {
    if (!holds) FatalError(-2, kAssertPath, line);
}
}  // namespace

void assertCondition(bool condition) { check(condition, 122); }
void assertCondition(int condition) { check(condition != 0, 123); }
void assertCondition(const void* pointer) { check(pointer != nullptr, 124); }
void assertMemoryCondition(int condition) { check(condition != 0, 141); }
void slAssert(bool condition) { check(condition, 122); }

THeap::THeap(std::int32_t, std::int32_t limitBytes) : limit(limitBytes) {}

// Example: size 5 is charged 8 and size 0 is charged 4. When used plus that charge would pass
// limit, the block is refused with null rather than aborting.
void* THeap::alloc(int size) {
    assertCondition(size >= 0);
    // Sizes are charged rounded up to 4 bytes; the header itself is not charged.
    std::int64_t aligned = size == 0 ? 4 : (static_cast<std::int64_t>(size) + 3) & ~std::int64_t{3};
    if (used + aligned > limit) return nullptr;
    auto* header = static_cast<std::uint8_t*>(zlibc::malloc(static_cast<std::size_t>(aligned) + kHeader));
    if (!header) return nullptr;
    std::int32_t charged = static_cast<std::int32_t>(aligned);
    // The charge is stored in the header so free can subtract exactly what alloc added, without
    // the caller passing a size.
    std::memcpy(header, &charged, sizeof charged);
    used += charged;
    if (used > peak) peak = used;
    // Under AddressSanitizer the header and the rounding are out of the caller's reach.
    zlibc::heapmarks::poison(header, kHeader);
    // Poisons the bytes between the requested size and the rounded charge, e.g. 3 bytes for size
    // 5.
    zlibc::heapmarks::poison(header + kHeader + size, static_cast<std::size_t>(aligned - size));
    return header + kHeader;
}

void THeap::free(void* block) {
    if (!block) return;
    // The block must have come from THeap::alloc: its header lies kHeader bytes before it and has
    // to be unpoisoned before it is read.
    std::uint8_t* header = static_cast<std::uint8_t*>(block) - kHeader;
    zlibc::heapmarks::unpoison(header, kHeader);
    std::int32_t charged;
    std::memcpy(&charged, header, sizeof charged);
    assertCondition(charged > 0 && charged % 4 == 0);
    used -= charged;
    zlibc::free(header);
}

// Charges nothing and has no limit; free passes every pointer, null included, straight to
// zlibc::free.
void* TFastHeap::alloc(int size) {
    assertCondition(size >= 0);
    return zlibc::malloc(static_cast<std::size_t>(size));
}

void TFastHeap::free(void* block) { zlibc::free(block); }

TGlobals::TGlobals()
    : rootHeap(0, kRootHeapLimit), allocator(&rootHeap), registry(0x7FFFFFFF, 0, -1) {}

// Placement new into static storage registers no destructor, so Globals stays usable during static
// destruction; the pointer is initialised once.
TGlobals& Globals() {
    // Built on first use and never destroyed.
    alignas(TGlobals) static unsigned char storage[sizeof(TGlobals)];
    static TGlobals* globals = new (storage) TGlobals();
    return *globals;
}

// kGlobalsKey returns the globals object itself; any other key is widened to a pointer-sized
// integer and looked up in the registry by its address.
void* FindGlobal(int key) {
    TGlobals& globals = Globals();
    if (key == kGlobalsKey) return &globals;
    std::intptr_t wideKey = key;
    return globals.registry.find(&wideKey);
}

MAllocator* CurrentAllocator() { return Globals().allocator; }

// Returns the allocator it replaces so the caller can put it back; after a null allocator is set,
// Alloc returns null and Free asserts.
MAllocator* SetAllocator(MAllocator* allocator) {
    TGlobals& globals = Globals();
    MAllocator* previous = globals.allocator;
    globals.allocator = allocator;
    return previous;
}

void* Alloc(int size) {
    MAllocator* allocator = CurrentAllocator();
    return allocator ? allocator->alloc(size) : nullptr;
}

// The block goes to whichever allocator is current at the call, so that must be the one that
// allocated it.
void Free(void* block) {
    if (!block) return;
    MAllocator* allocator = CurrentAllocator();
    assertCondition(allocator);
    allocator->free(block);
}

namespace {

constexpr std::size_t kDebugTextMax = 255;

// Keeps at most 255 characters and drops the rest; the extra byte leaves room for the terminator
// that DebugPrint writes.
struct TextOut {
    char text[kDebugTextMax + 1];
    std::size_t length = 0;
    void put(char c) {
        if (length < kDebugTextMax) text[length++] = c;
    }
    void put(const char* s) {
        while (*s) put(*s++);
    }
    void number(std::int32_t value, std::int32_t radix) {
        assertCondition(radix >= 2 && radix <= 36);
        // Negating in unsigned arithmetic also covers the most negative value: -2147483648 gives
        // magnitude 2147483648. Digits come out least significant first and are written back
        // reversed, so -255 in radix 16 prints -FF.
        std::uint32_t magnitude = static_cast<std::uint32_t>(value);
        if (value < 0) {
            put('-');
            magnitude = 0u - magnitude;
        }
        char digits[33];
        std::size_t n = 0;
        do {
            std::uint32_t digit = magnitude % static_cast<std::uint32_t>(radix);
            digits[n++] = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
            magnitude /= static_cast<std::uint32_t>(radix);
        } while (magnitude != 0);
        while (n > 0) put(digits[--n]);
    }
};

}  // namespace

void DebugPrint(TDebugArg a1, TDebugArg a2, TDebugArg a3, TDebugArg a4, TDebugArg a5,
                TDebugArg a6, TDebugArg a7, TDebugArg a8, TDebugArg a9, TDebugArg a10,
                TDebugArg a11, TDebugArg a12) {
    TGlobals& globals = Globals();
    const TDebugArg args[12] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12};
    TextOut out;
    for (const TDebugArg& arg : args) {
        switch (arg.kind) {
            case TDebugArg::kNone: break;
            // kText's value is read as a pointer to a zero-terminated string; kHex ignores the
            // argument's radix.
            case TDebugArg::kText: out.put(reinterpret_cast<const char*>(arg.value)); break;
            case TDebugArg::kInt: out.number(static_cast<std::int32_t>(arg.value), arg.radix); break;
            case TDebugArg::kHex: out.number(static_cast<std::int32_t>(arg.value), 16); break;
            case TDebugArg::kPoint: {
                const auto* p = reinterpret_cast<const std::int32_t*>(arg.value);
                out.put("x=");
                out.number(p[0], 10);
                out.put(" y=");
                out.number(p[1], 10);
                break;
            }
            case TDebugArg::kRect: {
                // The four integers are stored as left, top, right, bottom but printed in the
                // order l, r, t, b.
                const auto* r = reinterpret_cast<const std::int32_t*>(arg.value);
                out.put("l=");
                out.number(r[0], 10);
                out.put(" r=");
                out.number(r[2], 10);
                out.put(" t=");
                out.number(r[1], 10);
                out.put(" b=");
                out.number(r[3], 10);
                break;
            }
            default: assertCondition(false);
        }
    }
    // The text is always built and terminated, even when no hook is installed to receive it.
    out.text[out.length] = 0;
    if (globals.debugPrintHook) globals.debugPrintHook(out.text);
}

}  // namespace OrvBase
