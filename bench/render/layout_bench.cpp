// The text layout against its anchor, measured in the same run: a 20-line Latin paragraph in
// DejaVu Sans at 16 pixels laid out and drawn into a 512 x 512 32-bit bitmap context, against
// hb_shape of the same lines (same face and size) with FreeType glyph bitmaps cached in a hash
// map and blended into a 32-bit buffer of the same size; warm, and from empty caches.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../ratio_reporter.h"
#include "hb_ft_anchor.h"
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

// The anchor, at the size the engine's face was set to.
zbench::HbFtAnchor& TheAnchor() {
    static auto* anchor = new zbench::HbFtAnchor(kDejaVu, OurEngine().font.typeface()->verticalSize >> 10, kSide);
    return *anchor;
}
void AnchorDraw() {
    int y = 20;
    for (const std::u16string& line : Paragraph()) {
        TheAnchor().draw(line, 4, y);
        y += kLineHeight;
    }
}

void LayoutWarm(benchmark::State& state) {
    Ours& ours = OurEngine();
    ours.draw();
    for (auto _ : state) ours.draw();
}
void HarfBuzzWarm(benchmark::State& state) {
    AnchorDraw();
    for (auto _ : state) AnchorDraw();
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
    for (auto _ : state) {
        TheAnchor().cache.clear();
        AnchorDraw();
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
