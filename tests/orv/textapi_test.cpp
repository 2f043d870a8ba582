// The TextAPI facade: descriptions to font specs and back (tables of the edge values, a
// round trip over the valid domain), colours, the engine's slots, the delegate bridge and its
// asked-family list, graphics contexts, the argument checks of drawing and hit testing, and the
// bounded heap left as it was by everything the facade makes and deletes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/sl_break.h"
#include "base/sl_globals.h"
#include "render/TextAPI.h"
#include "render/or_textapi.h"
#include "font_stream.h"
#include "openvg_recorder.h"
#include "sandbox.h"

namespace {

using namespace OrvRender;
using TextAPI::FontDescription;

// Tests the text facade by building font descriptions, engines, fonts, contexts and streams, then
// checking each call's result codes and read-back fields. Description, Spec and Family convert
// between ASCII test strings, the fixed 32-unit family field and built font specs. Spec also
// asserts the build's error code. The Facade fixture copies the host DejaVu file into the sandbox
// at /sys/font/sans before making an unbounded engine. Its TearDown checks that deleting the
// engine brings back the allocator that was current before it, and Drawing adds a loaded face and
// a bitmap-glyph font on top.
constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Starts from a zeroed description, copies at most 32 ASCII units widened to char16_t, and sets a
// = d = 1 so the transform is the identity while b and c stay 0.
FontDescription Description(const char* family = "DejaVu Sans", double size = 16) {
    FontDescription d{};
    for (int i = 0; family[i] && i < 32; ++i) d.family[i] = static_cast<char16_t>(family[i]);
    d.size = size;
    d.a = d.d = 1;
    return d;
}

// The spec is returned even when the build fails, so tables can check what a failing build leaves
// in it; the error code is checked against the expected one on every call.
TFontSpec Spec(const FontDescription& d, int expected = 0) {
    TError result;
    TFontSpec spec;
    BuildFontSpec(result, d, spec);
    EXPECT_EQ(result.code(), expected);
    return spec;
}

// Stops at the first zero unit or after all 32, so a full field with no terminator still reads
// completely.
std::u16string Family(const FontDescription& d) {
    std::u16string s;
    for (int i = 0; i < 32 && d.family[i]; ++i) s += d.family[i];
    return s;
}

std::string HostFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Weights outside 0..900 clamp: -50 reads as 0 and 1000 as 255, the same byte as 900. Going back,
// 254 gives 896 rather than 900, so the two directions are not inverses off the listed points.
TEST(FontDescription, WeightsBothWays) {
    struct Case {
        int css, engine;
    } cases[] = {{0, 0},     {-50, 0},   {100, 10},  {300, 32},  {350, 48},  {400, 64},  {550, 96},
                 {700, 128}, {750, 160}, {800, 192}, {850, 224}, {900, 255}, {1000, 255}};
    for (const Case& c : cases) {
        FontDescription d = Description();
        d.weight = c.css;
        EXPECT_EQ(Spec(d).weight(), c.engine) << c.css;
    }
    struct Back {
        int engine, css;
    } back[] = {{0, 0}, {32, 300}, {48, 350}, {64, 400}, {128, 700}, {192, 800}, {224, 850}, {254, 896}, {255, 900}};
    // Only the weight is set on an otherwise default spec; the 0 passed as decorations plays no
    // part in the weight.
    for (const Back& b : back) {
        TFontSpec spec;
        spec.setWeight(b.engine);
        FontDescription d;
        FillFontDescription(spec, 0, d);
        EXPECT_EQ(d.weight, b.css) << b.engine;
    }
}

// Sizes round half away from zero (12.5 to 13, 12.49 to 12) and clamp at 511. Zero, negative and
// NaN sizes take 16, but 0.2 is positive and rounds to 0, so the fallback is chosen before
// rounding.
TEST(FontDescription, SizesTransformsAndDoubles) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        double size;
        int pixels;
    } sizes[] = {{0, 16}, {-3, 16}, {nan, 16}, {12.5, 13}, {12.49, 12}, {0.2, 0}, {511.4, 511}, {1000, 511}, {inf, 511}};
    for (const Case& c : sizes) EXPECT_EQ(Spec(Description("x", c.size)).request.size, c.pixels) << c.size;

    // Each row gives the input matrix, the expected error code, and the raw 16.16 values of a and
    // b left in the spec; 0.5 is 0x8000 and 0.25 is 0x4000.
    struct Transform {
        double a, b, c, d;
        int result;
        std::int32_t rawA, rawB;
    } transforms[] = {
        {1, 0, 0, 1, 0, 0x10000, 0},       {0.5, 0.25, 0, 2, 0, 0x8000, 0x4000}, {600, 0, 0, 1, 38, 0x10000, 0},
        {1, -513, 0, 1, 38, 0x10000, 0},   {nan, 0, 0, 1, 38, 0x10000, 0},       {1, 0, 0, inf, 38, 0x10000, 0},
        {511, -512, 0, 1, 0, 511 << 16, -0x1FFFFFF},
    };
    // Rows with code 38 (a of 600, b of -513, a NaN, an infinite d) still expect a at 0x10000 and
    // b at 0, the identity, so a rejected matrix is not partly stored. The last row accepts b =
    // -512 and stores -0x1FFFFFF, one raw step above -512 * 65536 = -0x2000000.
    for (const Transform& t : transforms) {
        FontDescription d = Description();
        d.a = t.a, d.b = t.b, d.c = t.c, d.d = t.d;
        const TFontSpec spec = Spec(d, t.result);
        EXPECT_EQ(spec.request.transform.a.raw(), t.rawA) << t.a;
        EXPECT_EQ(spec.request.transform.b.raw(), t.rawB) << t.b;
    }
    // NaN gives 0, values past the int32 range saturate at either end, and in-range values
    // truncate toward zero, so -2.7 becomes -2.
    EXPECT_EQ(TruncateSaturating(nan), 0);
    EXPECT_EQ(TruncateSaturating(1e300), INT32_MAX);
    EXPECT_EQ(TruncateSaturating(-1e300), INT32_MIN);
    EXPECT_EQ(TruncateSaturating(-2.7), -2);
}

