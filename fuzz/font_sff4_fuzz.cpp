// SFF4 files from untrusted bytes: the header, directory and tables, then the look-ups a face
// answers from them (glyph offsets, attribute values, hinting classes, sizes), and glyphs made at
// two sizes (1-bit and grey, one rotated, one as outlines) with their kerning.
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
        // Only the first face is examined, cast to the SFF4 face type so that its table look-ups
        // can be called.
        auto* face = static_cast<OrvRender::CSff4Typeface*>(resource->typeface(0));
        // The step grows as 1 + k², so codes run first, first+1, first+2, first+5, first+10,
        // first+17 …, reaching far into large ranges with at most 64 look-ups and stopping at
        // endCode.
        for (std::int32_t code = face->firstCode, k = 0; code < face->endCode && k < 64; code += 1 + k * k, ++k) {
            face->glyphOffset(code);
            face->attributeValue(code);
            face->hintClass(code);
        }
        std::int32_t s, rem;
        face->mapSize(30, s, rem);
        // Fixed-point matrix (0, 1, −1, 0) with no offset, a quarter turn, used only by the
        // rotated setup.
        static const OrvRender::TTransform kQuarter(OrvBase::TFixed(), OrvBase::kFixedOne, -OrvBase::kFixedOne,
                                                    OrvBase::TFixed(), OrvBase::TFixed(), OrvBase::TFixed());
        const struct {
            int size, mode;
            std::uint32_t flags;
            bool rotated;
        } setups[] = {{11, 1, 0x80000 | 200, false}, {9, 2, 0, true}, {15, 2, 0x1A00, false}};
        int id = 0;
        for (const auto& setup : setups) {
            OrvRender::TFontSpec spec = face->spec;
            spec.request = OrvRender::TInstanceRequest{};
            spec.request.size = setup.size;
            spec.request.renderMode = setup.mode;
            spec.request.flags = setup.flags;
            if (setup.rotated) spec.request.transform = kQuarter;
            face->configure(*engine, spec, ++id);
            OrvRender::CGlyph* previous = nullptr;
            // Same code walk as above, cut to eight glyphs per setup.
            for (std::int32_t code = face->firstCode, k = 0; code < face->endCode && k < 8; code += 1 + k * k, ++k) {
                std::uint32_t handled = 0;
                OrvRender::CGlyph* g = face->createGlyph(r, *engine, code, 0, 0, handled);
                if (!g) continue;
                g->glyphKey.code = code;
                if (previous) {
                    // Kerning is asked in both orders of each adjacent pair before the older glyph
                    // is freed.
                    g->kerning(previous);
                    previous->kerning(g);
                }
                delete previous;
                previous = g;
            }
            delete previous;
        }
        // The configured size is released once, after all three setups, and before the resource is
        // deleted.
        face->releaseSize();
        delete resource;
    }
    delete source;
    return 0;
}
