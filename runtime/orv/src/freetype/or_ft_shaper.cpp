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

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "base/sl_unicode.h"

namespace OrvRender {

namespace {

// Sentinel for a cluster entry not yet given a glyph. A buffer of this many glyphs or more is not
// kept, so every stored glyph index fits below it in 16 bits.
constexpr std::uint16_t kUnset = 0xFFFF;

// Bounds of what one hb_shape call is given (see shapeNextItem).
constexpr int kMaxNonStarters = 30;
// Soft bound on an item's UTF-16 length: once reached, the item ends before the next starter that
// does not follow a virama.
constexpr std::int32_t kItemUnits = 1024;
// Hard bound: an item ends here even inside a cluster.
constexpr std::int32_t kMaxItemUnits = 2048;
// Canonical combining class 9 is the virama class. No soft break is taken right after one, so a
// conjunct is not split at kItemUnits.
constexpr int kViramaClass = 9;
// Code points that continue a cluster although their combining class is 0: marks, and format
// characters such as the joiners.
constexpr std::uint32_t kContinuingCategories = OrvBase::kMn | OrvBase::kMc | OrvBase::kMe | OrvBase::kCf;

// Rounds up to a multiple of 4 so the next array in the block stays 4-byte aligned; 5 gives 8, 8
// stays 8.
int roundUp4(int n) { return (n + 3) & ~3; }

// What the glue and HarfBuzz ask of a code point, from the engine's tables: the HarfBuzz
// script and category, the combining class and whether it continues a cluster.
struct TGlueProps {
    // HarfBuzz script value (an hb_script_t), not the engine's script number.
    std::uint32_t script;
    // HarfBuzz general category value from toHBCharCategory.
    std::uint8_t category;
    // Canonical combining class; 0 for starters.
    std::uint8_t combining;
    // 1 when the category is Mn, Mc, Me or Cf, so a class-0 joiner still counts as a non-starter
    // in nextItem.
    std::uint8_t continuing;
};

// Looks up the engine's properties once and converts script and category to HarfBuzz values. Both
// glueProps and the buffer's Unicode callbacks read the result.
TGlueProps computeProps(std::uint32_t cp) {
    const OrvBase::TChar ch(cp);
    const OrvBase::TCharProperties p = ch.lookup();
    return {toHBScript(ch.script()), static_cast<std::uint8_t>(toHBCharCategory(p.categoryBit)),
            static_cast<std::uint8_t>(ch.combiningClass()),
            static_cast<std::uint8_t>((p.categoryBit & kContinuingCategories) != 0)};
}

// The Basic Multilingual Plane's properties are kept in blocks of 256, made on first use and
// never freed; other planes are looked up each time.
TGlueProps glueProps(std::uint32_t cp) {
    // Supplementary-plane code points are not cached: 0x1F600 is computed on every call.
    if (cp > 0xFFFF) return computeProps(cp);
    // One slot per high byte of a BMP code point, so 256 slots of 256 entries cover 0x0000-0xFFFF.
    // Acquire loads pair with the release in the exchange, so a reader that sees a block also sees
    // its filled entries.
    static std::atomic<const TGlueProps*> blocks[256];
    std::atomic<const TGlueProps*>& slot = blocks[cp >> 8];
    const TGlueProps* block = slot.load(std::memory_order_acquire);
    if (!block) {
        // Fills the whole block containing cp: for 0x0915 that is 0x0900-0x09FF.
        auto* made = new TGlueProps[256];
        for (std::uint32_t k = 0; k < 256; ++k) made[k] = computeProps((cp & ~0xFFu) | k);
        const TGlueProps* expected = nullptr;
        // Two threads may race to build the same block. The first exchange wins and the loser
        // frees its copy and uses the winner's, so each slot is set at most once.
        if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
            block = made;
        } else {
            delete[] made;
            block = expected;
        }
    }
    return block[cp & 0xFF];
}

// A table of the face in an engine block, handed to HarfBuzz read-only; the blob frees it. A
// table that memory was too short for is noted: HarfBuzz would take it as missing.
hb_blob_t* referenceTable(hb_face_t*, hb_tag_t tag, void* userData) {
    // userData is the provider passed to hb_face_create_for_tables in makeFace.
    auto* provider = static_cast<CFreeTypeShaperProvider*>(userData);
    FT_ULong length = 0;
    // A null buffer asks only for the table's length.
    FT_Error error = provider->loadTable(tag, nullptr, &length);
    // A failed or empty table is reported to HarfBuzz as missing. The INT_MAX check is there
    // because the engine allocator takes an int size.
    if (error || length == 0 || length > INT_MAX) {
        if (error == FT_Err_Out_Of_Memory) provider->noteOutOfMemory();
        return nullptr;
    }
    // The block is owned by the blob from here on; the destroy callback below frees it.
    auto* block = static_cast<FT_Byte*>(OrvBase::Alloc(static_cast<int>(length)));
    if (!block) return provider->noteOutOfMemory(), nullptr;
    // The second load fills the block, and length may be updated by it.
    if ((error = provider->loadTable(tag, block, &length)) != 0) {
        OrvBase::Free(block);
        if (error == FT_Err_Out_Of_Memory) provider->noteOutOfMemory();
        return nullptr;
    }
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(block), static_cast<unsigned>(length),
                                     HB_MEMORY_MODE_READONLY, block, [](void* b) { OrvBase::Free(b); });
    if (blob == hb_blob_get_empty()) provider->noteOutOfMemory();  // HarfBuzz freed the block
    return blob;
}

