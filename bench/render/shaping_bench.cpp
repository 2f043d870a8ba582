// Shaping and grid fitting against their anchors, measured in the same run: the Arabic and Thai
// shapers against hb_shape (DejaVu Sans, Garuda) over the same 100 KB; the HarfBuzz glue against
// hb_shape of the same items directly; the grid fit with the Hangul hinter against FreeType's
// autohinter on the same DroidSansFallback syllables and sizes.
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>

#include <random>
#include <string>
#include <vector>

#include "../ratio_reporter.h"
#include "render/or_engine.h"
#include "render/or_ft_shaper.h"
#include "render/or_hint.h"
#include "render/or_shaper.h"
#include "glue_face.h"

using namespace OrvRender;

namespace {

// Fonts for the anchors and the engine: DejaVu Sans for Arabic, Garuda for Thai, Lohit for the
// Devanagari glue and Droid fallback for Hangul.
const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* kGaruda = "/usr/share/fonts/truetype/tlwg/Garuda.ttf";
const char* kLohit = "/usr/share/fonts/truetype/lohit-devanagari/Lohit-Devanagari.ttf";
const char* kDroid = "/usr/share/fonts-droid-fallback/truetype/DroidSansFallback.ttf";

// One FreeType library, created on first call and never freed. Every face from OpenFace belongs to
// it.
FT_Library Library() {
    static FT_Library lib = [] {
        FT_Library l = nullptr;
        FT_Init_FreeType(&l);
        return l;
    }();
    return lib;
}

// Returns a face at the given pixel height, which the caller owns. The grid-fit benchmarks free
// theirs with FT_Done_Face.
FT_Face OpenFace(const char* path, int pixels) {
    FT_Face face = nullptr;
    FT_New_Face(Library(), path, 0, &face);
    FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixels));
    return face;
}

// About 100 KB of UTF-16: words of the given letters (and marks) between spaces.
std::u16string Words(char16_t first, char16_t last, const std::u16string& marks, unsigned seed) {
    // A fixed seed per script makes the text the same in every run and build.
    std::mt19937 rng(seed);
    std::u16string text;
    // Stops once past 50 Ki UTF-16 units, at 2 bytes each. Each word has 2 to 7 letters, each
    // followed by a mark one time in four, and ends with a space.
    while (text.size() < 50 * 1024) {
        int n = 2 + static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) {
            // Picks letters uniformly over the inclusive range: Arabic 0x628..0x64A gives 35 code
            // points, Thai 46 and Devanagari 37.
            text += static_cast<char16_t>(first + rng() % (last - first + 1));
            if (!marks.empty() && rng() % 4 == 0) text += marks[rng() % marks.size()];
        }
        text += u' ';
    }
    return text;
}

const std::u16string& ArabicText() {
    // Static, so each text is built once and shared by the engine and HarfBuzz benchmarks.
    static std::u16string t = Words(0x628, 0x64A, u"\u064E\u064F\u0650", 1);
    return t;
}
const std::u16string& ThaiText() {
    static std::u16string t = Words(0xE01, 0xE2E, u"\u0E34\u0E38\u0E48\u0E49", 2);
    return t;
}
const std::u16string& DevanagariText() {
    static std::u16string t = Words(0x915, 0x939, u"\u094D\u093F\u0947\u0902", 3);
    return t;
}

struct EngineHolder {
    EngineHolder() {
        OrvBase::TError r;
        engine.setUp(r);
    }
    CRenderingEngine engine;
};
CRenderingEngine& Engine() {
    // Allocated once and never destroyed, so the engine is set up before first use and stays alive
    // through exit.
    static EngineHolder* holder = new EngineHolder;
    return holder->engine;
}

// The whole text as context and run.
TShapingRange WholeRange(const std::u16string& text) {
    // The engine takes uint16_t units, which have the same size as char16_t.
    auto* u = reinterpret_cast<const std::uint16_t*>(text.data());
    TShapingRange range;
    // Context and run both span the whole text, so the shaper sees one run.
    range.start = range.runStart = u;
    range.end = range.runEnd = u + text.size();
    return range;
}

void EngineShape(benchmark::State& state, const std::u16string& text) {
    TShaperSet* set = Engine().shaperSet;
    TShapingRange range = WholeRange(text);
    for (auto _ : state) {
        OrvBase::TError r;
        // beginRun restarts at the range start on each iteration, so every pass shapes the whole
        // text. nextCluster returns false at the end of the run.
        set->beginRun(r, range, false);
        std::int32_t consumed, glyphs = 0;
        TGlyphCluster cluster, fallback;
        while (set->nextCluster(consumed, cluster, fallback)) glyphs += cluster.count;
        benchmark::DoNotOptimize(glyphs);
    }
    // Counts 2 bytes per UTF-16 unit, as the HarfBuzz side does, so the throughputs compare
    // directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size() * 2));
}

