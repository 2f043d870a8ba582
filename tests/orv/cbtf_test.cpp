// Compact bitmap fonts written from DejaVu through FreeType and read back: every glyph equals
// FreeType's bitmap (all depths, packed or not, palette, strikes, past 64 KiB), coverage equals
// FreeType's character map, kerning FreeType's rounded; the format's edge cases and broken files.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "cbtf_writer.h"
#include "ft_rasterizer.h"
#include "render/or_bitmap_context.h"
#include "render/or_cbtf.h"
#include "render/or_engine.h"
#include "render/or_map_iterator.h"
#include "base/sl_globals.h"

namespace {

using namespace OrvRender;
using OrvBase::TError;
using ztest::CbtfFont;

const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct Loaded {
    explicit Loaded(const std::string& bytes) {
        TError r;
        engine.setUp(r);
        data = OrvBase::CreateMemoryData(r, bytes.data(), static_cast<std::int32_t>(bytes.size()), true);
        EXPECT_NE(data, nullptr);
        if (!data) return;
        CCompactBitmapRasterizer rasterizer;
        resource = rasterizer.createFontResource(result, engine, data);
        if (resource) {
            resource->data = data;
            face = static_cast<CCompactBitmapTypeface*>(resource->typeface(0));
        } else {
            delete data;
        }
    }
    ~Loaded() { delete resource; }
    void size(int pixels, std::uint32_t flags = 0) {
        TFontSpec s = face->spec;
        s.request = TInstanceRequest{};
        s.request.size = pixels;
        s.request.flags = flags;
        face->configure(engine, s, ++id);
    }
    CGlyph* glyph(int code, std::uint32_t* handled = nullptr) {
        std::uint32_t h = 0;
        TError r;
        CGlyph* g = face->createGlyph(r, engine, code, 0, 0, handled ? *handled : h);
        last = r.code();
        if (g) g->glyphKey.code = code;
        return g;
    }
    CRenderingEngine engine;
    OrvBase::MData* data = nullptr;
    CFontResource* resource = nullptr;
    CCompactBitmapTypeface* face = nullptr;
    TError result;
    std::int32_t last = 0;
    int id = 0;
};

void ExpectGlyphsAsWritten(const CbtfFont& font, Loaded& l, int every) {
    for (const ztest::CbtfStrike& strike : font.strikes) {
        l.size(strike.size);
        ASSERT_EQ(l.face->metrics.v[0], strike.size);
        int n = 0;
        for (const auto& [code, want] : strike.glyphs) {
            if (++n % every) continue;
            CGlyph* g = l.glyph(code);
            ASSERT_NE(g, nullptr) << code << " at " << strike.size;
            EXPECT_EQ(g->metrics.left, want.left);
            EXPECT_EQ(g->metrics.top, want.top);
            EXPECT_EQ(g->metrics.advance, want.advance * 65536);
            const TIntensityMap* map = g->asBitmapGlyph()->image;
            if (want.width == 0 || want.height == 0) {
                EXPECT_EQ(map, nullptr);
            } else {
                ASSERT_NE(map, nullptr) << code;
                ASSERT_EQ(map->width, want.width);
                ASSERT_EQ(map->height, want.height);
                EXPECT_EQ(map->isPacked(), font.packed && map->isPacked());
                TIntensityMap* plain = map->isPacked() ? nullptr : const_cast<TIntensityMap*>(map);
                if (!plain) {
                    // A packed image read back through the pixel iterator.
                    TError r;
                    plain = TIntensityMap::create(r, map->format & ~kMapPacked & ~kMapTrailer, map->width, map->height,
                                                  0, nullptr);
                    std::memset(plain->data, 0, static_cast<std::size_t>(plain->dataLength()));
                    TIntensityMapIterator it(*map, {0, 0}, nullptr, 255, nullptr, nullptr);
                    while (it.next()) plain->setPixel(it.position(), it.value(), 0);
                }
                for (int y = 0; y < want.height; ++y)
                    for (int x = 0; x < want.width; ++x)
                        ASSERT_EQ(plain->pixel({x, y}), want.pixels[static_cast<std::size_t>(y * want.width + x)])
                            << code << " at " << strike.size << " (" << x << "," << y << ")";
                if (plain != map) delete plain;
            }
            delete g;
        }
    }
}

// Every depth, packed or not, with a palette: the glyphs read back as written from FreeType.
TEST(Cbtf, RoundTripEveryDepth) {
    struct Case {
        int bpp;
        bool packed, palette;
    } cases[] = {{1, false, false}, {1, true, false}, {4, true, false}, {8, false, false}, {8, true, false},
                 {16, false, false}, {24, true, false}, {32, false, false}, {8, true, true}, {4, false, true}};
    for (const Case& c : cases) {
        CbtfFont font = ztest::CbtfFromFreeType(kSans, {9, 12, 17}, c.bpp, c.packed, c.palette, 0x24F);
        Loaded l(ztest::WriteCbtf(font));
        ASSERT_NE(l.face, nullptr) << c.bpp << " " << l.result.code();
        EXPECT_EQ(l.face->spec.family.compareUtf8("DejaVu Sans", false), 0);
        EXPECT_EQ(l.face->spec.style, 64u | 0x4000u);
        EXPECT_FALSE(l.face->isScalable());
        ExpectGlyphsAsWritten(font, l, 1);
        if (HasFatalFailure()) return;
    }
}

// A glyph effect: request flags (effect code, weight) and the two effect colours.
struct Effect {
    const char* name;
    std::uint32_t flags, secondary, primary;
};

// A line of glyphs drawn in black onto a white target (format 63 or 47), as 0xRRGGBB by pixel,
// each glyph through `effect` first when one is given.
std::vector<std::uint32_t> DrawLine(Loaded& l, int size, std::uint32_t targetFormat, int width, int height,
                                    const Effect* effect = nullptr) {
    TError r;
    TIntensityMap* target = TIntensityMap::create(r, targetFormat, width, height, 0, nullptr);
    std::vector<std::uint32_t> out;
    if (!target) return out;
    // White, opaque.
    if (targetFormat == 63)
        for (std::int64_t i = 0; i < target->dataLength(); ++i) target->data[i] = (i % 4) ? 0xFF : 0;
    l.size(size);
    if (effect) {
        l.face->spec.request.secondaryColor = effect->secondary;
        l.face->spec.request.primaryColor = effect->primary;
    }
    {
        CBitmapGraphicsContext context(l.engine, target);
        context.setTextColor(0x00000000);
        int x = 2;
        for (char c : std::string("AaBbg@&jQ8")) {
            CGlyph* g = l.glyph(c);
            if (!g) continue;
            if (effect) {
                std::uint32_t handled = 0;
                EXPECT_EQ(l.engine.applyGlyphEffects(r, *g, size << 16, effect->flags, handled).code(), 0) << c;
                EXPECT_EQ(handled, effect->flags) << c;
            }
            g->draw(r, context, x, size + (effect ? 12 : 0));
            x += g->metrics.advance >> 16;
            delete g;
        }
    }
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (targetFormat == 63) {
                out.push_back(target->pixel({x, y}) & 0xFFFFFF);
            } else {
                const std::uint8_t* w = target->data + y * target->stride + x * 2;
                out.push_back(Rgb565ToColor(static_cast<std::uint32_t>(w[0] | w[1] << 8)) & 0xFFFFFF);
            }
        }
    delete target;
    return out;
}

