// The engine's global root: the root heap, the current allocator, the hooks and the registry.
#pragma once

#include "base/sl_base.h"
#include "base/sl_cache.h"

namespace OrvBase {

using FatalHook = void (*)(int code, const char* sourcePath, int line);
using DebugPrintHook = void (*)(const char* text);

struct TGlobals {
    TGlobals();
    THeap rootHeap;
    MAllocator* allocator;
    FatalHook fatalHook = nullptr;
    DebugPrintHook debugPrintHook = nullptr;
    TCache registry;
};

inline constexpr int kGlobalsKey = 0x1000000;
inline constexpr std::int32_t kRootHeapLimit = 0x3AF000;

TGlobals& Globals();
void* FindGlobal(int key);
MAllocator* CurrentAllocator();
MAllocator* SetAllocator(MAllocator* allocator);

}  // namespace OrvBase
