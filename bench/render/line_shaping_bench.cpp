// Shaping as pages use it, against its anchor measured in the same run: about 2,000 UTF-16 units
// of Latin, Arabic, Thai, Devanagari and Hangul words in lines of at most 60 units, measured a
// line at a time through TextAPI's measure call (drawText without a context, with a measure
// record: the layout makes a run per word), against hb_shape of each line on the same font file
// and size through HarfBuzz's FreeType font. Fonts: Debian's fonts of the text demo, 16 pixels.
//
// line_shaping_bench --dump: prints, for every line at several sizes, the measure record and a
// digest of the pixels the line draws into a bitmap context, to compare the output of two builds.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../ratio_reporter.h"
#include "hb_ft_anchor.h"
#include "render/TextAPI.h"
#include "render/or_freetype.h"
#include "render/or_intensity_map.h"
#include "render/or_textapi.h"
#include "text_scripts.h"

namespace {

constexpr double kPixels = 16;
constexpr std::size_t kLineUnits = 60;
constexpr std::size_t kScriptUnits = 2000;

const auto& kScripts = zbench::kTextScripts;
constexpr int kScriptCount = zbench::kTextScriptCount;

struct Random {
    unsigned state;
    unsigned next(unsigned n) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % n;
    }
};

// One word of the script (what lies between spaces): Latin words, Arabic letters with a few
// vowel marks, Thai phrases and Devanagari words of syllables (consonant clusters, vowel signs,
// tone marks), Hangul syllables.
std::u16string Word(int script, Random& rng) {
    static const char* latin[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "while",
                                  "Vivid", "Typography", "AVOWED", "layout", "of", "glyphs", "and", "kerning,",
                                  "pairs", "To", "Wave.", "measures", "each", "line", "in", "pixels"};
    static const char16_t deva[] = u"\u0915\u0916\u0917\u091A\u091C\u091F\u0921\u0924\u0926\u0928\u092A\u092C"
                                   u"\u092E\u092F\u0930\u0932\u0935\u0936\u0937\u0938\u0939";
    static const char16_t devaVowels[] = u"\u093E\u093F\u0940\u0941\u0942\u0947\u0948\u094B\u094C\u0902\u0901";
    std::u16string w;
    switch (script) {
    case 0:
        for (const char* c = latin[rng.next(sizeof(latin) / sizeof(latin[0]))]; *c; ++c) w += static_cast<char16_t>(*c);
        break;
    case 1:
        for (unsigned n = 2 + rng.next(5), k = 0; k < n; ++k) {
            w += static_cast<char16_t>(0x0628 + rng.next(0x0648 - 0x0628));
            if (rng.next(6) == 0) w += static_cast<char16_t>(0x064E + rng.next(3));
        }
        break;
    case 2:  // Thai puts no space between words: a phrase of several words
        for (unsigned n = 3 + rng.next(8), k = 0; k < n; ++k) {
            if (rng.next(5) == 0) w += static_cast<char16_t>(0x0E40 + rng.next(5));  // leading vowel
            w += static_cast<char16_t>(0x0E01 + rng.next(0x2E));                   // consonant
            if (rng.next(2)) w += static_cast<char16_t>(rng.next(2) ? 0x0E31 : 0x0E34 + rng.next(6));
            if (rng.next(2)) w += static_cast<char16_t>(0x0E48 + rng.next(4));  // tone
            if (rng.next(4) == 0) w += u'\u0E32';
        }
        break;
    case 3:
        for (unsigned n = 1 + rng.next(4), k = 0; k < n; ++k) {
            w += deva[rng.next(sizeof(deva) / 2 - 1)];
            if (rng.next(4) == 0) {
                w += u'\u094D';
                w += deva[rng.next(sizeof(deva) / 2 - 1)];
            }
            if (rng.next(2)) w += devaVowels[rng.next(sizeof(devaVowels) / 2 - 1)];
        }
        break;
    default: {
        // Syllables from a pool of 400, about as many as 2,000 syllables of real text use.
        static const std::u16string pool = [] {
            Random pick{5u};
            std::u16string p;
            for (int k = 0; k < 400; ++k) p += static_cast<char16_t>(0xAC00 + pick.next(11172));
            return p;
        }();
        for (unsigned n = 1 + rng.next(4), k = 0; k < n; ++k) w += pool[rng.next(static_cast<unsigned>(pool.size()))];
        break;
    }
    }
    return w;
}

