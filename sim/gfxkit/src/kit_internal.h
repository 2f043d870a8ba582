// What the kit's EGL part shares with its OpenVG part.
#pragma once

#include "gfxkit/Kit.h"

namespace simgfxkit::internal {

// The calling thread's current OpenVG context and its draw surface's store (a zeroed store when
// it has none).
struct VgTarget {
    const void* context = nullptr;
    StoreView store{};
    bool premultiplied = false;
};
bool currentVgTarget(VgTarget& out);

// Records a call by name; answers the error armed for it by failNext, or EGL_SUCCESS.
EGLint enterCall(const char* name);

// A context record is freed: its OpenVG state goes too.
void forgetVgContext(const void* context);

}  // namespace simgfxkit::internal
