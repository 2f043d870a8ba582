// The shaper chain: runs, reversal, case mapping, the simple, Arabic, Thai and font-based
// shapers and cluster positioning; Arabic forms and Thai clusters against HarfBuzz.
#include <gtest/gtest.h>

#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "desc_rasterizer.h"
#include "ft_rasterizer.h"
#include "render/or_arabic.h"
#include "render/or_engine.h"
#include "render/or_shaper.h"
#include "render/or_thai.h"
#include "render_test_support.h"
#include "sfnt_writer.h"

using namespace OrvRender;
using OrvBase::TError;
using OrvBase::TPoint;
using OrvBase::TRect;

namespace {

struct Glyph {
    std::int32_t code;
    std::int32_t kind;
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    bool operator==(const Glyph&) const = default;
};
using Glyphs = std::vector<Glyph>;

std::ostream& operator<<(std::ostream& os, const Glyph& g) {
    return os << std::hex << "U+" << g.code << std::dec << "/" << g.kind << "(" << g.dx << "," << g.dy << ")";
}

Glyphs ToGlyphs(const TGlyphCluster& c) {
    Glyphs g;
    for (int i = 0; i < c.count; ++i) g.push_back({c.codes[i], c.placements[i].kind, c.placements[i].dx, c.placements[i].dy});
    return g;
}

struct Step {
    int consumed;
    Glyphs glyphs;
    Glyphs fallback;
};

struct Shaping {
    Shaping() : set(createShaperSet(r, 0xFFFFFFFFu)) {}
    ~Shaping() { delete set; }
    // Every cluster of text[runStart, runEnd) with the whole text as context.
    std::vector<Step> run(const std::u16string& text, std::size_t runStart, std::size_t runEnd, bool rtl = false,
                          std::int32_t caseMapping = 0, bool reversed = false, MShaperProvider* provider = nullptr) {
        auto* u = reinterpret_cast<const std::uint16_t*>(text.data());
        TShapingRange range;
        range.start = u;
        range.end = u + text.size();
        range.runStart = u + runStart;
        range.runEnd = u + runEnd;
        range.caseMapping = caseMapping;
        range.reversed = reversed ? 1 : 0;
        range.fontShaperProvider = provider;
        std::vector<Step> steps;
        if (set->beginRun(r, range, rtl)) return steps;
        std::int32_t consumed = 0;
        TGlyphCluster c, f;
        while (set->nextCluster(consumed, c, f)) steps.push_back({consumed, ToGlyphs(c), ToGlyphs(f)});
        return steps;
    }
    std::vector<Step> run(const std::u16string& text) { return run(text, 0, text.size()); }
    std::vector<Glyphs> clusters(const std::u16string& text) {
        std::vector<Glyphs> out;
        for (const Step& st : run(text)) out.push_back(st.glyphs);
        return out;
    }

    ztest::FontEngine e;  // installs the engine allocator
    TError r;
    TShaperSet* set;
};

TEST(ShaperSet, EngineMakesTheFullChain) {
    ztest::FontEngine e;
    ASSERT_NE(e.engine.shaperSet, nullptr);
    EXPECT_EQ(e.engine.shaperSet->shapers.count(), 4);
    TError r;
    struct Case {
        std::uint32_t mask;
        int count;
    } cases[] = {{0, 1}, {1, 2}, {0x40000000, 2}, {0x20, 2}, {0x40000, 2}, {0x40020, 3}, {0xFFFFFFFF, 4}};
    for (const Case& c : cases) {
        TShaperSet* set = createShaperSet(r, c.mask);
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->shapers.count(), c.count) << std::hex << c.mask;
        delete set;
    }
    // Out of memory at every allocation: null, error 1, nothing left behind.
    for (int allowed = 0; allowed < 6; ++allowed) {
        ztest::FailingAllocator failing(allowed);
        TShaperSet* set = nullptr;
        {
            ztest::ScopedAllocator scope(&failing);
            set = createShaperSet(r, 0xFFFFFFFFu);
            if (set) EXPECT_EQ(r.code(), 0);
            else EXPECT_EQ(r.code(), OrvBase::kErrNoMemory);
            delete set;
        }
        EXPECT_EQ(failing.live, 0) << allowed;
    }
}