// About kScriptUnits units of words in lines of at most kLineUnits.
const std::vector<std::u16string>& Lines(int script) {
    static std::vector<std::u16string> lines[kScriptCount];
    std::vector<std::u16string>& out = lines[script];
    if (out.empty()) {
        Random rng{17u + static_cast<unsigned>(script)};
        std::size_t total = 0;
        std::u16string line;
        while (total < kScriptUnits) {
            const std::u16string w = Word(script, rng);
            if (!line.empty() && line.size() + 1 + w.size() > kLineUnits) {
                total += line.size();
                out.push_back(line);
                line.clear();
            }
            if (!line.empty()) line += u' ';
            line += w;
        }
    }
    return out;
}

// The text engine with the five fonts loaded from memory.
struct Ours {
    Ours() {
        int result = 0;
        engine = TextAPI::createEngine(result, 0, 0);
        engine->setDefaultFontFlag(0);  // bitmap glyphs, as for a bitmap context
        for (int s = 0; s < kScriptCount; ++s) {
            files[s] = zbench::ReadFontFile(kScripts[s].path);
            const TextAPI::FontStream stream = zbench::MemoryFontStream(files[s]);
            TextAPI::FontFileHandle handle = nullptr;
            if (!zbench::SharesFontWithPrevious(s)) engine->loadFont(handle, &stream, kScripts[s].family, nullptr);
        }
        for (int s = 0; s < kScriptCount; ++s) fonts[s] = font(s, kPixels);
    }
    TextAPI::Font* font(int s, double pixels) {
        TextAPI::FontDescription d{};
        std::u16string family(kScripts[s].family);
        std::copy(family.begin(), family.end(), d.family);
        d.size = pixels;
        d.weight = 400;
        d.a = d.d = 1;
        int result = 0;
        return engine->createFont(result, d);
    }
    double measure(TextAPI::Font* f, int s, const std::u16string& line, TextAPI::GraphicsContext* context = nullptr,
                   TextAPI::TextMetrics* out = nullptr) {
        TextAPI::TextOptions options{};
        options.direction = kScripts[s].direction;
        TextAPI::TextMetrics m{};
        engine->drawText(context, f, line.data(), static_cast<int>(line.size()), 4, 20, 0, &options, &m);
        if (out) *out = m;
        return m.value;
    }
    TextAPI::Engine* engine = nullptr;
    std::vector<char> files[kScriptCount];
    TextAPI::Font* fonts[kScriptCount] = {};
};
Ours& OurEngine() {
    static Ours* ours = new Ours;
    return *ours;
}

// HarfBuzz over FreeType at the size our face was set to, one font and buffer per script, kept.
zbench::HbFtAnchor& TheAnchor(int s) {
    static std::vector<zbench::HbFtAnchor*> anchors = [] {
        std::vector<zbench::HbFtAnchor*> out;
        for (int k = 0; k < kScriptCount; ++k) {
            auto* handle = static_cast<OrvRender::FontImp*>(OurEngine().fonts[k]);
            out.push_back(new zbench::HbFtAnchor(kScripts[k].path, handle->typeface()->verticalSize >> 10, 0));
        }
        return out;
    }();
    return *anchors[static_cast<std::size_t>(s)];
}

