// Glyph effects added to finished bitmap glyphs: outline, halo, soft glow and shadow, and
// synthetic emboldening; and the glow kernel they blur with.
#pragma once

#include <cstdint>

#include "render/or_font.h"

namespace OrvRender {

class MGlyphEffect {
public:
    virtual ~MGlyphEffect() = default;
    virtual TError apply(TError& result, CRenderingEngine& engine, std::int32_t pixelSize, CGlyph& glyph,
                         std::uint32_t flags, std::uint32_t& handled) = 0;
};

class TStandardEffects : public OrvBase::Root, public MGlyphEffect {
public:
    TError apply(TError& result, CRenderingEngine& engine, std::int32_t pixelSize, CGlyph& glyph, std::uint32_t flags,
                 std::uint32_t& handled) override;
    static TIntensityMap* surround(TError& result, CRenderingEngine& engine, std::int32_t pixelSize, CBitmapGlyph& glyph,
                                   std::uint32_t v, std::int32_t& offset);
    static TIntensityMap* embolden(TError& result, CRenderingEngine& engine, std::int32_t pixelSize, CBitmapGlyph& glyph);
};

class TGlyphEffectList : public OrvBase::Root {
public:
    ~TGlyphEffectList();
    TError apply(TError& result, CRenderingEngine& engine, std::int32_t pixelSize, CGlyph& glyph, std::uint32_t flags,
                 std::uint32_t& handled);
    OrvBase::TArray effects{sizeof(MGlyphEffect*)};
};

TGlyphEffectList* CreateGlyphEffectList(TError& result);

class TGlowKernel : public OrvBase::Root {
public:
    ~TGlowKernel() { delete image; }
    // The disc's anti-aliased coverage fading from full one pixel from the centre to 0 at
    // radius + 1 pixels, scaled by the strength.
    static TGlowKernel* build(TError& result, CRenderingEngine& engine, std::int32_t radius, std::int32_t strength);
    std::int32_t radius = 0;
    std::int32_t strength = 0;
    void* third = nullptr;
    TIntensityMap* image = nullptr;
};

int JoinFlagsOf(std::int32_t code);

}  // namespace OrvRender