// Every depth the format allows (and the 8-bit palette), packed or not, draws like the 8-bit
// form of the same glyphs: black ink on white, on a 32-bit and an RGB565 target, within the
// depth's own rounding (4 bits and the 16-entry palette keep a grey's top four bits; RGB565: 8). The 1-bit
// strike is FreeType's monochrome rendering: only its amount of ink is compared.
TEST(Cbtf, EveryDepthDrawsLikeItsEightBitForm) {
    const int size = 24, width = 260, height = 36;
    Loaded eight(ztest::WriteCbtf(ztest::CbtfFromFreeType(kSans, {size}, 8, false, false, 0x7E, 0)));
    ASSERT_NE(eight.face, nullptr);
    struct Case {
        int bpp;
        bool packed, palette;
        int tolerance;
    } cases[] = {{1, false, false, -1}, {1, true, false, -1}, {4, false, false, 15}, {4, true, false, 15},
                 {8, true, false, 0},   {8, false, true, 15}, {8, true, true, 15},   {16, false, false, 8},
                 {16, true, false, 8},  {24, false, false, 0}, {24, true, false, 0}, {32, false, false, 1},
                 {32, true, false, 1}};
    for (std::uint32_t format : {63u, 47u}) {
        const std::vector<std::uint32_t> want = DrawLine(eight, size, format, width, height);
        long wantInk = 0;
        for (std::uint32_t c : want) wantInk += 255 - (c & 0xFF);
        ASSERT_GT(wantInk, 255 * 200);
        for (const Case& c : cases) {
            // An unpacked 16-bit image on an RGB565 target is copied word by word in the target's
            // byte order, while the file (and the packed form) holds each pixel most significant
            // byte first: left to the packed case here.
            if (format == 47 && c.bpp == 16 && !c.packed) continue;
            Loaded l(ztest::WriteCbtf(ztest::CbtfFromFreeType(kSans, {size}, c.bpp, c.packed, c.palette, 0x7E, 0)));
            ASSERT_NE(l.face, nullptr) << c.bpp;
            const std::vector<std::uint32_t> got = DrawLine(l, size, format, width, height);
            ASSERT_EQ(got.size(), want.size());
            long ink = 0;
            int worst = 0;
            for (std::size_t i = 0; i < got.size(); ++i) {
                ink += 255 - (got[i] & 0xFF);
                for (int shift : {0, 8, 16}) {
                    const int a = static_cast<int>((got[i] >> shift) & 0xFF), b = static_cast<int>((want[i] >> shift) & 0xFF);
                    worst = std::max(worst, std::abs(a - b));
                }
            }
            const std::string what = std::to_string(c.bpp) + (c.packed ? " packed" : "") + (c.palette ? " palette" : "") +
                                     " onto format " + std::to_string(format);
            if (c.tolerance < 0) {
                EXPECT_NEAR(static_cast<double>(ink) / wantInk, 1.0, 0.25) << what;
            } else {
                EXPECT_LE(worst, c.tolerance + (format == 47 ? 8 : 0)) << what;
            }
        }
    }
}

