// An SFF4 face loaded from bytes by the format's rasterizer over an engine of its own, for tests:
// sizes set through the face's configuration, glyphs made with their key code set.
#pragma once

#include <string>

#include "render/or_engine.h"
#include "render/or_sff4.h"

namespace ztest {

using namespace OrvRender;
using OrvBase::TError;

struct Sff4Face {
    explicit Sff4Face(const std::string& bytes) {
        TError r;
        engine.setUp(r);
        data = OrvBase::CreateMemoryData(r, bytes.data(), static_cast<std::int32_t>(bytes.size()), true);
        CSff4Rasterizer rasterizer;
        resource = rasterizer.createFontResource(result, engine, data);
        if (resource) {
            resource->data = data;
            face = static_cast<CSff4Typeface*>(resource->typeface(0));
        } else {
            delete data;
        }
    }
    ~Sff4Face() { delete resource; }
    void size(int pixels, int mode = 1, std::uint32_t flags = 0, const TTransform* t = nullptr) {
        TFontSpec s = face->spec;
        s.request = TInstanceRequest{};
        s.request.size = pixels;
        s.request.renderMode = mode;
        s.request.flags = flags;
        if (t) s.request.transform = *t;
        face->configure(engine, s, ++id);
    }
    CGlyph* glyph(int code) {
        std::uint32_t handled = 0;
        TError r;
        CGlyph* g = face->createGlyph(r, engine, code, 0, 0, handled);
        last = r.code();
        if (g) g->glyphKey.code = code;
        return g;
    }
    CRenderingEngine engine;
    OrvBase::MData* data = nullptr;
    CFontResource* resource = nullptr;
    CSff4Typeface* face = nullptr;
    TError result;
    std::uint32_t last = 0;
    int id = 0;
};

}  // namespace ztest