TEST(ShaperSet, SimpleAndFallbackClusters) {
    Shaping s;
    Glyph a{0x41, 0}, acute{0x301, 2};
    std::u16string thirteen = u"a";
    for (int i = 0; i < 13; ++i) thirteen += u'\u0300';
    struct Case {
        std::u16string text;
        std::vector<int> consumed;
        Glyphs first;
        Glyphs fallback;
    } cases[] = {
        {u"A\u0301", {2}, {{0xC1, 0}}, {a, acute}},
        {u"i\u0300", {2}, {{0xEC, 0}}, {{0x131, 0}, {0x300, 2}}},
        {u"\u00E9", {1}, {{0xE9, 0}}, {{0x65, 0}, acute}},
        {u"\u00C6", {1}, {{0xC6, 0}}, {}},
        {u"\u0101", {1}, {{0x101, 0}}, {{0x61, 0}, {0x304, 2}}},
        {u"\u012F", {1}, {{0x12F, 0}}, {{0x69, 0}, {0x328, 11}}},
        {u"\u0301a", {1, 1}, {{0x301, 0}}, {}},  // a mark first: the fallback's base
        {u"\u304B\u3099", {2}, {{0x304C, 0}}, {{0x304B, 0}, {0x3099, 0}}},
        {u"\u05D0\u05B8", {1, 1}, {{0x5D0, 0}}, {}},  // Hebrew: one code point each
        {u"\u4E00", {1}, {{0x4E00, 0}}, {}},
        {thirteen, {12, 2}, {}, {}},  // base and 11 marks; the other 2 start a cluster
    };
    for (const Case& c : cases) {
        auto steps = s.run(c.text);
        std::vector<int> consumed;
        for (const Step& st : steps) consumed.push_back(st.consumed);
        EXPECT_EQ(consumed, c.consumed);
        if (!c.first.empty()) {
            EXPECT_EQ(steps[0].glyphs, c.first);
            EXPECT_EQ(steps[0].fallback, c.fallback);
        }
    }
    auto steps = s.run(thirteen);
    EXPECT_EQ(steps[0].glyphs.size(), 12u);
    EXPECT_EQ(steps[1].glyphs, (Glyphs{{0x300, 0}, {0x300, 2}}));
}

TEST(ShaperSet, ReversalKeepsClustersAndMirrors) {
    ztest::FontEngine e;
    std::u16string text = u"ab\u0301(";
    auto* u = reinterpret_cast<const std::uint16_t*>(text.data());
    const std::uint16_t* start = u;
    const std::uint16_t* end = u + 4;
    const std::uint16_t* first = u;
    const std::uint16_t* second = u + 4;
    std::uint16_t* buffer = nullptr;
    std::int32_t capacity = 0;
    TError r;
    reverseClusters(r, start, end, first, second, buffer, capacity);
    ASSERT_EQ(r.code(), 0);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(start), 4), u")b\u0301a");
    EXPECT_EQ(first, buffer + 4);
    EXPECT_EQ(second, buffer);
    // A surrogate pair stays in order with its mark; a mark starting a cluster becomes its
    // spacing form.
    std::u16string pair = u"\u0301x\U0001D400\u0301";
    u = reinterpret_cast<const std::uint16_t*>(pair.data());
    start = first = u;
    end = second = u + pair.size();
    reverseClusters(r, start, end, first, second, buffer, capacity);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(start), 5), u"\U0001D400\u0301x\u00B4");
    OrvBase::Free(buffer);
}