hb_bool_t nominalGlyph(hb_font_t*, void* fontData, hb_codepoint_t unicode, hb_codepoint_t* glyph, void*) {
    auto* data = static_cast<TFreeTypeSizeData*>(fontData);
    // Values past the Unicode range map to glyph 0 without asking the typeface, and a negative
    // index from the typeface is also taken as 0.
    std::int32_t index = unicode > 0x10FFFF ? 0 : data->typeface->glyphIndex(static_cast<std::int32_t>(unicode));
    *glyph = static_cast<hb_codepoint_t>(index < 0 ? 0 : index);
    // Glyph 0 is reported as not found, so HarfBuzz can try its own fallbacks.
    return *glyph != 0;
}

// The glyph's advance at the size's face size: the slot's horizontal advance after a load with
// the default flags, 0 when the load fails; kept in a direct-mapped table. A load that memory was
// too short for is noted and not kept.
std::int32_t advanceOf(TFreeTypeSizeData& data, hb_codepoint_t glyph) {
    // Slot is glyph modulo kAdvanceSlots, so two glyphs with the same remainder evict each other.
    // The stored tag is glyph + 1, so the all-zero table from makeSize reads as empty.
    unsigned slot = glyph % TFreeTypeSizeData::kAdvanceSlots;
    if (data.advanceGlyph[slot] != glyph + 1) {
        const int error = data.provider->loadGlyph(glyph, FT_LOAD_DEFAULT);
        // Nothing is cached here, so a later call retries the load once memory allows.
        if (error == FT_Err_Out_Of_Memory) return data.provider->noteOutOfMemory(), 0;
        // FreeType's scaled advance is in 26.6 units, matching the scale set in makeSize. A failed
        // load caches an advance of 0.
        data.advance[slot] = error == 0 ? static_cast<std::int32_t>(data.provider->face()->glyph->advance.x) : 0;
        data.advanceGlyph[slot] = glyph + 1;
    }
    return data.advance[slot];
}

// HarfBuzz's batched advance callback: each glyph's advance comes from advanceOf on the shared
// size data.
void advances(hb_font_t*, void* fontData, unsigned count, const hb_codepoint_t* glyphs, unsigned glyphStride,
              hb_position_t* out, unsigned outStride, void*) {
    auto& data = *static_cast<TFreeTypeSizeData*>(fontData);
    for (unsigned i = 0; i < count; ++i) {
        *out = advanceOf(data, *glyphs);
        // Strides are in bytes, so both pointers move through char*.
        glyphs = reinterpret_cast<const hb_codepoint_t*>(reinterpret_cast<const char*>(glyphs) + glyphStride);
        out = reinterpret_cast<hb_position_t*>(reinterpret_cast<char*>(out) + outStride);
    }
}

