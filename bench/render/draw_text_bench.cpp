// drawText as pages call it, against its anchor measured in the same run: five scripts (Latin,
// Arabic, Thai, Devanagari, Hangul), each about 2,000 UTF-16 units in lines of at most 60, set at
// 16 pixels with the text demo's Debian fonts through the TextAPI facade (a font from
// createFont with the facade's default render mode and the outline flag off, as a page's bitmap
// context draws) into a 512 x 512 32-bit bitmap context, warm; against hb_shape of the same lines
// with FreeType's glyph bitmaps cached and blended into a 32-bit buffer of the same size. The
// measure-only calls (drawText without a context) and hb_shape alone are timed too, so that the
// drawing's own share shows: (draw - measure) against (anchor draw - anchor shape). Where the
// measuring takes nearly all the time (Thai and Devanagari, whose shaping is slow) that difference
// is within the noise of the two large times; a profile gives the drawing's share there.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../ratio_reporter.h"
#include "hb_ft_anchor.h"
#include "render/TextAPI.h"
#include "text_scripts.h"

namespace {

constexpr int kSide = 512;
constexpr int kPixels = 16;
constexpr int kLineHeight = 20;
constexpr std::size_t kUnitsPerScript = 2000;
constexpr std::size_t kMaxLine = 60;

using zbench::kTextScripts;
constexpr auto kScriptCount = static_cast<std::size_t>(zbench::kTextScriptCount);

// Each script's words, in the order of kTextScripts.
const std::vector<std::vector<const char16_t*>>& Words() {
    static const std::vector<std::vector<const char16_t*>> words = {
        {u"the", u"quick", u"brown", u"fox", u"jumps", u"over", u"lazy", u"dog", u"while", u"Vivid", u"Typography",
         u"AVOWED", u"layout", u"of", u"glyphs", u"and", u"kerning,", u"pairs", u"To", u"Wave.", u"measures", u"each",
         u"line", u"in", u"pixels"},
        {u"\u0645\u0631\u062D\u0628\u0627", u"\u0628\u0627\u0644\u0639\u0627\u0644\u0645", u"\u0643\u062A\u0627\u0628",
         u"\u0627\u0644\u0644\u063A\u0629", u"\u0627\u0644\u0639\u0631\u0628\u064A\u0629", u"\u0641\u064A",
         u"\u0645\u0646", u"\u0639\u0644\u0649", u"\u0647\u0630\u0627", u"\u0627\u0644\u0630\u064A", u"\u0643\u0627\u0646",
         u"\u0645\u0639", u"\u0627\u0644\u0643\u062A\u0627\u0628\u0629", u"\u0627\u0644\u0646\u0635",
         u"\u0627\u0644\u062D\u0631\u0648\u0641", u"\u062A\u062A\u0635\u0644", u"\u0628\u0628\u0639\u0636\u0647\u0627",
         u"\u0643\u064E\u062A\u064E\u0628\u064E", u"\u0628\u0650\u0633\u0652\u0645\u0650"},
        {u"\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35", u"\u0E0A\u0E32\u0E27\u0E42\u0E25\u0E01",
         u"\u0E20\u0E32\u0E29\u0E32\u0E44\u0E17\u0E22", u"\u0E1B\u0E23\u0E30\u0E40\u0E17\u0E28", u"\u0E04\u0E19",
         u"\u0E17\u0E35\u0E48", u"\u0E41\u0E25\u0E30", u"\u0E40\u0E1B\u0E47\u0E19", u"\u0E01\u0E32\u0E23",
         u"\u0E21\u0E35", u"\u0E43\u0E19", u"\u0E02\u0E2D\u0E07", u"\u0E19\u0E49\u0E33", u"\u0E01\u0E34\u0E19",
         u"\u0E02\u0E49\u0E32\u0E27", u"\u0E1C\u0E39\u0E49\u0E43\u0E2B\u0E0D\u0E48", u"\u0E2B\u0E19\u0E31\u0E07\u0E2A\u0E37\u0E2D"},
        {u"\u0928\u092E\u0938\u094D\u0924\u0947", u"\u0926\u0941\u0928\u093F\u092F\u093E",
         u"\u0939\u093F\u0928\u094D\u0926\u0940", u"\u092D\u093E\u0937\u093E", u"\u0915\u094D\u0937\u0947\u0924\u094D\u0930",
         u"\u092A\u094D\u0930\u0926\u0947\u0936", u"\u0938\u0902\u0938\u094D\u0915\u0943\u0924",
         u"\u0935\u093F\u0926\u094D\u092F\u093E\u0932\u092F", u"\u0914\u0930", u"\u092E\u0947\u0902", u"\u0939\u0948",
         u"\u0915\u093E", u"\u0915\u0940", u"\u0915\u0947", u"\u0932\u093F\u090F",
         u"\u0938\u094D\u0935\u0924\u0902\u0924\u094D\u0930\u0924\u093E", u"\u0930\u093E\u0937\u094D\u091F\u094D\u0930"},
        {u"\uC548\uB155\uD558\uC138\uC694", u"\uC138\uACC4", u"\uD55C\uAD6D\uC5B4", u"\uBB38\uC790", u"\uC0AC\uB78C",
         u"\uD558\uB298", u"\uBC14\uB2E4", u"\uD559\uAD50", u"\uC774\uAC83\uC740", u"\uADF8\uB9AC\uACE0",
         u"\uC788\uC2B5\uB2C8\uB2E4", u"\uAE00\uC790", u"\uBAA8\uC591", u"\uB2E4\uB78C\uC950", u"\uAF43\uC78E"},
    };
    return words;
}

// About kUnitsPerScript units of the script's words in pseudo-random order, in lines of at most
// kMaxLine units.
std::vector<std::u16string> Lines(const std::vector<const char16_t*>& words) {
    std::vector<std::u16string> lines(1);
    std::size_t total = 0;
    unsigned k = 7;
    while (total < kUnitsPerScript) {
        k = k * 1103515245u + 12345u;
        const std::u16string word = words[(k >> 16) % words.size()];
        std::u16string& line = lines.back();
        if (!line.empty() && line.size() + 1 + word.size() > kMaxLine) {
            lines.emplace_back();
            continue;
        }
        if (!line.empty()) line += u' ', ++total;
        line += word;
        total += word.size();
    }
    return lines;
}

int Baseline(std::size_t line) { return 20 + static_cast<int>(line % 24) * kLineHeight; }

struct FontDeleter {
    void operator()(TextAPI::Handle* h) const { delete h; }
};

// The engine through its facade, the four fonts loaded from memory, one context.
struct Ours {
    Ours() {
        int result = 0;
        engine = TextAPI::createEngine(result, 0, 0);
        engine->setDefaultFontFlag(0);  // bitmap glyphs for a bitmap context, as pages draw them
        for (std::size_t i = 0; i < kScriptCount; ++i) {
            files[i] = zbench::ReadFontFile(kTextScripts[i].path);
            if (zbench::SharesFontWithPrevious(static_cast<int>(i))) continue;
            const TextAPI::FontStream stream = zbench::MemoryFontStream(files[i]);
            TextAPI::FontFileHandle handle = nullptr;
            if (engine->loadFont(handle, &stream, nullptr, nullptr) != 0) std::fprintf(stderr, "cannot load %s\n", kTextScripts[i].path);
        }
        for (std::size_t i = 0; i < kScriptCount; ++i) {
            TextAPI::FontDescription d{};
            std::u16string family(kTextScripts[i].family);
            std::copy(family.begin(), family.end(), d.family);
            d.size = kPixels;
            d.weight = 400;
            d.a = d.d = 1;
            fonts.emplace_back(engine->createFont(result, d));
            lines.push_back(Lines(Words()[i]));
        }
        context.reset(engine->createGraphicsContext(result, 0, nullptr));
        context->setTextColor(0x202020FFu);
    }
    // Sets the script's lines; into the context, or measured only.
    void run(std::size_t script, bool draw) {
        TextAPI::TextOptions options{};
        options.direction = kTextScripts[script].direction;
        TextAPI::TextMetrics m{};
        const std::vector<std::u16string>& text = lines[script];
        for (std::size_t i = 0; i < text.size(); ++i)
            engine->drawText(draw ? context.get() : nullptr, fonts[script].get(), text[i].data(),
                             static_cast<int>(text[i].size()), 4, Baseline(i), 0, &options, &m);
    }
    TextAPI::Engine* engine = nullptr;
    std::vector<char> files[kScriptCount];
    std::vector<std::unique_ptr<TextAPI::Font, FontDeleter>> fonts;
    std::vector<std::vector<std::u16string>> lines;
    std::unique_ptr<TextAPI::GraphicsContext, FontDeleter> context;
};
Ours& OurEngine() {
    static Ours* ours = new Ours;
    return *ours;
}

zbench::HbFtAnchor& TheAnchor(std::size_t script) {
    static std::vector<zbench::HbFtAnchor*> anchors = [] {
        std::vector<zbench::HbFtAnchor*> out;
        for (const zbench::TextScript& s : kTextScripts) out.push_back(new zbench::HbFtAnchor(s.path, kPixels * 64, kSide));
        return out;
    }();
    return *anchors[script];
}

void AnchorRun(std::size_t script, bool draw) {
    zbench::HbFtAnchor& anchor = TheAnchor(script);
    const std::vector<std::u16string>& text = OurEngine().lines[script];
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (draw)
            anchor.draw(text[i], 4, Baseline(i));
        else
            anchor.shape(text[i]);
    }
}

