// A rasterizer over Debian's FreeType for the renderer's tests: DejaVu outlines, unhinted at the
// configured size, as outline glyphs (request flag 0x8000) or as 8-bit bitmap glyphs through
// the engine's anti-aliased converter, so that effects apply.
#pragma once

#include <cstddef>

#include "render/or_engine.h"

namespace ztest {

class FtRasterizer : public OrvRender::CRasterizer {
public:
    FtRasterizer();
    ~FtRasterizer() override;
    OrvRender::CFontResource* createFontResource(OrvBase::TError& result, OrvRender::CRenderingEngine& engine,
                                                 OrvBase::MData* data) override;

private:
    void* library_ = nullptr;
};

// Loads font bytes through the engine (copied into memory data).
OrvBase::TError LoadFontBytes(OrvRender::CRenderingEngine& engine, const void* bytes, std::size_t size,
                              OrvRender::CFontResource** out = nullptr);
// Loads a font file through the engine (as memory data); a path that is not a regular file is
// refused with kErrNotFound.
OrvBase::TError LoadFontFile(OrvRender::CRenderingEngine& engine, const char* path,
                             OrvRender::CFontResource** out = nullptr);

}  // namespace ztest
