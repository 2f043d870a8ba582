// Font specifications, typefaces (configuration, blank glyphs, the fallback chain) and glyphs.
#include "render/or_font.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "render/or_engine.h"
#include "render/or_glyph_cache.h"

namespace OrvRender {

namespace {

// Saturates to 16 bits: 40000 gives 32767, and -40000 gives -32768.
std::int16_t Clamp16(std::int64_t v) {
    if (v > 32767) return 32767;
    if (v < -32768) return -32768;
    return static_cast<std::int16_t>(v);
}

// A style with no weight bits counts as weight 64.
int EffectiveWeight(std::uint32_t style) {
    int w = static_cast<int>(style & kStyleWeightMask);
    return w == 0 ? 64 : w;
}

}  // namespace

// Scores how close style c is to requested style r, with 0xFF for identical styles. Points come
// from class (128), bit 14 (64), weight (up to 32, as (256 - difference)/8), italic (16), four
// flags (3 each) and the generic family (3). Weights 64 and 96 give 28. A non-identical style
// whose compared parts all agree can also reach 255.
std::uint32_t StyleCloseness(std::uint32_t c, std::uint32_t r) {
    if (c == r) return 0xFF;
    std::uint32_t s = 0;
    if ((c & kStyleClassMask) == (r & kStyleClassMask)) s += 128;
    if ((c & kStyleBit14) == (r & kStyleBit14)) s += 64;
    s += static_cast<std::uint32_t>((256 - std::abs(EffectiveWeight(c) - EffectiveWeight(r))) / 8);
    if ((c & kStyleItalic) == (r & kStyleItalic)) s += 16;
    for (std::uint32_t bit : {kStyleFixedPitch, kStyleCursive, kStyleFantasy, kStyleSmallCaps})
        if ((c & bit) == (r & bit)) s += 3;
    // The generic bit counts only when the request sets it, and then serif must agree as well.
    if ((r & kStyleGeneric) && (c & (kStyleGeneric | kStyleSerif)) == (r & (kStyleGeneric | kStyleSerif))) s += 3;
    return s & 0xFF;
}

// ORs independent parts into one number. The family match fills bits 20..27, above the closeness
// byte. The scalable and size bits are always set, so candidates compared as numbers differ only
// in the other parts.
std::uint32_t TFontSpec::matchScore(const TFontSpec& requested) const {
    std::uint32_t score = 0;
    // Scripts count only when every requested script is covered.
    if ((scripts & requested.scripts) == requested.scripts) score |= kScoreScripts;
    if (family.length() == requested.family.length() && family.compare(requested.family, true) == 0)
        score |= 0xFFu << 20;
    std::uint32_t variants = requested.style & kStyleVariantMask;
    if (variants && (style & variants) == variants) score |= kScoreVariants;
    score |= kScoreScalable | kScoreSizeMask;
    score |= StyleCloseness(style, requested.style);
    return score;
}

// The code points that get a synthetic blank glyph when no face has them.
bool IsBlank(std::int32_t c) {
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
           c == 0x3000;
}

// ---- typeface ----

CTypeface::CTypeface(CRenderingEngine& engine) : serial(engine.nextSpecId()), next(this) {}

CTypeface::~CTypeface() = default;

// Drops every fallback entry and the last-resort face.
void CTypeface::clearFallbacks() {
    if (fallbacks.count() > 0) fallbacks.remove(0, fallbacks.count());
    lastResort = nullptr;
}

void CTypeface::getSpaceAdvances(std::int64_t& em, std::int64_t& space) {
    em = horizontalSize;
    // The metric is widened to 64 bits before it is multiplied by 65536.
    space = std::int64_t{metrics.v[TFontMetrics::kSpaceAdvance]} * 65536;
}

// Only name 1, the family, is produced; other ids still call begin and give length 0. A null sink
// just reports the length.
TError CTypeface::getName(TError& result, MNameSink* sink, int nameId, std::int32_t& length) {
    length = 0;
    result.set(0);
    if (sink && sink->begin(result).code()) return result;
    if (nameId != 1) return result;
    length = spec.family.length();
    if (sink) {
        for (std::int32_t i = 0; i < length && !result.code(); ++i) sink->unit(result, spec.family.data()[i]);
    }
    return result;
}

// Splits the request transform into a rotation and a residual scale and shear, then derives the
// sizes from the residual's scales.
TRequestGeometry RequestGeometry(const TInstanceRequest& req) {
    TRequestGeometry g;
    // Orientation from the direction of the baseline under the request transform.
    const TTransform& t = req.transform;
    std::int32_t dx = t.a.raw(), dy = t.b.raw();
    // Orientations 0 and 2 are horizontal baselines, with 2 reversed. Orientations 1 and 3 are
    // vertical, chosen by the sign of b, and 4 is any other angle.
    if (dy == 0)
        g.orientation = dx < 0 ? 2 : 0;
    else if (dx == 0)
        g.orientation = dy > 0 ? 1 : 3;
    else
        g.orientation = 4;
    if (dx != 0 || dy != 0) g.rotation.rotate(dx, dy);
    g.residual = t;
    // The residual is t rotated by (dx, -dy), the reverse of the rotation kept in g.rotation.
    if (dx != 0 || dy != 0) g.residual.rotate(dx, -dy);

    TFixed scale[2] = {g.residual.a, g.residual.d};
    int sign[2];
    for (int i = 0; i < 2; ++i) {
        // A zero scale counts as 1, and the sign is kept apart. A magnitude between 0xFF00 and
        // 0x10100 raw, within 1/256 of one, snaps to exactly 1.
        if (scale[i].raw() == 0) scale[i] = OrvBase::kFixedOne;
        sign[i] = scale[i].raw() < 0 ? -1 : 1;
        if (scale[i].raw() < 0) scale[i] = -scale[i];
        if (scale[i].raw() >= 0xFF00 && scale[i].raw() <= 0x10100) scale[i] = OrvBase::kFixedOne;
    }
    TFixed b = g.residual.b, c = g.residual.c;
    // Shears within 40 raw units of zero are treated as zero.
    if (b.raw() >= -40 && b.raw() <= 40) b = TFixed();
    if (c.raw() >= -40 && c.raw() <= 40) c = TFixed();
    g.residual.set(sign[0] < 0 ? -scale[0] : scale[0], b, c, sign[1] < 0 ? -scale[1] : scale[1], g.residual.tx,
                   g.residual.ty);

    // Sizes are the request size times the absolute scales.
    g.vertical = std::int64_t{req.size} * scale[1].raw();
    g.horizontal = std::int64_t{req.size} * scale[0].raw();
    if (req.widthFactor != 0x10000) {
        // In two parts, whole pixels and the fraction, so that no product passes 64 bits.
        const std::int64_t hw = (g.horizontal >> 16) * req.widthFactor +
                                (((g.horizontal & 0xFFFF) * req.widthFactor + 0x8000) >> 16);
        // The width factor is kept only if the result does not round to zero. Horizontal 0x100000
        // with factor 0x8000 gives 16 * 0x8000 plus a fraction part of 0, which is 0x80000.
        if (((hw + 0x8000) >> 16) != 0) g.horizontal = hw;
    }
    return g;
}

// Brings this face in line with wanted, once per specId. A different family's request goes through
// the collection's mapping. Style gaps become synthetic italic, weight, fixed-pitch, CJK and
// small-caps requests, and a size marked for mapping is mapped. Geometry, sizes and metrics are
// then recomputed through prepare.
void CTypeface::configure(CRenderingEngine& engine, const TFontSpec& wanted, std::int32_t specId) {
    if (specId == configuredSpecId) return;
    TInstanceRequest req = wanted.request;
    bool sameFamily = wanted.family.length() == spec.family.length() && wanted.family.compare(spec.family, false) == 0;
    if (!sameFamily && engine.collection) engine.collection->applyMapping(req, wanted.family, spec.family);
    if (wanted.style != spec.style) {
        // Italic is synthesised only when it is wanted, the face lacks it, and it has not already
        // been asked for.
        if (req.syntheticItalic == 0 && (wanted.style & kStyleItalic) && !(spec.style & kStyleItalic))
            req.syntheticItalic = 1;
        int rw = wanted.weight();
        if ((req.flags & kRequestWeightMask) == 0 && rw != 0 && rw != EffectiveWeight(spec.style))
            req.flags |= static_cast<std::uint32_t>(rw);
        if ((wanted.style & kStyleFixedPitch) && !(spec.style & kStyleFixedPitch)) req.flags |= kRequestFixedPitch;
        if ((wanted.scripts & kCjkScriptBit) && !(spec.scripts & kCjkScriptBit)) req.flags |= kRequestCjk;
        // Variant bits move from style bit 10 up to request bit 20, replacing any that were there.
        req.flags = (req.flags & ~kRequestVariantMask) | (((wanted.style & kStyleVariantMask) >> 10) << 20);
        syntheticSmallCaps = ((wanted.style & kStyleSmallCaps) && !(spec.style & kStyleSmallCaps)) ? 1 : 0;
    }
    if (req.flags & kRequestMapSize) {
        std::int32_t size = req.size, remainder = 0;
        mapSize(req.size, size, remainder);
        req.flags &= ~(kRequestMapSize | kRequestRemainderMask);
        if (isScalable()) remainder = req.size - size;
        // The remainder is stored plus one in the top byte, where 0 means none, and only for
        // remainders 0..254. A scalable face asked for 13 and mapped to 12 stores 2.
        if (remainder >= 0 && remainder <= 254) req.flags |= static_cast<std::uint32_t>(remainder + 1) << 24;
        req.size = size;
    }
    // An unchanged request keeps the geometry already computed.
    if (configuredSpecId != 0 && req == spec.request) return;
    spec.request = req;

    const TRequestGeometry geometry = RequestGeometry(req);
    orientation = geometry.orientation;
    rotation = geometry.rotation;
    residual = geometry.residual;
    verticalSize = Saturate(geometry.vertical);
    horizontalSize = Saturate(geometry.horizontal);
    unitAdvance = residual.a.raw();
    // Pixel sizes beyond 16.16 refuse the size; prepare may refuse it for the face's own values.
    sizeError = HeldAsFixed(geometry.vertical) && HeldAsFixed(geometry.horizontal) ? 0 : OrvBase::kErrTransformElement;

    prepare(engine);
    // Space below grows until the underline fits. Offset 3 plus thickness 2, against descent 3
    // plus space below 1, raises space below to 2.
    std::int64_t under = std::int64_t{metrics.v[TFontMetrics::kUnderlineOffset]} + metrics.v[TFontMetrics::kUnderlineThickness];
    std::int64_t below = std::int64_t{metrics.v[TFontMetrics::kDescent]} + metrics.v[TFontMetrics::kSpaceBelow];
    if (under > below) metrics.v[TFontMetrics::kSpaceBelow] = Saturate(metrics.v[TFontMetrics::kSpaceBelow] + (under - below));
    configuredSpecId = specId;
    // The fallback specification depends on this configuration, so findGlyph rebuilds it.
    fallbackSpecId = 0;
}

// The size refusal is reported before result is cleared.
CGlyph* CTypeface::createSizedGlyph(TError& result, CRenderingEngine& engine, std::int32_t code, int hPhase,
                                    int vPhase, std::uint32_t& handled, const TFontSpec& wanted, std::int32_t specId) {
    configure(engine, wanted, specId);
    if (sizeError) return result.set(sizeError), nullptr;
    result.set(0);
    return createGlyph(result, engine, code, hPhase, vPhase, handled);
}

// Tries the circular chain of faces linked by next, starting here. This face is always tried, the
// others only when they have the code, and the walk stops at a glyph or at any error other than
// not-found. A space this face synthesises skips the chain. Failing that, a blank gets an
// image-less glyph that carries only an advance.
CGlyph* CTypeface::makeGlyph(TError& result, CRenderingEngine& engine, std::int32_t code, int hPhase, int vPhase,
                             std::uint32_t& handled, const TFontSpec& wanted, std::int32_t specId) {
    result.set(OrvBase::kErrNotFound);
    if (!(code == 0x20 && (flags & kSynthesizeSpace))) {
        CTypeface* face = this;
        do {
            if (face == this || face->hasGlyph(code)) {
                CGlyph* g = face->createSizedGlyph(result, engine, code, hPhase, vPhase, handled, wanted, specId);
                if (g || result.code() != OrvBase::kErrNotFound) return g;
            }
            face = face->next;
        } while (face != this);
    }
    if (!IsBlank(code)) return nullptr;
    configure(engine, wanted, specId);
    if (sizeError) return result.set(sizeError), nullptr;
    std::int64_t em = 0, space = 0;
    getSpaceAdvances(em, space);
    std::int64_t advance;
    // Space, no-break space and fixed-pitch faces use the space advance, and 0x3000 gets the full
    // em.
    if (code == 0x20 || code == 0xA0 || (spec.request.flags & kRequestFixedPitch) || (spec.style & kStyleFixedPitch)) {
        advance = space;
    } else if (code == 0x3000) {
        advance = em;
    } else {
        std::int32_t divisor;
        switch (code) {
            case 0x2001: case 0x2003: divisor = 1; break;
            case 0x2004: divisor = 3; break;
            case 0x2005: divisor = 4; break;
            case 0x2006: case 0x2008: case 0x2009: case 0x200A: divisor = 6; break;
            // 0x200B..0x202E get an advance of 0 for any em below 0x7FFFFFFF, and the remaining
            // blanks get half an em. With an em of 0x100000, 0x2004 gives 0x55555.
            default: divisor = (code >= 0x200B && code <= 0x202E) ? 0x7FFFFFFF : 2; break;
        }
        advance = horizontalSize / divisor;
    }
    // The advance must pass HeldAsFixed before it is narrowed to 32 bits.
    if (!HeldAsFixed(advance)) return result.set(OrvBase::kErrTransformElement), nullptr;
    TGlyphMetrics m;
    m.advance = static_cast<std::int32_t>(advance);
    CGlyph* g = new CBitmapGlyph(this, nullptr, m, nullptr);
    result.set(g ? 0 : OrvBase::kErrNoMemory);
    return g;
}

// Falls back when no face in the chain has the code. It tries, in order: a cached entry for the
// code's script and variants; a face the engine finds for that script alone, which is recorded or
// merged into its existing entry; the last-resort face; and any face with the code, which becomes
// the new last resort. A glyph found this way is flagged as a fallback.
CGlyph* CTypeface::findGlyph(TError& result, CRenderingEngine& engine, std::int32_t code, int hPhase, int vPhase,
                             std::uint32_t& handled, const TFontSpec& wanted, std::int32_t specId, bool allowFallback) {
    CGlyph* g = makeGlyph(result, engine, code, hPhase, vPhase, handled, wanted, specId);
    if (g || result.code() != OrvBase::kErrNotFound || !allowFallback) return g;

    std::uint32_t variants = wanted.style & kStyleVariantMask;
    std::uint32_t scriptBit = FallbackScriptBit(code);
    // The fallback request takes this face's configured size, remainder bits and render mode, so
    // fallback glyphs come out at the size the primary face settled on.
    if (fallbackSpecId == 0) {
        fallbackSpec = wanted;
        fallbackSpecId = engine.nextSpecId();
        fallbackSpec.request.size = spec.request.size;
        fallbackSpec.request.flags = (fallbackSpec.request.flags & ~(kRequestMapSize | kRequestRemainderMask)) |
                                     (spec.request.flags & kRequestRemainderMask);
        fallbackSpec.request.renderMode = spec.request.renderMode;
    }
    // The collection may call the delegate, which loads fonts and clears every fallback list:
    // entries are found by index and looked up again after any search.
    CTypeface* face = nullptr;
    for (int i = 0; i < fallbacks.count(); ++i) {
        auto* e = static_cast<TFallbackEntry*>(fallbacks.at(i));
        if ((e->scripts & scriptBit) && (e->variants & variants) == variants) {
            face = e->face;
            break;
        }
    }
    if (!face) {
        std::uint32_t savedScripts = fallbackSpec.scripts;
        // The search asks for the code's script only, and the spec's scripts are restored
        // afterwards.
        fallbackSpec.scripts = scriptBit;
        CTypeface* found = engine.findTypeface(fallbackSpec, 0, false);
        fallbackSpec.scripts = savedScripts;
        if (!found) {
            result.set(OrvBase::kErrNotFound);
            return nullptr;
        }
        // When the search finds this face itself, no entry is added, and the face is not asked
        // again below.
        if (found != this) {
            TFallbackEntry* entry = nullptr;
            for (int i = 0; i < fallbacks.count(); ++i) {
                auto* e = static_cast<TFallbackEntry*>(fallbacks.at(i));
                // If the face appears more than once, the last entry for it is the one updated.
                if (e->face == found) entry = e;
            }
            if (entry) {
                entry->scripts |= scriptBit;
                entry->variants |= variants;
            } else {
                TFallbackEntry fresh{found, scriptBit, variants};
                if (fallbacks.append(&fresh).code()) {
                    result.set(OrvBase::kErrNoMemory);
                    return nullptr;
                }
            }
        }
        face = found;
    }
    if (fallbackSpecId == 0) {
        // A load during the search reset this face: rebuild the fallback specification.
        fallbackSpec = wanted;
        fallbackSpecId = engine.nextSpecId();
        fallbackSpec.request.size = spec.request.size;
        fallbackSpec.request.renderMode = spec.request.renderMode;
    }
    if (face != this) g = face->makeGlyph(result, engine, code, hPhase, vPhase, handled, fallbackSpec, fallbackSpecId);
    if (!g && lastResort && lastResort != this)
        g = lastResort->makeGlyph(result, engine, code, hPhase, vPhase, handled, fallbackSpec, fallbackSpecId);
    if (!g) {
        CTypeface* any = engine.findTypeface(fallbackSpec, code, false);
        if (any) {
            g = any->createSizedGlyph(result, engine, code, hPhase, vPhase, handled, fallbackSpec, fallbackSpecId);
            lastResort = any;
        } else {
            result.set(OrvBase::kErrNotFound);
        }
    }
    // glyphFlags is assigned, which replaces any other flag on the glyph.
    if (g) g->glyphFlags = CGlyph::kFallbackGlyph;
    return g;
}

// ---- glyphs ----

CGlyph::CGlyph(CTypeface* face, const TGlyphMetrics& m, const std::int32_t* secondMetrics)
    : typeface(face), metrics(m) {
    // Five secondary metrics are copied; if the allocation fails, second stays null.
    if (secondMetrics) {
        second = static_cast<std::int32_t*>(OrvBase::Alloc(5 * sizeof(std::int32_t)));
        if (second) std::memcpy(second, secondMetrics, 5 * sizeof(std::int32_t));
    }
    if (face) {
        const auto& v = face->metrics.v;
        // Line metrics come from the face, summed in 64 bits and then saturated to 16.
        lineAscent = Clamp16(std::int64_t{v[TFontMetrics::kAscent]} + v[TFontMetrics::kSpaceAbove]);
        lineDescent = Clamp16(std::int64_t{v[TFontMetrics::kDescent]} + v[TFontMetrics::kSpaceBelow]);
        underline = Clamp16(v[TFontMetrics::kUnderlineOffset]);
    }
}

CGlyph::~CGlyph() {
    // Every keyed glyph unpins its instance; only a glyph at sub-position 0 is also passed to
    // forgetGlyph.
    if (glyphKey.instance) {
        if (glyphKey.subPosition == 0) glyphKey.instance->forgetGlyph(static_cast<std::int32_t>(glyphKey.code), this);
        glyphKey.instance->unpin();
    }
    OrvBase::Free(second);
}

// k must point at a TGlyphKey, and code, instance and sub-position must all match.
bool CGlyph::matches(const void* k) const {
    const auto* o = static_cast<const TGlyphKey*>(k);
    return o->code == glyphKey.code && o->instance == glyphKey.instance && o->subPosition == glyphKey.subPosition;
}

CBitmapGlyph::CBitmapGlyph(CTypeface* face, TIntensityMap* map, const TGlyphMetrics& m, const std::int32_t* s)
    : CGlyph(face, m, s), image(map) {
    // A map without bytes per row holds nothing to draw.
    if (image && image->stride == 0 && !image->isPacked()) {
        delete image;
        image = nullptr;
    }
}

CBitmapGlyph::~CBitmapGlyph() { delete image; }

int CBitmapGlyph::cost() const {
    int c = CGlyph::cost();
    // Image bytes plus a fixed 20.
    if (image) c += static_cast<int>(image->dataLength()) + 20;
    return c;
}

TError CBitmapGlyph::packImage(TError& result) {
    result.set(0);
    if (image) image->pack(result);
    return result;
}

// Takes ownership of map and deletes the old image, then moves the metrics to the new size. left
// moves back by horizontalOffset and top rises by half the height gained, so an old height of 10
// and a new one of 16 raise top by 3. With growAdvance, the advance grows by the width gained.
void CBitmapGlyph::replaceImage(TIntensityMap* map, bool growAdvance, std::int32_t horizontalOffset) {
    std::int32_t newW = map ? map->width : 0, newH = map ? map->height : 0;
    delete image;
    image = map;
    std::int32_t dw = newW - metrics.width, dh = newH - metrics.height;
    metrics.left -= horizontalOffset;
    metrics.top -= dh / 2;
    // The advance grows by the width difference times 65536, while the secondary entries grow by
    // the plain difference.
    if (growAdvance) metrics.advance += dw * 65536;
    metrics.width = newW;
    metrics.height = newH;
    if (second) {
        second[0] -= horizontalOffset;
        second[1] -= dh / 2;
        if (growAdvance) {
            second[2] += dw;
            second[3] += dw;
            second[4] += dw;
        }
    }
}

TIntensityMap* CBitmapGlyph::createWorkImage(TError& result, std::int32_t extraWidth, std::int32_t extraHeight,
                                             bool mono, bool fullColor) {
    result.set(0);
    // With no image the result is null and result stays 0.
    if (!image) return nullptr;
    std::uint32_t format;
    std::int32_t ew = extraWidth;
    if (fullColor) {
        format = 63;
    } else {
        // The work image is never packed: a packed image (read through the pixel iterator) gives
        // the format of its unpacked form, 4 bits taken as 8. Only a subpixel image changes: its
        // 1-bit view, three times as wide, is drawn into a 1-bit map (or its coverage into a
        // 4-bit one).
        std::uint32_t f = image->format & ~kMapPacked;
        if (f == 3) f = 7;
        // A 1-bit glyph asked for mono is drawn into format 7. A subpixel glyph goes to format 3
        // for mono; otherwise the glyph's own image is converted with fromSubpixel and the extra
        // width is tripled.
        if (!(f & kMapSubpixel)) {
            format = (mono && image->bitsPerPixel() == 1) ? 7u : f;
        } else if (mono) {
            format = 3;
        } else {
            if (image->fromSubpixel(result).code()) return nullptr;
            format = 0;
            ew = 3 * extraWidth;
        }
    }
    std::int64_t w = std::int64_t{image->width} + ew, h = std::int64_t{image->height} + extraHeight;
    // Sizes are summed in 64 bits, and a sum past INT32_MAX is reported as out of memory.
    if (w > INT32_MAX || h > INT32_MAX) {
        result.set(OrvBase::kErrNoMemory);
        return nullptr;
    }
    return TIntensityMap::create(result, format, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), 0, nullptr);
}

COutlineGlyph::COutlineGlyph(CTypeface* face, COutline* o, const TGlyphMetrics& m, const std::int32_t* s)
    : CGlyph(face, m, s), outline(o) {}

COutlineGlyph::~COutlineGlyph() { delete outline; }

int COutlineGlyph::cost() const {
    int c = CGlyph::cost();
    // Point and contour storage, each with a fixed 20 added.
    if (outline)
        c += outline->pointCount() * static_cast<int>(sizeof(TOutlinePoint)) + 20 +
             outline->contourCount() * static_cast<int>(sizeof(std::int32_t)) + 20;
    return c;
}

// ---- font resources ----

CFontResource::~CFontResource() {
    // Each face is deleted before the shared data.
    for (int i = 0; i < faces.count(); ++i) delete typeface(i);
    delete data;
}

TError CFontResource::addTypeface(TError& result, CTypeface* face) {
    result.set(0);
    // The pointer is stored by value, and a failed append is reported as out of memory.
    return faces.append(&face).code() ? result.set(OrvBase::kErrNoMemory), result : result;
}

void CFontResource::releaseSizes() {
    for (int i = 0; i < faces.count(); ++i) typeface(i)->releaseSize();
}

}  // namespace OrvRender
