// Text on short memory: an engine on a bounded heap (or one whose allocations fail from some
// point on) measures and draws a line as an unconstrained engine does or reports out of memory,
// and never uses a FreeType face, a size or a HarfBuzz object that a failed allocation left
// unusable or unmade; once memory is back the same engine measures and draws the line right.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/sl_data.h"
#include "base/sl_globals.h"
#include "font_stream.h"
#include "render/TextAPI.h"
#include "render/or_engine.h"
#include "render/or_freetype.h"
#include "render/or_textapi.h"
#include "render_test_support.h"
#include "sandbox.h"

namespace {

using TextAPI::FontDescription;

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kLohit = "/usr/share/fonts/truetype/lohit-devanagari/Lohit-Devanagari.ttf";
// Conjuncts (ksha, tra, dya, shra) and matras: shaped, the line is much narrower than unshaped.
const std::u16string kDevanagari = u"\u0915\u094D\u0937\u0924\u094D\u0930 \u0935\u093F\u0926\u094D\u092F\u093E "
                                   u"\u0936\u094D\u0930\u0940 \u0939\u093F\u0928\u094D\u0926\u0940";
const std::u16string kLatin = u"Hamburgefonstiv AVATAR 0123456789 {[(@&%$#)]}";

std::string HostFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

FontDescription Description(const char* family, double size) {
    FontDescription d{};
    for (int i = 0; family[i] && i < 32; ++i) d.family[i] = static_cast<char16_t>(family[i]);
    d.size = size;
    d.a = d.d = 1;
    return d;
}

struct Measure {
    int result = -1;
    double width = 0;
    int offset = 0;
};

// One engine, a bounded heap when limit > 0: loads the file, makes the font and measures the
// text, and, when memory is given back (the limit raised), measures it again.
class BoundedEngine {
public:
    explicit BoundedEngine(int limit) : previous_(OrvBase::CurrentAllocator()) {
        int result = 0;
        engine_ = TextAPI::createEngine(result, limit > 0 ? 1 : 0, limit);
    }
    ~BoundedEngine() {
        delete font_;
        OrvBase::THeap* heap = engine_ ? static_cast<OrvRender::EngineImp*>(engine_)->boundedHeap : nullptr;
        delete engine_;
        delete heap;
        OrvBase::SetAllocator(previous_);
    }
    bool made() const { return engine_ != nullptr; }
    // 0 when the font is ready, else the first failure.
    int prepare(const char* path, const char* family) {
        TextAPI::FontFileHandle handle = nullptr;
        if (int r = engine_->loadFontFile(handle, path, nullptr, nullptr)) return r;
        engine_->setDefaultFontFlag(0);
        int result = 0;
        font_ = engine_->createFont(result, Description(family, 16));
        return font_ ? 0 : (result ? result : 1);
    }
    Measure measure(const std::u16string& text) {
        TextAPI::TextMetrics m{};
        Measure out;
        out.result = engine_->drawText(nullptr, font_, text.data(), static_cast<int>(text.size()), 0, 0, 0, nullptr, &m);
        out.width = m.value;
        out.offset = m.offset;
        return out;
    }
    void raiseLimit() {
        if (OrvBase::THeap* heap = static_cast<OrvRender::EngineImp*>(engine_)->boundedHeap) heap->limit = 64 << 20;
    }

private:
    OrvBase::MAllocator* previous_;
    TextAPI::Engine* engine_ = nullptr;
    TextAPI::Font* font_ = nullptr;
};

Measure Unconstrained(const char* path, const char* family, const std::u16string& text) {
    BoundedEngine run(0);
    EXPECT_EQ(run.prepare(path, family), 0);
    return run.measure(text);
}

struct Sweep {
    int measured = 0;     // limits that measured the line at once
    int lowestLoad = -1;  // the lowest limit that loaded the font
};

// Every limit either measures the line as the unconstrained engine does or reports out of
// memory (1); after a failure the same engine, given memory, measures it right.
Sweep SweepLimits(const char* path, const char* family, const std::u16string& text, const std::vector<int>& limits) {
    const Measure expected = Unconstrained(path, family, text);
    EXPECT_EQ(expected.result, 0);
    EXPECT_EQ(expected.offset, static_cast<int>(text.size()));
    Sweep sweep;
    for (int limit : limits) {
        BoundedEngine run(limit);
        if (!run.made()) continue;
        // A font that cannot be loaded is refused (the file's pages on short memory do not
        // always tell out of memory from a file that is no font).
        if (run.prepare(path, family)) continue;
        if (sweep.lowestLoad < 0 || limit < sweep.lowestLoad) sweep.lowestLoad = limit;
        for (int pass = 0; pass < 2; ++pass) {
            const Measure m = run.measure(text);
            if (m.result == 0) {
                sweep.measured += pass == 0;
                EXPECT_EQ(m.width, expected.width) << "limit " << limit << " pass " << pass;
                EXPECT_EQ(m.offset, expected.offset) << "limit " << limit << " pass " << pass;
                break;
            }
            EXPECT_EQ(m.result, 1) << "limit " << limit << " pass " << pass;
            EXPECT_EQ(pass, 0) << "limit " << limit << ": no measure with memory given back";
            run.raiseLimit();
        }
    }
    return sweep;
}

class TextMemory : public ::testing::Test {
protected:
    void SetUp() override {
        ztest::writeFile("/sys/font/sans", HostFile(kDejaVu));
        ztest::writeFile("/sys/font/deva", HostFile(kLohit));
    }
};

// FreeType 2.12 does not survive an allocation that fails early in a first hinted glyph load
// while later ones succeed: a bounded heap meets that just above the limits that load the font
// (DejaVu at 16 px), where the first glyphs run out. A coarse sweep, then that band densely.
TEST_F(TextMemory, HintedGlyphLoadsOnABoundedHeap) {
    std::vector<int> limits;
    for (int limit = 60000; limit < 400000; limit += 512) limits.push_back(limit);
    const Sweep coarse = SweepLimits("/sys/font/sans", "DejaVu Sans", kLatin, limits);
    EXPECT_GT(coarse.measured, 0);
    ASSERT_GT(coarse.lowestLoad, 0);
    limits.clear();
    for (int limit = coarse.lowestLoad - 1024; limit <= coarse.lowestLoad + 8192; limit += 8) limits.push_back(limit);
    SweepLimits("/sys/font/sans", "DejaVu Sans", kLatin, limits);
}

// Fails one allocation, counted from when it is armed, of the allocator below it.
class FailOne : public OrvBase::MAllocator {
public:
    explicit FailOne(OrvBase::MAllocator* below) : below_(below) {}
    void* alloc(int size) override {
        if (count_ >= 0 && count_++ == failAt_) return hit = true, nullptr;
        return below_->alloc(size);
    }
    void free(void* block) override { below_->free(block); }
    void arm(long failAt) { count_ = 0, failAt_ = failAt; }
    void disarm() { count_ = -1; }
    bool hit = false;

private:
    OrvBase::MAllocator* below_;
    long count_ = -1, failAt_ = -1;
};

struct GlyphShape {
    std::int32_t left, top, width, height, advance;
    bool operator==(const GlyphShape&) const = default;
};

// DejaVu at 16 px, hinted, through the FreeType rasterizer: with `fail` armed at failAt while
// the face is configured (its first hinted loads) and its first glyph is made, and then without;
// the shapes of "jgj" made after. Sets `hit` when the failing allocation was reached.
std::vector<GlyphShape> ShapesAfterOneFailure(long failAt, bool& hit) {
    static const std::string bytes = HostFile(kDejaVu);
    FailOne fail(OrvBase::CurrentAllocator());
    std::vector<GlyphShape> shapes;
    {
        ztest::ScopedAllocator scope(&fail);
        OrvRender::CRenderingEngine engine;
        OrvBase::TError r;
        engine.setUp(r);
        OrvRender::CRasterizer* rasterizer = OrvRender::CreateFreeTypeRasterizer(r);
        OrvBase::CMemoryData* data =
            OrvBase::CreateMemoryData(r, bytes.data(), static_cast<std::int32_t>(bytes.size()), false);
        OrvRender::CFontResource* resource = rasterizer->createFontResource(r, engine, data);
        EXPECT_NE(resource, nullptr);
        resource->data = data;
        OrvRender::CTypeface* face = resource->typeface(0);
        OrvRender::TFontSpec spec = face->spec;
        spec.request.size = 16;
        spec.request.renderMode = 2;
        fail.arm(failAt);
        face->configure(engine, spec, engine.nextSpecId());
        std::uint32_t handled = 0;
        OrvBase::TError first;
        delete face->createGlyph(first, engine, 'j', 0, 0, handled);
        EXPECT_TRUE(first.code() == 0 || first.code() == OrvBase::kErrNoMemory) << failAt;
        fail.disarm();
        for (char16_t code : u"jgj") {
            if (!code) break;
            OrvBase::TError made;
            OrvRender::CGlyph* g = face->createGlyph(made, engine, code, 0, 0, handled);
            EXPECT_EQ(made.code(), 0) << failAt;
            if (!g) continue;
            const OrvRender::TGlyphMetrics& m = g->metrics;
            shapes.push_back({m.left, m.top, m.width, m.height, m.advance});
            delete g;
        }
        delete resource;
        delete rasterizer;
    }
    hit = fail.hit;
    return shapes;
}

// A failed allocation anywhere in the first hinted loads of a face (FreeType 2.12 crashes when it
// is one of the first two and the next ones succeed) is reported, and the glyphs made after it are
// those of a face that never ran short.
TEST(FreeTypeMemory, OneFailedAllocationInTheFirstHintedLoads) {
    bool hit = false;
    const std::vector<GlyphShape> expected = ShapesAfterOneFailure(-1, hit);
    ASSERT_EQ(expected.size(), 3u);
    long failAt = 0;
    for (hit = true; hit; ++failAt) {
        EXPECT_EQ(ShapesAfterOneFailure(failAt, hit), expected) << failAt;
        ASSERT_LT(failAt, 5000);
    }
    EXPECT_GT(failAt, 10);
}

// A Devanagari line shapes through HarfBuzz: short memory anywhere on that road (the tables, the
// shaper's size data, its arrays) is reported, never measured as unshaped text.
TEST_F(TextMemory, ShapedLinesOnABoundedHeap) {
    const Measure shaped = Unconstrained("/sys/font/deva", "Lohit Devanagari", kDevanagari);
    ASSERT_GT(shaped.width, 0);
    std::vector<int> limits;
    for (int limit = 60000; limit < 260000; limit += 128) limits.push_back(limit);
    EXPECT_GT(SweepLimits("/sys/font/deva", "Lohit Devanagari", kDevanagari, limits).measured, 0);
}

// One failed allocation anywhere in loading Lohit and measuring a Devanagari line through the
// engine (the font data, the HarfBuzz tables, the shaper's size data and arrays, the glyphs) is
// reported, or the line measures as without it; and the same engine then measures it right.
TEST_F(TextMemory, OneFailedAllocationInAShapedLine) {
    const Measure expected = Unconstrained("/sys/font/deva", "Lohit Devanagari", kDevanagari);
    ASSERT_EQ(expected.result, 0);
    long failAt = 0;
    for (bool hit = true; hit; ++failAt) {
        BoundedEngine run(0);
        OrvBase::MAllocator* heap = OrvBase::CurrentAllocator();
        FailOne fail(heap);
        OrvBase::SetAllocator(&fail);
        fail.arm(failAt);
        const int prepared = run.prepare("/sys/font/deva", "Lohit Devanagari");
        const Measure first = prepared ? Measure{} : run.measure(kDevanagari);
        fail.disarm();
        hit = fail.hit;
        if (prepared) {
            EXPECT_NE(prepared, 0);
            EXPECT_EQ(run.prepare("/sys/font/deva", "Lohit Devanagari"), 0) << failAt;
        } else if (first.result == 0) {
            EXPECT_EQ(first.width, expected.width) << failAt;
        } else {
            EXPECT_EQ(first.result, 1) << failAt;
        }
        const Measure next = run.measure(kDevanagari);
        EXPECT_EQ(next.result, 0) << failAt;
        EXPECT_EQ(next.width, expected.width) << failAt;
        OrvBase::SetAllocator(heap);  // the engine goes before the wrapper
        ASSERT_LT(failAt, 20000);
    }
    EXPECT_GT(failAt, 10);
}


// ---------------------------------------------------------------------------------------------
// A heap that runs dry and stays dry: every allocation from the k-th on refused

constexpr const char* kGaruda = "/usr/share/fonts/truetype/tlwg/Garuda.ttf";
constexpr const char* kDroid = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";

// Refuses every allocation from the k-th one after arm() on.
class RefuseFrom final : public OrvBase::MAllocator {
public:
    explicit RefuseFrom(OrvBase::MAllocator* below) : below_(below) {}
    void* alloc(int size) override {
        if (armed_ && count_++ >= from_) return nullptr;
        return below_->alloc(size);
    }
    void free(void* block) override { below_->free(block); }
    void arm(long from) { armed_ = true, count_ = 0, from_ = from; }
    // The allocations asked for since arm().
    long disarm() { return armed_ = false, count_; }

private:
    OrvBase::MAllocator* below_;
    bool armed_ = false;
    long count_ = 0, from_ = 0;
};

struct FontFile {
    const char* host;
    const char* path;  // in the sandbox
};
constexpr FontFile kSans{kDejaVu, "/sys/font/sans"};
constexpr FontFile kFourFonts[] = {kSans, {kGaruda, "/sys/font/thai"}, {kLohit, "/sys/font/deva"}, {kDroid, "/sys/font/cjk"}};

// The bytes of a host file, read once.
const std::string& Bytes(const char* host) {
    static std::vector<std::pair<const char*, std::unique_ptr<std::string>>> files;
    for (auto& [path, bytes] : files)
        if (path == host) return *bytes;
    files.emplace_back(host, std::make_unique<std::string>(HostFile(host)));
    return *files.back().second;
}

// What a draw (or a measure, without the context) gave: its result, width and offset, and a
// digest of the context's target.
struct Drawn {
    int result = -1;
    double width = 0;
    int offset = 0;
    std::uint64_t pixels = 0;
    bool operator==(const Drawn&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Drawn& d) {
    return out << "{result " << d.result << ", width " << d.width << ", offset " << d.offset << ", pixels " << std::hex
               << d.pixels << std::dec << "}";
}

// A bounded engine (its limit raised or lowered at will) that made a bitmap context and read its
// target before anything else. Every allocation of the engine's, FreeType's too, passes through
// `gate`, which refuses nothing until it is armed.
class ContextEngine {
public:
    ContextEngine() {
        int result = 0;
        engine_ = TextAPI::createEngine(result, 1, kRoomy);
        heap_ = imp().boundedHeap;
        context_ = engine_->createGraphicsContext(result, 0, nullptr);
        map_ = static_cast<OrvRender::TIntensityMap*>(context_->targetBitmap());
        gate = std::make_unique<RefuseFrom>(heap_);
        OrvBase::SetAllocator(gate.get());
        for (int i = 0; i < imp().collection->rasterizerCount(); ++i)
            if (auto* ft = dynamic_cast<OrvRender::CFreeTypeRasterizer*>(imp().collection->rasterizer(i)))
                ft->memory->user = gate.get();
    }
    ~ContextEngine() {
        for (TextAPI::Font* font : fonts_) delete font;
        delete context_;
        delete engine_;  // installs the allocator before the engine again
        delete heap_;
    }
    // The heap may hold `budget` bytes more than it does now.
    void limitTo(int budget) { heap_->limit = heap_->used + budget; }
    void unlimit() { heap_->limit = kRoomy; }