// Reversing a long right-to-left run allocates in proportion to its length (the list of cluster
// starts grows geometrically, not a few entries at a time).
TEST(ShaperSet, ReversalOfALongRunAllocatesLinearly) {
    struct Counting : OrvBase::MAllocator {
        void* alloc(int size) override {
            bytes += size;
            return std::malloc(static_cast<std::size_t>(size));
        }
        void free(void* block) override { std::free(block); }
        std::int64_t bytes = 0;
    } counting;
    OrvBase::MAllocator* saved = OrvBase::SetAllocator(&counting);
    const std::u16string text(65536, u'\u0628');
    auto* u = reinterpret_cast<const std::uint16_t*>(text.data());
    const std::uint16_t *start = u, *end = u + text.size(), *first = u, *second = end;
    std::uint16_t* buffer = nullptr;
    std::int32_t capacity = 0;
    TError r;
    reverseClusters(r, start, end, first, second, buffer, capacity);
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(first, buffer + text.size());
    OrvBase::Free(buffer);
    OrvBase::SetAllocator(saved);
    EXPECT_LT(counting.bytes, std::int64_t{16} * static_cast<std::int64_t>(text.size()));
}

TEST(ShaperSet, RightToLeftRunsInDisplayOrder) {
    Shaping s;
    // Hebrew in logical order, run in the middle of its context: the clusters come out right to
    // left (last letter first), and the context outside the run is not shaped.
    std::u16string text = u"x\u05D0\u05D1\u05D2y";
    auto steps = s.run(text, 1, 4, true);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].glyphs, (Glyphs{{0x5D2, 0}}));
    EXPECT_EQ(steps[2].glyphs, (Glyphs{{0x5D0, 0}}));
    // Arabic right to left: BEH BEH in logical order is shaped in display order as FINAL, INITIAL.
    steps = s.run(u"\u0628\u0628", 0, 2, true);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].glyphs, (Glyphs{{0xFE90, 0}}));
    EXPECT_EQ(steps[1].glyphs, (Glyphs{{0xFE91, 0}}));
    // Mirrored brackets.
    steps = s.run(u"(a)", 0, 3, true);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].glyphs, (Glyphs{{'(', 0}}));
}

TEST(ShaperSet, CaseMappingFollowsTheRun) {
    Shaping s;
    // The run is "\u00DF" (sharp s) in "a\u00DFb": upper case gives "ASSB", run "SS".
    std::u16string text = u"a\u00DFb";
    auto steps = s.run(text, 1, 2, false, OrvBase::kCaseUpper);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].glyphs, (Glyphs{{'S', 0}}));
    // Mapped, then reversed: "\u05D0A" after "ab" upper-cased right to left.
    steps = s.run(u"ab", 0, 2, true, OrvBase::kCaseUpper);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].glyphs, (Glyphs{{'B', 0}}));
    EXPECT_EQ(steps[1].glyphs, (Glyphs{{'A', 0}}));
}

TEST(ArabicShaper, Forms) {
    Shaping s;
    struct Case {
        std::u16string text;
        std::vector<Glyphs> clusters;
    } cases[] = {
        {u"\u0628", {{{0x628, 0}}}},
        {u"\u0628\u0628\u0628", {{{0xFE91, 0}}, {{0xFE92, 0}}, {{0xFE90, 0}}}},
        {u"\u0627\u0628", {{{0x627, 0}}, {{0x628, 0}}}},
        {u"\u0628\u0627", {{{0xFE91, 0}}, {{0xFE8E, 0}}}},
        {u"\u0644\u0627", {{{0xFEFB, 0}}}},
        {u"\u0628\u0644\u0627", {{{0xFE91, 0}}, {{0xFEFC, 0}}}},
        {u"\u0644\u064E\u0627", {{{0xFEFB, 0}, {0x64E, 2}}}},
        {u"\u0646", {{{0xFEE5, 0}}}},
        {u"\u0646\u0628", {{{0xFEE7, 0}}, {{0xFE90, 0}}}},
        {u"\u0628\u0649\u0628", {{{0xFE91, 0}}, {{0xFEF0, 0}}, {{0x628, 0}}}},
        {u"\u0650", {{{0xFE7A, 0}}}},
        {u"\u0660", {{{0x660, 0}}}},
        {u"\u0628\u0650\u064D", {{{0x628, 0}, {0x650, 8}, {0x64D, 8}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(s.clusters(c.text), c.clusters) << c.clusters.size();
    EXPECT_EQ(s.run(u"\u0650")[0].fallback, (Glyphs{{0x20, 0}, {0x650, 8}}));
    EXPECT_EQ(s.run(u"\u0660")[0].fallback, (Glyphs{{0x20, 0}, {0x660, 2}}));
    // Text already in display order (reversed) gives the same forms.
    auto rev = s.run(u"\u0627\u0628", 0, 2, false, 0, true);
    EXPECT_EQ(rev[0].glyphs, (Glyphs{{0xFE8E, 0}}));
    EXPECT_EQ(rev[1].glyphs, (Glyphs{{0xFE91, 0}}));
    // Thirteen marks: eleven kept, two consumed and dropped.
    std::u16string marks = u"\u0628";
    for (int i = 0; i < 13; ++i) marks += u'\u064E';
    auto steps = s.run(marks);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].consumed, 14);
    EXPECT_EQ(steps[0].glyphs.size(), 12u);
    // Neighbours outside the run decide the joining of its letters.
    steps = s.run(u"\u0628\u0628\u0628", 1, 2);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].glyphs, (Glyphs{{0xFE92, 0}}));
}

