// OpenType glue: which faces get a HarfBuzz face, and the clusters of the FreeType shaper against
// HarfBuzz's own FreeType fonts (hb-ft) shaping the same text.
#include <gtest/gtest.h>

#include <hb-ft.h>
#include <hb.h>

#include <random>
#include <string>
#include <vector>

#include "desc_rasterizer.h"
#include "ft_rasterizer.h"
#include "glue_face.h"
#include "render/or_ft_shaper.h"
#include "render_freetype.h"
#include "sfnt_writer.h"

using namespace OrvRender;
using OrvBase::TError;

namespace {

const char* kLohit = "/usr/share/fonts/truetype/lohit-devanagari/Lohit-Devanagari.ttf";
const char* kGaruda = "/usr/share/fonts/truetype/tlwg/Garuda.ttf";
const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr int kSize = 32;

// Owns an engine with the test FreeType rasterizer registered at construction. It also keeps every
// byte buffer handed to loadFont in data for the fixture's lifetime. Growing the outer vector
// moves the inner vectors but not their heap buffers, so earlier memory pointers stay valid.
struct Fixture {
    Fixture() { e.engine.collection->addRasterizer(r, new ztest::FtRasterizer); }
    // Loads an in-memory font and returns its first typeface sized to kSize. It returns null when
    // the engine reports an error code or gives no resource, so callers check the pointer before
    // use.
    CTypeface* load(const std::vector<std::uint8_t>& bytes) {
        data.push_back(bytes);
        OrvBase::TFontSource src{};
        src.kind = OrvBase::TFontSource::kMemory;
        src.memory = data.back().data();
        src.length = static_cast<std::int32_t>(data.back().size());
        src.copy = true;
        CFontResource* res = nullptr;
        e.engine.loadFont(r, src, res, nullptr, false, 0, 0, 0);
        if (r.code() || !res) return nullptr;
        CTypeface* face = res->typeface(0);
        // The spec is copied so that only the requested size changes; configure then receives a
        // fresh spec id from the engine.
        TFontSpec spec = face->spec;
        spec.request.size = kSize;
        face->configure(e.engine, spec, e.engine.nextSpecId());
        return face;
    }
    CTypeface* load(const char* path) { return load(ztest::ReadFileBytes(path)); }