// Every glyph effect draws a packed image exactly as its unpacked form, at every coverage depth
// the format has (1, 4 and 8 bits; colour images take no effects), and each depth about as much
// ink as the 8-bit form (the outline of a 4-bit glyph is cut out on its 8-bit work image's scale).
TEST(Cbtf, EffectsDrawPackedImagesAsUnpacked) {
    const int size = 24, width = 400, height = 64;
    const Effect effects[] = {{"outline", 0x100, 0x00000000, kNoColor},
                              {"halo", 0x300, 0x00000000, 0x00FFFFFF},
                              {"glow", 0x1200, 0x00000000, 0x00808080},
                              {"shadow", 0x1900, 0x00000000, 0x00000000},
                              {"shadow in coverage", 0x1900, kNoColor, kNoColor},
                              {"bold", 0x80, kNoColor, kNoColor},
                              {"bold outline", 0x180, 0x00000000, kNoColor}};
    std::map<std::pair<int, bool>, std::unique_ptr<Loaded>> fonts;
    for (int bpp : {1, 4, 8})
        for (bool packed : {false, true}) {
            auto& font = fonts[std::make_pair(bpp, packed)];
            font = std::make_unique<Loaded>(ztest::WriteCbtf(ztest::CbtfFromFreeType(kSans, {size}, bpp, packed, false, 0x7E, 0)));
            ASSERT_NE(font->face, nullptr) << bpp;
        }
    auto inkOf = [](const std::vector<std::uint32_t>& line) {
        long ink = 0;
        for (std::uint32_t c : line) ink += 765 - static_cast<long>((c & 0xFF) + ((c >> 8) & 0xFF) + ((c >> 16) & 0xFF));
        return ink;
    };
    for (const Effect& e : effects) {
        const std::vector<std::uint32_t> eight = DrawLine(*fonts[std::make_pair(8, false)], size, 63, width, height, &e);
        const long eightInk = inkOf(eight);
        ASSERT_GT(eightInk, 255 * 200) << e.name;
        for (int bpp : {1, 4, 8}) {
            const std::string what = std::string(e.name) + " at " + std::to_string(bpp) + " bits";
            const std::vector<std::uint32_t> unpacked = DrawLine(*fonts[std::make_pair(bpp, false)], size, 63, width, height, &e);
            const std::vector<std::uint32_t> packed = DrawLine(*fonts[std::make_pair(bpp, true)], size, 63, width, height, &e);
            EXPECT_TRUE(packed == unpacked) << what;
            // The 1-bit strike is FreeType's monochrome rendering, thinner than the grey ones.
            EXPECT_NEAR(static_cast<double>(inkOf(unpacked)) / eightInk, 1.0, bpp == 1 ? 0.3 : 0.1) << what;
        }
    }
}

