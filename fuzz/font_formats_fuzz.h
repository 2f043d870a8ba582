// Shared by the font format fuzz targets: a font from untrusted bytes is loaded by one rasterizer,
// and each face answers a few sizes, glyphs, kerning and names; a bad file gets its result code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "base/sl_data.h"
#include "render/or_engine.h"

// Loads the bytes as a font through the given rasterizer, either from a memory source or, when
// asStream is set, through read callbacks over the same bytes. For at most three faces it
// configures two sizes with two flag sets each and, at each setup, makes twelve glyphs at codes
// first, first+7, …, first+77, kerning each against the one before. Input that fails to load just
// leaves a null resource or glyph.
inline void ExerciseFont(OrvRender::CRasterizer& rasterizer, const std::uint8_t* data, std::size_t size,
                         bool asStream) {
    using namespace OrvRender;
    // One engine per process, set up on the first call and shared by every later call.
    static CRenderingEngine* engine = [] {
        auto* e = new CRenderingEngine;
        OrvBase::TError r;
        e->setUp(r);
        return e;
    }();
    OrvBase::TError r;
    OrvBase::MData* source = nullptr;
    struct Bytes {
        const std::uint8_t* p;
        std::int32_t n;
    } bytes{data, static_cast<std::int32_t>(size)};
    if (asStream) {
        OrvBase::TStreamCallbacks callbacks{
            &bytes,
            [](OrvBase::TStreamCallbacks* c, std::int32_t offset, void* out, std::int32_t length) -> std::int32_t {
                auto* b = static_cast<Bytes*>(c->context);
                // Offsets outside 0..n read nothing; otherwise the length is clipped to what
                // remains, e.g. n = 10, offset 8, length 5 copies 2 bytes, and a negative length
                // copies none.
                if (offset < 0 || offset > b->n) return 0;
                const std::int32_t n = length < b->n - offset ? length : b->n - offset;
                if (n > 0) __builtin_memcpy(out, b->p + offset, static_cast<std::size_t>(n));
                return n > 0 ? n : 0;
            },
            [](OrvBase::TStreamCallbacks*) {},
            [](OrvBase::TStreamCallbacks* c) { return static_cast<Bytes*>(c->context)->n; }};
        source = new OrvBase::StreamData(callbacks);
    } else {
        source = OrvBase::CreateMemoryData(r, data, static_cast<std::int32_t>(size), false);
    }
    // Without a source there is nothing to load or free.
    if (!source) return;
    CFontResource* resource = rasterizer.createFontResource(r, *engine, source);
    if (resource) {
        for (int f = 0; f < resource->typefaceCount() && f < 3; ++f) {
            CTypeface* face = resource->typeface(f);
            // Ids restart for each face and are pre-incremented, so a face's four setups get 2^20
            // + 1 to 2^20 + 4.
            int id = 1 << 20;
            for (int pixels : {7, 33}) {
                for (std::uint32_t flags : {0x80u | 0x1A00u, 0x10000u | 0xC0u}) {
                    TFontSpec spec = face->spec;
                    spec.request = TInstanceRequest{};
                    spec.request.size = pixels;
                    spec.request.flags = flags;
                    spec.request.renderMode = pixels == 7 ? 1 : 0;
                    face->configure(*engine, spec, ++id);
                    CGlyph* previous = nullptr;
                    const std::int32_t first = face->firstCode;
                    for (std::int32_t k = 0; k < 12; ++k) {
                        const std::int32_t code = first + k * 7;
                        std::uint32_t handled = 0;
                        CGlyph* g = face->createGlyph(r, *engine, code, k & 63, 0, handled);
                        if (!g) continue;
                        // The code is stored on the glyph before it is paired with its neighbour.
                        g->glyphKey.code = code;
                        if (previous) {
                            previous->kerning(g);
                            previous->faceKerning(g);
                        }
                        g->packImage(r);
                        // The previous glyph is freed only after the new one has been kerned
                        // against it, so each glyph lives until the next one is made.
                        delete previous;
                        previous = g;
                    }
                    delete previous;
                }
            }
            std::int32_t length = 0;
            face->getName(r, nullptr, 1, length);
            std::int32_t s, rem;
            face->mapSize(20, s, rem);
            face->releaseSize();
        }
        // The resource goes before the source it was made from.
        delete resource;
    }
    delete source;
}
