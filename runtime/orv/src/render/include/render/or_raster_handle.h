// Creation of a scan converter's handle: the converter over a lent pool and the one-pointer
// handle that owns it; nothing is left allocated when either allocation fails.
#pragma once

#include <cstdint>

#include "base/sl_error.h"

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

}  // namespace OrvRender