void DrawText(benchmark::State& state) {
    const auto script = static_cast<std::size_t>(state.range(0));
    OurEngine().run(script, true);
    for (auto _ : state) OurEngine().run(script, true);
    state.SetLabel(kTextScripts[script].name);
}
void MeasureText(benchmark::State& state) {
    const auto script = static_cast<std::size_t>(state.range(0));
    OurEngine().run(script, false);
    for (auto _ : state) OurEngine().run(script, false);
    state.SetLabel(kTextScripts[script].name);
}
void HarfBuzzDraw(benchmark::State& state) {
    const auto script = static_cast<std::size_t>(state.range(0));
    AnchorRun(script, true);
    for (auto _ : state) AnchorRun(script, true);
    state.SetLabel(kTextScripts[script].name);
}
void HarfBuzzShape(benchmark::State& state) {
    const auto script = static_cast<std::size_t>(state.range(0));
    AnchorRun(script, false);
    for (auto _ : state) AnchorRun(script, false);
    state.SetLabel(kTextScripts[script].name);
}

BENCHMARK(DrawText)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(HarfBuzzDraw)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(MeasureText)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(HarfBuzzShape)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Time ratios, ours over the anchor's (goal: drawing at most 2 for each script); the drawing's
    // own share is the draw less the measure on each side.
    for (std::size_t i = 0; i < kScriptCount; ++i) {
        const std::string n = std::to_string(i), name = kTextScripts[i].name;
        reporter.printRatio("DrawText / HarfBuzzDraw time ratio, " + name, "DrawText/" + n, "HarfBuzzDraw/" + n);
        reporter.printRatio("MeasureText / HarfBuzzShape time ratio, " + name, "MeasureText/" + n,
                            "HarfBuzzShape/" + n);
        const double draw = reporter.medianTime("DrawText/" + n) - reporter.medianTime("MeasureText/" + n);
        const double anchor = reporter.medianTime("HarfBuzzDraw/" + n) - reporter.medianTime("HarfBuzzShape/" + n);
        if (draw > 0 && anchor > 0)
            std::printf("drawing alone (draw - measure), ours / anchor, %s: %.2f\n", name.c_str(), draw / anchor);
    }
    benchmark::Shutdown();
    return 0;
}