// Generic names match only in exact lower case with no trailing space: "Serif" and "serif " set no
// bits. "sans-serif" sets kStyleGeneric with no further bit, while "cursive", "fantasy" and
// "monospace" set their bit without kStyleGeneric.
TEST(FontDescription, FamiliesGenericNamesAndFullField) {
    struct Case {
        const char* family;
        std::uint32_t bits;
    } cases[] = {{"serif", kStyleGeneric | kStyleSerif}, {"Serif", 0}, {"sans-serif", kStyleGeneric},
                 {"cursive", kStyleCursive}, {"fantasy", kStyleFantasy}, {"monospace", kStyleFixedPitch},
                 {"serif ", 0}};
    for (const Case& c : cases) EXPECT_EQ(Spec(Description(c.family)).style, c.bits) << c.family;

    // A full field has no terminator: all 32 units are the family; read back, 31 and a 0.
    FontDescription d = Description("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    // Description fills all 32 units here, so the spec's family holds 32 units, but
    // FillFontDescription keeps the last unit for a terminator and drops the final '5'.
    const TFontSpec spec = Spec(d);
    EXPECT_EQ(spec.family.length(), 32);
    FontDescription back;
    FillFontDescription(spec, 0, back);
    EXPECT_EQ(Family(back), u"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
}

TEST(FontDescription, EffectsAndColours) {
    // The facade's RGBA word becomes the engine's form: the low alpha byte moves to the top and is
    // inverted. 0x44 becomes 0xBB, so fully opaque 0x000000FF becomes 0 and fully transparent
    // white becomes 0xFFFFFFFF.
    EXPECT_EQ(ColorFromTextAPI(0x11223344u), 0xBB112233u);
    EXPECT_EQ(ColorToTextAPI(0xBB112233u), 0x11223344u);
    EXPECT_EQ(ColorFromTextAPI(0x000000FFu), 0u);
    EXPECT_EQ(ColorFromTextAPI(0xFFFFFF00u), 0xFFFFFFFFu);

    // effectB sizes land on eighths of the pixel size, encoded as 0x1100 plus 0x100 per eighth.
    // 0.3 relative gives 2/8 (0x1300, read back 0.25). An absolute 4 on 16 pixels is also 0.25. An
    // absolute 8 is 0.5 (0x1500). 99 clamps to 8/8 (0x1900). Zero, negative and NaN sizes take the
    // minimum of 1/8 (0x1200).
    struct Case {
        double size;
        int relative;
        double pixels;
        std::uint32_t code;
        double readBack;
    } cases[] = {{0.3, 1, 16, 0x1300, 0.25}, {0, 1, 16, 0x1200, 0.125}, {-4, 1, 16, 0x1200, 0.125},
                 {4, 0, 16, 0x1300, 0.25},  {8, 0, 16, 0x1500, 0.5},    {99, 1, 16, 0x1900, 1.0},   {std::nan(""), 1, 16, 0x1200, 0.125}};
    for (const Case& c : cases) {
        FontDescription d = Description("x", c.pixels);
        d.effectB.enabled = 1;
        d.effectB.size = c.size;
        d.effectB.relative = c.relative;
        // The colour goes through ColorFromTextAPI, so 0x102030FF is stored as 0x00102030; the
        // unset secondary colour is stored as kNoColor and read back as not given.
        d.effectB.primaryColor = 0x102030FFu;
        d.effectB.primaryGiven = 1;
        const TFontSpec spec = Spec(d);
        EXPECT_EQ(spec.request.flags & kRequestEffectMask, c.code) << c.size;
        EXPECT_EQ(spec.request.primaryColor, 0x00102030u);
        EXPECT_EQ(spec.request.secondaryColor, kNoColor);
        FontDescription back;
        FillFontDescription(spec, 0, back);
        EXPECT_EQ(back.effectB.enabled, 1);
        EXPECT_EQ(back.effectB.size, c.readBack);
        EXPECT_EQ(back.effectB.primaryColor, 0x102030FFu);
        EXPECT_EQ(back.effectB.primaryGiven, 1);
        EXPECT_EQ(back.effectB.secondaryGiven, 0);
    }
    // effectA carries only a colour: the flags are 0x100 without one and 0x300 with one. Read
    // back, it always reports width 1/32 and relative, and its colour is 0 when none was given.
    for (int given : {0, 1}) {
        FontDescription d = Description();
        d.effectA.enabled = 1;
        d.effectA.primaryColor = 0xFF0000FFu;
        d.effectA.primaryGiven = static_cast<std::uint8_t>(given);
        const TFontSpec spec = Spec(d);
        EXPECT_EQ(spec.request.flags & kRequestEffectMask, given ? 0x300u : 0x100u);
        FontDescription back;
        // The second argument of FillFontDescription is copied into decorations unchanged, as the
        // read-back 7 shows.
        FillFontDescription(spec, 7, back);
        EXPECT_EQ(back.effectA.enabled, 1);
        EXPECT_EQ(back.effectA.width, 0.03125);
        EXPECT_EQ(back.effectA.relative, 1);
        EXPECT_EQ(back.effectA.primaryGiven, given);
        EXPECT_EQ(back.effectA.primaryColor, given ? 0xFF0000FFu : 0u);
        EXPECT_EQ(back.decorations, 7);
    }
}

// Any description of the valid domain, made into a font spec, read back and made again,
// gives the same font spec; the second description equals the first.
TEST(FontDescription, RoundTripOverTheValidDomain) {
    // The fixed seed makes every run try the same 20000 descriptions, so a failure names a
    // repeatable iteration.
    std::mt19937 rng(34);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int i = 0; i < 20000; ++i) {
        FontDescription d = Description(pick(4) ? "DejaVu Sans" : "serif", 1 + pick(511));
        // The weights whose engine byte reads back exactly (the integer divisions lose a step
        // elsewhere: 500 -> 85 -> 498 -> 84).
        static constexpr int kWeights[] = {0, 300, 400, 700, 800, 900};
        d.weight = kWeights[pick(6)];
        d.style = pick(4);
        d.variant = pick(3);
        d.fixedPitch = static_cast<std::uint8_t>(pick(2));
        // Each component is an integer count of 1/65536, so it is exact in 16.16; a and d stay
        // below 511, b and c below 1.
        if (pick(2)) {  // 16.16 values of [0, 511]: exact in both directions
            d.a = pick(511 << 16) / 65536.0, d.b = pick(1 << 16) / 65536.0;
            d.c = pick(1 << 16) / 65536.0, d.d = pick(511 << 16) / 65536.0;
        }
        if (pick(2)) {
            d.effectB.enabled = 1;
            // Sizes of 1/8 to 8/8 are the only effectB sizes that survive a round trip unchanged
            // (see the eighths table above).
            d.effectB.size = (1 + pick(8)) / 8.0;
            d.effectB.relative = 1;
            d.effectB.primaryGiven = static_cast<std::uint8_t>(pick(2));
            d.effectB.primaryColor = d.effectB.primaryGiven ? static_cast<std::uint32_t>(rng()) : 0;
        } else if (pick(2)) {
            d.effectA.enabled = 1;
            d.effectA.primaryGiven = static_cast<std::uint8_t>(pick(2));
            d.effectA.primaryColor = d.effectA.primaryGiven ? static_cast<std::uint32_t>(rng()) : 0;
        }
        d.hinting = pick(256);
        const TFontSpec first = Spec(d);
        FontDescription back;
        // d.decorations is still 0 from Description, so back and again below are filled with the
        // same decorations and can be compared byte for byte.
        FillFontDescription(first, d.decorations, back);
        const TFontSpec second = Spec(back);
        ASSERT_TRUE(first == second) << i << " style " << first.style << " " << second.style << " flags "
                                     << first.request.flags << " " << second.request.flags << " colours "
                                     << first.request.primaryColor << " " << second.request.primaryColor << " "
                                     << first.request.secondaryColor << " " << second.request.secondaryColor;
        FontDescription again;
        FillFontDescription(second, 0, again);
        // memcmp also compares padding, so this holds only if FillFontDescription writes every
        // byte of the structure the same way each time.
        ASSERT_EQ(std::memcmp(&back, &again, sizeof back), 0) << i;
        EXPECT_EQ(back.size, d.size);
        EXPECT_EQ(back.a, d.a);
        EXPECT_EQ(back.hinting, d.hinting);
    }
}

// ---------------------------------------------------------------------------------------------

struct Delegate final : TextAPI::FontLoaderDelegate {
    // Records every family the engine asks for in the spelling it was asked, and loads the sandbox
    // file only for the exact name "Sandbox Sans", keeping the load's result and handle. It
    // returns 0 whether or not it loaded anything.
    int loadFont(TextAPI::FontLoader* loader, const char16_t* family) override {
        asked.emplace_back(family);
        if (family == std::u16string(u"Sandbox Sans")) {
            TextAPI::FontFileHandle handle = nullptr;
            result = loader->loadFontFile(handle, "/sys/font/sans", u"Sandbox Sans", nullptr);
            loaded = handle;
        }
        return 0;
    }
    std::vector<std::u16string> asked;
    int result = -1;
    TextAPI::FontFileHandle loaded = nullptr;
};

// Each test gets a fresh unbounded engine. The allocator current before creation is saved, so
// TearDown can check that deleting the engine restores it.
class Facade : public ::testing::Test {
protected:
    // The sandbox file is written before the engine exists so that any test can load
    // /sys/font/sans by path.
    void SetUp() override {
        ztest::writeFile("/sys/font/sans", HostFile(kDejaVu));
        previous = OrvBase::CurrentAllocator();
        engine = TextAPI::createEngine(result, 0, 0);
        ASSERT_EQ(result, 0);
        ASSERT_NE(engine, nullptr);
    }
    void TearDown() override {
        delete engine;
        EXPECT_EQ(OrvBase::CurrentAllocator(), previous);
    }
    // Reaches the implementation's fields such as askedFamilies; it relies on every engine from
    // createEngine being an EngineImp.
    EngineImp& imp() { return *static_cast<EngineImp*>(engine); }

    int result = -1;
    TextAPI::Engine* engine = nullptr;
    OrvBase::MAllocator* previous = nullptr;
};

// While the fixture's engine lives, it has its own allocator installed, so the current one differs
// from the saved one.
TEST_F(Facade, CreationFlagsAndContexts) {
    EXPECT_NE(OrvBase::CurrentAllocator(), previous);
    EXPECT_EQ(engine->purgeCaches(), 0);
    // setDefaultFontFlag returns the flag's previous value: the first call returns 1, the starting
    // value, and the second returns the 0 it just set.
    EXPECT_EQ(engine->setDefaultFontFlag(0), 1);
    EXPECT_EQ(engine->setDefaultFontFlag(1), 0);

    TextAPI::GraphicsContext* context = engine->createGraphicsContext(result, 0, nullptr);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(context->type(), 0);
    // Kind 0 is a bitmap context whose target is a 512 by 512 intensity map in format 63.
    auto* map = static_cast<TIntensityMap*>(context->targetBitmap());
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->format, 63u);
    EXPECT_EQ(map->width, 512);
    EXPECT_EQ(map->height, 512);
    // The context stores its text colour in the engine's form: 0x11223344 becomes 0xBB112233, as
    // in the colour table.
    context->setTextColor(0x11223344u);
    EXPECT_EQ(static_cast<BitmapGraphicsContextImp*>(context)->state.textColor, 0xBB112233u);
    delete context;
    context = engine->createGraphicsContextForSurface(result, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(result, 0);
    delete context;
    // OpenVG contexts: type 1, no bitmap.
    context = engine->createGraphicsContext(result, 1, nullptr);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(context->type(), 1);
    EXPECT_EQ(context->targetBitmap(), nullptr);
    EXPECT_EQ(context->setDisplay(nullptr), 0);
    delete context;
    context = engine->createGraphicsContextForSurface(result, 1, nullptr, nullptr, nullptr);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(context->type(), 1);
    delete context;
    // Only kinds 0 and 1 are accepted by both creation calls; anything else makes no context and
    // sets result to 4, overwriting the 0 set beforehand.
    for (int kind : {-1, 2, 7}) {
        result = 0;
        EXPECT_EQ(engine->createGraphicsContext(result, kind, nullptr), nullptr);
        EXPECT_EQ(result, 4);
        EXPECT_EQ(engine->createGraphicsContextForSurface(result, kind, nullptr, nullptr, nullptr), nullptr);
        EXPECT_EQ(result, 4);
    }
    // A bounded engine runs on a heap of its own.
    TextAPI::Engine* bounded = TextAPI::createEngine(result, 1, 4 << 20);
    ASSERT_EQ(result, 0);
    // Creating the bounded engine already takes memory from its own heap, so used is above 0
    // before anything else is made.
    EXPECT_GT(static_cast<EngineImp*>(bounded)->boundedHeap->used, 0);
    OrvBase::MAllocator* before = static_cast<EngineImp*>(bounded)->previousAllocator;
    OrvBase::THeap* heap = static_cast<EngineImp*>(bounded)->boundedHeap;
    delete bounded;
    EXPECT_EQ(OrvBase::CurrentAllocator(), before);
    delete heap;  // the engine leaves its heaps to whoever made it
}

// Whatever the facade makes goes back to the engine's heap when it is deleted: contexts of both
// kinds from both calls, drawn into or not (a draw cut short by its width, and one the context
// refuses: outline glyphs into a bitmap), their bitmap read or not; fonts measured or not; font
// files by path and by stream; break iterators of every kind. Each case runs once first, so that
// the caches it fills stay out of the count.
TEST_F(Facade, WhatItMakesLeavesTheBoundedHeapAsItWas) {
    // The recorder is installed before the bounded engine is made, so the OpenVG contexts and
    // draws below call it rather than a real OpenVG library.
    ztest::VgRecorder::get().reset();
    InstallOpenVGCalls(&ztest::RecorderCalls());
    // Both fonts are made once on the bounded engine before counting. outlines is made while the
    // default flag is still 1, and bitmaps after it is set to 0.
    TextAPI::Engine* bounded = TextAPI::createEngine(result, 1, 16 << 20);
    ASSERT_EQ(result, 0);
    OrvBase::THeap& heap = *static_cast<EngineImp*>(bounded)->boundedHeap;
    TextAPI::FontFileHandle sans = nullptr;
    ASSERT_EQ(bounded->loadFontFile(sans, "/sys/font/sans", nullptr, nullptr), 0);
    TextAPI::Font* outlines = bounded->createFont(result, Description("DejaVu Sans", 16));
    ASSERT_EQ(result, 0);
    bounded->setDefaultFontFlag(0);
    TextAPI::Font* bitmaps = bounded->createFont(result, Description("DejaVu Sans", 16));
    ASSERT_EQ(result, 0);
    const std::string fontBytes = HostFile(kDejaVu);
    TextAPI::FontStream stream = ztest::MemoryFontStream(fontBytes);

    enum Draw { kNoDraw, kDraw, kCutShort, kRefused };
    // Builds one case as a closure. kind, forSurface, draw and read are copied in, while the
    // engine and the two fonts are captured by reference so the closure sees the objects made
    // above.
    auto context = [&](int kind, bool forSurface, Draw draw, bool read) {
        return [=, &bounded, &outlines, &bitmaps] {
            int r = -1;
            TextAPI::GraphicsContext* c = forSurface
                                              ? bounded->createGraphicsContextForSurface(r, kind, nullptr, nullptr, nullptr)
                                              : bounded->createGraphicsContext(r, kind, nullptr);
            ASSERT_EQ(r, 0);
            ASSERT_NE(c, nullptr);
            // The font agrees with the context except in kRefused: kind 0 normally gets bitmaps
            // and kind 1 outlines. kRefused swaps them, yet only the bitmap context with outlines
            // is expected to fail, so an OpenVG context still accepts bitmap glyphs.
            TextAPI::Font* drawn = (kind == 0) == (draw != kRefused) ? bitmaps : outlines;
            if (draw != kNoDraw) {
                // A length of -1 passes a zero-terminated text, and a width of 20 pixels is meant
                // to stop this word before its end.
                r = bounded->drawText(c, drawn, u"Hamburgefonstiv", -1, 10, 30, draw == kCutShort ? 20 : 0, nullptr,
                                      nullptr);
                EXPECT_EQ(r != 0, draw == kRefused && kind == 0) << r;
            }
            if (read) {
                EXPECT_EQ(c->targetBitmap() != nullptr, kind == 0);
            }
            delete c;
        };
    };
    struct Case {
        std::string name;
        std::function<void()> run;
    };
    std::vector<Case> cases;
    for (int kind : {0, 1})
        for (bool forSurface : {false, true})
            for (Draw draw : {kNoDraw, kDraw, kCutShort, kRefused})
                for (bool read : {false, true})
                    cases.push_back({"context kind " + std::to_string(kind) + (forSurface ? " for a surface" : "") +
                                         " draw " + std::to_string(draw) + " read " + std::to_string(read),
                                     context(kind, forSurface, draw, read)});
    for (bool measured : {false, true})
        cases.push_back({std::string("font") + (measured ? " measured" : ""), [&, measured] {
                             int r = -1;
                             TextAPI::Font* f = bounded->createFont(r, Description("DejaVu Sans", 20));
                             ASSERT_NE(f, nullptr);
                             TextAPI::TextMetrics m{};
                             if (measured) {
                                 EXPECT_EQ(bounded->drawText(nullptr, f, u"Hamburg", -1, 0, 0, 0, nullptr, &m), 0);
                             }
                             delete f;
                         }});
    cases.push_back({"font file by path", [&] {
                         TextAPI::FontFileHandle h = nullptr;
                         ASSERT_EQ(bounded->loadFontFile(h, "/sys/font/sans", u"By Path", nullptr), 0);
                         EXPECT_EQ(bounded->unloadFont(h), 0);
                     }});
    cases.push_back({"font file by stream", [&] {
                         TextAPI::FontFileHandle h = nullptr;
                         ASSERT_EQ(bounded->loadFont(h, &stream, u"By Stream", nullptr), 0);
                         EXPECT_EQ(bounded->unloadFont(h), 0);
                     }});
    for (int kind : {0, 1, 2, 3})
        cases.push_back({"break iterator " + std::to_string(kind), [kind] {
                             int r = -1;
                             TextAPI::BreakIterator* b = TextAPI::createBreakIterator(r, kind, u"Two words. And more", -1);
                             ASSERT_NE(b, nullptr);
                             while (b->next() != OrvBase::kNoBoundary) {}
                             delete b;
                         }});
    // The first run fills caches and is not counted; the three counted runs together must leave
    // used exactly where it was, so a leak on any run fails the case.
    for (const Case& c : cases) {
        c.run();
        const std::int32_t before = heap.used;
        for (int i = 0; i < 3; ++i) c.run();
        EXPECT_EQ(heap.used - before, 0) << c.name;
    }
    delete outlines;
    delete bitmaps;
    EXPECT_EQ(bounded->unloadFont(sans), 0);
    delete bounded;
    // The heap outlives its engine, so the test deletes it only after deleting bounded, as the
    // creation test does.
    delete &heap;
    InstallOpenVGCalls(nullptr);
}

// The fixture's default flag is 1, so this font asks for outline glyphs. setDescription changes
// the weight but keeps that flag from creation.
TEST_F(Facade, FontsKeepTheOutlineFlagAndCompare) {
    FontDescription d = Description();
    TextAPI::Font* outline = engine->createFont(result, d);
    ASSERT_EQ(result, 0);
    EXPECT_TRUE(static_cast<FontImp*>(outline)->spec.request.flags & kRequestOutlineGlyphs);
    d.weight = 700;
    EXPECT_EQ(outline->setDescription(d), 0);
    EXPECT_TRUE(static_cast<FontImp*>(outline)->spec.request.flags & kRequestOutlineGlyphs);
    EXPECT_EQ(static_cast<FontImp*>(outline)->spec.weight(), 128);

    // A bad transform, or one that stretches the size past the 32,767 pixels that a face's 16.16
    // sizes and advances hold, leaves the font as it was and makes no font.
    struct Bad {
        double size, a, b, d;
    } bads[] = {{16, 1, 600, 1}, {400, 100, 0, 1}, {511, 1, 0, 65}, {100, 400, 400, 1}, {512, 64.5, 0, 1}};
    for (const Bad& x : bads) {
        FontDescription bad = Description("DejaVu Sans", x.size);
        bad.a = x.a, bad.b = x.b, bad.d = x.d;
        // Each bad description fails with 38 and leaves the weight of 700 (engine byte 128) in
        // place. With size times stretch: 400 * 100 = 40000; 511 * 65 = 33215; 512 clamps to 511,
        // and 511 * 64.5 = 32959.5; all pass 32767.
        EXPECT_EQ(outline->setDescription(bad), 38) << x.size << " " << x.a << " " << x.b << " " << x.d;
        EXPECT_EQ(static_cast<FontImp*>(outline)->spec.weight(), 128);
        EXPECT_EQ(engine->createFont(result, bad), nullptr);
        EXPECT_EQ(result, 38);
    }
    // 511 pixels stretched 64 times: 32,704 pixels, a font.
    FontDescription wide = Description("DejaVu Sans", 511);
    // The 511-pixel size stretched by a = 64 is 32704 pixels, just inside the limit, so this
    // succeeds.
    wide.a = 64;
    TextAPI::Font* stretched = engine->createFont(result, wide);
    EXPECT_EQ(result, 0);
    EXPECT_NE(stretched, nullptr);
    delete stretched;

    // From here fonts are made without outline glyphs, so plain differs from outline in its flags
    // and equals reports 0 for them.
    engine->setDefaultFontFlag(0);
    d.decorations = 5;
    TextAPI::Font* plain = engine->createFont(result, d);
    EXPECT_FALSE(static_cast<FontImp*>(plain)->spec.request.flags & kRequestOutlineGlyphs);
    // equals returns 1 for the same font and 0 for a null argument.
    EXPECT_EQ(outline->equals(plain), 0);
    EXPECT_EQ(plain->equals(plain), 1);
    EXPECT_EQ(plain->equals(nullptr), 0);
    FontDescription back;
    // getDescription returns the decorations the font was made with, 5, and still reports the
    // weight 700 set on d earlier.
    EXPECT_EQ(plain->getDescription(back), 5);
    EXPECT_EQ(back.weight, 700);
    // setSize rounds like a description size, so 20.5 becomes 21. A NaN size gives 1 here, not the
    // 16 that a NaN description size gets.
    EXPECT_EQ(plain->setSize(20.5), 0);
    EXPECT_EQ(static_cast<FontImp*>(plain)->spec.request.size, 21);
    plain->setSize(std::nan(""));
    EXPECT_EQ(static_cast<FontImp*>(plain)->spec.request.size, 1);

    // Without a typeface: size, size - size/4, 0, size/4.
    double m[12];
    // No font file was loaded on this engine, so the metrics come from the size alone and the
    // first one equals the size, 1.
    plain->getMetrics(m);
    EXPECT_EQ(m[0], 1);
    delete outline;
    delete plain;
}

// The delegate is asked for a family only when a font needs it resolved; getActualDescription
// below is the call that triggers the lookup here.
TEST_F(Facade, DelegateIsAskedOncePerFamilyUntilItsFontGoes) {
    Delegate delegate;
    engine->setFontLoaderDelegate(&delegate);
    engine->setDefaultFontFlag(0);
    TextAPI::Font* font = engine->createFont(result, Description("Sandbox Sans", 20));
    FontDescription actual;
    // The delegate's load succeeded, so the actual description names the loaded family at the
    // asked size of 20.
    font->getActualDescription(actual);
    ASSERT_EQ(delegate.asked.size(), 1u);
    EXPECT_EQ(delegate.result, 0);
    EXPECT_EQ(Family(actual), u"Sandbox Sans");
    EXPECT_EQ(actual.size, 20);
    double m[12];
    font->getMetrics(m);
    EXPECT_EQ(m[0], 20);
    EXPECT_GT(m[1], 10);

    // Other spellings of a name asked already are not asked again; new names are.
    for (const char* name : {"SANDBOX SANS", "sandbox sans", "Unknown One", "UNKNOWN ONE", "Unknown Two"}) {
        // Names that differ only in case from one asked before are matched without asking again,
        // so only "Unknown One" and "Unknown Two" are added.
        TextAPI::Font* other = engine->createFont(result, Description(name));
        other->getActualDescription(actual);
        delete other;
    }
    ASSERT_EQ(delegate.asked.size(), 3u);
    EXPECT_EQ(delegate.asked[1], u"Unknown One");
    EXPECT_EQ(delegate.asked[2], u"Unknown Two");
    EXPECT_EQ(imp().askedFamilies.count(), 3);

    // Unloading the font that gave the family lets the delegate be asked for it again.
    delete font;
    // The handle comes from the delegate's load; once the font using it is deleted, unloading it
    // drops "Sandbox Sans" from the asked set, leaving the two unknown names.
    EXPECT_EQ(engine->unloadFont(delegate.loaded), 0);
    EXPECT_EQ(imp().askedFamilies.count(), 2);
    // The family is asked again in the spelling of this request, not that of the first one.
    font = engine->createFont(result, Description("sandbox SANS"));
    font->getActualDescription(actual);
    ASSERT_EQ(delegate.asked.size(), 4u);
    EXPECT_EQ(delegate.asked[3], u"sandbox SANS");
    delete font;

    // Without a delegate nothing is asked.
    engine->setFontLoaderDelegate(nullptr);
    font = engine->createFont(result, Description("Unknown Three"));
    font->getActualDescription(actual);
    delete font;
    EXPECT_EQ(delegate.asked.size(), 4u);
}

// The handle starts at a non-null marker so the test can see which failing calls write it.
TEST_F(Facade, LoadingFontsByStreamAndPath) {
    TextAPI::FontFileHandle handle = reinterpret_cast<void*>(1);
    // A null path and a missing file both fail with 3 and leave the handle as it was, while
    // loadFont with a null stream also fails with 3 but writes nullptr into the handle.
    EXPECT_EQ(engine->loadFontFile(handle, nullptr, nullptr, nullptr), 3);
    EXPECT_EQ(engine->loadFontFile(handle, "/sys/font/missing", nullptr, nullptr), 3);
    EXPECT_EQ(handle, reinterpret_cast<void*>(1));  // written on success only
    EXPECT_EQ(engine->loadFont(handle, nullptr, nullptr, nullptr), 3);
    EXPECT_EQ(handle, nullptr);

    // An empty family name leaves the faces' own name.
    TextAPI::FontLoadOptions options{1, 3};
    // The options' first field is seen below to mark the faces kFallbackOnly and the second to set
    // their default hinting to 3.
    ASSERT_EQ(engine->loadFontFile(handle, "/sys/font/sans", u"", &options), 0);
    auto* resource = static_cast<CFontResource*>(handle);
    ASSERT_GT(resource->typefaceCount(), 0);
    EXPECT_EQ(resource->typeface(0)->spec.family.compareUtf8("DejaVu Sans", false), 0);
    EXPECT_TRUE(resource->typeface(0)->flags & CTypeface::kFallbackOnly);
    EXPECT_EQ(resource->typeface(0)->defaultHinting, 3);
    EXPECT_EQ(engine->unloadFont(handle), 0);

    // A caller's stream: read, size and release are called back; a stream that is no font is
    // released and gives no handle.
    struct Bytes {
        std::string data;
        int released = 0;
    };
    // Run once with the real font bytes and once with 5000 bytes that are no font, to see both
    // outcomes of loadFont.
    for (bool font : {true, false}) {
        Bytes bytes{font ? HostFile(kDejaVu) : std::string(5000, 'x')};
        TextAPI::FontStream stream{};
        stream.context = &bytes;
        // Reads from the offset up to the end of the data; an offset at or past the end returns 0
        // bytes.
        stream.read = [](TextAPI::FontStream* s, std::int32_t offset, void* buffer, std::int32_t length) {
            auto* b = static_cast<Bytes*>(s->context);
            const auto size = static_cast<std::int32_t>(b->data.size());
            const std::int32_t n = offset >= size ? 0 : std::min(length, size - offset);
            if (n > 0) std::memcpy(buffer, b->data.data() + offset, static_cast<std::size_t>(n));
            return n;
        };
        stream.release = [](TextAPI::FontStream* s) { ++static_cast<Bytes*>(s->context)->released; };
        stream.size = [](TextAPI::FontStream* s) { return static_cast<std::int32_t>(static_cast<Bytes*>(s->context)->data.size()); };
        // The given family name replaces the face's own name, as the compare below checks.
        result = engine->loadFont(handle, &stream, u"Streamed", nullptr);
        if (font) {
            ASSERT_EQ(result, 0);
            EXPECT_EQ(static_cast<CFontResource*>(handle)->typeface(0)->spec.family.compareUtf8("Streamed", false), 0);
            EXPECT_EQ(bytes.released, 0);
            EXPECT_EQ(engine->unloadFont(handle), 0);
        } else {
            EXPECT_NE(result, 0);
            EXPECT_EQ(handle, nullptr);
        }
        // The stream is released exactly once in both cases: by unloading after a successful load,
        // and during the failing load itself.
        EXPECT_EQ(bytes.released, 1);
    }
}

// Each call here is expected to fail before doing any layout, so the text is never measured.
TEST_F(Facade, DrawingAndHitTestsCheckTheirArguments) {
    TextAPI::Font* font = engine->createFont(result, Description());
    TextAPI::TextOptions options{};
    double x = 0;
    int offset = 0;
    // A null context is allowed when only measuring (as later tests show), so the code 3 here
    // comes with the null font as well.
    EXPECT_EQ(engine->drawText(nullptr, nullptr, u"abc", 3, 0, 0, 0, nullptr, nullptr), 3);
    // Hit tests fail with 3 without options, and also without a font even when options are given.
    EXPECT_EQ(engine->offsetForPosition(1, offset, 0, font, u"abc", 3, nullptr), 3);
    EXPECT_EQ(engine->positionForOffset(1, x, font, u"abc", 3, nullptr), 3);
    EXPECT_EQ(engine->offsetForPosition(1, offset, 0, nullptr, u"abc", 3, &options), 3);
    // Direction values 3 and 9 fail with code 4, while the other tests use 0 and 1.
    options.direction = 3;
    EXPECT_EQ(engine->offsetForPosition(1, offset, 0, font, u"abc", 3, &options), 4);
    options.direction = 9;
    EXPECT_EQ(engine->positionForOffset(1, x, font, u"abc", 3, &options), 4);
    delete font;
}

}  // namespace

