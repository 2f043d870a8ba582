// Font instances and their cache, fonts, and the glyph look-up through the two glyph caches.
#include "render/or_glyph_cache.h"

#include <cstring>

#include "render/or_engine.h"
#include "render/or_graphics_context.h"

namespace OrvRender {

namespace {

// Gives the byte distance from the MCachedObject base of a CGlyph to its glyphKey. The plain cache
// uses it to read keys from the objects it holds. A throw-away probe glyph is enough to measure
// the layout.
int GlyphKeyOffset() {
    CGlyph probe(nullptr, TGlyphMetrics{}, nullptr);
    const auto* object = static_cast<const OrvBase::MCachedObject*>(&probe);
    return static_cast<int>(reinterpret_cast<const std::uint8_t*>(&probe.glyphKey) -
                            reinterpret_cast<const std::uint8_t*>(object));
}

CGlyph* AsGlyph(OrvBase::MCachedObject* object) { return static_cast<CGlyph*>(object); }

}  // namespace

// Two specs share an instance only when their style, family (compared case-sensitively) and
// request are all equal.
bool SameInstanceKey(const TFontSpec& a, const TFontSpec& b) {
    return a.style == b.style && a.family.length() == b.family.length() && a.family.compare(b.family, false) == 0 &&
           a.request == b.request;
}

// ---- instances ----

TFontInstance::~TFontInstance() {
    OrvBase::Free(otherGlyphs);
    if (!data) return;
    // The instance owns every data block in its array. The array was built with placement new in
    // Alloc memory, so it is destroyed explicitly and then freed.
    for (int i = 0; i < data->count(); ++i) delete *static_cast<CFontInstanceData**>(data->at(i));
    data->~TArray();
    OrvBase::Free(data);
}

void TFontInstance::rememberGlyph(std::int32_t code, const OrvBase::TRing::Node* node) {
    // ASCII codes each get their own slot. Other codes share kOtherSlots slots by code modulo the
    // slot count, so a later code overwrites an earlier one that falls in the same slot. If the
    // table cannot be allocated, nothing is remembered.
    if (code >= kFirstAscii && code <= kLastAscii) {
        asciiGlyphs[code - kFirstAscii] = node;
        return;
    }
    if (!otherGlyphs) {
        constexpr int bytes = kOtherSlots * static_cast<int>(sizeof(const OrvBase::TRing::Node*));
        otherGlyphs = static_cast<const OrvBase::TRing::Node**>(OrvBase::Alloc(bytes));
        if (!otherGlyphs) return;
        std::memset(otherGlyphs, 0, bytes);
    }
    otherGlyphs[static_cast<std::uint32_t>(code) % kOtherSlots] = node;
}

const OrvBase::TRing::Node* TFontInstance::rememberedGlyph(std::int32_t code) const {
    if (code >= kFirstAscii && code <= kLastAscii) return asciiGlyphs[code - kFirstAscii];
    if (!otherGlyphs) return nullptr;
    const OrvBase::TRing::Node* node = otherGlyphs[static_cast<std::uint32_t>(code) % kOtherSlots];
    // Because slots are shared, a remembered node is returned only when its glyph's code matches.
    // Otherwise a colliding code could be given the wrong glyph.
    return node && AsGlyph(node->object)->glyphKey.code == static_cast<std::intptr_t>(code) ? node : nullptr;
}

CFontInstanceData* TFontInstance::dataFor(const CTypeface* face) const {
    if (!data) return nullptr;
    for (int i = 0; i < data->count(); ++i) {
        CFontInstanceData* d = *static_cast<CFontInstanceData**>(data->at(i));
        if (d->typeface == face) return d;
    }
    return nullptr;
}

// Passing null removes and deletes the face's block. Otherwise d takes the slot and any older
// block is deleted. On an allocation failure d is deleted, so ownership always passes to the
// instance.
TError TFontInstance::setDataFor(TError& result, CTypeface* face, CFontInstanceData* d) {
    result.set(0);
    int index = -1;
    if (data) {
        for (int i = 0; i < data->count(); ++i)
            if ((*static_cast<CFontInstanceData**>(data->at(i)))->typeface == face) index = i;
    }
    if (!d) {
        if (index >= 0) {
            delete *static_cast<CFontInstanceData**>(data->at(index));
            data->remove(index, 1);
        }
        return result;
    }
    d->typeface = face;
    if (index >= 0) {
        CFontInstanceData** slot = static_cast<CFontInstanceData**>(data->at(index));
        delete *slot;
        *slot = d;
        return result;
    }
    if (!data) {
        if (void* place = OrvBase::Alloc(sizeof(OrvBase::TArray)))
            data = new (place) OrvBase::TArray(sizeof(CFontInstanceData*));
    }
    if (!data || data->append(&d).code()) {
        delete d;
        result.set(OrvBase::kErrNoMemory);
    }
    return result;
}

// ---- glyph cache ----

TGlyphCache::TGlyphCache(TEngineStats* s) : stats(s), plain(kGlyphBudget, kMinimumGlyphs, GlyphKeyOffset()) {}

TGlyphCache::~TGlyphCache() {
    // Glyphs first: they unpin their instances.
    plain.clear();
    transformed.clear();
    instances.clear();
}

TError TGlyphCache::createIndex(TError& result) {
    // Only the plain cache gets a look-up index.
    result.set(plain.createIndex(kIndexEntries, nullptr).code());
    return result;
}

// On a miss a new instance is inserted. If the count did not grow, the insert evicted another
// instance, so version goes up and fonts holding an instance pointer fetch it again.
TFontInstance* TGlyphCache::findInstance(TError& result, const TFontSpec& spec) {
    result.set(0);
    if (auto* hit = static_cast<TFontInstance*>(instances.find(&spec))) return hit;
    if (stats) ++stats->instancesCreated;
    auto* instance = new TFontInstance(spec);
    if (!instance) {
        result.set(OrvBase::kErrNoMemory);
        return nullptr;
    }
    int before = instances.count();
    if (TError r = instances.insert(instance)) {
        delete instance;
        result.set(r.code());
        return nullptr;
    }
    if (instances.count() <= before) ++version;
    return instance;
}

CGlyph* TGlyphCache::findGlyph(TError& result, CRenderingEngine& engine, CTypeface* primary, std::int32_t code,
                               int hPhase, int vPhase, TFontInstance* instance, const TFontSpec& spec,
                               std::int32_t specId, bool allowFallback) {
    TGlyphKey key;
    key.code = code;
    key.instance = instance;
    // hPhase fills the high 16 bits and vPhase the low 16. For example, phases 3 and 1 give
    // 0x00030001.
    key.subPosition = (static_cast<std::uint32_t>(hPhase) << 16) | (static_cast<std::uint32_t>(vPhase) & 0xFFFF);
    // Glyphs at whole-pixel positions on faces other than orientation 4 go to the plain cache, and
    // only those are remembered by the instance. All other glyphs go to the transformed cache.
    bool isPlain = hPhase == 0 && vPhase == 0 && primary->orientation != 4;
    OrvBase::TCache& cache = isPlain ? plain : transformed;
    OrvBase::TCache& other = isPlain ? transformed : plain;
    if (const OrvBase::TRing::Node* hit = cache.findNodeKeyWords(&key)) {
        if (isPlain) instance->rememberGlyph(code, hit);
        CGlyph* g = AsGlyph(hit->object);
        // A cached fallback glyph is refused when fallback is not allowed, just as a fresh look-up
        // would be.
        if (!allowFallback && (g->glyphFlags & CGlyph::kFallbackGlyph)) {
            result.set(OrvBase::kErrNotFound);
            return nullptr;
        }
        return g;
    }
    if (stats) ++stats->misses;
    std::uint32_t handled = 0;
    CGlyph* g = nullptr;
    if (code < 0) {
        // A negative code carries a face serial in bits 16 to 30. The glyph is made by that face
        // rather than by the primary face's fallback search.
        CTypeface* face = engine.collection ? engine.collection->typefaceBySerial((code >> 16) & 0x7FFF) : nullptr;
        if (!face) {
            result.set(OrvBase::kErrNotFound);
            return nullptr;
        }
        g = face->createSizedGlyph(result, engine, code, hPhase, vPhase, handled, spec, specId);
    } else {
        g = primary->findGlyph(result, engine, code, hPhase, vPhase, handled, spec, specId, allowFallback);
    }
    if (!g) {
        if (!result.code()) result.set(OrvBase::kErrNotFound);
        return nullptr;
    }
    result.set(0);
    g->glyphKey = key;
    // The new glyph pins its instance. This is why the cache destructor clears glyphs before
    // instances.
    instance->pin();
    CTypeface* face = g->typeface;
    if (face && (face->flags & CTypeface::kWantsInstanceData)) {
        CFontInstanceData* existing = instance->dataFor(face);
        CFontInstanceData* made = face->createInstanceData(result, existing, g);
        if (!result.code() && made != existing) instance->setDataFor(result, face, made);
    }
    if (!result.code() && face) {
        std::uint32_t flags = face->spec.request.flags;
        // Only the effects the face's spec asks for and the rasterizer did not already handle are
        // applied. Blank characters are skipped.
        if (flags != handled && !IsBlank(code))
            engine.applyGlyphEffects(result, *g, primary->verticalSize, flags & ~handled, handled);
    }
    if (!result.code()) {
        if (TError r = cache.insert(g)) result.set(r.code());
    }
    // If any step fails, the new glyph is deleted and is never left half-cached.
    if (result.code()) {
        delete g;
        return nullptr;
    }
    if (isPlain) instance->rememberGlyph(code, cache.front());
    std::int64_t total = std::int64_t{plain.totalCost()} + transformed.totalCost();
    // Going over the shared budget is paid from the other cache, so the glyph just inserted is not
    // evicted. For example, being 300 over the budget releases 300 from the other cache.
    if (total > kGlyphBudget) other.releaseCost(static_cast<int>(total - kGlyphBudget));
    if (stats) {
        ++stats->glyphsCreated;
        int both = plain.count() + transformed.count();
        if (both > stats->peakGlyphs) stats->peakGlyphs = both;
    }
    return g;
}

int TGlyphCache::release(int amount) {
    // Cost is freed from the plain glyphs first. Then instances are released with no limit.
    int freed = plain.releaseCost(amount);
    int before = instances.count();
    freed += instances.releaseCost(0x7FFFFFFF);
    if (instances.count() < before) ++version;
    return freed;
}

TError TGlyphCache::purge(TError& result) {
    // A purge is refused while any layout is active, because layouts may still hold glyph and
    // instance pointers.
    if (activeLayouts > 0) return result.set(OrvBase::kErrCachesInUse), result;
    if (stats) ++stats->purges;
    plain.clear();
    transformed.clear();
    instances.clear();
    ++version;
    return result.set(0), result;
}

void TGlyphCache::endLayout() {
    --activeLayouts;
    // Each call must follow an earlier increment of activeLayouts. The count may never go below
    // zero.
    OrvBase::assertCondition(activeLayouts >= 0);
}

// ---- fonts ----

namespace {
// Limits sizes to 1 to 511 pixels. For example, 0 becomes 1 and 600 becomes 511.
std::int32_t ClampSize(std::int32_t s) { return s < 1 ? 1 : s > 511 ? 511 : s; }
}  // namespace

void TFont::init(CRenderingEngine* e, const TFontSpec& s) {
    OrvBase::assertCondition(static_cast<const void*>(e));
    engine = e;
    spec = s;
    specId = e->nextSpecId();
    face = nullptr;
    generation = 0;
    instance = nullptr;
    cacheVersion = 0;
}

void TFont::setSpec(const TFontSpec& s) {
    // An unchanged spec keeps its specId, so the face does not reconfigure. A changed spec gets a
    // fresh id and drops the resolved face.
    if (s == spec) return;
    spec = s;
    specId = engine ? engine->nextSpecId() : 0;
    spec.request.size = ClampSize(spec.request.size);
    face = nullptr;
}

void TFont::setSize(std::int32_t pixels) {
    pixels = ClampSize(pixels);
    if (pixels == spec.request.size) return;
    spec.request.size = pixels;
    // A face that cannot scale is dropped because its sizes are fixed. A scalable face is kept and
    // reconfigures under the new specId.
    if (face && !face->isScalable()) face = nullptr;
    specId = engine ? engine->nextSpecId() : 0;
    instance = nullptr;
}

CTypeface* TFont::typeface() {
    if (!engine) return nullptr;
    // The typeface is resolved again when none is held or the collection's generation has changed
    // since the last look-up. configure then runs on every call with the current specId.
    if (!face || generation != engine->collectionGeneration()) {
        face = engine->findTypeface(spec, 0, true);
        instance = nullptr;
        generation = engine->collectionGeneration();
    }
    if (face) face->configure(*engine, spec, specId);
    return face;
}

void TFont::metrics(TFontMetrics& out) {
    if (face) {
        out = face->metrics;
        return;
    }
    // With no face, the font estimates its metrics from the size. For example, 16 px gives a
    // descent of 4 and an ascent of 12.
    std::int32_t size = spec.request.size;
    out.v[TFontMetrics::kSize] = size;
    out.v[TFontMetrics::kDescent] = size / 4;
    out.v[TFontMetrics::kAscent] = size - size / 4;
}

CGlyph* TFont::glyph(TError& result, std::int32_t code, bool allowFallback, int hPhase, int vPhase, bool resolveFirst) {
    if (!engine || !engine->glyphCache) return result.set(OrvBase::kErrNotAttached), nullptr;
    // Resolved, configured and current: nothing to do.
    if (resolveFirst && !(face && generation == engine->collectionGeneration() && face->configuredSpecId == specId))
        typeface();
    if (!face) return result.set(OrvBase::kErrNoTypeface), nullptr;
    TGlyphCache& cache = *engine->glyphCache;
    // A code at whole pixels whose glyph is in the plain-glyph cache and remembered by the
    // instance: answered from the instance's tables, marked used in the cache as a look-up would.
    if (instance && cacheVersion == cache.version && hPhase == 0 && vPhase == 0 && face->orientation != 4) {
        if (const OrvBase::TRing::Node* node = instance->rememberedGlyph(code)) {
            CGlyph* g = AsGlyph(node->object);
            if (!allowFallback && (g->glyphFlags & CGlyph::kFallbackGlyph)) return result.set(OrvBase::kErrNotFound), nullptr;
            cache.plain.markUsed(node);
            return g;
        }
    }
    bool purged = false;
    for (;;) {
        if (!instance || cacheVersion != cache.version) {
            instance = cache.findInstance(result, face->spec);
            cacheVersion = cache.version;
        }
        CGlyph* g = nullptr;
        if (instance) {
            // The instance is pinned during the look-up so that memory recovery inside it cannot
            // release the instance.
            instance->pin();
            g = cache.findGlyph(result, *engine, face, code, hPhase, vPhase, instance, spec, specId, allowFallback);
            instance->unpin();
        }
        if (g || result.code() != OrvBase::kErrNoMemory) return g;
        // Only an out-of-memory result is retried, and each retry follows a successful recovery.
        // purged makes sure a full purge happens at most once per call.
        if (!recoverMemory(purged)) return nullptr;
        result.set(0);
    }
}

bool TFont::recoverMemory(bool& purged) {
    if (!engine || !engine->glyphCache) return false;
    TGlyphCache& cache = *engine->glyphCache;
    // Outside any layout, all caches are purged once. Inside a layout a purge would be refused, so
    // an amount based on the face size is released instead.
    if (cache.activeLayouts < 1) {
        if (purged) return false;
        TError ignored;
        engine->purgeCaches(ignored);
        purged = true;
        instance = nullptr;
        return true;
    }
    // s is the vertical size in pixels, rounded up from 16.16 fixed point. For example, 20.5 px
    // (0x148000) gives s = 21 and releases 882, and the amount is never below 512.
    std::int64_t s = face ? (std::int64_t{face->verticalSize} + 0xFFFF) >> 16 : 0;
    std::int64_t amount = 2 * s * s;
    if (amount < 512) amount = 512;
    if (amount > 0x7FFFFFFF) amount = 0x7FFFFFFF;
    if (instance) instance->pin();
    int freed = cache.release(static_cast<int>(amount));
    if (instance) instance->unpin();
    return freed != 0;
}

TError LookUpGlyph(TError& result, TFont& font, std::int32_t code, CGlyph*& glyph, std::int32_t& advance,
                   OrvBase::TRect& box, int hPhase, int vPhase, bool allowFallback) {
    glyph = font.glyph(result, code, allowFallback, hPhase, vPhase, false);
    // A font without a typeface is not an error here. The caller gets the missing-glyph box
    // instead.
    if (result.code() == OrvBase::kErrNoTypeface) result.set(0);
    if (glyph) {
        if (glyph->second) {
            const std::int32_t* m = glyph->second;
            // In the second metrics array, the values are left, top, advance, width and height, in
            // that order.
            advance = m[2];
            box = {m[0], m[1], m[0] + m[3], m[1] + m[4]};
        } else {
            const TGlyphMetrics& m = glyph->metrics;
            advance = m.advance;
            box = {m.left, m.top, m.left + m.width, m.top + m.height};
        }
        return result;
    }
    // No glyph (none found, or a refusal): the caller still gets the missing-glyph box.
    TFontMetrics metrics;
    font.metrics(metrics);
    // The advance is half the font size in 16.16 fixed point, limited to 1 px up to just under
    // 32768 px. For example, size 15 gives 7.5 px, a = 8, and the box {0, -8, 7, 0}.
    std::int64_t half = std::int64_t{metrics.v[TFontMetrics::kSize]} * 65536 / 2;
    if (half < 65536) half = 65536;
    if (half > 0x7FFF0000) half = 0x7FFF0000;
    advance = static_cast<std::int32_t>(half);
    std::int32_t a = static_cast<std::int32_t>((half + 0xFFFF) >> 16);
    box = {0, -a, advance > 65536 ? a - 1 : a, 0};
    return result;
}

TError DrawCluster(TError& result, CGraphicsContext& context, const TPositionedGlyph* glyphs, int count) {
    result.set(0);
    // Drawing stops at the first error.
    for (int i = 0; i < count && !result.code(); ++i) {
        const TPositionedGlyph& g = glyphs[i];
        if (g.glyph) {
            g.glyph->draw(result, context, g.origin.x, g.origin.y);
            continue;
        }
        // A slot without a glyph is drawn as a filled box of its own size, sitting on the baseline
        // at origin.y.
        OrvBase::TRect box{g.origin.x, g.origin.y - g.box.height(), g.origin.x + g.box.width(), g.origin.y};
        if (!box.isEmpty()) context.fillRect(result, box, true);
    }
    return result;
}

}  // namespace OrvRender
