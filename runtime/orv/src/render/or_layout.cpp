// Text layout driver: clusters, the pen, measuring and decorations.
#include "render/or_layout.h"

#include "render/or_engine.h"
#include "render/or_graphics_context.h"

namespace OrvRender {

std::int32_t CRenderingEngine::layoutText(TError& result, CGraphicsContext*, TFont&, const std::uint16_t*,
                                          std::int32_t, OrvBase::TPoint, const TLayoutRequest*,
                                          TLayoutResult* layoutResult, std::int32_t) {
    if (layoutResult) *layoutResult = TLayoutResult();
    result.set(OrvBase::kErrNotSupported);
    return 0;
}

}  // namespace OrvRender