    ztest::FontEngine e;
    TError r;
    std::vector<std::vector<std::uint8_t>> data;
};

// One shaped cluster: units is how many UTF-16 units it consumed, and offsets holds two entries
// per glyph. The defaulted equality compares all three members, which is what ASSERT_EQ on two
// cluster vectors relies on.
struct Cluster {
    int units;
    std::vector<std::uint32_t> glyphs;
    std::vector<std::int32_t> offsets;  // dx, dy (y down)
    bool operator==(const Cluster&) const = default;
};

// Prints a cluster as {units: glyph@dx,dy ...} so failed comparisons are readable. It assumes
// offsets has twice as many entries as glyphs, which both producers keep.
std::ostream& operator<<(std::ostream& os, const Cluster& c) {
    os << "{" << c.units << ":";
    for (std::size_t i = 0; i < c.glyphs.size(); ++i)
        os << " " << c.glyphs[i] << "@" << c.offsets[2 * i] << "," << c.offsets[2 * i + 1];
    return os << "}";
}

// Every cluster of the text through the face's shaper (glyph indices without the tag).
std::vector<Cluster> ShapeAll(CTypeface& face, const std::u16string& text, bool* unhandled = nullptr) {
    auto* units = reinterpret_cast<const std::uint16_t*>(text.data());
    TShapingRange range;
    // The whole string is both the range and the run, so the shaper may consume clusters up to the
    // last unit.
    range.start = range.runStart = units;
    range.end = range.runEnd = units + text.size();
    TError r;
    // createShaper gives null for faces without a shaper, and the function then returns an empty
    // vector.
    MShaper* shaper = face.createShaper(r, range);
    std::vector<Cluster> out;
    if (!shaper) return out;
    const std::uint16_t* cursor = units;
    // Each successful shape call moves cursor past one cluster, and the distance moved becomes its
    // units. A false return sets *unhandled when given and stops; clusters already shaped are
    // kept.
    while (cursor < range.runEnd) {
        TGlyphCluster c;
        const std::uint16_t* before = cursor;
        if (!shaper->shape(cursor, range, c)) {
            if (unhandled) *unhandled = true;
            break;
        }
        Cluster k{static_cast<int>(cursor - before), {}, {}};
        for (int i = 0; i < c.count; ++i) {
            // A code's high half must be 0x8000 plus the face serial, for example 0x8003 for
            // serial 3. Only the low half, the glyph index, is stored, so results compare with
            // HarfBuzz glyph ids.
            EXPECT_EQ(static_cast<std::uint32_t>(c.codes[i]) & 0xFFFF0000u,
                      0x80000000u | (static_cast<std::uint32_t>(face.serial) << 16));
            // Only this placement form is accepted, so dx and dy can be compared as-is with the
            // oracle's offsets.
            EXPECT_EQ(c.placements[i].kind, 0);
            EXPECT_EQ(c.placements[i].pixelUnits, 1);
            k.glyphs.push_back(static_cast<std::uint32_t>(c.codes[i]) & 0xFFFF);
            k.offsets.push_back(c.placements[i].dx);
            k.offsets.push_back(c.placements[i].dy);
        }
        out.push_back(k);
    }
    // The shaper is released even when the loop stopped on an unhandled cluster.
    face.releaseShaper(shaper);
    return out;
}

// HarfBuzz through its own FreeType font at the same size, hinted loads as the glue's.
std::vector<Cluster> Oracle(const char* path, const std::u16string& text, hb_script_t script) {
    // Each call uses its own FreeType library. The char size kSize*64 in 26.6 at 72 dpi is 32
    // pixels, the same size Fixture requests. FT_Done_FreeType at the end also frees the face.
    FT_Library lib;
    FT_Init_FreeType(&lib);
    FT_Face face;
    EXPECT_EQ(FT_New_Face(lib, path, 0, &face), 0);
    FT_Set_Char_Size(face, kSize * 64, kSize * 64, 72, 72);
    hb_font_t* font = hb_ft_font_create_referenced(face);
    hb_ft_font_set_load_flags(font, FT_LOAD_DEFAULT);
    hb_buffer_t* buf = hb_buffer_create();
    // Uses the engine's Unicode functions, so both sides classify characters alike and differences
    // come from shaping alone.
    hb_buffer_set_unicode_funcs(buf, EngineUnicodeFuncs());
    hb_buffer_add_utf16(buf, reinterpret_cast<const std::uint16_t*>(text.data()), static_cast<int>(text.size()), 0,
                        static_cast<int>(text.size()));
    // Direction and script are set explicitly, matching the script the generated text was built
    // from.
    hb_buffer_set_direction(buf, HB_DIRECTION_LTR);
    hb_buffer_set_script(buf, script);
    hb_shape(font, buf, nullptr, 0);
    unsigned n = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, nullptr);
    std::vector<Cluster> out;
    for (unsigned g = 0; g < n; ++g) {
        // A new Cluster starts whenever the cluster value changes. Glyphs past twelve in one
        // cluster are dropped, matching the cap SingleClusters expects from the face's shaper.
        if (g == 0 || info[g].cluster != info[g - 1].cluster) out.push_back({0, {}, {}});
        if (out.back().glyphs.size() < 12) {
            out.back().glyphs.push_back(info[g].codepoint);
            out.back().offsets.push_back(pos[g].x_offset);
            // HarfBuzz offsets grow upward, so y is negated to match the y-down offsets of
            // Cluster.
            out.back().offsets.push_back(-pos[g].y_offset);
        }
    }
    // Units per cluster from the cluster values.
    std::vector<unsigned> starts;
    // Each cluster's units are the next start minus its own, and the last cluster runs to the text
    // size. For example, starts {0,3} in a 5-unit text give units 3 and 2.
    for (unsigned g = 0; g < n; ++g)
        if (g == 0 || info[g].cluster != info[g - 1].cluster) starts.push_back(info[g].cluster);
    for (std::size_t k = 0; k < out.size(); ++k)
        out[k].units = static_cast<int>((k + 1 < starts.size() ? starts[k + 1] : text.size()) - starts[k]);
    hb_buffer_destroy(buf);
    hb_font_destroy(font);
    FT_Done_FreeType(lib);
    return out;
}

