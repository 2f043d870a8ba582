// The text layout against its anchor, measured in the same run: a 20-line Latin paragraph in
// DejaVu Sans at 16 pixels laid out and drawn into a 512 x 512 32-bit bitmap context, against
// hb_shape of the same lines (same face and size) with FreeType glyph bitmaps cached in a hash
// map and blended into a 32-bit buffer of the same size; warm, and from empty caches.
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "../ratio_reporter.h"
#include "render/or_bitmap_context.h"
#include "render/or_engine.h"
#include "render/or_layout.h"

using namespace OrvRender;

namespace {

const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr int kSide = 512;
constexpr int kLineHeight = 24;

const std::vector<std::u16string>& Paragraph() {
    static const std::vector<std::u16string> lines = [] {
        const char* words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "while",
                               "Vivid", "Typography", "AVOWED", "layout", "of", "glyphs", "and", "kerning,",
                               "pairs", "To", "Wave.", "measures", "each", "line", "in", "pixels"};
        std::vector<std::u16string> out;
        unsigned k = 7;
        for (int line = 0; line < 20; ++line) {
            std::u16string s;
            while (s.size() < 56) {
                k = k * 1103515245u + 12345u;
                const char* w = words[(k >> 16) % (sizeof(words) / sizeof(words[0]))];
                if (!s.empty()) s += u' ';
                for (const char* c = w; *c; ++c) s += static_cast<char16_t>(*c);
            }
            out.push_back(s);
        }
        return out;
    }();
    return lines;
}