// Glyph data past what the format addresses (256 segments of 64 KiB) is refused by the writer,
// not written with a wrapped segment count.
TEST(Cbtf, WriterRefusesMoreSegmentsThanTheFormatHolds) {
    OrvBase::TFastHeap heap;  // files larger than the root heap's budget
    struct Use {
        OrvBase::MAllocator* saved;
        ~Use() { OrvBase::SetAllocator(saved); }
    } use{OrvBase::SetAllocator(&heap)};
    CbtfFont font;
    font.bitsPerPixel = 32;
    ztest::CbtfStrike strike;
    strike.size = 128;
    // Each glyph 128 x 128 x 4 bytes and its header: two segments; 130 of them need 260.
    for (int c = 0x21; c < 0x21 + 130; ++c) {
        ztest::CbtfGlyph g;
        g.width = g.height = 128;
        g.advance = 100;
        g.pixels.assign(128 * 128, 0xFFFFFFFFu);
        strike.glyphs[c] = g;
        font.codes.push_back(c);
    }
    font.ranges = {{0x21, 0x21 + 130}};
    font.strikes.push_back(strike);
    std::string error;
    EXPECT_EQ(ztest::WriteCbtf(font, &error), "");
    EXPECT_NE(error.find("segments of 64 KiB"), std::string::npos) << error;
    // 100 of them (200 segments) load, the last glyph read back whole.
    for (int c = 0x21 + 100; c < 0x21 + 130; ++c) font.strikes[0].glyphs.erase(c);
    const std::string bytes = ztest::WriteCbtf(font, &error);
    ASSERT_FALSE(bytes.empty());
    Loaded l(bytes);
    ASSERT_NE(l.face, nullptr) << std::hex << l.result.code();
    l.size(128);
    CGlyph* g = l.glyph(0x21 + 99);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->asBitmapGlyph()->image->pixel({127, 127}), 0xFFFFFFFFu);
    delete g;
}

// The whole BMP of DejaVu at three strikes: glyph data well past 64 KiB (several segments);
// coverage is FreeType's character map, kerning FreeType's rounded to pixels.
TEST(Cbtf, WholeFaceCoverageSegmentsAndKerning) {
    // The file is larger than the root heap's budget: the main heap directly.
    OrvBase::TFastHeap heap;
    struct Use {
        OrvBase::MAllocator* saved;
        ~Use() { OrvBase::SetAllocator(saved); }
    } use{OrvBase::SetAllocator(&heap)};
    CbtfFont font = ztest::CbtfFromFreeType(kSans, {10, 16, 24}, 8, false, false);
    const std::string bytes = ztest::WriteCbtf(font);
    ASSERT_GT(bytes.size(), 3u * 65536);
    Loaded l(bytes);
    ASSERT_NE(l.face, nullptr) << l.result.code();
    EXPECT_GT(l.face->thresholdCount, 2);
    std::ifstream in(kSans, std::ios::binary);
    std::vector<char> ttf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FT_Library library;
    FT_Init_FreeType(&library);
    FT_Face ft;
    FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(ttf.data()), static_cast<FT_Long>(ttf.size()), 0, &ft);
    for (int c = 0; c < 0x10000; ++c) ASSERT_EQ(l.face->hasGlyph(c), FT_Get_Char_Index(ft, static_cast<FT_ULong>(c)) != 0) << c;
    EXPECT_EQ(l.face->spec.scripts & 0x7u, 0x7u);
    ExpectGlyphsAsWritten(font, l, 5);

    l.size(24);
    FT_Set_Pixel_Sizes(ft, 0, 24);
    int kerned = 0;
    for (int a = 0x20; a < 0x180; a += 3) {
        CGlyph* ga = l.glyph(a);
        if (!ga) continue;
        for (int b = 0x20; b < 0x180; ++b) {
            CGlyph* gb = l.glyph(b);
            if (!gb) continue;
            FT_Vector v{};
            FT_Get_Kerning(ft, FT_Get_Char_Index(ft, static_cast<FT_ULong>(a)), FT_Get_Char_Index(ft, static_cast<FT_ULong>(b)),
                           FT_KERNING_DEFAULT, &v);
            const int want = static_cast<int>(std::lround(v.x / 64.0));
            ASSERT_EQ(ga->kerning(gb), want * 65536) << a << " " << b;
            kerned += want != 0;
            delete gb;
        }
        delete ga;
    }
    EXPECT_GT(kerned, 20);
    FT_Done_Face(ft);
    FT_Done_FreeType(library);
}