namespace {

// Adds a loaded DejaVu face and a 16-pixel font made with the default flag at 0, so its glyphs are
// bitmaps. The face's handle is never unloaded and goes away with the engine.
class Drawing : public Facade {
protected:
    void SetUp() override {
        Facade::SetUp();
        TextAPI::FontFileHandle handle = nullptr;
        ASSERT_EQ(engine->loadFontFile(handle, "/sys/font/sans", nullptr, nullptr), 0);
        engine->setDefaultFontFlag(0);
        font = engine->createFont(result, Description("DejaVu Sans", 16));
        ASSERT_EQ(result, 0);
    }
    void TearDown() override {
        delete font;
        Facade::TearDown();
    }
    TextAPI::Font* font = nullptr;
};

// For each offset of printable Latin-1 strings, the position of the offset hit-tests back to it.
TEST_F(Drawing, PositionAndOffsetRoundTrip) {
    // Uses every printable ASCII unit and every Latin-1 unit from 0xA0 up to 0xFF except 0xAD.
    std::u16string all;
    for (char16_t c = 0x20; c < 0x7F; ++c) all += c;
    for (char16_t c = 0xA0; c <= 0xFF; ++c)
        if (c != 0xAD) all += c;  // the soft hyphen lays out empty
    std::vector<std::u16string> texts = {all, u"AVAV To Ta WAVE \u00C5\u00C6\u00E6 fi ffl", u"iiiiii llll ...", u" "};
    std::mt19937 rng(7);
    for (int i = 0; i < 20; ++i) {
        std::u16string s;
        // Random strings of 1 to 30 units from the set above, with the seed fixed at 7.
        for (int n = 1 + static_cast<int>(rng() % 30); n > 0; --n) s += all[rng() % all.size()];
        texts.push_back(s);
    }
    TextAPI::TextOptions options{};
    options.direction = 0;
    for (const std::u16string& text : texts) {
        const int n = static_cast<int>(text.size());
        // Positions must rise strictly with the offset, so each offset sits at a distinct x and
        // hit testing that x can only give back that offset.
        double last = -1;
        for (int k = 0; k <= n; ++k) {
            double x = -1;
            ASSERT_EQ(engine->positionForOffset(k, x, font, text.data(), n, &options), 0);
            EXPECT_GT(x, last) << k;
            last = x;
            // The nearest edge (mode 1); the hit character of mode 0 can be the one before
            // when its ink reaches past its advance.
            int offset = -1;
            ASSERT_EQ(engine->offsetForPosition(x, offset, 1, font, text.data(), n, &options), 0);
            EXPECT_EQ(offset, k) << "x " << x << " in " << text.size() << " units";
        }
        // drawText's measure record reaches the same end.
        TextAPI::TextMetrics m{};
        // With no context, drawText only measures; a length of -1 reads to the terminator, so the
        // record's offset is the whole length and its value is the last position.
        ASSERT_EQ(engine->drawText(nullptr, font, text.data(), -1, 0, 0, 0, nullptr, &m), 0);
        EXPECT_EQ(m.offset, n);
        EXPECT_EQ(m.value, last);
    }
}

// The modes inside one character of a text without overhangs, in both directions.
TEST_F(Drawing, HitTestModes) {
    // The four glyphs are equal, so x2 and x3 bound the third character; since the text reads the
    // same reversed, the same interval bounds a character in right-to-left order too.
    const char16_t* text = u"HHHH";
    TextAPI::TextOptions options{};
    double x2 = 0, x3 = 0;
    ASSERT_EQ(engine->positionForOffset(2, x2, font, text, 4, &options), 0);
    ASSERT_EQ(engine->positionForOffset(3, x3, font, text, 4, &options), 0);
    // x2 + 1 and x3 - 1 lie one pixel inside the character's left and right edges, so the nearest
    // edge, mode 1, is the one on that side.
    struct Case {
        double x;
        int mode, direction, offset;
    } cases[] = {
        {(x2 + x3) / 2, 0, 0, 2}, {(x2 + x3) / 2, 2, 0, 3}, {(x2 + x3) / 2, 3, 0, 2}, {(x2 + x3) / 2, 4, 0, 3},
        {x2 + 1, 1, 0, 2},        {x3 - 1, 1, 0, 3},        {x2 + 1, 7, 0, 2},
        // Right to left: the last unit comes first, offsets are reported from the end.
        {(x2 + x3) / 2, 0, 1, 2}, {(x2 + x3) / 2, 2, 1, 1}, {(x2 + x3) / 2, 3, 1, 1}, {(x2 + x3) / 2, 4, 1, 2},
        {x3 - 1, 1, 1, 1},
    };
    for (const Case& c : cases) {
        options.direction = c.direction;
        int offset = -1;
        ASSERT_EQ(engine->offsetForPosition(c.x, offset, c.mode, font, text, 4, &options), 0);
        EXPECT_EQ(offset, c.offset) << "x " << c.x << " mode " << c.mode << " direction " << c.direction;
    }
}

// drawText draws into a bitmap context, swaps in the font's effect colours and restores the
// context's afterwards; an effect without a primary colour keeps the text colour.
TEST_F(Drawing, DrawsAndRestoresColours) {
    // Every pixel is set to one value first, so any pixel that differs afterwards is ink from this
    // draw.
    TextAPI::GraphicsContext* context = engine->createGraphicsContext(result, 0, nullptr);
    auto& target = *static_cast<BitmapGraphicsContextImp*>(context);
    auto* map = static_cast<TIntensityMap*>(context->targetBitmap());
    for (int y = 0; y < map->height; ++y)
        for (int x = 0; x < map->width; ++x) map->setPixel({x, y}, 0x00FFFFFFu, 0);  // opaque white
    context->setTextColor(0x000000FFu);
    context->setSecondaryColor(0x00FF00FFu);
    TextAPI::TextMetrics m{};
    // The fractional origin tests rounding of the pen; m receives the ink bounds used below.
    ASSERT_EQ(engine->drawText(context, font, u"Hello", 5, 10.5, 30.4, 0, nullptr, &m), 0);
    map = static_cast<TIntensityMap*>(context->targetBitmap());
    int ink = 0, outside = 0;
    for (int y = 0; y < map->height; ++y)
        for (int x = 0; x < map->width; ++x)
            if (map->pixel({x, y}) != 0x00FFFFFFu) {
                ++ink;
                // Counts ink outside the reported box: left and top are inclusive, right and
                // bottom exclusive.
                outside += x < m.left || x >= m.right || y < m.top || y >= m.bottom;
            }
    EXPECT_GT(ink, 100);
    EXPECT_EQ(outside, 0);
    EXPECT_GE(m.left, 11);  // the pen at (11, 30): halves round away from zero
    EXPECT_LT(m.top, 30);

    // With and without a primary colour, the context's own text and secondary colours must be back
    // in place after the draw.
    for (std::uint8_t given : {0, 1}) {
        FontDescription d = Description("DejaVu Sans", 16);
        d.effectA.enabled = 1;
        d.effectA.primaryColor = 0xFF0000FFu;
        d.effectA.primaryGiven = given;
        TextAPI::Font* effect = engine->createFont(result, d);
        ASSERT_EQ(engine->drawText(context, effect, u"x", 1, 100, 100, 0, nullptr, nullptr), 0);
        // Expected values are the context's colours in the engine's form, since ColorFromTextAPI
        // is how setTextColor and setSecondaryColor store them.
        EXPECT_EQ(target.state.textColor, ColorFromTextAPI(0x000000FFu));
        EXPECT_EQ(target.state.secondaryColor, ColorFromTextAPI(0x00FF00FFu));
        delete effect;
    }
    delete context;
}

}  // namespace