TEST(ThaiShaper, Clusters) {
    Shaping s;
    struct Case {
        std::u16string text;
        std::vector<Glyphs> clusters;
    } cases[] = {
        {u"\u0E01\u0E48", {{{0xE01, 0}, {0xE48, 3, 0, 128}}}},
        {u"\u0E01\u0E35\u0E48", {{{0xE01, 0}, {0xE35, 3}, {0xE48, 3}}}},
        {u"\u0E1B\u0E34", {{{0xE1B, 0}, {0xE34, 3, -320, 496}}}},
        {u"\u0E1B\u0E35\u0E48", {{{0xE1B, 0}, {0xE35, 3, -320, 496}, {0xE48, 3, -320, 0}}}},
        {u"\u0E0D\u0E38", {{{0xF70F, 0}, {0xE38, 9}}}},
        {u"\u0E10\u0E39", {{{0xF700, 0}, {0xE39, 9}}}},
        {u"\u0E01\u0E33", {{{0xE01, 0}, {0xE4D, 3}, {0xE32, 0}}}},
        {u"\u0E01\u0E48\u0E33", {{{0xE01, 0}, {0xE4D, 3}, {0xE48, 3}, {0xE32, 0}}}},
        {u"\u0E01\u0E32\u0E4D", {{{0xE01, 0}, {0xE4D, 3}, {0xE32, 0}}}},
        {u"\u0E48", {{{0x20, 0}, {0xE48, 0}}}},
        {u"\u0E01\u0E48\u0E49", {{{0xE01, 0}, {0xE48, 3, 0, 128}}, {{0x20, 0}, {0xE49, 0}}}},
        {u"\u0E01\u0E02", {{{0xE01, 0}}, {{0xE02, 0}}}},
        {u"\u0E51\u0E52", {{{0xE51, 0}}, {{0xE52, 0}}}},
        {u"\u0E09\u0E34", {{{0xE09, 0}, {0xE34, 3, -340, 0}}}},
        {u"\u0E01\u0E31", {{{0xE01, 0}, {0xE31, 3, 288, 0}}}},
        {u"\u0E01\u0E4B", {{{0xE01, 0}, {0xE4B, 3, 84 + 96, 128}}}},
    };
    for (const Case& c : cases) EXPECT_EQ(s.clusters(c.text), c.clusters) << c.clusters.size();
}

