// What the two scan converters share: creation of a converter's handle (the converter over a
// lent pool and the one-pointer handle that owns it; nothing is left allocated when either
// allocation fails) and the stacks of their curve routines.
#pragma once

#include <cstdint>

#include "base/sl_error.h"
#include "base/sl_fixed.h"

namespace OrvRender {

template <typename Handle, typename Raster>
Handle* CreateRasterHandle(OrvBase::TError& result, void* pool, std::int32_t poolBytes) {
    result.set(0);
    auto* raster = new Raster(pool, poolBytes);
    Handle* handle = raster ? new Handle(raster) : nullptr;
    if (!handle) {
        delete raster;
        result.set(OrvBase::kErrNoMemory);
    }
    return handle;
}

// A stack of arc points left uninitialised: its points are written before they are read, and
// zeroing it costs more than converting a short curve.
template <int N>
union TArcStack {
    TArcStack() {}
    OrvBase::TPoint p[N];
};

}  // namespace OrvRender