namespace {

// Fonts made while the outline-glyph flag is 1 draw into an OpenVG context as OpenVG glyphs; the
// effect colours are swapped in and restored there too.
TEST_F(Facade, DrawsIntoAnOpenVGContext) {
    // Recording starts empty for this test, so the line checks below see only this draw's calls.
    ztest::VgRecorder::get().reset();
    InstallOpenVGCalls(&ztest::RecorderCalls());
    TextAPI::FontFileHandle handle = nullptr;
    ASSERT_EQ(engine->loadFontFile(handle, "/sys/font/sans", nullptr, nullptr), 0);
    FontDescription d = Description("DejaVu Sans", 16);
    d.effectA.enabled = 1;
    d.effectA.primaryColor = 0xFF0000FFu;
    d.effectA.primaryGiven = 1;
    // The default flag is still 1 on the fixture's engine, so this font has outline glyphs and
    // effectA with a red primary colour.
    TextAPI::Font* font = engine->createFont(result, d);
    TextAPI::GraphicsContext* context = engine->createGraphicsContext(result, 1, nullptr);
    context->setTextColor(0x000000FFu);
    TextAPI::TextMetrics m{};
    EXPECT_EQ(engine->drawText(context, font, u"Hello", 5, 10, 30, 0, nullptr, &m), 0);
    EXPECT_EQ(m.offset, 5);
    // A draw may emit glyph calls or path calls; the test passes if either kind was recorded.
    EXPECT_FALSE(ztest::VgRecorder::get().lines("vgDrawGlyphs").empty() &&
                 ztest::VgRecorder::get().lines("vgDrawPath").empty());
    EXPECT_EQ(static_cast<OpenVGGraphicsContextImp*>(context)->state.textColor, ColorFromTextAPI(0x000000FFu));
    delete context;
    delete font;
    InstallOpenVGCalls(nullptr);
}

}  // namespace