void HarfBuzzShape(benchmark::State& state, const std::u16string& text, const char* path, hb_script_t script,
                   hb_direction_t direction) {
    // Both HarfBuzz anchors shape at 32 px.
    hb_font_t* font = hb_ft_font_create_referenced(OpenFace(path, 32));
    hb_buffer_t* buf = hb_buffer_create();
    for (auto _ : state) {
        // The buffer is refilled each pass, with length -1 meaning the whole text, so its memory
        // is reused but the shaping starts over.
        hb_buffer_clear_contents(buf);
        hb_buffer_add_utf16(buf, reinterpret_cast<const std::uint16_t*>(text.data()), static_cast<int>(text.size()), 0,
                            -1);
        // Script and direction are set explicitly rather than guessed from the content.
        hb_buffer_set_script(buf, script);
        hb_buffer_set_direction(buf, direction);
        hb_shape(font, buf, nullptr, 0);
        benchmark::DoNotOptimize(hb_buffer_get_length(buf));
    }
    hb_buffer_destroy(buf);
    hb_font_destroy(font);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size() * 2));
}

void ArabicShaper(benchmark::State& state) { EngineShape(state, ArabicText()); }
void HarfBuzzArabic(benchmark::State& state) {
    HarfBuzzShape(state, ArabicText(), kDejaVu, HB_SCRIPT_ARABIC, HB_DIRECTION_RTL);
}
void ThaiShaper(benchmark::State& state) { EngineShape(state, ThaiText()); }
void HarfBuzzThai(benchmark::State& state) { HarfBuzzShape(state, ThaiText(), kGaruda, HB_SCRIPT_THAI, HB_DIRECTION_LTR); }

// The glue over the whole text: items are the words and the spaces between them.
void GlueShape(benchmark::State& state) {
    static auto* face = new ztest::GlueFace(Engine(), OpenFace(kLohit, 32), 0x100);  // Devanagari
    const std::u16string& text = DevanagariText();
    TShapingRange range = WholeRange(text);
    for (auto _ : state) {
        OrvBase::TError r;
        // The shaper is created and released inside the timed loop, so its setup counts, as buffer
        // setup counts for the anchor.
        MShaper* shaper = face->provider.createShaper(r, range);
        const std::uint16_t* cursor = range.start;
        TGlyphCluster cluster;
        std::int32_t glyphs = 0;
        // On false the cursor moves one unit. On true, the loop relies on shape moving cursor past
        // the item.
        while (cursor < range.runEnd) {
            if (shaper->shape(cursor, range, cluster))
                glyphs += cluster.count;
            else
                ++cursor;
        }
        face->provider.releaseShaper(shaper);
        benchmark::DoNotOptimize(glyphs);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size() * 2));
}

// The same items (runs of one script) through hb_shape directly, over HarfBuzz's FreeType font.
void HarfBuzzItems(benchmark::State& state) {
    const std::u16string& text = DevanagariText();
    std::vector<std::pair<int, int>> items;
    // Splits the text into alternating runs of spaces and non-spaces: "ab cd" gives (0,2), (2,1),
    // (3,2).
    for (std::size_t i = 0; i < text.size();) {
        std::size_t j = i + 1;
        bool space = text[i] == u' ';
        while (j < text.size() && (text[j] == u' ') == space) ++j;
        items.emplace_back(static_cast<int>(i), static_cast<int>(j - i));
        i = j;
    }
    FT_Face ft = OpenFace(kLohit, 32);
    hb_font_t* font = hb_ft_font_create_referenced(ft);
    // Sets the flags HarfBuzz passes to FreeType when it loads glyphs for advances and extents.
    hb_ft_font_set_load_flags(font, FT_LOAD_DEFAULT);
    hb_buffer_t* buf = hb_buffer_create();
    for (auto _ : state) {
        unsigned glyphs = 0;
        for (auto [at, length] : items) {
            hb_buffer_clear_contents(buf);
            // Passes the whole text as context, with at and length selecting the item, so
            // context-dependent rules see the neighbours, as the glue sees range.
            hb_buffer_add_utf16(buf, reinterpret_cast<const std::uint16_t*>(text.data()), static_cast<int>(text.size()),
                                static_cast<unsigned>(at), length);
            hb_buffer_set_direction(buf, HB_DIRECTION_LTR);
            // Space runs are shaped as common script and the rest as Devanagari.
            hb_buffer_set_script(buf, text[static_cast<std::size_t>(at)] == u' ' ? HB_SCRIPT_COMMON : HB_SCRIPT_DEVANAGARI);
            hb_shape(font, buf, nullptr, 0);
            glyphs += hb_buffer_get_length(buf);
        }
        benchmark::DoNotOptimize(glyphs);
    }
    hb_buffer_destroy(buf);
    hb_font_destroy(font);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size() * 2));
}

