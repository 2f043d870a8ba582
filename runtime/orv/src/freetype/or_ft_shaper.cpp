// OpenType shaping glue: HarfBuzz faces over FreeType's SFNT tables, HarfBuzz fonts whose glyph
// look-up, advances and contour points come from the typeface and FreeType, and the engine's
// Unicode properties. HarfBuzz allocates from the C library; the shaper, its arrays and the
// table blocks come from the engine allocator.
#include "render/or_ft_shaper.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <hb-ot.h>
#include <hb.h>

#include <climits>
#include <cstring>

#include "base/sl_unicode.h"

namespace OrvRender {

namespace {

constexpr std::uint16_t kUnset = 0xFFFF;

// Bounds of what one hb_shape call is given (see shapeNextItem).
constexpr int kMaxNonStarters = 30;
constexpr std::int32_t kItemUnits = 1024;
constexpr std::int32_t kMaxItemUnits = 2048;
constexpr int kViramaClass = 9;
// Code points that continue a cluster although their combining class is 0: marks, and format
// characters such as the joiners.
constexpr std::uint32_t kContinuingCategories = OrvBase::kMn | OrvBase::kMc | OrvBase::kMe | OrvBase::kCf;

int roundUp4(int n) { return (n + 3) & ~3; }

// A table of the face in an engine block, handed to HarfBuzz read-only; the blob frees it.
hb_blob_t* referenceTable(hb_face_t*, hb_tag_t tag, void* userData) {
    auto face = static_cast<FT_Face>(userData);
    FT_ULong length = 0;
    if (FT_Load_Sfnt_Table(face, tag, 0, nullptr, &length) != 0 || length == 0 || length > INT_MAX) return nullptr;
    auto* block = static_cast<FT_Byte*>(OrvBase::Alloc(static_cast<int>(length)));
    if (!block) return nullptr;
    if (FT_Load_Sfnt_Table(face, tag, 0, block, &length) != 0) {
        OrvBase::Free(block);
        return nullptr;
    }
    return hb_blob_create(reinterpret_cast<const char*>(block), static_cast<unsigned>(length),
                          HB_MEMORY_MODE_READONLY, block, [](void* b) { OrvBase::Free(b); });
}

hb_bool_t nominalGlyph(hb_font_t*, void* fontData, hb_codepoint_t unicode, hb_codepoint_t* glyph, void*) {
    auto* data = static_cast<TFreeTypeFontData*>(fontData);
    std::int32_t index = unicode > 0x10FFFF ? 0 : data->typeface->glyphIndex(static_cast<std::int32_t>(unicode));
    *glyph = static_cast<hb_codepoint_t>(index < 0 ? 0 : index);
    return *glyph != 0;
}

void advances(hb_font_t*, void* fontData, unsigned count, const hb_codepoint_t* glyphs, unsigned glyphStride,
              hb_position_t* out, unsigned outStride, void*) {
    auto* data = static_cast<TFreeTypeFontData*>(fontData);
    FT_Face face = data->face;
    for (unsigned i = 0; i < count; ++i) {
        unsigned slot = *glyphs % TFreeTypeFontData::kAdvanceSlots;
        if (data->advanceGlyph[slot] != *glyphs + 1) {
            data->advance[slot] =
                FT_Load_Glyph(face, *glyphs, FT_LOAD_DEFAULT) == 0 ? static_cast<hb_position_t>(face->glyph->advance.x) : 0;
            data->advanceGlyph[slot] = *glyphs + 1;
        }
        *out = data->advance[slot];
        glyphs = reinterpret_cast<const hb_codepoint_t*>(reinterpret_cast<const char*>(glyphs) + glyphStride);
        out = reinterpret_cast<hb_position_t*>(reinterpret_cast<char*>(out) + outStride);
    }
}

hb_bool_t contourPoint(hb_font_t*, void* fontData, hb_codepoint_t glyph, unsigned pointIndex, hb_position_t* x,
                       hb_position_t* y, void*) {
    FT_Face face = static_cast<TFreeTypeFontData*>(fontData)->face;
    if (FT_Load_Glyph(face, glyph, FT_LOAD_DEFAULT) != 0 || face->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
        return false;
    const FT_Outline& outline = face->glyph->outline;
    if (pointIndex >= static_cast<unsigned>(outline.n_points)) return false;
    *x = static_cast<hb_position_t>(outline.points[pointIndex].x);
    *y = static_cast<hb_position_t>(outline.points[pointIndex].y);
    return true;
}

hb_font_funcs_t* fontFuncs() {
    static hb_font_funcs_t* funcs = [] {
        hb_font_funcs_t* f = hb_font_funcs_create();
        hb_font_funcs_set_nominal_glyph_func(f, nominalGlyph, nullptr, nullptr);
        hb_font_funcs_set_glyph_h_advances_func(f, advances, nullptr, nullptr);
        hb_font_funcs_set_glyph_contour_point_func(f, contourPoint, nullptr, nullptr);
        hb_font_funcs_make_immutable(f);
        return f;
    }();
    return funcs;
}

}  // namespace

std::uint32_t toHBCharCategory(std::uint32_t bit) {
    switch (bit) {
    case OrvBase::kLu: return HB_UNICODE_GENERAL_CATEGORY_UPPERCASE_LETTER;
    case OrvBase::kLl: return HB_UNICODE_GENERAL_CATEGORY_LOWERCASE_LETTER;
    case OrvBase::kLt: return HB_UNICODE_GENERAL_CATEGORY_TITLECASE_LETTER;
    case OrvBase::kLm: return HB_UNICODE_GENERAL_CATEGORY_MODIFIER_LETTER;
    case OrvBase::kLo: return HB_UNICODE_GENERAL_CATEGORY_OTHER_LETTER;
    case OrvBase::kMn: return HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK;
    case OrvBase::kMc: return HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK;
    case OrvBase::kMe: return HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK;
    case OrvBase::kNd: return HB_UNICODE_GENERAL_CATEGORY_DECIMAL_NUMBER;
    case OrvBase::kNl: return HB_UNICODE_GENERAL_CATEGORY_LETTER_NUMBER;
    case OrvBase::kNo: return HB_UNICODE_GENERAL_CATEGORY_OTHER_NUMBER;
    case OrvBase::kZs: return HB_UNICODE_GENERAL_CATEGORY_SPACE_SEPARATOR;
    case OrvBase::kZl: return HB_UNICODE_GENERAL_CATEGORY_LINE_SEPARATOR;
    case OrvBase::kZp: return HB_UNICODE_GENERAL_CATEGORY_PARAGRAPH_SEPARATOR;
    case OrvBase::kCc: return HB_UNICODE_GENERAL_CATEGORY_CONTROL;
    case OrvBase::kCf: return HB_UNICODE_GENERAL_CATEGORY_FORMAT;
    case OrvBase::kCs: return HB_UNICODE_GENERAL_CATEGORY_SURROGATE;
    case OrvBase::kCo: return HB_UNICODE_GENERAL_CATEGORY_PRIVATE_USE;
    case OrvBase::kCn: return HB_UNICODE_GENERAL_CATEGORY_UNASSIGNED;
    case OrvBase::kPc: return HB_UNICODE_GENERAL_CATEGORY_CONNECT_PUNCTUATION;
    case OrvBase::kPd: return HB_UNICODE_GENERAL_CATEGORY_DASH_PUNCTUATION;
    case OrvBase::kPs: return HB_UNICODE_GENERAL_CATEGORY_OPEN_PUNCTUATION;
    case OrvBase::kPe: return HB_UNICODE_GENERAL_CATEGORY_CLOSE_PUNCTUATION;
    case OrvBase::kInitialPunctuation: return HB_UNICODE_GENERAL_CATEGORY_INITIAL_PUNCTUATION;
    case OrvBase::kPf: return HB_UNICODE_GENERAL_CATEGORY_FINAL_PUNCTUATION;
    case OrvBase::kPo: return HB_UNICODE_GENERAL_CATEGORY_OTHER_PUNCTUATION;
    case OrvBase::kSm: return HB_UNICODE_GENERAL_CATEGORY_MATH_SYMBOL;
    case OrvBase::kSc: return HB_UNICODE_GENERAL_CATEGORY_CURRENCY_SYMBOL;
    case OrvBase::kSk: return HB_UNICODE_GENERAL_CATEGORY_MODIFIER_SYMBOL;
    case OrvBase::kSo: return HB_UNICODE_GENERAL_CATEGORY_OTHER_SYMBOL;
    default: return HB_UNICODE_GENERAL_CATEGORY_CONTROL;
    }
}

std::uint32_t toHBScript(int script) {
    // Engine script numbers 1-23 (Greek .. Hangul), then Khmer, Ogham, Runic and inherited.
    static const hb_script_t kLow[24] = {
        HB_SCRIPT_COMMON,    HB_SCRIPT_GREEK,      HB_SCRIPT_CYRILLIC,  HB_SCRIPT_ARMENIAN, HB_SCRIPT_HEBREW,
        HB_SCRIPT_ARABIC,    HB_SCRIPT_SYRIAC,     HB_SCRIPT_THAANA,    HB_SCRIPT_DEVANAGARI, HB_SCRIPT_BENGALI,
        HB_SCRIPT_GURMUKHI,  HB_SCRIPT_GUJARATI,   HB_SCRIPT_ORIYA,     HB_SCRIPT_TAMIL,    HB_SCRIPT_TELUGU,
        HB_SCRIPT_KANNADA,   HB_SCRIPT_MALAYALAM,  HB_SCRIPT_SINHALA,   HB_SCRIPT_THAI,     HB_SCRIPT_LAO,
        HB_SCRIPT_TIBETAN,   HB_SCRIPT_MYANMAR,    HB_SCRIPT_GEORGIAN,  HB_SCRIPT_HANGUL,
    };
    if (script >= 0 && script < 24) return kLow[script];
    switch (script) {
    case 25: return HB_SCRIPT_KHMER;
    case 33: return HB_SCRIPT_INHERITED;
    case 36: return HB_SCRIPT_OGHAM;
    case 37: return HB_SCRIPT_RUNIC;
    default: return HB_SCRIPT_COMMON;
    }
}

hb_unicode_funcs_t* EngineUnicodeFuncs() {
    static hb_unicode_funcs_t* funcs = [] {
        hb_unicode_funcs_t* f = hb_unicode_funcs_create(hb_unicode_funcs_get_default());
        hb_unicode_funcs_set_general_category_func(
            f,
            [](hb_unicode_funcs_t*, hb_codepoint_t u, void*) {
                return static_cast<hb_unicode_general_category_t>(toHBCharCategory(OrvBase::TChar(u).categoryMask()));
            },
            nullptr, nullptr);
        hb_unicode_funcs_set_combining_class_func(
            f,
            [](hb_unicode_funcs_t*, hb_codepoint_t u, void*) {
                return static_cast<hb_unicode_combining_class_t>(OrvBase::TChar(u).combiningClass());
            },
            nullptr, nullptr);
        hb_unicode_funcs_set_mirroring_func(
            f, [](hb_unicode_funcs_t*, hb_codepoint_t u, void*) { return hb_codepoint_t{OrvBase::TChar(u).mirrored()}; },
            nullptr, nullptr);
        hb_unicode_funcs_make_immutable(f);
        return f;
    }();
    return funcs;
}

CFreeTypeShaperProvider::~CFreeTypeShaperProvider() {
    if (hbFace_) hb_face_destroy(hbFace_);
}

TError CFreeTypeShaperProvider::setUp(TError& result, CTypeface& typeface, FT_FaceRec_* face) {
    result.set(0);
    if (!(typeface.spec.scripts & kOpenTypeScripts)) return result;
    tag_ = 0x80000000u | (static_cast<std::uint32_t>(typeface.serial) << 16);
    typeface_ = &typeface;
    face_ = face;
    if (!FT_IS_SFNT(face)) return result;
    hb_face_t* hbFace = hb_face_create_for_tables(referenceTable, face, nullptr);
    hb_face_set_upem(hbFace, face->units_per_EM);
    hb_face_set_glyph_count(hbFace, static_cast<unsigned>(face->num_glyphs));
    if (hb_ot_layout_has_glyph_classes(hbFace) || hb_ot_layout_has_substitution(hbFace) ||
        hb_ot_layout_has_positioning(hbFace)) {
        hbFace_ = hbFace;
    } else {
        hb_face_destroy(hbFace);
    }
    return result;
}

MShaper* CFreeTypeShaperProvider::createShaper(TError& result, const TShapingRange& range) {
    result.set(0);
    if (!hbFace_) return nullptr;
    auto* shaper = new CFreeTypeShaper(*typeface_, face_, hbFace_, tag_, counts_, range);
    if (shaper && !shaper->valid()) {
        delete shaper;
        shaper = nullptr;
    }
    if (!shaper) result.set(OrvBase::kErrNoMemory);
    return shaper;
}

void CFreeTypeShaperProvider::releaseShaper(MShaper* shaper) { delete shaper; }

CFreeTypeShaper::CFreeTypeShaper(CTypeface& typeface, FT_FaceRec_* face, hb_face_t* hbFace, std::uint32_t tag,
                                 TShapingCounts& counts, const TShapingRange& range)
    : typeface_(typeface),
      face_(face),
      text_(range.start),
      textLength_(range.start && range.end > range.start ? static_cast<std::int32_t>(range.end - range.start) : 0),
      tag_(tag),
      counts_(counts) {
    font_ = hb_font_create(hbFace);
    if (font_ == hb_font_get_empty()) {
        font_ = nullptr;
        return;
    }
    fontData_.typeface = &typeface_;
    fontData_.face = face_;
    hb_font_set_funcs(font_, fontFuncs(), &fontData_, nullptr);
    if (face_->size) {
        const FT_Size_Metrics& m = face_->size->metrics;
        hb_font_set_scale(font_, static_cast<int>(FT_MulFix(face_->units_per_EM, m.x_scale)),
                          static_cast<int>(FT_MulFix(face_->units_per_EM, m.y_scale)));
        hb_font_set_ppem(font_, m.x_ppem, m.y_ppem);
    }
    buffer_ = hb_buffer_create();
    if (!hb_buffer_allocation_successful(buffer_)) {
        hb_buffer_destroy(buffer_);
        buffer_ = nullptr;
        return;
    }
    hb_buffer_set_unicode_funcs(buffer_, EngineUnicodeFuncs());
}

CFreeTypeShaper::~CFreeTypeShaper() {
    releaseItem();
    if (buffer_) hb_buffer_destroy(buffer_);
    if (font_) hb_font_destroy(font_);
}

void CFreeTypeShaper::releaseItem() {
    OrvBase::Free(block_);
    block_ = nullptr;
    glyphs_ = nullptr;
    offsets_ = nullptr;
    logClusters_ = nullptr;
    glyphCount_ = 0;
}

void CFreeTypeShaper::shapeNextItem() {
    releaseItem();
    itemPos_ += itemLength_;
    itemLength_ = 0;
    // The item: code points of one script, marks (inherited) continuing it. HarfBuzz's cost
    // grows with the square of a cluster's length, so a run of non-starters ends the item after
    // kMaxNonStarters of them, and a long item ends before a starter once it has kItemUnits
    // units (at the latest at kMaxItemUnits): ordinary text never reaches either bound.
    hb_script_t script = HB_SCRIPT_INHERITED;
    std::int32_t i = itemPos_;
    int nonStarters = 0;
    bool afterVirama = false;
    while (i < textLength_) {
        std::uint32_t c = text_[i];
        int units = 1;
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < textLength_ && text_[i + 1] >= 0xDC00 && text_[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text_[i + 1] - 0xDC00u);
            units = 2;
        }
        const OrvBase::TChar ch(c);
        auto s = static_cast<hb_script_t>(toHBScript(ch.script()));
        if (s != HB_SCRIPT_INHERITED) {
            if (script == HB_SCRIPT_INHERITED)
                script = s;
            else if (s != script)
                break;
        }
        const int combining = ch.combiningClass();
        const bool starter = combining == 0 && !(ch.categoryMask() & kContinuingCategories);
        nonStarters = starter ? 0 : nonStarters + 1;
        if (nonStarters > kMaxNonStarters) break;
        const std::int32_t length = i - itemPos_;
        if (length >= kMaxItemUnits || (length >= kItemUnits && starter && !afterVirama)) break;
        afterVirama = combining == kViramaClass;
        i += units;
    }
    itemLength_ = i - itemPos_;
    itemScript_ = script == HB_SCRIPT_INHERITED ? HB_SCRIPT_COMMON : script;