// DejaVu carries none of the OpenType script bits and gets no shaper. Its createShaper returns
// null while leaving the error code at zero, so a missing shaper is not an error.
TEST(FreeTypeShaper, WhichFacesGetAHarfBuzzFace) {
    Fixture f;
    CTypeface* dejavu = f.load(kDejaVu);
    ASSERT_NE(dejavu, nullptr);
    EXPECT_EQ(dejavu->spec.scripts & kOpenTypeScripts, 0u);
    EXPECT_FALSE(dejavu->hasShaper());
    TShapingRange range;
    EXPECT_EQ(dejavu->createShaper(f.r, range), nullptr);
    EXPECT_EQ(f.r.code(), 0);
    for (const char* path : {kGaruda, kLohit}) {
        CTypeface* face = f.load(path);
        ASSERT_NE(face, nullptr) << path;
        EXPECT_TRUE(face->hasShaper()) << path;
    }
    // GSUB alone is enough.
    auto bytes = ztest::DropSfntTables(ztest::ReadFileBytes(kLohit), {"GPOS", "GDEF"});
    CTypeface* gsubOnly = f.load(bytes);
    ASSERT_NE(gsubOnly, nullptr);
    EXPECT_TRUE(gsubOnly->hasShaper());
    // Without any layout table: no face.
    auto bare = ztest::DropSfntTables(ztest::ReadFileBytes(kLohit), {"GPOS", "GDEF", "GSUB"});
    CTypeface* none = f.load(bare);
    ASSERT_NE(none, nullptr);
    EXPECT_FALSE(none->hasShaper());
}

TEST(FreeTypeShaper, SingleClusters) {
    Fixture f;
    CTypeface* lohit = f.load(kLohit);
    ASSERT_NE(lohit, nullptr);
    // One base followed by 13 copies of U+0951, 14 units in all.
    std::u16string marks = u"\u0915";
    for (int i = 0; i < 13; ++i) marks += u'\u0951';
    struct Case {
        std::u16string text;
        int units;
        std::size_t glyphs;
    } cases[] = {
        {u"\u0915\u094D\u0937", 3, 1},  // the conjunct KSSA: one ligature glyph
        {marks, 14, 12},                  // a base with 13 marks keeps twelve glyphs
    };
    // Each case must come out as one cluster spanning the whole text. The glyph count checks the
    // ligature case and the twelve-glyph cap.
    for (const Case& c : cases) {
        auto clusters = ShapeAll(*lohit, c.text);
        ASSERT_EQ(clusters.size(), 1u);
        EXPECT_EQ(clusters[0].units, c.units);
        EXPECT_EQ(clusters[0].glyphs.size(), c.glyphs);
    }
}

TEST(FreeTypeShaper, CursorStopsAtRunEndAndMarksContinueTheItem) {
    Fixture f;
    CTypeface* lohit = f.load(kLohit);
    ASSERT_NE(lohit, nullptr);
    // Latin then Devanagari: two items; a run end inside the conjunct cuts the units consumed.
    std::u16string text = u"ab\u0915\u094D\u0937";
    auto* units = reinterpret_cast<const std::uint16_t*>(text.data());
    TShapingRange range;
    range.start = range.runStart = units;
    range.end = units + text.size();
    // runEnd falls between KA and the virama, while end still covers the full conjunct, so context
    // reaches past the run.
    range.runEnd = units + 3;
    TError r;
    MShaper* shaper = lohit->createShaper(r, range);
    ASSERT_NE(shaper, nullptr);
    const std::uint16_t* cursor = units + 2;
    TGlyphCluster c;
    ASSERT_TRUE(shaper->shape(cursor, range, c));
    // The cursor stops at runEnd after one unit, not the three units the conjunct spans.
    EXPECT_EQ(cursor, units + 3);
    EXPECT_EQ(c.count, 1);
    // At the end of the text shape returns false.
    EXPECT_FALSE(shaper->shape(cursor = units + text.size(), range, c));
    lohit->releaseShaper(shaper);
}

// Builds 1 to 6 syllables. Each has a consonant, a one-in-three chance of virama plus a second
// consonant, and a one-in-two chance of a sign from vowels. sizeof/2-1 drops the terminating null:
// consonants has 23 elements, 46 bytes, giving 22 choices.
std::u16string RandomDevanagari(std::mt19937& rng) {
    static const char16_t consonants[] = u"\u0915\u0916\u0917\u0918\u091A\u091C\u091F\u0921\u0924\u0926\u0928\u092A\u092C\u092E\u092F\u0930\u0932\u0935\u0936\u0937\u0938\u0939";
    static const char16_t vowels[] = u"\u093E\u093F\u0940\u0941\u0942\u0947\u0948\u094B\u094C\u0902\u0901\u0903";
    std::u16string s;
    int syllables = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < syllables; ++k) {
        s += consonants[rng() % (sizeof(consonants) / 2 - 1)];
        if (rng() % 3 == 0) {
            s += u'\u094D';
            s += consonants[rng() % (sizeof(consonants) / 2 - 1)];
        }
        if (rng() % 2) s += vowels[rng() % (sizeof(vowels) / 2 - 1)];
    }
    return s;
}