// The OpenType glue's counts of the script's face (none for faces without a HarfBuzz face).
OrvRender::TShapingCounts GlueCounts(int s) {
    auto* handle = static_cast<OrvRender::FontImp*>(OurEngine().fonts[s]);
    auto* face = dynamic_cast<OrvRender::CFreeTypeTypeface*>(handle->typeface());
    return face ? face->shaperProvider.counts() : OrvRender::TShapingCounts{};
}

void Measure(benchmark::State& state) {
    const int s = static_cast<int>(state.range(0));
    Ours& ours = OurEngine();
    double sink = 0;
    for (const std::u16string& line : Lines(s)) sink += ours.measure(ours.fonts[s], s, line);  // warm
    const OrvRender::TShapingCounts before = GlueCounts(s);
    for (auto _ : state)
        for (const std::u16string& line : Lines(s)) sink += ours.measure(ours.fonts[s], s, line);
    benchmark::DoNotOptimize(sink);
    // hb_shape calls of the glue per line.
    const double lines = static_cast<double>(state.iterations()) * static_cast<double>(Lines(s).size());
    state.counters["hb_shape/line"] = static_cast<double>(GlueCounts(s).items - before.items) / lines;
}
void HbShape(benchmark::State& state) {
    const int s = static_cast<int>(state.range(0));
    zbench::HbFtAnchor& anchor = TheAnchor(s);
    unsigned sink = 0;
    for (const std::u16string& line : Lines(s)) sink += anchor.shape(line);
    for (auto _ : state)
        for (const std::u16string& line : Lines(s)) sink += anchor.shape(line);
    benchmark::DoNotOptimize(sink);
}

// Measure records and pixel digests of every line at a few sizes (FNV-1a over the pixels).
int Dump() {
    Ours& ours = OurEngine();
    int result = 0;
    TextAPI::GraphicsContext* context = ours.engine->createGraphicsContext(result, 0, nullptr);
    if (!context) return std::fprintf(stderr, "no context: %d\n", result), 1;
    for (double pixels : {11.0, 16.0, 23.0}) {
        for (int s = 0; s < kScriptCount; ++s) {
            TextAPI::Font* f = ours.font(s, pixels);
            for (const std::u16string& line : Lines(s)) {
                auto* map = static_cast<OrvRender::TIntensityMap*>(context->targetBitmap());
                for (int y = 0; y < map->height; ++y)
                    for (int x = 0; x < map->width; ++x) map->setPixel({x, y}, 0x00FFFFFFu, 0);
                TextAPI::TextMetrics m{};
                ours.measure(f, s, line, context, &m);
                std::uint64_t digest = 1469598103934665603ull;
                for (int y = 0; y < 64; ++y)
                    for (int x = 0; x < map->width; ++x) digest = (digest ^ map->pixel({x, y})) * 1099511628211ull;
                TextAPI::TextMetrics measured{};
                ours.measure(f, s, line, nullptr, &measured);
                std::printf("%s %g: %d %g %g %g %g %g %g %g %g %g | %d %g | %016llx\n", kScripts[s].name, pixels, m.offset,
                            m.advanceX, m.advanceY, m.value, m.left, m.top, m.right, m.bottom, m.extra1, m.extra2,
                            measured.offset, measured.value, static_cast<unsigned long long>(digest));
            }
            delete f;
        }
    }
    delete context;
    return 0;
}

void Scripts(benchmark::internal::Benchmark* b) {
    for (int s = 0; s < kScriptCount; ++s) b->Arg(s);
}
BENCHMARK(Measure)->Apply(Scripts)->Unit(benchmark::kMicrosecond);
BENCHMARK(HbShape)->Apply(Scripts)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--dump") == 0) return Dump();
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Time ratios, ours over the anchor's, per script (goal: at most 1.5 each).
    for (int s = 0; s < kScriptCount; ++s) {
        const std::string arg = "/" + std::to_string(s);
        reporter.printRatio(std::string("Measure / HbShape time ratio, ") + kScripts[s].name, "Measure" + arg,
                            "HbShape" + arg);
    }
    benchmark::Shutdown();
    return 0;
}