    hb_buffer_clear_contents(buffer_);
    hb_buffer_add_utf16(buffer_, text_, textLength_, static_cast<unsigned>(itemPos_), itemLength_);
    hb_buffer_set_direction(buffer_, HB_DIRECTION_LTR);
    hb_buffer_set_script(buffer_, static_cast<hb_script_t>(itemScript_));
    hb_buffer_set_cluster_level(buffer_, HB_BUFFER_CLUSTER_LEVEL_DEFAULT);
    hb_shape(font_, buffer_, nullptr, 0);
    counts_.items += 1;
    counts_.units += itemLength_;
    if (itemLength_ > counts_.longestItem) counts_.longestItem = itemLength_;
    if (!hb_buffer_allocation_successful(buffer_)) return;
    unsigned n = hb_buffer_get_length(buffer_);
    if (n == 0 || n >= kUnset) return;
    int glyphBytes = roundUp4(4 * static_cast<int>(n)), offsetBytes = 8 * static_cast<int>(n);
    int bytes = glyphBytes + offsetBytes + roundUp4(2 * itemLength_);
    block_ = OrvBase::Alloc(bytes);
    if (!block_) return;
    std::memset(block_, 0, static_cast<std::size_t>(bytes));
    auto* base = static_cast<std::uint8_t*>(block_);
    glyphs_ = reinterpret_cast<std::uint32_t*>(base);
    offsets_ = reinterpret_cast<std::int32_t*>(base + glyphBytes);
    logClusters_ = reinterpret_cast<std::uint16_t*>(base + glyphBytes + offsetBytes);
    glyphCount_ = static_cast<std::int32_t>(n);

    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer_, nullptr);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer_, nullptr);
    for (std::int32_t k = 0; k < itemLength_; ++k) logClusters_[k] = kUnset;
    std::int64_t previous = -1;
    for (unsigned g = 0; g < n; ++g) {
        glyphs_[g] = info[g].codepoint;
        offsets_[2 * g] = pos[g].x_offset;
        offsets_[2 * g + 1] = -pos[g].y_offset;  // y down
        std::int64_t c = std::int64_t{info[g].cluster} - itemPos_;
        if (c != previous && c >= 0 && c < itemLength_ && logClusters_[c] == kUnset)
            logClusters_[c] = static_cast<std::uint16_t>(g);
        previous = c;
    }
    // Units inside a cluster (and any HarfBuzz did not name) belong to the cluster before them.
    for (std::int32_t k = 0; k < itemLength_; ++k)
        if (logClusters_[k] == kUnset) logClusters_[k] = k ? logClusters_[k - 1] : 0;
}

