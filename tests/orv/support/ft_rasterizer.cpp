/*
 * Runs FreeType as a rasterizer for tests. FtRasterizer holds one FreeType library, and
 * createFontResource opens the data's single memory block as a face and wraps it in an FtTypeface
 * inside a new resource. The typeface takes its style from FreeType's flags and, in prepare, sets
 * FreeType's size and the engine's metrics. createGlyph loads an unhinted outline, converts it
 * with ToOutline, and either returns it as an outline glyph or rasterizes it through the engine
 * into a coverage map. Shaping goes to the embedded FreeType shaper provider, which is set up once
 * the face is in its resource. LoadFontFile and LoadFontBytes hand a file or bytes to the engine
 * as memory.
 */
#include "ft_rasterizer.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <string>
#include <vector>

#include "render/or_ft_shaper.h"
#include "render_freetype.h"
#include "ztools/files.h"

namespace ztest {

using namespace OrvRender;
using OrvBase::TError;

namespace {

class FtTypeface : public CTypeface {
public:
    FtTypeface(CRenderingEngine& engine, FT_Face face) : CTypeface(engine), face_(face) {
        spec.setFamilyLatin1(face->family_name ? face->family_name : "");
        // Bold gives style weight 128 and anything else 64; italic and fixed pitch add their own
        // bits.
        spec.style = (face->style_flags & FT_STYLE_FLAG_BOLD) ? 128 : 64;
        if (face->style_flags & FT_STYLE_FLAG_ITALIC) spec.style |= kStyleItalic;
        if (FT_IS_FIXED_WIDTH(face)) spec.style |= kStyleFixedPitch;
        firstCode = 0;
        // The code span is the whole Unicode range, and coverage is decided code by code in
        // hasGlyph.
        endCode = 0x10FFFF;
    }
    ~FtTypeface() override { FT_Done_Face(face_); }
    void prepare(CRenderingEngine&) override {
        // Sizes are 16.16, so shifting right by 10 gives FreeType's 26.6 units, which at 72 dpi
        // are pixels: 12 pixels, 0xC0000, becomes 768 = 12 * 64.
        FT_Set_Char_Size(face_, horizontalSize >> 10, verticalSize >> 10, 72, 72);
        const FT_Size_Metrics& m = face_->size->metrics;
        metrics.clear();
        metrics.v[TFontMetrics::kSize] = (verticalSize + 0x8000) >> 16;
        // FreeType's size metrics are 26.6; adding 32 before the shift rounds to whole pixels. The
        // descender is negative, so it is negated.
        metrics.v[TFontMetrics::kAscent] = static_cast<std::int32_t>((m.ascender + 32) >> 6);
        metrics.v[TFontMetrics::kDesignAscent] = metrics.v[TFontMetrics::kAscent];
        metrics.v[TFontMetrics::kDescent] = static_cast<std::int32_t>((-m.descender + 32) >> 6);
        metrics.v[TFontMetrics::kDesignDescent] = metrics.v[TFontMetrics::kDescent];
        metrics.v[TFontMetrics::kMaxAdvance] = static_cast<std::int32_t>((m.max_advance + 32) >> 6);
        // If the space fails to load, its advance stays as cleared.
        if (FT_Load_Char(face_, ' ', FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0)
            metrics.v[TFontMetrics::kSpaceAdvance] = static_cast<std::int32_t>((face_->glyph->advance.x + 32) >> 6);
    }
    // Glyph index 0 is FreeType's missing glyph, so it counts as absent.
    bool hasGlyph(std::int32_t code) override { return code >= 0 && FT_Get_Char_Index(face_, static_cast<FT_ULong>(code)) != 0; }
    std::int32_t glyphIndex(std::int32_t code) override {
        return code < 0 ? 0 : static_cast<std::int32_t>(FT_Get_Char_Index(face_, static_cast<FT_ULong>(code)));
    }
    // The OpenType shaper, as the FreeType typeface of the engine embeds it.
    TError setUpShaper(TError& result) { return shaperProvider_.setUp(result, *this, face_); }
    bool hasShaper() override { return shaperProvider_.hasShaper(); }
    MShaper* createShaper(TError& result, const TShapingRange& range) override {
        return shaperProvider_.createShaper(result, range);
    }
    void releaseShaper(MShaper* shaper) override { shaperProvider_.releaseShaper(shaper); }
    OrvBase::TDataReader* dataReader() override { return nullptr; }
    CGlyph* createGlyph(TError& result, CRenderingEngine& engine, std::int32_t code, int, int, std::uint32_t&) override {
        // A negative code names the glyph index in its low 16 bits, used directly.
        FT_UInt index = code < 0 ? static_cast<FT_UInt>(code & 0xFFFF) : FT_Get_Char_Index(face_, static_cast<FT_ULong>(code));
        // A missing index, a failed load or a result that is not an outline all report not found.
        if (index == 0 || FT_Load_Glyph(face_, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0 ||
            face_->glyph->format != FT_GLYPH_FORMAT_OUTLINE) {
            result.set(OrvBase::kErrNotFound);
            return nullptr;
        }
        auto* outline = new COutline;
        if (!outline) return result.set(OrvBase::kErrNoMemory), nullptr;
        ToOutline(face_->glyph->outline, *outline);
        TGlyphMetrics m;
        // FreeType's 26.6 advance shifted left by 10 becomes 16.16.
        m.advance = static_cast<std::int32_t>(face_->glyph->advance.x << 10);
        // Outline glyphs keep only the advance; on success the outline goes to the glyph.
        if (spec.request.flags & kRequestOutlineGlyphs) {
            auto* g = new COutlineGlyph(this, outline, m, nullptr);
            if (!g) {
                delete outline;
                result.set(OrvBase::kErrNoMemory);
            }
            return g;
        }
        OrvBase::TRect box = outline->controlBox(nullptr);
        m.left = box.left;
        m.top = box.top;
        m.width = box.width();
        m.height = box.height();
        TIntensityMap* map = nullptr;
        if (!box.isEmpty()) {
            map = TIntensityMap::create(result, 7, box.width(), box.height(), 0, nullptr);
            if (!map) {
                delete outline;
                return nullptr;
            }
            // The origin moves the outline by the box's corner, 64 units per pixel, so the box's
            // top-left corner lands on the map's (0, 0).
            OrvBase::TPoint origin{-box.left * 64, -box.top * 64};
            engine.rasterize(result, *outline, *map, 0, &origin);
        }
        delete outline;
        if (result.code()) {
            delete map;
            return nullptr;
        }
        // An empty box, as for a space, gives a glyph with no map and zero size that keeps its
        // advance.
        if (!map) m.width = m.height = 0;
        auto* g = new CBitmapGlyph(this, map, m, nullptr);
        if (!g) {
            delete map;
            result.set(OrvBase::kErrNoMemory);
        }
        return g;
    }

private:
    FT_Face face_;
    CFreeTypeShaperProvider shaperProvider_;
};

}  // namespace

FtRasterizer::FtRasterizer() {
    FT_Library library = nullptr;
    // library_ is set only when initialisation succeeds; without it, createFontResource refuses
    // all data.
    if (FT_Init_FreeType(&library) == 0) library_ = library;
}

FtRasterizer::~FtRasterizer() {
    if (library_) FT_Done_FreeType(static_cast<FT_Library>(library_));
}

CFontResource* FtRasterizer::createFontResource(TError& result, CRenderingEngine& engine, OrvBase::MData* data) {
    const OrvBase::MData::TMemoryBlock* block = data->blockAt(result, 0);
    // FreeType reads the font from one contiguous block, so data spread over several blocks, or a
    // missing library, is reported as not this format.
    if (result.code() || !block || block->size != data->size() || !library_) {
        result.set(OrvBase::kErrNotThisFormat);
        return nullptr;
    }
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(static_cast<FT_Library>(library_), block->data, block->size, 0, &face) != 0) {
        result.set(OrvBase::kErrNotThisFormat);
        return nullptr;
    }
    auto* res = new CFontResource;
    // The typeface is made only when the resource was allocated.
    auto* typeface = res ? new FtTypeface(engine, face) : nullptr;
    if (!typeface) {
        // No typeface owns the face yet, so it is freed here; once a typeface exists, its
        // destructor calls FT_Done_Face.
        FT_Done_Face(face);
        delete res;
        result.set(OrvBase::kErrNoMemory);
        return nullptr;
    }
    if (res->addTypeface(result, typeface).code()) {
        delete typeface;
        delete res;
        return nullptr;
    }
    // Script coverage and the shaper are set up only after the face joins the resource; a shaper
    // error stays in result while res is still returned.
    typeface->probeScriptCoverage();
    typeface->setUpShaper(result);
    return res;
}

TError LoadFontFile(CRenderingEngine& engine, const char* path, CFontResource** out) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (out) *out = nullptr;
    // Any read failure is reported as kErrNotFound, and the error text is dropped.
    if (!ztools::readWholeFile(path, &bytes, &error)) return TError(OrvBase::kErrNotFound);
    return LoadFontBytes(engine, bytes.data(), bytes.size(), out);
}

TError LoadFontBytes(CRenderingEngine& engine, const void* bytes, std::size_t size, CFontResource** out) {
    OrvBase::TFontSource src{};
    src.kind = OrvBase::TFontSource::kMemory;
    src.memory = bytes;
    // The byte count is narrowed to 32 bits for the source length.
    src.length = static_cast<std::int32_t>(size);
    src.copy = true;
    CFontResource* res = nullptr;
    TError r;
    engine.loadFont(r, src, res, nullptr, false, 0, 0, 0);
    if (out) *out = res;
    return r;
}

}  // namespace ztest