// The engine with DejaVu Sans through its FreeType faces, a font at 16 pixels, the target.
struct Ours {
    Ours() {
        OrvBase::TError r;
        engine.setUp(r);
        std::ifstream in(kDejaVu, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        OrvBase::TFontSource src{};
        src.kind = OrvBase::TFontSource::kMemory;
        src.memory = bytes.data();
        src.length = static_cast<std::int32_t>(bytes.size());
        src.copy = false;
        CFontResource* resource = nullptr;
        engine.loadFont(r, src, resource, nullptr, false, 0, 0, 0);
        TFontSpec spec;
        spec.setFamilyLatin1("DejaVu Sans");
        spec.style = 64;
        spec.request.size = 16;
        spec.request.renderMode = 2;  // 8-bit coverage, as the anchor's bitmaps
        font.init(&engine, spec);
        target = TIntensityMap::create(r, 63, kSide, kSide, 0, nullptr);
        context = new CBitmapGraphicsContext(engine, target);
        context->setTextColor(0x00202020);
    }
    void draw() {
        OrvBase::TError r;
        int y = 20;
        for (const std::u16string& line : Paragraph()) {
            engine.layoutText(r, context, font, reinterpret_cast<const std::uint16_t*>(line.data()),
                              static_cast<std::int32_t>(line.size()), {4, y}, nullptr, nullptr, 0);
            y += kLineHeight;
        }
    }
    std::vector<char> bytes;
    CRenderingEngine engine;
    TFont font;
    TIntensityMap* target = nullptr;
    CBitmapGraphicsContext* context = nullptr;
};
Ours& OurEngine() {
    static Ours* ours = new Ours;
    return *ours;
}

// The anchor: HarfBuzz shapes each line; glyph bitmaps come from FreeType through a hash map;
// coverage blends the text colour source-over into the 32-bit buffer.
struct Anchor {
    struct Bitmap {
        int left = 0, top = 0, width = 0, rows = 0;
        std::vector<std::uint8_t> coverage;
    };
    explicit Anchor(FT_F26Dot6 charHeight) {
        FT_Init_FreeType(&library);
        FT_New_Face(library, kDejaVu, 0, &face);
        FT_Set_Char_Size(face, 0, charHeight, 72, 72);
        font = hb_ft_font_create_referenced(face);
        buffer = hb_buffer_create();
        pixels.assign(static_cast<std::size_t>(kSide) * kSide, 0xFFFFFFFFu);
    }
    const Bitmap& glyph(unsigned index) {
        auto it = cache.find(index);
        if (it != cache.end()) return it->second;
        Bitmap& b = cache[index];
        if (FT_Load_Glyph(face, index, FT_LOAD_RENDER) == 0) {
            const FT_Bitmap& bm = face->glyph->bitmap;
            b.left = face->glyph->bitmap_left;
            b.top = face->glyph->bitmap_top;
            b.width = static_cast<int>(bm.width);
            b.rows = static_cast<int>(bm.rows);
            b.coverage.resize(static_cast<std::size_t>(b.width) * b.rows);
            for (int y = 0; y < b.rows; ++y)
                std::memcpy(&b.coverage[static_cast<std::size_t>(y) * b.width], bm.buffer + y * bm.pitch,
                            static_cast<std::size_t>(b.width));
        }
        return b;
    }
    void blend(const Bitmap& b, int x0, int y0) {
        const std::uint32_t colour = 0x202020;
        for (int y = 0; y < b.rows; ++y) {
            const int py = y0 - b.top + y;
            if (py < 0 || py >= kSide) continue;
            for (int x = 0; x < b.width; ++x) {
                const int px = x0 + b.left + x;
                const std::uint32_t a = b.coverage[static_cast<std::size_t>(y) * b.width + x];
                if (px < 0 || px >= kSide || a == 0) continue;
                std::uint32_t& d = pixels[static_cast<std::size_t>(py) * kSide + px];
                std::uint32_t out = 0xFF000000u;
                for (int shift = 0; shift < 24; shift += 8) {
                    const std::uint32_t s = (colour >> shift) & 0xFF, t = (d >> shift) & 0xFF;
                    out |= ((s * a + t * (255 - a) + 127) / 255) << shift;
                }
                d = out;
            }
        }
    }
    void draw() {
        int y = 20;
        for (const std::u16string& line : Paragraph()) {
            hb_buffer_clear_contents(buffer);
            hb_buffer_add_utf16(buffer, reinterpret_cast<const std::uint16_t*>(line.data()),
                                static_cast<int>(line.size()), 0, -1);
            hb_buffer_guess_segment_properties(buffer);
            hb_shape(font, buffer, nullptr, 0);
            unsigned n = 0;
            const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &n);
            const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &n);
            hb_position_t pen = 4 * 64;
            for (unsigned i = 0; i < n; ++i) {
                blend(glyph(info[i].codepoint), (pen + pos[i].x_offset + 32) >> 6, y - ((pos[i].y_offset + 32) >> 6));
                pen += pos[i].x_advance;
            }
            y += kLineHeight;
        }
    }
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    hb_font_t* font = nullptr;
    hb_buffer_t* buffer = nullptr;
    std::unordered_map<unsigned, Bitmap> cache;
    std::vector<std::uint32_t> pixels;
};
Anchor& TheAnchor() {
    // The same size as the engine's face was set to.
    static Anchor* anchor = new Anchor(OurEngine().font.typeface()->verticalSize >> 10);
    return *anchor;
}

void LayoutWarm(benchmark::State& state) {
    Ours& ours = OurEngine();
    ours.draw();
    for (auto _ : state) ours.draw();
}
void HarfBuzzWarm(benchmark::State& state) {
    Anchor& anchor = TheAnchor();
    anchor.draw();
    for (auto _ : state) anchor.draw();
}
void LayoutCold(benchmark::State& state) {
    Ours& ours = OurEngine();
    for (auto _ : state) {
        OrvBase::TError r;
        ours.engine.purgeCaches(r);
        ours.draw();
    }
}
void HarfBuzzCold(benchmark::State& state) {
    Anchor& anchor = TheAnchor();
    for (auto _ : state) {
        anchor.cache.clear();
        anchor.draw();
    }
}

BENCHMARK(LayoutWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(HarfBuzzWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(LayoutCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(HarfBuzzCold)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Time ratios, ours over the anchor's (goals: warm at most 1.0, from empty caches at most
    // 1.11, that is at least 0.9 of the anchor's speed).
    reporter.printRatio("LayoutWarm / HarfBuzzWarm time ratio", "LayoutWarm", "HarfBuzzWarm");
    reporter.printRatio("LayoutCold / HarfBuzzCold time ratio", "LayoutCold", "HarfBuzzCold");
    benchmark::Shutdown();
    return 0;
}