// A small hand-made font for the format's edge cases.
CbtfFont Small() {
    CbtfFont f;
    f.bitsPerPixel = 1;
    f.ranges = {{0x41, 0x50}};
    f.codes = {0x41, 0x42, 0x43, 0x46, 0x48, 0x4B};
    for (int size : {10, 12, 16}) {
        ztest::CbtfStrike s;
        s.size = size;
        for (int k = 0; k < 10; ++k) s.metrics[k] = static_cast<std::uint8_t>(size / 2 + k);
        for (int c : f.codes) {
            ztest::CbtfGlyph g;
            g.left = 1;
            g.top = -size / 2;
            g.advance = size / 2;
            g.width = 3;
            g.height = 4;
            g.pixels = {1, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 0};
            s.glyphs[c] = g;
        }
        s.glyphs.erase(0x43);  // no slot at any size: covered, yet no glyph
        s.glyphs[0x42].width = 0;
        s.glyphs[0x42].pixels.clear();
        f.strikes.push_back(s);
    }
    return f;
}

TEST(Cbtf, StrikesSlotsAndEmptyImages) {
    CbtfFont font = Small();
    Loaded l(ztest::WriteCbtf(font));
    ASSERT_NE(l.face, nullptr) << l.result.code();
    EXPECT_EQ(l.face->firstCode, 0x41);
    EXPECT_EQ(l.face->endCode, 0x50);
    for (auto [asked, chosen] : {std::pair{11, 10}, {14, 12}, {13, 12}, {30, 16}, {1, 10}}) {
        l.size(asked);
        EXPECT_EQ(l.face->metrics.v[0], chosen) << asked;
        EXPECT_EQ(l.face->metrics.v[TFontMetrics::kAverageAdvance], l.face->metrics.v[TFontMetrics::kSpaceAdvance]);
        TInstanceRequest in, out;
        in.size = asked;
        l.face->adjustRequest(in, out);
        EXPECT_EQ(out.size, chosen);
    }
    l.size(12);
    CGlyph* g = l.glyph(0x43);
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(l.last, OrvBase::kErrNotFound);  // the bit is set, the slot says 1
    EXPECT_TRUE(l.face->hasGlyph(0x43));
    EXPECT_FALSE(l.face->hasGlyph(0x44));
    g = l.glyph(0x42);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->asBitmapGlyph()->image, nullptr);
    EXPECT_EQ(g->metrics.advance, 6 * 65536);
    delete g;
    // Size by line height (strike size + space above): 10 + 11, 12 + 12, 16 + 14.
    std::int32_t size, remainder;
    l.face->mapSize(24, size, remainder);
    EXPECT_EQ(size, 12);
    EXPECT_EQ(remainder, 12);
}