bool CFreeTypeShaper::shape(const std::uint16_t*& cursor, const TShapingRange& range, TGlyphCluster& out) {
    std::int64_t a = cursor - text_;
    if (!text_ || a < 0 || a >= textLength_) return false;
    while (a >= itemPos_ + itemLength_ && itemPos_ + itemLength_ < textLength_) shapeNextItem();
    if (a < itemPos_ || a >= itemPos_ + itemLength_ || !block_) return false;
    std::int32_t i = static_cast<std::int32_t>(a) - itemPos_;
    std::uint16_t first = logClusters_[i];
    std::int32_t n = 1;
    while (i + n < itemLength_ && logClusters_[i + n] == first) ++n;
    std::int32_t last = i + n < itemLength_ ? logClusters_[i + n] : glyphCount_;
    if (last <= first) return false;
    std::int32_t limit = static_cast<std::int32_t>(range.runEnd - cursor);
    if (n > limit) n = limit;
    if (n <= 0) return false;
    out.count = 0;
    for (std::int32_t g = first; g < last && out.count < kMaxClusterGlyphs; ++g) {
        out.codes[out.count] = static_cast<std::int32_t>((glyphs_[g] & 0xFFFF) | tag_);
        out.placements[out.count] = {0, offsets_[2 * g], offsets_[2 * g + 1], 1};
        ++out.count;
    }
    cursor += n;
    return true;
}

}  // namespace OrvRender