    // 0 when the font is loaded, else the load's result.
    int load(const FontFile& file, bool asStream) {
        TextAPI::FontFileHandle handle = nullptr;
        if (!asStream) return engine_->loadFontFile(handle, file.path, nullptr, nullptr);
        TextAPI::FontStream stream = ztest::MemoryFontStream(Bytes(file.host));
        return engine_->loadFont(handle, &stream, nullptr, nullptr);
    }
    // 0 when DejaVu Sans at the size is made (the next font), else the result.
    int makeFont(double size) {
        engine_->setDefaultFontFlag(0);
        int result = 0;
        TextAPI::Font* font = engine_->createFont(result, Description("DejaVu Sans", size));
        if (font) fonts_.push_back(font);
        return font ? 0 : (result ? result : 1);
    }
    // Draws the text in the font made n-th into the cleared target, or only measures it.
    Drawn draw(const std::u16string& text, bool intoContext, size_t n = 0) {
        const std::size_t bytes = static_cast<std::size_t>(map_->stride) * map_->height;
        if (intoContext) std::memset(map_->data, 0, bytes);
        TextAPI::TextMetrics m{};
        Drawn out;
        out.result = engine_->drawText(intoContext ? context_ : nullptr, fonts_.at(n), text.data(), static_cast<int>(text.size()),
                                       8, 40, 0, nullptr, &m);
        out.width = m.value;
        out.offset = m.offset;
        if (!intoContext) return out;
        // The digest of the inked rows with their places.
        static const std::vector<std::uint8_t> blank(static_cast<std::size_t>(map_->stride));
        std::uint64_t h = 1469598103934665603ull;
        for (int y = 0; y < map_->height; ++y) {
            const std::uint8_t* row = map_->data + static_cast<std::size_t>(y) * map_->stride;
            if (std::memcmp(row, blank.data(), blank.size()) == 0) continue;
            h = (h ^ static_cast<std::uint64_t>(y)) * 1099511628211ull;
            for (std::size_t i = 0; i < blank.size(); ++i) h = (h ^ row[i]) * 1099511628211ull;
        }
        out.pixels = h;
        return out;
    }