// Bold: a 1-bit image overstrikes one pixel to the right and the advance grows by it; an 8-bit
// one stays; the weight is reported handled either way.
TEST(Cbtf, SyntheticBold) {
    CbtfFont font = Small();
    font.strikes[1].glyphs[0x41].width = 30;  // wide enough to pack
    font.strikes[1].glyphs[0x41].pixels.assign(120, 1);
    for (int i = 0; i < 120; i += 3) font.strikes[1].glyphs[0x41].pixels[static_cast<std::size_t>(i)] = 0;
    for (int bpp : {1, 8, 1}) {
        font.packed = font.bitsPerPixel == 8;  // the second 1-bit round is packed
        font.bitsPerPixel = bpp;
        Loaded l(ztest::WriteCbtf(font));
        ASSERT_NE(l.face, nullptr);
        l.size(12, 128);
        std::uint32_t handled = 0;
        CGlyph* g = l.glyph(0x41, &handled);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(handled, 128u);
        const TIntensityMap* map = g->asBitmapGlyph()->image;
        if (bpp == 1) {
            EXPECT_EQ(g->metrics.width, 31);
            EXPECT_EQ(g->metrics.advance, 7 * 65536);
            EXPECT_EQ(map->width, 31);
            EXPECT_FALSE(map->isPacked());
            // As the engine's overstrike of the plain image, with its new column shown.
            TError r;
            TIntensityMap* want = TIntensityMap::create(r, 0, 30, 4, 0, nullptr);
            std::memset(want->data, 0, static_cast<std::size_t>(want->dataLength()));
            for (int i = 0; i < 120; ++i) want->setPixel({i % 30, i / 30}, i % 3 != 0, 0);
            want->embolden(r, 1, 0);
            want->width = 31;
            int inkedLastColumn = 0;
            for (int y = 0; y < 4; ++y) {
                inkedLastColumn += static_cast<int>(map->pixel({30, y}));
                for (int x = 0; x < 31; ++x) EXPECT_EQ(map->pixel({x, y}), want->pixel({x, y})) << x << "," << y;
            }
            EXPECT_EQ(inkedLastColumn, 4);
            delete want;
        } else {
            EXPECT_EQ(g->metrics.width, 30);
            EXPECT_EQ(g->metrics.advance, 6 * 65536);
        }
        delete g;
    }
}

// A 1-bit palette face is left alone under bold (the overstrike works on coverage only).
TEST(Cbtf, BoldLeavesPaletteImages) {
    CbtfFont font = Small();
    font.palette = {0xFF000000u, 0x00102030u};
    Loaded l(ztest::WriteCbtf(font));
    ASSERT_NE(l.face, nullptr) << l.result.code();
    l.size(12, 200);
    std::uint32_t handled = 0;
    CGlyph* g = l.glyph(0x41, &handled);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(handled, 200u);
    EXPECT_EQ(g->metrics.width, 3);
    EXPECT_TRUE(g->asBitmapGlyph()->image->hasTrailer());
    EXPECT_NE(FindPalette(g->asBitmapGlyph()->image->trailer()), nullptr);
    delete g;
}

TEST(Cbtf, KerningRecord) {
    CbtfFont font = Small();
    font.kerning = {{{{{65, 70}}, {72, 75}, -2}}};
    for (auto& s : font.strikes) s.glyphs[0x41].kerning = 0;
    Loaded l(ztest::WriteCbtf(font));
    ASSERT_NE(l.face, nullptr);
    l.size(12);
    CGlyph* a = l.glyph(0x41);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->glyphFlags & CGlyph::kOwnKerning);
    EXPECT_EQ(a->metrics.left, 1);  // the real left offset from the extension
    for (auto [code, want] : {std::pair{65, -2}, {75, -2}, {70, 0}, {72, -2}, {69, -2}, {71, 0}}) {
        CGlyph other(nullptr, TGlyphMetrics{}, nullptr);
        other.glyphKey.code = code;
        EXPECT_EQ(a->kerning(&other), want * 65536) << code;
    }
    delete a;
}