std::u16string RandomThai(std::mt19937& rng) {
    std::u16string s;
    int n = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) {
        if (rng() % 5 == 0) s += static_cast<char16_t>(0x0E40 + rng() % 5);  // leading vowel
        s += static_cast<char16_t>(0x0E01 + rng() % 0x2E);                  // consonant
        // Picks either U+0E31 or one of U+0E34..U+0E3A, since 3 + rng()%7 ranges over 3..9.
        if (rng() % 2) s += static_cast<char16_t>(0x0E31 + (rng() % 2 ? 0 : 3 + rng() % 7));  // above/below
        if (rng() % 2) s += static_cast<char16_t>(0x0E48 + rng() % 4);                        // tone
        if (rng() % 4 == 0) s += u'\u0E32';
    }
    return s;
}

TEST(FreeTypeShaper, RandomTextMatchesHarfBuzzOverFreeType) {
    Fixture f;
    CTypeface* lohit = f.load(kLohit);
    CTypeface* garuda = f.load(kGaruda);
    ASSERT_NE(lohit, nullptr);
    ASSERT_NE(garuda, nullptr);
    // The fixed seed makes the 300 strings per script reproducible, and << i names the failing
    // iteration.
    std::mt19937 rng(42);
    for (int i = 0; i < 300; ++i) {
        std::u16string deva = RandomDevanagari(rng);
        ASSERT_EQ(ShapeAll(*lohit, deva), Oracle(kLohit, deva, HB_SCRIPT_DEVANAGARI)) << i;
        std::u16string thai = RandomThai(rng);
        ASSERT_EQ(ShapeAll(*garuda, thai), Oracle(kGaruda, thai, HB_SCRIPT_THAI)) << i;
    }
}