    std::unique_ptr<RefuseFrom> gate;

private:
    static constexpr int kRoomy = 256 << 20;
    OrvRender::EngineImp& imp() { return *static_cast<OrvRender::EngineImp*>(engine_); }
    TextAPI::Engine* engine_ = nullptr;
    OrvBase::THeap* heap_ = nullptr;
    TextAPI::GraphicsContext* context_ = nullptr;
    OrvRender::TIntensityMap* map_ = nullptr;
    std::vector<TextAPI::Font*> fonts_;
};

// Each script in turn, at 24 px in DejaVu Sans and the faces that stand in for it.
const std::u16string kNineScripts[] = {
    u"Hamburgefonstiv AVATAR",
    u"\u039A\u03B1\u03BB\u03B7\u03BC\u03AD\u03C1\u03B1 \u03BA\u03CC\u03C3\u03BC\u03B5",
    u"\u0421\u044A\u0435\u0448\u044C \u0436\u0435 \u0435\u0449\u0451",
    u"\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD",
    u"\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645",
    u"\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35\u0E0A\u0E32\u0E27\u0E42\u0E25\u0E01",
    kDevanagari,
    u"\uC548\uB155\uD558\uC138\uC694 \uC138\uACC4",
    u"\u4F60\u597D\u4E16\u754C\uFF0C\u6C49\u5B57",
};

class TextOnADryHeap : public ::testing::Test {
protected:
    void SetUp() override {
        for (const FontFile& f : kFourFonts) ztest::writeFile(f.path, Bytes(f.host));
    }
};

// What a flow does on one engine: load the fonts (from the sandbox's files or as streams), make
// DejaVu Sans at each size, and measure then draw each text in each of them in turn.
struct Flow {
    std::vector<FontFile> fonts;
    bool asStreams = false;
    std::vector<double> sizes;
    std::vector<std::u16string> texts;
};

// The flow on a fresh engine with every allocation from the k-th on refused (k < 0: none), then
// with memory back. Each measure and draw while refusing gives 1 or exactly what `expected` holds
// (two entries a text and size); afterwards every text measures and draws as expected. With
// `expected` empty it is filled. Returns the allocations asked for while refusing.
long RunRefusingFrom(long k, const Flow& flow, std::vector<Drawn>& expected) {
    const bool record = expected.empty();
    ContextEngine run;
    size_t loaded = 0, made = 0;
    auto loadAll = [&] {
        for (; loaded < flow.fonts.size(); ++loaded)
            if (int r = run.load(flow.fonts[loaded], flow.asStreams)) return r;
        for (; made < flow.sizes.size(); ++made)
            if (int r = run.makeFont(flow.sizes[made])) return r;
        return 0;
    };
    run.gate->arm(k < 0 ? LONG_MAX : k);
    const bool ready = loadAll() == 0;
    if (!ready) {
        EXPECT_GE(k, 0) << "the fonts are not made";
    }
    for (size_t t = 0; ready && t < flow.texts.size(); ++t) {
        for (size_t f = 0; f < flow.sizes.size(); ++f) {
            for (int into = 0; into < 2; ++into) {
                const Drawn d = run.draw(flow.texts[t], into, f);
                if (record) {
                    EXPECT_EQ(d.result, 0) << "text " << t;
                    expected.push_back(d);
                } else if (d.result != 1) {
                    EXPECT_EQ(d, expected[(t * flow.sizes.size() + f) * 2 + into])
                        << "k " << k << " text " << t << " size " << flow.sizes[f] << (into ? " drawn" : " measured");
                }
            }
        }
    }
    const long asked = run.gate->disarm();
    if (record) return asked;
    // Memory is back: what failed is done again, and everything comes out right.
    EXPECT_EQ(loadAll(), 0) << "k " << k;
    for (size_t t = 0; t < flow.texts.size(); ++t)
        for (size_t f = 0; f < flow.sizes.size(); ++f)
            for (int into = 0; into < 2; ++into)
                EXPECT_EQ(run.draw(flow.texts[t], into, f), expected[(t * flow.sizes.size() + f) * 2 + into])
                    << "k " << k << " text " << t << " size " << flow.sizes[f] << (into ? " drawn" : " measured")
                    << " with memory back";
    return asked;
}

#ifndef __has_feature
#define __has_feature(x) 0
#endif
// The k taken under AddressSanitizer: every third (the plain build takes every one).
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
constexpr long kSanitizedStride = 3;
#else
constexpr long kSanitizedStride = 1;
#endif

// Every k from 0 through the last allocation of the flow (every `stride`-th one).
void RefuseFromEveryK(const Flow& flow, long stride = 1) {
    std::vector<Drawn> expected;
    const long total = RunRefusingFrom(-1, flow, expected);
    ASSERT_EQ(expected.size(), 2 * flow.texts.size() * flow.sizes.size());
    const ::testing::TestResult& results = *::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int before = results.total_part_count();
    for (long k = 0; k <= total && !::testing::Test::HasFatalFailure(); k += stride) {
        RunRefusingFrom(k, flow, expected);
        if (results.total_part_count() > before) {
            ADD_FAILURE() << "first failing k: " << k << " of " << total;
            return;
        }
    }
}

const std::u16string kHamburg = u"Hamburgefonstiv AVATAR 0123456789";

// A bounded engine that made a bitmap context first: at every limit (the budget on top of the
// engine and its context) DejaVu at 16 px loads and a line measures and draws as without a limit,
// or the load fails or the draw reports out of memory (1); with memory back the same engine
// measures and draws it right. The font from the sandbox's file and as a stream.
TEST_F(TextOnADryHeap, LimitsOnAnEngineWithAContext) {
    for (bool asStream : {false, true}) {
        std::vector<Drawn> expected;
        {
            ContextEngine run;
            ASSERT_EQ(run.load(kSans, asStream), 0);
            ASSERT_EQ(run.makeFont(16), 0);
            expected = {run.draw(kHamburg, false), run.draw(kHamburg, true)};
            ASSERT_EQ(expected[0].result, 0);
            ASSERT_EQ(expected[1].result, 0);
        }
        int drawnAtOnce = 0;
        for (int budget = 150000; budget < 200000; budget += 64) {
            ContextEngine run;
            run.limitTo(budget);
            if (run.load(kSans, asStream) || run.makeFont(16)) continue;
            bool failed = false;
            for (int into = 0; into < 2; ++into) {
                const Drawn d = run.draw(kHamburg, into);
                if (d.result == 1) failed = true;
                else EXPECT_EQ(d, expected[into]) << "budget " << budget << (asStream ? " stream" : " file");
            }
            drawnAtOnce += !failed;
            run.unlimit();
            for (int into = 0; into < 2; ++into)
                EXPECT_EQ(run.draw(kHamburg, into), expected[into]) << "budget " << budget << (asStream ? " stream" : " file")
                                                                     << ": memory back";
            if (HasFailure()) return;
        }
        EXPECT_GT(drawnAtOnce, 0) << (asStream ? "stream" : "file");
    }
}

// Every allocation from the k-th on refused, for every k through loading DejaVu, making it at 16
// and 24 px, and measuring and drawing lines in each size in turn (the face set up for one size,
// then the other); the font from the sandbox's file and as a stream.
TEST_F(TextOnADryHeap, EveryAllocationFromTheKthOnRefusedTwoSizes) {
    for (bool asStream : {false, true})
        RefuseFromEveryK(Flow{{kSans}, asStream, {16, 24}, {kHamburg, u"AVATAR Tovi"}});
}

// The same through loading four fonts (DejaVu, Garuda, Lohit Devanagari, Droid Sans Fallback)
// and nine scripts measured and drawn in turn at 24 px: Latin, Greek, Cyrillic, Hebrew and
// Arabic in DejaVu, Thai and Devanagari shaped by HarfBuzz in the faces that stand in, Hangul
// and Han in Droid.
void RefuseFromEveryKNineScripts(bool asStreams) {
    RefuseFromEveryK(Flow{{std::begin(kFourFonts), std::end(kFourFonts)}, asStreams, {24},
                          {std::begin(kNineScripts), std::end(kNineScripts)}},
                     kSanitizedStride);
}

TEST_F(TextOnADryHeap, EveryAllocationFromTheKthOnRefusedNineScriptsFromFiles) { RefuseFromEveryKNineScripts(false); }

TEST_F(TextOnADryHeap, EveryAllocationFromTheKthOnRefusedNineScriptsAsStreams) { RefuseFromEveryKNineScripts(true); }

}  // namespace