// Syllables every 37th code point, at the size of the argument.
std::vector<FT_UInt> Syllables(FT_Face face) {
    std::vector<FT_UInt> glyphs;
    // Steps through 0xAC00..0xD7A3, 11,172 code points, in steps of 37, giving 302 syllables. A
    // missing syllable yields glyph index 0.
    for (std::uint32_t c = 0xAC00; c <= 0xD7A3; c += 37) glyphs.push_back(FT_Get_Char_Index(face, c));
    return glyphs;
}

void HangulGridFit(benchmark::State& state) {
    int pixels = static_cast<int>(state.range(0));
    FT_Face face = OpenFace(kDroid, pixels);
    std::vector<FT_UInt> glyphs = Syllables(face);
    THintParams params;
    params.size = OrvBase::TFixed::fromInt(pixels);
    params.unitsPerEm = face->units_per_EM;
    params.baseline = 0;
    // The em box comes from the face's ascender, descender and units per em, all in font units.
    params.emBox = {0, face->ascender, face->units_per_EM, face->descender};
    THintMetrics metrics;
    // The metrics are derived once, outside timing.
    metrics.set(params);
    (void)Engine();
    COutline outline;
    for (auto _ : state) {
        for (std::size_t i = 0; i < glyphs.size(); ++i) {
            // Loading the unhinted outline is timed here, just as the FreeType side's timed load
            // includes its autohinting.
            FT_Load_Glyph(face, glyphs[i], FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
            const FT_Outline& o = face->glyph->outline;
            outline.clear();
            OrvBase::TError r;
            int first = 0;
            for (int c = 0; c < o.n_contours; ++c) {
                int count = o.contours[c] - first + 1;
                OrvBase::TOutlinePoint* out = outline.reservePoints(r, count);
                for (int k = 0; k < count; ++k)
                    out[k] = {static_cast<std::int32_t>(o.points[first + k].x),
                              static_cast<std::int32_t>(-o.points[first + k].y), (o.tags[first + k] & 1) ? 0 : 1};
                first = o.contours[c] + 1;
            }
            // The request carries the i-th syllable's code point in Syllables' order: i = 2 gives
            // 0xAC4A.
            outline.gridFit(metrics, THintRequest(static_cast<std::int32_t>(0xAC00 + 37 * i), EHintHangul, nullptr),
                            nullptr);
            benchmark::DoNotOptimize(outline.point(0)->x);
        }
    }
    FT_Done_Face(face);
    // Items are glyphs, so both sides report a per-glyph rate.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * glyphs.size()));
}

void FreeTypeAutohint(benchmark::State& state) {
    int pixels = static_cast<int>(state.range(0));
    FT_Face face = OpenFace(kDroid, pixels);
    std::vector<FT_UInt> glyphs = Syllables(face);
    for (auto _ : state) {
        for (FT_UInt g : glyphs) {
            // FT_LOAD_FORCE_AUTOHINT makes FreeType use its autohinter even for fonts with their
            // own hints.
            FT_Load_Glyph(face, g, FT_LOAD_FORCE_AUTOHINT | FT_LOAD_NO_BITMAP);
            benchmark::DoNotOptimize(face->glyph->outline.points[0].x);
        }
    }
    FT_Done_Face(face);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * glyphs.size()));
}

}  // namespace

BENCHMARK(ArabicShaper)->Unit(benchmark::kMillisecond);
BENCHMARK(HarfBuzzArabic)->Unit(benchmark::kMillisecond);
BENCHMARK(ThaiShaper)->Unit(benchmark::kMillisecond);
BENCHMARK(HarfBuzzThai)->Unit(benchmark::kMillisecond);
BENCHMARK(GlueShape)->Unit(benchmark::kMillisecond);
BENCHMARK(HarfBuzzItems)->Unit(benchmark::kMillisecond);
BENCHMARK(HangulGridFit)->Arg(12)->Arg(16)->Arg(24)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(FreeTypeAutohint)->Arg(12)->Arg(16)->Arg(24)->Arg(32)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Time ratios, ours over the anchor's (goals: the shapers and the grid fit at most 1.0, the
    // glue at most 1.11, that is at least 0.9 of HarfBuzz's speed).
    reporter.printRatio("ArabicShaper / HarfBuzzArabic time ratio", "ArabicShaper", "HarfBuzzArabic");
    reporter.printRatio("ThaiShaper / HarfBuzzThai time ratio", "ThaiShaper", "HarfBuzzThai");
    // The names must match the registered benchmark names.
    reporter.printRatio("GlueShape / HarfBuzzItems time ratio", "GlueShape", "HarfBuzzItems");
    // The names carry the argument as "/size", matching the four sizes registered for each
    // grid-fit benchmark.
    for (const char* size : {"12", "16", "24", "32"})
        reporter.printRatio(std::string("HangulGridFit / FreeTypeAutohint time ratio at ") + size,
                            std::string("HangulGridFit/") + size, std::string("FreeTypeAutohint/") + size);
    benchmark::Shutdown();
    return 0;
}