// HarfBuzz's cost grows with the square of a cluster's length: a base with 100,000 marks reaches
// it in items of at most 30 marks, every unit shaped once, the cursor consuming all of them; a
// long item of ordinary syllables without a break is cut too.
TEST(FreeTypeShaper, WhatReachesHarfBuzzIsBounded) {
    // Drives a GlueFace directly over a 16-pixel FreeType face with the given script bits, so the
    // provider's counts can be read.
    ztest::FontEngine e;
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    struct Case {
        const char* path;
        std::uint32_t scripts;
        std::u16string text;
        std::int32_t longest;
    };
    std::mt19937 rng(7);
    std::u16string thai;
    while (thai.size() < 10000) thai += RandomThai(rng);
    std::vector<Case> cases = {
        {kGaruda, 1u << 18, u"\u0E01" + std::u16string(100000, u'\u0E48'), 31},
        {kLohit, 1u << 8, u"\u0915" + std::u16string(100000, u'\u0951'), 31},
        {kGaruda, 1u << 18, thai, 2048},
    };
    for (const Case& c : cases) {
        FT_Face face;
        ASSERT_EQ(FT_New_Face(lib, c.path, 0, &face), 0);
        FT_Set_Pixel_Sizes(face, 0, 16);
        ztest::GlueFace glue(e.engine, face, c.scripts);
        auto* units = reinterpret_cast<const std::uint16_t*>(c.text.data());
        TShapingRange range;
        range.start = range.runStart = units;
        range.end = range.runEnd = units + c.text.size();
        TError r;
        MShaper* shaper = glue.provider.createShaper(r, range);
        ASSERT_NE(shaper, nullptr) << c.path;
        const std::uint16_t* cursor = units;
        TGlyphCluster cluster;
        // Shapes until failure or run end. The cursor must then sit at runEnd, and counts.units
        // must equal the text length, so every unit was shaped exactly once.
        while (cursor < range.runEnd && shaper->shape(cursor, range, cluster)) {}
        glue.provider.releaseShaper(shaper);
        EXPECT_EQ(cursor, range.runEnd) << c.path;
        const TShapingCounts& counts = glue.provider.counts();
        EXPECT_EQ(counts.units, static_cast<std::int64_t>(c.text.size())) << c.path;
        EXPECT_LE(counts.longestItem, c.longest) << c.path;
        EXPECT_GE(counts.longestItem, c.longest / 2) << c.path;
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
}

// The advances HarfBuzz is given are kept per face size and transform across shapers; each equals
// a fresh load with the default flags, also after the face went through other sizes (more than
// the provider keeps) and back.
TEST(FreeTypeShaper, KeptAdvancesEqualFreshLoads) {
    ztest::FontEngine e;
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face, fresh;
    ASSERT_EQ(FT_New_Face(lib, kGaruda, 0, &face), 0);
    ASSERT_EQ(FT_New_Face(lib, kGaruda, 0, &fresh), 0);
    // face goes through the glue while fresh, a second face on the same file, supplies the
    // expected values.
    ztest::GlueFace glue(e.engine, face, 1u << 18);
    const FT_Matrix shear{0x10000, 0x366A, 0, 0x10000};
    int compared = 0;
    // Sizes repeat within a pass (16 twice) and across both passes, each with no transform and
    // with shear. Kept advances are therefore read back after the face visited other sizes.
    for (int pass = 0; pass < 2; ++pass)
        for (int pixels : {9, 13, 16, 23, 40, 16})
            for (const FT_Matrix* matrix : {static_cast<const FT_Matrix*>(nullptr), &shear}) {
                // Both faces get the same size and transform before every comparison; a null
                // matrix resets FreeType to identity.
                for (FT_Face f : {face, fresh}) {
                    FT_Set_Pixel_Sizes(f, 0, static_cast<FT_UInt>(pixels));
                    FT_Set_Transform(f, const_cast<FT_Matrix*>(matrix), nullptr);
                }
                for (FT_UInt g = 0; g < static_cast<FT_UInt>(fresh->num_glyphs); g += 3) {
                    // A glyph that fails to load is expected to report advance 0.
                    const FT_Pos expected = FT_Load_Glyph(fresh, g, FT_LOAD_DEFAULT) == 0 ? fresh->glyph->advance.x : 0;
                    ASSERT_EQ(glue.provider.glyphAdvance(g), expected) << pixels << " " << g;
                    ++compared;
                }
            }
    // Guards against the loops comparing almost nothing, for example if the font had very few
    // glyphs.
    EXPECT_GT(compared, 1000);
    FT_Done_Face(face);
    FT_Done_Face(fresh);
    FT_Done_FreeType(lib);
}

TEST(FreeTypeShaper, CategoriesMapByName) {
    struct Case {
        std::uint32_t code;
        hb_unicode_general_category_t category;
    } cases[] = {
        {'a', HB_UNICODE_GENERAL_CATEGORY_LOWERCASE_LETTER},  {'A', HB_UNICODE_GENERAL_CATEGORY_UPPERCASE_LETTER},
        {0x01C5, HB_UNICODE_GENERAL_CATEGORY_TITLECASE_LETTER}, {0x02B0, HB_UNICODE_GENERAL_CATEGORY_MODIFIER_LETTER},
        {0x0915, HB_UNICODE_GENERAL_CATEGORY_OTHER_LETTER},   {0x094D, HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK},
        {0x093E, HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK},    {0x20DD, HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK},
        {'5', HB_UNICODE_GENERAL_CATEGORY_DECIMAL_NUMBER},     {' ', HB_UNICODE_GENERAL_CATEGORY_SPACE_SEPARATOR},
        {0x200D, HB_UNICODE_GENERAL_CATEGORY_FORMAT},          {'(', HB_UNICODE_GENERAL_CATEGORY_OPEN_PUNCTUATION},
        {0x00AB, HB_UNICODE_GENERAL_CATEGORY_INITIAL_PUNCTUATION}, {'+', HB_UNICODE_GENERAL_CATEGORY_MATH_SYMBOL},
        {0xE000, HB_UNICODE_GENERAL_CATEGORY_PRIVATE_USE},
    };
    // The engine's Unicode functions must report the general categories, mirroring and combining
    // class HarfBuzz relies on for these sample code points.
    hb_unicode_funcs_t* funcs = EngineUnicodeFuncs();
    for (const Case& c : cases) EXPECT_EQ(hb_unicode_general_category(funcs, c.code), c.category) << std::hex << c.code;
    EXPECT_EQ(hb_unicode_mirroring(funcs, '('), static_cast<hb_codepoint_t>(')'));
    EXPECT_EQ(hb_unicode_combining_class(funcs, 0x094D), HB_UNICODE_COMBINING_CLASS_VIRAMA);
}

}  // namespace
