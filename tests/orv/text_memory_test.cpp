// Text on short memory: an engine on a bounded heap measures a line as an unconstrained engine
// does or reports out of memory, and never uses a FreeType face or a HarfBuzz table that a failed
// allocation left unusable; once memory is back the same engine measures the line right.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/sl_data.h"
#include "base/sl_globals.h"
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

}  // namespace