TEST(ClusterPositioning, GapAndMarksOnAnEmptyBase) {
    TFontMetrics m;
    m.v[TFontMetrics::kSize] = 14;
    m.v[TFontMetrics::kAscent] = 11;
    m.v[TFontMetrics::kDescent] = 3;
    TMarkPlacement above{2, 0, 0, 0};
    TRect base{0, -8, 6, 0}, mark{-1, -2, 3, 0};
    for (auto [size, gap] : {std::pair{14, 1}, std::pair{15, 2}, std::pair{4, 1}}) {
        m.v[TFontMetrics::kSize] = size;
        TPoint pos{0, 0};
        TRect current = base;
        placeMark(pos, current, mark, above, m);
        // Centred: 0 + (6 - 4) / 2 = 1 from the mark's left -1; above with the gap.
        EXPECT_EQ(pos.x, 2);
        EXPECT_EQ(pos.y, -8 - gap);
        EXPECT_EQ(current.top, -8 - 2 - gap);
    }
    // A space (empty box) with a mark that reaches left of the origin: both move right.
    m.v[TFontMetrics::kSize] = 14;
    TGlyphCluster c;
    c.count = 2;
    c.codes[0] = 0x20;
    c.codes[1] = 0x301;
    c.placements[1].kind = 2;
    TRect boxes[2] = {{0, 0, 0, 0}, {-4, -12, 0, -9}};
    std::int32_t advances[2] = {5 << 16, 0};
    TPoint positions[2];
    std::int32_t advance = 0;
    TRect box;
    positionCluster({10 << 16, 20 << 16}, m, c, boxes, advances, positions, advance, box);
    EXPECT_EQ(advance, 5 << 16);
    EXPECT_EQ(positions[0].x, 14);
    EXPECT_EQ(positions[1].x, 14);
    EXPECT_EQ(box.left, 0);
    // A glyph placed by the shaper's own offsets (a base with dx, dy, as the OpenType glue
    // gives them): its box moves with it, so the cluster's box holds its ink.
    TGlyphCluster offset;
    offset.count = 2;
    offset.codes[0] = 0x915;
    offset.codes[1] = 0x941;
    offset.placements[1] = {0, -320, 192, 1};  // 5 px left, 3 px down
    TRect offsetBoxes[2] = {{0, -10, 8, 0}, {0, -2, 4, 3}};
    std::int32_t offsetAdvances[2] = {8 << 16, 0};
    TPoint offsetPositions[2];
    positionCluster({0, 0}, m, offset, offsetBoxes, offsetAdvances, offsetPositions, advance, box);
    EXPECT_EQ(offsetPositions[1], (TPoint{8 - 5, 3}));
    EXPECT_EQ(box.top, -10);
    EXPECT_EQ(box.bottom, 3 + 3);
    // Offsets: 1/2048 of the pixel size, or 26.6.
    EXPECT_EQ(markOffset({0, 2048, -1024, 0}, 14), (TPoint{14 << 16, -7 << 16}));
    EXPECT_EQ(markOffset({0, 64, 32, 1}, 14), (TPoint{1 << 16, 1 << 15}));
}

// The font context of the layout, for one font: a glyph when a face of the engine maps the code.
struct OneFaceContext : MShapingFontContext {
    explicit OneFaceContext(CTypeface* f) : face(f), glyph(f, TGlyphMetrics(), nullptr) {}
    CGlyph* lookUpGlyph(TError& result, std::int32_t code) override {
        result.set(0);
        return face->hasGlyph(code) ? &glyph : nullptr;
    }
    CTypeface* face;
    CGlyph glyph;
};

TEST(FontBasedShaper, HandsMappedTextToTheFaceShaper) {
    ztest::FontEngine e;
    TError r;
    e.engine.collection->addRasterizer(r, new ztest::FtRasterizer);
    CFontResource* res = nullptr;
    ASSERT_EQ(ztest::LoadFontFile(e.engine, "/usr/share/fonts/truetype/lohit-devanagari/Lohit-Devanagari.ttf", &res).code(), 0);
    CTypeface* lohit = res->typeface(0);
    TFontSpec spec = lohit->spec;
    spec.request.size = 24;
    lohit->configure(e.engine, spec, e.engine.nextSpecId());
    OneFaceContext context(lohit);
    auto* provider = new CFontBasedShaperProvider(context);
    TShaperSet* set = e.engine.shaperSet;
    // Latin, a conjunct, Hebrew (declined), Latin.
    std::u16string text = u"a\u0915\u094D\u0937\u05D0b";
    auto* u = reinterpret_cast<const std::uint16_t*>(text.data());
    TShapingRange range;
    range.start = range.runStart = u;
    range.end = range.runEnd = u + text.size();
    range.fontShaperProvider = provider;
    ASSERT_EQ(set->beginRun(r, range, false).code(), 0);
    std::vector<int> consumed;
    std::vector<bool> tagged;
    std::int32_t n;
    TGlyphCluster c, f;
    while (set->nextCluster(n, c, f)) {
        consumed.push_back(n);
        tagged.push_back(c.codes[0] < 0);
    }
    EXPECT_EQ(consumed, (std::vector<int>{1, 3, 1, 1}));
    // Lohit maps the Latin letters too, so they go through its shaper as well; Hebrew does not.
    EXPECT_EQ(tagged, (std::vector<bool>{true, true, false, true}));
    delete provider;
}