// Gives HarfBuzz the unhinted-or-hinted outline point as FreeType loads it, for anchor positioning
// by contour point.
hb_bool_t contourPoint(hb_font_t*, void* fontData, hb_codepoint_t glyph, unsigned pointIndex, hb_position_t* x,
                       hb_position_t* y, void*) {
    CFreeTypeShaperProvider* provider = static_cast<TFreeTypeSizeData*>(fontData)->provider;
    // The glyph is reloaded on every call; nothing here is cached.
    const int error = provider->loadGlyph(glyph, FT_LOAD_DEFAULT);
    if (error == FT_Err_Out_Of_Memory) provider->noteOutOfMemory();
    FT_Face face = provider->face();
    // Bitmap and other non-outline glyphs have no points, so HarfBuzz gets false and falls back.
    if (error || face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return false;
    const FT_Outline& outline = face->glyph->outline;
    if (pointIndex >= static_cast<unsigned>(outline.n_points)) return false;
    *x = static_cast<hb_position_t>(outline.points[pointIndex].x);
    *y = static_cast<hb_position_t>(outline.points[pointIndex].y);
    return true;
}

hb_font_funcs_t* fontFuncs() {
    // Built once, thread-safely as a function-local static, and made immutable so every HarfBuzz
    // font made in makeSize can share it.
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

// Maps the engine's single category bit to HarfBuzz's enum. Any bit not listed, including a
// combination of bits, becomes CONTROL.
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

// Engine script numbers 0-23 index the table and a few higher ones are named. Every other value is
// COMMON, so a script HarfBuzz would shape specially but the engine numbers otherwise gets generic
// shaping.
std::uint32_t toHBScript(int script) {
    // Engine script numbers 1-23 (Greek .. Hangul), then Khmer, Ogham, Runic and inherited.
    static const hb_script_t kLow[24] = {
        HB_SCRIPT_COMMON,    HB_SCRIPT_GREEK,      HB_SCRIPT_CYRILLIC,  HB_SCRIPT_ARMENIAN, HB_SCRIPT_HEBREW,
        HB_SCRIPT_ARABIC,    HB_SCRIPT_SYRIAC,     HB_SCRIPT_THAANA,    HB_SCRIPT_DEVANAGARI, HB_SCRIPT_BENGALI,
        HB_SCRIPT_GURMUKHI,  HB_SCRIPT_GUJARATI,   HB_SCRIPT_ORIYA,     HB_SCRIPT_TAMIL,    HB_SCRIPT_TELUGU,
        HB_SCRIPT_KANNADA,   HB_SCRIPT_MALAYALAM,  HB_SCRIPT_SINHALA,   HB_SCRIPT_THAI,     HB_SCRIPT_LAO,
        HB_SCRIPT_TIBETAN,   HB_SCRIPT_MYANMAR,    HB_SCRIPT_GEORGIAN,  HB_SCRIPT_HANGUL,
    };
    // Index 0 is COMMON, so engine script 0 shapes as common text.
    if (script >= 0 && script < 24) return kLow[script];
    switch (script) {
    case 25: return HB_SCRIPT_KHMER;
    case 33: return HB_SCRIPT_INHERITED;
    case 36: return HB_SCRIPT_OGHAM;
    case 37: return HB_SCRIPT_RUNIC;
    default: return HB_SCRIPT_COMMON;
    }
}

// Unicode callbacks for the provider's buffers: category, combining class and mirroring come from
// the engine. All other callbacks, such as script and composition, fall through to HarfBuzz's
// default functions given as parent.
hb_unicode_funcs_t* EngineUnicodeFuncs() {
    static hb_unicode_funcs_t* funcs = [] {
        // Unset callbacks are inherited from the parent passed here.
        hb_unicode_funcs_t* f = hb_unicode_funcs_create(hb_unicode_funcs_get_default());
        hb_unicode_funcs_set_general_category_func(
            f,
            [](hb_unicode_funcs_t*, hb_codepoint_t u, void*) {
                return static_cast<hb_unicode_general_category_t>(glueProps(u).category);
            },
            nullptr, nullptr);
        hb_unicode_funcs_set_combining_class_func(
            f,
            [](hb_unicode_funcs_t*, hb_codepoint_t u, void*) {
                return static_cast<hb_unicode_combining_class_t>(glueProps(u).combining);
            },
            nullptr, nullptr);
        hb_unicode_funcs_set_mirroring_func(
            f, [](hb_unicode_funcs_t*, hb_codepoint_t u, void*) { return hb_codepoint_t{OrvBase::TChar(u).mirrored()}; },
            nullptr, nullptr);
        // Immutable and static, so every buffer from acquireBuffer shares one object for the
        // program's life.
        hb_unicode_funcs_make_immutable(f);
        return f;
    }();
    return funcs;
}

namespace {

// The key of the face's current size: scales, pixels per EM and transform.
void sizeKey(FT_Face face, std::int64_t (&key)[8]) {
    // Without a size the metric fields stay 0, so all size-less states with the same transform
    // share one key.
    for (std::int64_t& k : key) k = 0;
    if (face->size) {
        const FT_Size_Metrics& m = face->size->metrics;
        key[0] = m.x_scale;
        key[1] = m.y_scale;
        key[2] = m.x_ppem;
        key[3] = m.y_ppem;
    }
    FT_Matrix matrix;
    FT_Vector delta;
    // The transform is part of the key because it changes the advances FreeType reports.
    FT_Get_Transform(face, &matrix, &delta);
    key[4] = matrix.xx;
    key[5] = matrix.xy;
    key[6] = matrix.yx;
    key[7] = matrix.yy;
}

// Destroying the HarfBuzz font drops its reference to the HarfBuzz face it was made from, which
// may outlive the provider's current face after refresh.
void destroySize(TFreeTypeSizeData* size) {
    if (!size) return;
    if (size->font) hb_font_destroy(size->font);
    OrvBase::Free(size);
}

// Size data for the face's current size, with its HarfBuzz font; null without memory.
TFreeTypeSizeData* makeSize(CTypeface& typeface, CFreeTypeShaperProvider& provider, hb_face_t* hbFace) {
    FT_Face face = provider.face();
    // Engine memory, zeroed next so users, lastUse and the advance cache start empty.
    auto* size = static_cast<TFreeTypeSizeData*>(OrvBase::Alloc(static_cast<int>(sizeof(TFreeTypeSizeData))));
    if (!size) return nullptr;
    std::memset(size, 0, sizeof(TFreeTypeSizeData));
    size->typeface = &typeface;
    size->provider = &provider;
    sizeKey(face, size->key);
    hb_font_t* font = hb_font_create(hbFace);
    // HarfBuzz returns its empty singleton rather than null on failure; that font must not be kept
    // or destroyed as ours.
    if (font == hb_font_get_empty()) {
        OrvBase::Free(size);
        return nullptr;
    }
    size->font = font;
    // The size data is the font's user data, which is how nominalGlyph, advances and contourPoint
    // reach the typeface and provider.
    hb_font_set_funcs(font, fontFuncs(), size, nullptr);
    if (face->size) {
        const FT_Size_Metrics& m = face->size->metrics;
        // upem times the 16.16 scale yields pixels per em in 26.6. For example, upem 2048 at 16
        // ppem gives x_scale 2048·... = 16·64·65536/2048, and the result is 1024, so HarfBuzz
        // positions come out in 26.6 units like the advances.
        hb_font_set_scale(font, static_cast<int>(FT_MulFix(face->units_per_EM, m.x_scale)),
                          static_cast<int>(FT_MulFix(face->units_per_EM, m.y_scale)));
        hb_font_set_ppem(font, m.x_ppem, m.y_ppem);
    }
    return size;
}

}  // namespace

// Everything is freed regardless of users, so every shaper must have been given back first. Plans
// and sizes go before the face they were made on.
CFreeTypeShaperProvider::~CFreeTypeShaperProvider() {
    delete spare_;
    for (TFreeTypeSizeData*& size : sizes_) destroySize(size);
    for (hb_shape_plan_t* plan : plans_)
        if (plan) hb_shape_plan_destroy(plan);
    if (spareBuffer_) hb_buffer_destroy(spareBuffer_);
    if (hbFace_) hb_face_destroy(hbFace_);
}

TError CFreeTypeShaperProvider::setUp(TError& result, CTypeface& typeface, FT_FaceRec_* face,
                                      MFreeTypeFaceOwner* owner) {
    result.set(0);
    // Typefaces without OpenType scripts and non-SFNT faces keep hbFace_ null, so createShaper
    // later yields no shaper with result 0.
    if (!(typeface.spec.scripts & kOpenTypeScripts)) return result;
    // High bit set, serial in the upper half. shape ORs this into each glyph's low 16 bits, so
    // serial 3 and glyph 0x1234 give 0x80031234.
    tag_ = 0x80000000u | (static_cast<std::uint32_t>(typeface.serial) << 16);
    typeface_ = &typeface;
    face_ = face;
    owner_ = owner;
    if (!FT_IS_SFNT(face)) return result;
    // Cleared before the HarfBuzz face is made, because referenceTable reports memory failures
    // only through this flag.
    outOfMemory_ = false;
    hb_face_t* hbFace = makeFace();
    if (!hbFace) return result.set(OrvBase::kErrNoMemory), result;
    // These queries make HarfBuzz load GDEF, GSUB and GPOS through referenceTable. A face with
    // none of them is not kept, and the typeface then gets no shaper.
    const bool layout = hb_ot_layout_has_glyph_classes(hbFace) || hb_ot_layout_has_substitution(hbFace) ||
                        hb_ot_layout_has_positioning(hbFace);
    // A table that could not be read for want of memory is not known to be missing.
    if (outOfMemory_ || !layout) hb_face_destroy(hbFace);
    else hbFace_ = hbFace;
    // The flag is reset before returning, so a memory failure here does not leak into the next
    // shapeItem.
    if (outOfMemory_) result.set(OrvBase::kErrNoMemory);
    outOfMemory_ = false;
    return result;
}

// Tables are read lazily, on HarfBuzz's request, through referenceTable with the provider as user
// data. upem and glyph count are set from FreeType so HarfBuzz need not read them from head and
// maxp.
hb_face_t* CFreeTypeShaperProvider::makeFace() {
    hb_face_t* made = hb_face_create_for_tables(referenceTable, this, nullptr);
    if (made == hb_face_get_empty()) return nullptr;
    FT_Face ft = face();
    hb_face_set_upem(made, ft->units_per_EM);
    hb_face_set_glyph_count(made, static_cast<unsigned>(ft->num_glyphs));
    return made;
}

// Runs before each shaping after a memory failure marked the face stale. If the new face cannot be
// made, everything stays as it was and stale_ stays set, so the next item tries again.
bool CFreeTypeShaperProvider::refresh() {
    if (!stale_) return true;
    hb_face_t* made = makeFace();
    if (!made) return false;
    // Plans are bound to the old face, so all are dropped.
    for (hb_shape_plan_t*& plan : plans_) {
        if (plan) hb_shape_plan_destroy(plan);
        plan = nullptr;
    }
    for (TFreeTypeSizeData*& size : sizes_) {
        // Sizes still in use by a shaper are left alone. Their fonts keep the old face alive, and
        // shapeItem swaps them when it sees the face differ.
        if (size && size->users == 0) {
            destroySize(size);
            size = nullptr;
        }
    }
    hb_face_destroy(hbFace_);
    hbFace_ = made;
    stale_ = false;
    return true;
}

int CFreeTypeShaperProvider::loadGlyph(std::uint32_t glyph, std::int32_t flags) {
    // With an owner, loads go through it; otherwise FreeType is called on the face directly. Both
    // return FreeType error codes.
    return owner_ ? owner_->loadFaceGlyph(glyph, flags) : FT_Load_Glyph(face_, glyph, flags);
}

int CFreeTypeShaperProvider::loadTable(std::uint32_t tag, std::uint8_t* buffer, unsigned long* length) {
    return owner_ ? owner_->loadFaceTable(tag, buffer, length) : FT_Load_Sfnt_Table(face_, tag, 0, buffer, length);
}

// Finds the table entry for the current HarfBuzz face and FreeType size, or makes one. The entry
// it replaces is an empty slot if there is one, else the least recently used entry with no users.
// When every entry is in use, the new size is returned with owned set, and the caller must give it
// back through releaseSize so it is destroyed.
TFreeTypeSizeData* CFreeTypeShaperProvider::acquireSize(bool& owned) {
    owned = false;
    std::int64_t key[8];
    sizeKey(face(), key);
    TFreeTypeSizeData** free = nullptr;
    for (TFreeTypeSizeData*& size : sizes_) {
        // A key match alone is not enough: an entry whose font was made on a face that refresh
        // replaced is treated as different.
        if (size && hb_font_get_face(size->font) == hbFace_ && std::memcmp(size->key, key, sizeof(key)) == 0) {
            ++size->users;
            size->lastUse = ++clock_;
            return size;
        }
        // Once an empty slot is chosen it is kept over any unused entry, because the lastUse
        // comparison needs *free non-null. A later empty slot still replaces it.
        if (!size || size->users == 0)
            if (!free || !size || (*free && size->lastUse < (*free)->lastUse)) free = &size;
    }
    TFreeTypeSizeData* made = makeSize(*typeface_, *this, hbFace_);
    if (!made) return nullptr;
    made->users = 1;
    made->lastUse = ++clock_;
    if (free) {
        // destroySize ignores null, so an empty slot needs no special case.
        destroySize(*free);
        *free = made;
    } else {
        owned = true;
    }
    return made;
}

// Owned sizes are not in the table and are destroyed; table entries only lose a user and stay
// cached. A null size is ignored.
void CFreeTypeShaperProvider::releaseSize(TFreeTypeSizeData* size, bool owned) {
    if (owned)
        destroySize(size);
    else if (size)
        --size->users;
}

// One buffer is kept spare between shapers. Only a newly created buffer needs the Unicode
// callbacks set, because clearing contents keeps them.
hb_buffer_t* CFreeTypeShaperProvider::acquireBuffer() {
    hb_buffer_t* buffer = spareBuffer_;
    spareBuffer_ = nullptr;
    if (buffer) return buffer;
    buffer = hb_buffer_create();
    // HarfBuzz's failed buffer is inert but still destroyed.
    if (!hb_buffer_allocation_successful(buffer)) {
        hb_buffer_destroy(buffer);
        return nullptr;
    }
    hb_buffer_set_unicode_funcs(buffer, EngineUnicodeFuncs());
    return buffer;
}

void CFreeTypeShaperProvider::releaseBuffer(hb_buffer_t* buffer) {
    if (!buffer) return;
    // Only one spare is kept; further buffers are destroyed.
    if (spareBuffer_) {
        hb_buffer_destroy(buffer);
        return;
    }
    // clear_contents, not reset, so the engine Unicode callbacks set in acquireBuffer survive.
    hb_buffer_clear_contents(buffer);
    spareBuffer_ = buffer;
}

hb_shape_plan_t* CFreeTypeShaperProvider::plan(const hb_segment_properties_t& properties, hb_shape_plan_t*& made) {
    // Every item is shaped left to right without features or a language: the script decides.
    made = nullptr;
    const auto script = static_cast<std::uint32_t>(properties.script);
    // The first kPlans scripts seen each get a cached plan in a slot until refresh clears them. A
    // script that finds no free slot gets a plan made for this one call, returned also through
    // made so the caller destroys it after executing.
    for (int k = 0; k < kPlans; ++k) {
        if (plans_[k] && planScripts_[k] == script) return plans_[k];
        if (!plans_[k]) {
            plans_[k] = hb_shape_plan_create_cached2(hbFace_, &properties, nullptr, 0, nullptr, 0, nullptr);
            planScripts_[k] = script;
            return plans_[k];
        }
    }
    made = hb_shape_plan_create_cached2(hbFace_, &properties, nullptr, 0, nullptr, 0, nullptr);
    return made;
}

// Advance of one glyph at the face's current size, using the same cache as HarfBuzz. Returns 0
// when size data cannot be made.
std::int32_t CFreeTypeShaperProvider::glyphAdvance(std::uint32_t glyph) {
    bool owned = false;
    TFreeTypeSizeData* size = acquireSize(owned);
    if (!size) return 0;
    std::int32_t advance = advanceOf(*size, glyph);
    releaseSize(size, owned);
    return advance;
}

MShaper* CFreeTypeShaperProvider::createShaper(TError& result, const TShapingRange& range) {
    result.set(0);
    // No HarfBuzz face means this typeface is not shaped here. The caller gets null with result 0,
    // unlike the out-of-memory case below.
    if (!hbFace_) return nullptr;
    CFreeTypeShaper* shaper = spare_;
    spare_ = nullptr;
    // The spare shaper is reused with begin, which acquires a size again since end released it.
    if (shaper)
        shaper->begin(range);
    else
        shaper = new CFreeTypeShaper(*this, range);
    // A shaper whose setup did not complete is deleted and reported as out of memory.
    if (shaper && !shaper->valid()) {
        delete shaper;
        shaper = nullptr;
    }
    if (!shaper) result.set(OrvBase::kErrNoMemory);
    return shaper;
}

void CFreeTypeShaperProvider::releaseShaper(MShaper* shaper) {
    // The last one given back is kept for the next run, with its buffer and arrays.
    auto* ours = static_cast<CFreeTypeShaper*>(shaper);
    // end releases the size now; the buffer and item block stay with the spare for reuse. Any
    // second shaper given back while a spare exists is deleted.
    if (ours && !spare_) {
        ours->end();
        spare_ = ours;
        return;
    }
    delete ours;
}

CFreeTypeShaper::CFreeTypeShaper(CFreeTypeShaperProvider& provider, const TShapingRange& range)
    : provider_(provider), tag_(provider.tag_) {
    buffer_ = provider_.acquireBuffer();
    begin(range);
}

CFreeTypeShaper::~CFreeTypeShaper() {
    // Releases the size first, then the item block; the buffer goes back to the provider and may
    // become its spare.
    end();
    OrvBase::Free(block_);
    provider_.releaseBuffer(buffer_);
}

void CFreeTypeShaper::begin(const TShapingRange& range) {
    text_ = range.start;
    // A null start or an end not past the start gives length 0, and shape then returns false for
    // every cursor.
    textLength_ = range.start && range.end > range.start ? static_cast<std::int32_t>(range.end - range.start) : 0;
    // Glyph arrays from the previous run point into the block but describe other text, so they are
    // dropped. The block itself is kept.
    releaseItem();
    itemShaped_ = false;
    itemLength_ = 0;
    itemPos_ = 0;
    // Items are found from the text's start; where the run starts at a change of script (its
    // first code point and the one before it of two scripts, neither inherited), an item starts
    // there whatever came before, so the walk may start there.
    const std::int64_t run = range.runStart - range.start;
    // Otherwise items are walked from index 0, so a run sees the same item boundaries as the runs
    // before it.
    if (text_ && run > 0 && run < textLength_) {
        const std::uint16_t before = text_[run - 1], first = text_[run];
        // Surrogate units are not checked: a run starting inside or next to a surrogate pair
        // starts the walk from the text's start.
        if ((before < 0xD800 || before >= 0xE000) && (first < 0xD800 || first >= 0xE000)) {
            const std::uint32_t a = glueProps(before).script, b = glueProps(first).script;
            if (a != HB_SCRIPT_INHERITED && b != HB_SCRIPT_INHERITED && a != b) itemPos_ = static_cast<std::int32_t>(run);
        }
    }
    // May be null for want of memory; shapeItem tries again.
    size_ = provider_.acquireSize(ownedSize_);
}

void CFreeTypeShaper::end() {
    provider_.releaseSize(size_, ownedSize_);
    size_ = nullptr;
    ownedSize_ = false;
}

void CFreeTypeShaper::releaseItem() {
    glyphs_ = nullptr;
    offsets_ = nullptr;
    logClusters_ = nullptr;
    glyphCount_ = 0;
}

// Moves past the current item and finds the next one starting right after it. Text is not shaped
// here; shapeItem does that when a cluster in the item is first asked for.
void CFreeTypeShaper::nextItem() {
    releaseItem();
    itemShaped_ = false;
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
    // The first code point never breaks, because script is still INHERITED, nonStarters is at most
    // 1 and length is 0. So each item holds at least one code point and the walk always makes
    // progress.
    while (i < textLength_) {
        std::uint32_t c = text_[i];
        int units = 1;
        // Only a well-formed pair is combined; a lone surrogate is taken as one unit with its own
        // properties.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < textLength_ && text_[i + 1] >= 0xDC00 && text_[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text_[i + 1] - 0xDC00u);
            units = 2;
        }
        const TGlueProps props = glueProps(c);
        auto s = static_cast<hb_script_t>(props.script);
        // Inherited code points (marks) take the item's script; the first other script fixes it,
        // and a different script ends the item before that code point.
        if (s != HB_SCRIPT_INHERITED) {
            if (script == HB_SCRIPT_INHERITED)
                script = s;
            else if (s != script)
                break;
        }
        const int combining = props.combining;
        const bool starter = combining == 0 && !props.continuing;
        nonStarters = starter ? 0 : nonStarters + 1;
        // The 31st non-starter in a row is left out and starts the next item, where the count
        // restarts from 0.
        if (nonStarters > kMaxNonStarters) break;
        const std::int32_t length = i - itemPos_;
        // For 1500 plain letters: at i = 1024 the length is 1024 and the letter is a starter, so
        // the item is 1024 units and the next starts at 1024. A cluster still open at 2048 is
        // split there.
        if (length >= kMaxItemUnits || (length >= kItemUnits && starter && !afterVirama)) break;
        afterVirama = combining == kViramaClass;
        i += units;
    }
    itemLength_ = i - itemPos_;
    // An item made only of inherited code points is shaped as COMMON.
    itemScript_ = script == HB_SCRIPT_INHERITED ? HB_SCRIPT_COMMON : script;
}

bool CFreeTypeShaper::shapeItem() {
    // Short of memory: the item stays unshaped, and what HarfBuzz may have kept of a table it
    // could not read goes with the HarfBuzz face, which is made again before the next try.
    auto fail = [this] {
        releaseItem();
        itemShaped_ = false;
        provider_.stale_ = true;
        failure_ = OrvBase::kErrNoMemory;
        return false;
    };
    // After a memory failure the HarfBuzz face is remade first, so tables that failed to load
    // before are read again.
    if (!provider_.refresh()) return fail();
    // The size data: none after a run begun or an acquire failed for want of memory, or of an
    // older HarfBuzz face.
    if (!size_ || hb_font_get_face(size_->font) != provider_.hbFace_) {
        provider_.releaseSize(size_, ownedSize_);
        size_ = provider_.acquireSize(ownedSize_);
        if (!size_) return fail();
    }
    // Set before shaping, so a failure after this point leaves the item unshaped only through
    // fail, and a bound hit below leaves it shaped with no glyphs.
    itemShaped_ = true;
    // Cleared so the check below sees only table and glyph loads that fail during this item.
    provider_.outOfMemory_ = false;
    hb_buffer_clear_contents(buffer_);
    // The whole text goes in as context with only the item's units added. HarfBuzz then sees
    // neighbours at item edges, and cluster values are offsets into the whole text.
    hb_buffer_add_utf16(buffer_, text_, textLength_, static_cast<unsigned>(itemPos_), itemLength_);
    hb_buffer_set_direction(buffer_, HB_DIRECTION_LTR);
    hb_buffer_set_script(buffer_, static_cast<hb_script_t>(itemScript_));
    hb_buffer_set_cluster_level(buffer_, HB_BUFFER_CLUSTER_LEVEL_DEFAULT);
    hb_segment_properties_t properties;
    hb_buffer_get_segment_properties(buffer_, &properties);
    hb_shape_plan_t* made = nullptr;
    hb_shape_plan_t* plan = provider_.plan(properties, made);
    const bool executed = plan && hb_shape_plan_execute(plan, size_->font, buffer_, nullptr, 0);
    if (made) hb_shape_plan_destroy(made);
    // Counts are updated even when shaping fails.
    TShapingCounts& counts = provider_.counts_;
    counts.items += 1;
    counts.units += itemLength_;
    if (itemLength_ > counts.longestItem) counts.longestItem = itemLength_;
    // A memory failure in referenceTable or a glyph load is counted as failure even if HarfBuzz
    // reports success, since a table it could not read would look missing.
    if (!executed || provider_.outOfMemory_ || !hb_buffer_allocation_successful(buffer_)) return fail();
    unsigned n = hb_buffer_get_length(buffer_);
    // Empty output, or too many glyphs for 16-bit cluster entries, leaves glyphs_ null. The item
    // stays marked shaped, so shape returns false for it without retrying.
    if (n == 0 || n >= kUnset) return true;
    // One block holds three arrays: 4-byte glyph ids, x/y offset pairs of 8 bytes per glyph, and
    // 2-byte cluster entries per unit. For 5 glyphs and 7 units that is 20 + 40 + 16 = 76 bytes.
    int glyphBytes = roundUp4(4 * static_cast<int>(n)), offsetBytes = 8 * static_cast<int>(n);
    int bytes = glyphBytes + offsetBytes + roundUp4(2 * itemLength_);
    if (bytes > blockBytes_) {
        // Grows to at least double the old size, so items growing slowly do not reallocate each
        // time. The old contents are not copied since every array is rewritten below.
        const int wanted = std::max(bytes, 2 * blockBytes_);
        OrvBase::Free(block_);
        blockBytes_ = 0;
        block_ = OrvBase::Alloc(wanted);
        // blockBytes_ is already 0, so the next attempt allocates again.
        if (!block_) return fail();
        blockBytes_ = wanted;
    }
    auto* base = static_cast<std::uint8_t*>(block_);
    glyphs_ = reinterpret_cast<std::uint32_t*>(base);
    offsets_ = reinterpret_cast<std::int32_t*>(base + glyphBytes);
    logClusters_ = reinterpret_cast<std::uint16_t*>(base + glyphBytes + offsetBytes);
    glyphCount_ = static_cast<std::int32_t>(n);

    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer_, nullptr);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer_, nullptr);
    // logClusters_[k] becomes the index of the first glyph of the cluster containing unit k.
    for (std::int32_t k = 0; k < itemLength_; ++k) logClusters_[k] = kUnset;
    std::int64_t previous = -1;
    for (unsigned g = 0; g < n; ++g) {
        glyphs_[g] = info[g].codepoint;
        offsets_[2 * g] = pos[g].x_offset;
        offsets_[2 * g + 1] = -pos[g].y_offset;  // y down
        std::int64_t c = std::int64_t{info[g].cluster} - itemPos_;
        // Only the first glyph of each cluster is recorded. Clusters outside the item, which
        // cannot arise from units added here, are ignored.
        if (c != previous && c >= 0 && c < itemLength_ && logClusters_[c] == kUnset)
            logClusters_[c] = static_cast<std::uint16_t>(g);
        previous = c;
    }
    // Units inside a cluster (and any HarfBuzz did not name) belong to the cluster before them.
    for (std::int32_t k = 0; k < itemLength_; ++k)
        if (logClusters_[k] == kUnset) logClusters_[k] = k ? logClusters_[k - 1] : 0;
    return true;
}

