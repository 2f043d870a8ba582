// SFF4 files from untrusted bytes: the header, directory and tables, then the look-ups a face
// answers from them (glyph offsets, attribute values, hinting classes, sizes).
#include "font_formats_fuzz.h"
#include "render/or_sff4.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static OrvRender::CSff4Rasterizer rasterizer;
    static OrvRender::CRenderingEngine* engine = [] {
        auto* e = new OrvRender::CRenderingEngine;
        OrvBase::TError r;
        e->setUp(r);
        return e;
    }();
    OrvBase::TError r;
    OrvBase::MData* source = OrvBase::CreateMemoryData(r, data, static_cast<std::int32_t>(size), false);
    if (!source) return 0;
    OrvRender::CFontResource* resource = rasterizer.createFontResource(r, *engine, source);
    if (resource) {
        auto* face = static_cast<OrvRender::CSff4Typeface*>(resource->typeface(0));
        for (std::int32_t code = face->firstCode, k = 0; code < face->endCode && k < 64; code += 1 + k * k, ++k) {
            face->glyphOffset(code);
            face->attributeValue(code);
            face->hintClass(code);
        }
        std::int32_t s, rem;
        face->mapSize(30, s, rem);
        delete resource;
    }
    delete source;
    return 0;
}
