// FreeType glyphs for the OpenVG context: path glyphs and image glyphs made in the engine's glyph
// EGL context, the instance's OpenVG font that takes them over, and their drawing.
#include "render/or_engine.h"
#include "render/or_freetype.h"
#include "render/or_openvg.h"

namespace OrvRender {

namespace {

// Effect code 0x100 strokes only, 0x300 fills and strokes, others fill.
void PaintOf(const CTypeface* face, bool& fill, bool& stroke) {
    // The effect code is the request flags masked by kRequestEffectMask; any code other than 0x100
    // and 0x300 leaves fill true and stroke false.
    const std::uint32_t effect = face->spec.request.flags & kRequestEffectMask;
    fill = effect != 0x100;
    stroke = effect == 0x100 || effect == 0x300;
}

// The context counts as OpenVG only when capabilities() is exactly 3 or 4; both draw methods test
// this before they cast to COpenVGGraphicsContext.
bool IsOpenVGContext(CGraphicsContext& context) {
    const std::uint32_t type = context.capabilities();
    return type == 3 || type == 4;
}

}  // namespace

// Makes a path glyph when an outline is given and an image glyph from the map otherwise; this call
// owns the outline or map it is given, and any failure returns nullptr with result set.
CGlyph* CFreeTypeTypeface::openVGGlyph(TError& result, CRenderingEngine& engine, COutline* outline, TIntensityMap* map,
                                       const TGlyphMetrics& m, const std::int32_t* second, std::int32_t index,
                                       std::uint32_t& handledEffects) {
    const TOpenVGCalls* vgc = OpenVGCalls();
    if (outline) {
        auto* glyph = new COpenVGPathGlyph(this, m, second, index);
        if (!glyph) {
            delete outline;
            return result.set(OrvBase::kErrNoMemory), nullptr;
        }
        // verticalSize is divided by 65536 and then by 32, so a verticalSize of 1048576 gives a
        // stroke width of 0.5.
        glyph->strokeWidth = static_cast<float>(verticalSize) / 65536.0f / 32.0f;
        handledEffects |= kRequestOutlineGlyphs;
        {
            // The scope keeps the engine's glyph context current only while the path is created
            // and filled, and ends before the outline is deleted.
            TGlyphContextSwitch in(engine);
            glyph->path = vgc ? vgc->vgCreatePath(vg::kPathFormatStandard, vg::kPathDatatypeF, 1.0f, 0.0f, 0, 0,
                                                  vg::kCapabilityAppendTo)
                              : 0;
            if (glyph->path) {
                COpenVGPathCreator creator(glyph->path, 1.0f / 64.0f);
                // Errors from decompose land in result and are checked below, once the outline has
                // been deleted.
                outline->decompose(result, creator, true, nullptr);
            } else {
                result.set(OrvBase::kErrOpenVG);
            }
        }
        // The outline is deleted on success and on failure alike, so the caller never frees it.
        delete outline;
        if (result.code()) {
            // The glyph's destructor releases any path that was already created.
            delete glyph;
            return nullptr;
        }
        return glyph;
    }
    auto* glyph = new COpenVGImageGlyph(this, map, m, second, index);
    if (!glyph) {
        delete map;
        return result.set(OrvBase::kErrNoMemory), nullptr;
    }
    // The effects draw into the map first; the cache has nothing left to apply afterwards.
    std::uint32_t handled = handledEffects;
    // Only request flags that are not yet handled are passed on, and applyGlyphEffects adds the
    // ones it handles to the local copy.
    engine.applyGlyphEffects(result, *glyph, verticalSize, spec.request.flags & ~handled, handled);
    handledEffects = handled | spec.request.flags;
    // The OpenVG image is made only when the effects succeeded and the glyph still holds an image.
    if (!result.code() && glyph->image) {
        TGlyphContextSwitch in(engine);
        glyph->vgImage = CreateOpenVGImage(result, engine, *glyph->image);
    }
    // An error from the effects or from the image creation drops the glyph; its destructor frees
    // any vgImage.
    if (result.code()) {
        delete glyph;
        return nullptr;
    }
    // The pixels live in OpenVG now; the offsets and advance stay in the metrics.
    delete glyph->image;
    glyph->image = nullptr;
    return glyph;
}

// Moves a glyph's OpenVG path or image into an OpenVG font shared by the instance, creating that
// font on the first glyph. Other glyph kinds and null leave existing unchanged. On failure the
// result is existing, and only a font made by this call is released.
CFontInstanceData* CFreeTypeTypeface::createInstanceData(TError& result, CFontInstanceData* existing, CGlyph* glyph) {
    result.set(0);
    if (!glyph) return existing;
    const int kind = glyph->glyphKind();
    if (kind != COpenVGPathGlyph::kKind && kind != COpenVGImageGlyph::kKind) return existing;
    const TOpenVGCalls* vgc = OpenVGCalls();
    if (!vgc) return result.set(OrvBase::kErrOpenVG), existing;
    TGlyphContextSwitch in(renderingEngine);
    // existing is taken to be this typeface's CFreeTypeInstanceData.
    auto* data = static_cast<CFreeTypeInstanceData*>(existing);
    // made stays null when existing is reused, so the delete on failure never touches the caller's
    // data.
    CFreeTypeInstanceData* made = nullptr;
    if (!data) {
        const VGHandle font = vgc->vgCreateFont(0);
        if (!font) {
            // The error is read so that it does not stay pending for a later check.
            vgc->vgGetError();
            return result.set(OrvBase::kErrOpenVG), existing;
        }
        made = data = new CFreeTypeInstanceData(this, font);
        if (!made) {
            vgc->vgDestroyFont(font);
            return result.set(OrvBase::kErrNoMemory), existing;
        }
    }
    // The advance over 65536 is the horizontal escapement; an advance of 655360 gives 10.0.
    const float escapement[2] = {static_cast<float>(glyph->metrics.advance) / 65536.0f, 0.0f};
    const auto index = static_cast<std::uint32_t>(glyph->faceGlyphIndex());
    if (kind == COpenVGPathGlyph::kKind) {
        auto* g = static_cast<COpenVGPathGlyph*>(glyph);
        if (g->path) {
            const float origin[2] = {0.0f, 0.0f};
            vgc->vgSetGlyphToPath(data->font, index, g->path, 1, origin, escapement);
            if (vgc->vgGetError() != vg::kNoError) {
                delete made;
                return result.set(OrvBase::kErrOpenVG), existing;
            }
            // After the font takes the glyph, the path is released and cleared, and draw then goes
            // through font instead.
            vgc->vgDestroyPath(g->path);
            g->path = 0;
            g->font = data->font;
        }
    } else {
        auto* g = static_cast<COpenVGImageGlyph*>(glyph);
        if (g->vgImage) {
            // The point of the image that sits on the pen: left of the image by its left offset,
            // below its top row by its top offset (rows run downwards under the caller's matrix).
            const float origin[2] = {static_cast<float>(-g->metrics.left), static_cast<float>(-g->metrics.top)};
            vgc->vgSetGlyphToImage(data->font, index, g->vgImage, origin, escapement);
            if (vgc->vgGetError() != vg::kNoError) {
                delete made;
                return result.set(OrvBase::kErrOpenVG), existing;
            }
            vgc->vgDestroyImage(g->vgImage);
            g->vgImage = 0;
            g->font = data->font;
        }
    }
    // Either the new data or existing is returned, and the glyph now refers to its font.
    return data;
}

CFreeTypeInstanceData::~CFreeTypeInstanceData() {
    // Each of these destructors frees its handle only when it is set and OpenVG calls are
    // available, inside the glyph context of the typeface's engine.
    if (font && OpenVGCalls()) {
        TGlyphContextSwitch in(static_cast<CFreeTypeTypeface*>(typeface)->renderingEngine);
        OpenVGCalls()->vgDestroyFont(font);
    }
}

COpenVGPathGlyph::~COpenVGPathGlyph() {
    if (path && OpenVGCalls()) {
        TGlyphContextSwitch in(static_cast<CFreeTypeTypeface*>(typeface)->renderingEngine);
        OpenVGCalls()->vgDestroyPath(path);
    }
}

COpenVGImageGlyph::~COpenVGImageGlyph() {
    if (vgImage && OpenVGCalls()) {
        TGlyphContextSwitch in(static_cast<CFreeTypeTypeface*>(typeface)->renderingEngine);
        OpenVGCalls()->vgDestroyImage(vgImage);
    }
}

TError COpenVGPathGlyph::draw(TError& result, CGraphicsContext& context, std::int32_t x, std::int32_t y) {
    result.set(0);
    if (!IsOpenVGContext(context)) return result.set(OrvBase::kErrNotSupported), result;
    auto& vgContext = static_cast<COpenVGGraphicsContext&>(context);
    bool fill, stroke;
    PaintOf(typeface, fill, stroke);
    // Once the glyph is in a font it is queued by face glyph index and advance; otherwise the path
    // is drawn on its own, and with neither nothing is drawn and result stays 0.
    if (font)
        return vgContext.queueGlyph(result, font, static_cast<std::uint32_t>(faceIndex), TPoint{x, y}, fill, stroke,
                                    strokeWidth, static_cast<float>(metrics.advance) / 65536.0f);
    if (path) return vgContext.drawPathGlyph(result, path, TPoint{x, y}, fill, stroke, strokeWidth, true);
    return result;
}

TError COpenVGImageGlyph::draw(TError& result, CGraphicsContext& context, std::int32_t x, std::int32_t y) {
    result.set(0);
    if (!IsOpenVGContext(context)) return result.set(OrvBase::kErrNotSupported), result;
    auto& vgContext = static_cast<COpenVGGraphicsContext&>(context);
    // Image glyphs only fill, never stroke.
    if (font)
        return vgContext.queueGlyph(result, font, static_cast<std::uint32_t>(faceIndex), TPoint{x, y}, true, false, 0,
                                    static_cast<float>(metrics.advance) / 65536.0f);
    // A lone image is placed at the pen plus its left and top offsets, the same offset that
    // createInstanceData gives as the font glyph origin.
    if (vgImage) return vgContext.drawImage(result, vgImage, TPoint{x + metrics.left, y + metrics.top}, true);
    return result;
}

}  // namespace OrvRender
