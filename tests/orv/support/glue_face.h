// A FreeType typeface with just what the OpenType glue asks of it (glyph indices and the embedded
// shaper provider), for the shaping fuzz target and benchmark, which build without the tests.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include "render/or_engine.h"
#include "render/or_ft_shaper.h"

namespace ztest {

class GlueFace : public OrvRender::CTypeface {
public:
    // The face's size is the caller's; scripts: the script bits that the provider looks at.
    GlueFace(OrvRender::CRenderingEngine& engine, FT_Face face, std::uint32_t scripts)
        : CTypeface(engine), face_(face) {
        spec.scripts = scripts;
        OrvBase::TError r;
        provider.setUp(r, *this, face_);
    }
    void prepare(OrvRender::CRenderingEngine&) override {}
    OrvRender::CGlyph* createGlyph(OrvBase::TError& r, OrvRender::CRenderingEngine&, std::int32_t, int, int,
                                   std::uint32_t&) override {
        r.set(OrvBase::kErrNotFound);
        return nullptr;
    }
    bool hasGlyph(std::int32_t code) override { return glyphIndex(code) != 0; }
    std::int32_t glyphIndex(std::int32_t code) override {
        return code < 0 ? 0 : static_cast<std::int32_t>(FT_Get_Char_Index(face_, static_cast<FT_ULong>(code)));
    }
    OrvBase::TDataReader* dataReader() override { return nullptr; }

    OrvRender::CFreeTypeShaperProvider provider;

private:
    FT_Face face_;
};

}  // namespace ztest