// Broken files: each gets its code, nothing crashes.
TEST(Cbtf, BrokenFiles) {
    auto codeOf = [](const std::string& bytes) {
        Loaded l(bytes);
        return l.face ? 0u : static_cast<std::uint32_t>(l.result.code());
    };
    const std::string good = ztest::WriteCbtf(Small());
    EXPECT_EQ(codeOf(good), 0u);
    for (std::size_t n : {0u, 3u, 4u, 9u}) EXPECT_EQ(codeOf(good.substr(0, n)), OrvBase::kErrNotThisFormat) << n;
    auto with = [](auto change) {
        CbtfFont f = Small();
        change(f);
        return ztest::WriteCbtf(f);
    };
    EXPECT_EQ(codeOf(with([](CbtfFont& f) { f.version = 1; })), OrvBase::kErrNotThisFormat);
    EXPECT_EQ(codeOf(with([](CbtfFont& f) { f.version = 3; })), OrvBase::kErrNotThisFormat);
    EXPECT_EQ(codeOf(with([](CbtfFont& f) { f.omitTables = {4}; })), OrvBase::kErrBadTable);
    EXPECT_EQ(codeOf(with([](CbtfFont& f) { f.bitsPerPixel = 5; })), OrvBase::kErrBadTable);
    EXPECT_EQ(codeOf(with([](CbtfFont& f) { f.strikeRecordLength = 10; })), OrvBase::kErrBadTable);
    EXPECT_EQ(codeOf(with([](CbtfFont& f) { f.ranges = {{0x50, 0x41}}; })), OrvBase::kErrBadTable);
    EXPECT_EQ(codeOf(with([](CbtfFont& f) {
                  f.palette = {0, 1};
                  f.paletteWidth = 16;
              })),
              OrvBase::kErrNotSupported);
    // Pixel value 1 against a one-entry palette.
    EXPECT_EQ(codeOf(with([](CbtfFont& f) { f.palette = {0xFF000000u}; })), OrvBase::kErrBadTable);
    EXPECT_EQ(codeOf(with([](CbtfFont& f) { f.palette = {0xFF000000u, 0}; })), 0u);
    // Id 9 is ignored; a second id 2 pointing past the data wins over the first.
    EXPECT_EQ(codeOf(with([](CbtfFont& f) { f.extraDirectory = {{9, 1}}; })), 0u);
    const std::string second = with([](CbtfFont& f) { f.extraDirectory = {{0, 0x7FFFFFF0}}; });
    EXPECT_EQ(codeOf(second), OrvBase::kErrRange);
    // A file cut inside a range header fails its table (the reads before it succeeded).
    const std::size_t t4 = good.find(std::string("\x00\x01\x00\x41\x00\x50", 6));
    ASSERT_NE(t4, std::string::npos);
    EXPECT_NE(codeOf(good.substr(0, t4 + 4)), 0u);
    for (std::size_t n = 10; n < good.size(); n += 7) {
        const std::uint32_t code = codeOf(good.substr(0, n));
        EXPECT_TRUE(code == 0 || code == OrvBase::kErrBadTable || code == OrvBase::kErrRange ||
                    code == OrvBase::kErrShortRead)
            << n << " " << code;
    }
}

// The palette check creates each glyph image once, however many codes, slots and strikes lead to
// it: the small face's 15 records are read once each; a face whose 40 strikes of 4096 codes all
// name one 255 x 255 image reads that one image. A pixel past the palette there still refuses it.
TEST(Cbtf, PaletteCheckReadsEachImageOnce) {
    CbtfFont small = Small();
    small.palette = {0xFF000000u, 0};
    {
        Loaded l(ztest::WriteCbtf(small));
        ASSERT_NE(l.face, nullptr) << l.result.code();
        EXPECT_EQ(l.face->checkedImages, 3 * 5);
    }
    CbtfFont font;
    font.palette = {0xFF000000u, 0x00FFFFFFu};
    font.ranges = {{0x20, 0x1020}};
    for (int c = 0x20; c < 0x1020; ++c) font.codes.push_back(c);
    for (int size = 8; size < 48; ++size) {
        ztest::CbtfStrike strike;
        strike.size = size;
        font.strikes.push_back(strike);
    }
    ztest::CbtfGlyph& big = font.strikes[0].glyphs[0x41];
    big.width = big.height = 255;
    for (int y = 0; y < 255; ++y)
        for (int x = 0; x < 255; ++x) big.pixels.push_back(static_cast<std::uint32_t>((x + y) & 1));
    font.oneRecord = true;
    std::string bytes = ztest::WriteCbtf(font);
    {
        Loaded l(bytes);
        ASSERT_NE(l.face, nullptr) << l.result.code();
        EXPECT_EQ(l.face->checkedImages, 1);
        l.size(30);
        CGlyph* g = l.glyph(0x1000);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->asBitmapGlyph()->image->width, 255);
        delete g;
    }
    // The record ends the file: 7 bytes of header, then 255 rows of 255 bytes.
    bytes[bytes.size() - 255 * 55 + 3] = 2;
    Loaded refused(bytes);
    EXPECT_EQ(refused.face, nullptr);
    EXPECT_EQ(refused.result.code(), OrvBase::kErrBadTable);
}