// --- HarfBuzz as the oracle of the Arabic forms and the Thai clusters ---

struct HarfBuzzFont {
    explicit HarfBuzzFont(const char* path) {
        FT_Init_FreeType(&lib);
        FT_New_Face(lib, path, 0, &face);
        FT_Set_Char_Size(face, 0, 32 * 64, 72, 72);
        font = hb_ft_font_create_referenced(face);
    }
    ~HarfBuzzFont() {
        hb_font_destroy(font);
        FT_Done_FreeType(lib);
    }
    // Glyph names in logical order (HarfBuzz gives right-to-left text in visual order).
    std::vector<std::string> names(const std::u16string& text, hb_script_t script, hb_direction_t direction,
                                   std::vector<unsigned>* clusters = nullptr) {
        hb_buffer_t* buf = hb_buffer_create();
        hb_buffer_add_utf16(buf, reinterpret_cast<const std::uint16_t*>(text.data()), static_cast<int>(text.size()), 0,
                            -1);
        hb_buffer_set_script(buf, script);
        hb_buffer_set_direction(buf, direction);
        hb_shape(font, buf, nullptr, 0);
        if (direction == HB_DIRECTION_RTL) hb_buffer_reverse(buf);
        unsigned n;
        hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
        std::vector<std::string> out;
        for (unsigned i = 0; i < n; ++i) {
            char name[64];
            hb_font_get_glyph_name(font, info[i].codepoint, name, sizeof name);
            out.push_back(name);
            if (clusters) clusters->push_back(info[i].cluster);
        }
        hb_buffer_destroy(buf);
        return out;
    }
    std::string nameOf(std::uint32_t code) {
        hb_codepoint_t g = 0;
        char name[64] = "";
        if (hb_font_get_nominal_glyph(font, code, &g)) hb_font_get_glyph_name(font, g, name, sizeof name);
        return name;
    }
    FT_Library lib;
    FT_Face face;
    hb_font_t* font;
};

std::string Stem(std::string name) {
    for (const char* suffix : {".low", ".descless", ".narrow", ".small", ".left"}) {
        auto at = name.find(suffix);
        if (at != std::string::npos) name.erase(at);
    }
    return name;
}