// Gives the glyphs of the cluster starting at cursor and advances cursor past its units. Items are
// walked only forward: a cursor before the current item returns false. failure_ is reset each call
// and set to out of memory only by shapeItem, so a caller can tell a memory failure from no
// result.
bool CFreeTypeShaper::shape(const std::uint16_t*& cursor, const TShapingRange& range, TGlyphCluster& out) {
    failure_ = 0;
    std::int64_t a = cursor - text_;
    if (!text_ || a < 0 || a >= textLength_) return false;
    while (a >= itemPos_ + itemLength_ && itemPos_ + itemLength_ < textLength_) nextItem();
    if (a < itemPos_ || a >= itemPos_ + itemLength_) return false;
    if (!itemShaped_ && !shapeItem()) return false;
    if (!glyphs_) return false;
    std::int32_t i = static_cast<std::int32_t>(a) - itemPos_;
    std::uint16_t first = logClusters_[i];
    std::int32_t n = 1;
    while (i + n < itemLength_ && logClusters_[i + n] == first) ++n;
    std::int32_t last = i + n < itemLength_ ? logClusters_[i + n] : glyphCount_;
    // A following cluster whose first glyph is not after this one's yields false instead of an
    // empty or reversed glyph range.
    if (last <= first) return false;
    std::int32_t limit = static_cast<std::int32_t>(range.runEnd - cursor);
    // The cluster is clipped to the run's end, so cursor never passes runEnd; its glyphs are still
    // all given.
    if (n > limit) n = limit;
    if (n <= 0) return false;
    out.count = 0;
    // Glyphs past kMaxClusterGlyphs are dropped.
    for (std::int32_t g = first; g < last && out.count < kMaxClusterGlyphs; ++g) {
        // Only the low 16 bits of the glyph id are kept, with the provider tag in the upper bits.
        out.codes[out.count] = static_cast<std::int32_t>((glyphs_[g] & 0xFFFF) | tag_);
        out.placements[out.count] = {0, offsets_[2 * g], offsets_[2 * g + 1], 1};
        ++out.count;
    }
    cursor += n;
    return true;
}

}  // namespace OrvRender