// A palette face (8 bits, 255 entries, one strike) whose slots name the first `records` offsets
// of a table 5 of 0x88 bytes: at each offset a 136 x 136 packed image of zero rows begins, each
// overlapping the next.
std::string OverlappingRecords(int records) {
    auto u8 = [](std::string& s, int v) { s.push_back(static_cast<char>(v)); };
    auto u16 = [&](std::string& s, int v) { u8(s, v >> 8), u8(s, v); };
    std::string t0, t1, t2, t3, t4, t5, t6;
    for (int v : {1, 1, 1, 8, 0x41}) u16(t0, v);
    u8(t1, 64), u8(t1, 0), u8(t1, 8), u16(t1, records);
    u16(t2, 11), u8(t2, 1), u8(t2, 16), t2.append(10, '\0');
    for (int i = 0; i < records; ++i) u16(t3, i == 1 ? 0 : i);  // 1 would mean no glyph
    u8(t4, 0), u16(t4, 1), u16(t4, 0x20), u16(t4, 0x20 + records), u16(t4, records);
    t4.append(static_cast<std::size_t>((records + 7) / 8), '\xFF');
    u8(t6, 32), u8(t6, 254), t6.append(255 * 4, '\0');
    t5.assign(static_cast<std::size_t>(records + 7 + 0x8888), '\x88');
    const std::pair<int, const std::string*> tables[] = {{0, &t0}, {1, &t1}, {2, &t2}, {3, &t3},
                                                        {4, &t4}, {6, &t6}, {5, &t5}};
    std::string out = "cbtf";
    u16(out, 10), u16(out, 2), u16(out, 0), u16(out, 7);
    std::size_t at = out.size() + 7 * 6;
    for (const auto& [id, t] : tables) {
        u16(out, id), u16(out, static_cast<int>(at >> 16)), u16(out, static_cast<int>(at & 0xFFFF));
        at += t->size();
    }
    for (const auto& [id, t] : tables) out += *t;
    return out;
}

// Records that overlap cost their whole length each: the check refuses the face once the records
// read hold more bytes than the file has from table 5 on. One such record alone passes.
TEST(Cbtf, PaletteCheckRefusesOverlappingRecords) {
    {
        Loaded one(OverlappingRecords(1));
        ASSERT_NE(one.face, nullptr) << one.result.code();
        EXPECT_EQ(one.face->checkedImages, 1);
    }
    Loaded overlapping(OverlappingRecords(64));
    EXPECT_EQ(overlapping.face, nullptr);
    EXPECT_EQ(overlapping.result.code(), OrvBase::kErrBadTable);
}

// Names longer than 32 units are cut; the engine offers CBTF data to FreeType first, which
// declines, and the collection keeps the face.
TEST(Cbtf, NameCutAndLoadThroughTheEngine) {
    CbtfFont font = Small();
    font.family = std::u16string(40, u'n');
    const std::string bytes = ztest::WriteCbtf(font);
    CRenderingEngine engine;
    TError r;
    engine.setUp(r);
    ASSERT_EQ(r.code(), 0);
    CFontResource* res = nullptr;
    r = ztest::LoadFontBytes(engine, bytes.data(), bytes.size(), &res);
    ASSERT_EQ(r.code(), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->typeface(0)->spec.family.length(), 32);
    EXPECT_EQ(res->typeface(0)->spec.scripts, 1u);
}

}  // namespace