TEST(ArabicShaper, FormsAgreeWithHarfBuzzOnDejaVuSans) {
    Shaping s;
    HarfBuzzFont hb("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    // Letters with 5.1 presentation forms in DejaVu, and the vowel marks.
    std::vector<char16_t> letters;
    for (char16_t c = 0x621; c <= 0x64A; ++c)
        if (c != 0x640 && c != 0x649 && c != 0x646 && !hb.nameOf(c).empty()) letters.push_back(c);
    std::mt19937 rng(7);
    int compared = 0;
    for (int word = 0; word < 400; ++word) {
        std::vector<std::u16string> clusters;
        int n = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) {
            std::u16string c(1, letters[rng() % letters.size()]);
            if (rng() % 3 == 0) c += static_cast<char16_t>(0x64B + rng() % 8);
            clusters.push_back(c);
        }
        std::u16string text;
        for (const auto& c : clusters) text += c;
        for (bool reversed : {false, true}) {
            // Display order keeps each letter's marks after it.
            std::u16string input;
            if (reversed)
                for (auto it = clusters.rbegin(); it != clusters.rend(); ++it) input += *it;
            else
                input = text;
            auto steps = s.run(input, 0, input.size(), false, 0, reversed);
            if (reversed) std::reverse(steps.begin(), steps.end());
            std::vector<std::string> ours;
            for (const Step& st : steps)
                for (const Glyph& g : st.glyphs) ours.push_back(hb.nameOf(static_cast<std::uint32_t>(g.code)));
            auto theirs = hb.names(text, HB_SCRIPT_ARABIC, HB_DIRECTION_RTL);
            // HarfBuzz forms LAM-ALEF as one glyph too; compare the base glyphs' forms.
            std::vector<std::string> ourBases, theirBases;
            for (const auto& name : ours)
                if (name.rfind("uni064", 0) != 0 && name.rfind("uni065", 0) != 0) ourBases.push_back(name);
            for (const auto& name : theirs)
                if (name.rfind("uni064", 0) != 0 && name.rfind("uni065", 0) != 0) theirBases.push_back(name);
            EXPECT_EQ(ourBases, theirBases) << word << (reversed ? " reversed" : "");
            ++compared;
        }
    }
    EXPECT_EQ(compared, 800);
}

TEST(ThaiShaper, ClustersAgreeWithHarfBuzzOnGaruda) {
    Shaping s;
    HarfBuzzFont hb("/usr/share/fonts/truetype/tlwg/Garuda.ttf");
    // The descender-less forms of Garuda's cmap are the glyphs HarfBuzz substitutes.
    EXPECT_EQ(Stem(hb.nameOf(0xF70F)), Stem(hb.names(u"\u0E0D\u0E38", HB_SCRIPT_THAI, HB_DIRECTION_LTR)[0]));
    EXPECT_EQ(Stem(hb.nameOf(0xF700)), Stem(hb.names(u"\u0E10\u0E39", HB_SCRIPT_THAI, HB_DIRECTION_LTR)[0]));
    std::mt19937 rng(11);
    const char16_t consonants[] = u"\u0E01\u0E02\u0E04\u0E07\u0E08\u0E09\u0E0A\u0E0D\u0E10\u0E13\u0E14\u0E15\u0E17\u0E19\u0E1A\u0E1B\u0E1C\u0E1D\u0E1E\u0E1F\u0E21\u0E22\u0E23\u0E25\u0E27\u0E28\u0E29\u0E2A\u0E2B\u0E2D\u0E2E";
    const char16_t above[] = u"\u0E31\u0E34\u0E35\u0E36\u0E37";
    const char16_t below[] = u"\u0E38\u0E39";
    const char16_t tones[] = u"\u0E48\u0E49\u0E4A\u0E4B";
    for (int i = 0; i < 500; ++i) {
        std::u16string syl;
        syl += consonants[rng() % (sizeof consonants / 2 - 1)];
        int shape = static_cast<int>(rng() % 5);
        if (shape == 1) syl += above[rng() % 5];
        if (shape == 2) syl += below[rng() % 2];
        if ((shape == 3) || (shape >= 1 && rng() % 2)) syl += tones[rng() % 4];
        if (shape == 4) syl += u'\u0E33';
        auto steps = s.run(syl);
        ASSERT_EQ(steps.size(), 1u) << i;
        EXPECT_EQ(steps[0].consumed, static_cast<int>(syl.size()));
        std::vector<std::string> ours;
        for (const Glyph& g : steps[0].glyphs) ours.push_back(Stem(hb.nameOf(static_cast<std::uint32_t>(g.code))));
        std::vector<std::string> theirs;
        for (const auto& name : hb.names(syl, HB_SCRIPT_THAI, HB_DIRECTION_LTR)) theirs.push_back(Stem(name));
        // HarfBuzz puts a tone mark before a vowel below; each is placed on its own, so the
        // marks are compared as a set.
        if (ours.size() > 2) std::sort(ours.begin() + 1, ours.end());
        if (theirs.size() > 2) std::sort(theirs.begin() + 1, theirs.end());
        EXPECT_EQ(ours, theirs) << i;
    }
}

}  // namespace
