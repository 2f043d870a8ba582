// The FreeType port and rasterizer against FreeType itself: every allocation through the engine
// allocator, the module set, emboldening; DejaVu glyphs, outlines, metrics, kerning and names
// against a plain FreeType library loading the same glyphs.
#include <gtest/gtest.h>
#include <iconv.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_MODULE_H
#include FT_OUTLINE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/sl_globals.h"
#include "render/or_engine.h"
#include "render/or_freetype.h"
#include "render/or_freetype_port.h"
#include "sfnt_writer.h"

namespace {

using namespace OrvRender;
using OrvBase::TError;

const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* kSansBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

std::vector<char> ReadAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counts live blocks; fails the allocation numbered failAt (0-based) when set.
struct CountingAllocator : OrvBase::MAllocator {
    void* alloc(int size) override {
        if (failAt >= 0 && count++ == failAt) return nullptr;
        void* p = std::malloc(static_cast<std::size_t>(size));
        if (p) ++live;
        return p;
    }
    void free(void* block) override {
        if (block) --live;
        std::free(block);
    }
    int live = 0;
    int count = 0;
    int failAt = -1;
};

struct UseAllocator {
    explicit UseAllocator(OrvBase::MAllocator* a) : saved(OrvBase::SetAllocator(a)) {}
    ~UseAllocator() { OrvBase::SetAllocator(saved); }
    OrvBase::MAllocator* saved;
};

TEST(FreeTypePort, EveryAllocationThroughTheEngineAllocatorAndReleased) {
    const std::vector<char> font = ReadAll(kSans);
    ASSERT_FALSE(font.empty());
    // Sweep a failing allocation over the whole load: each ends cleanly with nothing left.
    for (int failAt = 0;; ++failAt) {
        CountingAllocator counting;
        counting.failAt = failAt;
        bool done = false;
        {
            UseAllocator use(&counting);
            FT_Library library;
            FT_Memory memory;
            const FT_Error e = FreeTypeInit(&library, &memory);
            if (!e) {
                FT_Face face;
                if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(font.data()),
                                       static_cast<FT_Long>(font.size()), 0, &face) == 0) {
                    // FreeType 2.12 itself can crash in a glyph load after a failed allocation
                    // in the size set-up: the sweep stops at the open face; the full load runs
                    // once without failures.
                    done = failAt > 1000 ? FT_Set_Pixel_Sizes(face, 0, 16) == 0 && FT_Load_Char(face, 'g', FT_LOAD_RENDER) == 0
                                         : true;
                    FT_Done_Face(face);
                }
                FreeTypeDone(library, memory);
            } else {
                EXPECT_TRUE(e == FT_Err_Unimplemented_Feature || e == FT_Err_Out_Of_Memory) << e;
            }
        }
        ASSERT_EQ(counting.live, 0) << failAt;
        // Done once a load went through without meeting the failing allocation (FreeType
        // gets over some failures on its own).
        if (done && failAt > 1000) break;
        if (done && counting.count <= failAt) {
            EXPECT_GT(failAt, 10);
            failAt = 1000;  // next: the whole load with no failure
        }
        ASSERT_LT(failAt, 5000);
    }
}

TEST(FreeTypePort, ModulesAndRealloc) {
    CountingAllocator counting;
    UseAllocator use(&counting);
    FT_Library library;
    FT_Memory memory;
    ASSERT_EQ(FreeTypeInit(&library, &memory), 0);
    for (const char* name : {"autofitter", "truetype", "type1", "cff", "psaux", "psnames", "pshinter", "raster1",
                             "sfnt", "smooth"})
        EXPECT_NE(FT_Get_Module(library, name), nullptr) << name;
    for (const char* name : {"t1cid", "type42", "pfr", "winfonts", "pcf", "bdf", "gxvalid", "otvalid", "sdf",
                             "bsdf", "ot-svg"})
        EXPECT_EQ(FT_Get_Module(library, name), nullptr) << name;
    // A smaller reallocation keeps the block untouched; a larger one copies.
    void* block = memory->alloc(memory, 16);
    std::memset(block, 7, 16);
    EXPECT_EQ(memory->realloc(memory, 16, 8, block), block);
    void* grown = memory->realloc(memory, 8, 64, block);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(grown)[7], 7);
    memory->free(memory, grown);
    FreeTypeDone(library, memory);
    EXPECT_EQ(counting.live, 0);
}

// 2048 (1/32 em) at 16 px is half a pixel: outlines grow by a pixel each way, bitmaps by one
// pixel across and none down.
TEST(FreeTypePort, EmboldenByTheCallersStrength) {
    FT_Library library;
    FT_Memory memory;
    ASSERT_EQ(FreeTypeInit(&library, &memory), 0);
    const std::vector<char> font = ReadAll(kSans);
    FT_Face face;
    ASSERT_EQ(FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(font.data()), static_cast<FT_Long>(font.size()),
                                 0, &face), 0);
    FT_Set_Pixel_Sizes(face, 0, 16);
    const FT_UInt l = FT_Get_Char_Index(face, 'l');
    ASSERT_EQ(FT_Load_Glyph(face, l, FT_LOAD_NO_HINTING), 0);
    FT_BBox before, after;
    FT_Outline_Get_CBox(&face->glyph->outline, &before);
    const FT_Glyph_Metrics m0 = face->glyph->metrics;
    const FT_Pos advance0 = face->glyph->advance.x;
    ASSERT_EQ(FreeTypeEmbolden(face->glyph, 2048), 0);
    FT_Outline_Get_CBox(&face->glyph->outline, &after);
    EXPECT_EQ((after.xMax - after.xMin) - (before.xMax - before.xMin), 64);
    EXPECT_EQ(face->glyph->metrics.width - m0.width, 64);
    EXPECT_EQ(face->glyph->metrics.height - m0.height, 64);
    EXPECT_EQ(face->glyph->advance.x - advance0, 64);

    ASSERT_EQ(FT_Load_Glyph(face, l, FT_LOAD_RENDER | FT_LOAD_NO_HINTING), 0);
    const unsigned width = face->glyph->bitmap.width, rows = face->glyph->bitmap.rows;
    ASSERT_EQ(FreeTypeEmbolden(face->glyph, 2048), 0);
    EXPECT_EQ(face->glyph->bitmap.width, width + 1);
    EXPECT_EQ(face->glyph->bitmap.rows, rows);
    FT_Done_Face(face);
    FreeTypeDone(library, memory);
}

// ---------------------------------------------------------------------------------------------
// The rasterizer

struct Engine {
    Engine() {
        TError r;
        engine.setUp(r);
        EXPECT_EQ(r.code(), 0);
        rasterizer = CreateFreeTypeRasterizer(r);
        EXPECT_NE(rasterizer, nullptr);
    }
    ~Engine() { delete rasterizer; }
    CFontResource* load(TError& r, const std::vector<char>& bytes) {
        OrvBase::CMemoryData* data = OrvBase::CreateMemoryData(r, bytes.data(), static_cast<std::int32_t>(bytes.size()), true);
        if (!data) return nullptr;
        CFontResource* res = rasterizer->createFontResource(r, engine, data);
        if (res)
            res->data = data;
        else
            delete data;
        return res;
    }
    CRenderingEngine engine;
    CRasterizer* rasterizer = nullptr;
};

// DejaVu Sans through the rasterizer.
struct SansFace : Engine {
    SansFace() {
        TError r;
        resource = load(r, ReadAll(kSans));
        EXPECT_NE(resource, nullptr);
        face = resource ? static_cast<CFreeTypeTypeface*>(resource->typeface(0)) : nullptr;
    }
    ~SansFace() { delete resource; }
    CFontResource* resource = nullptr;
    CFreeTypeTypeface* face = nullptr;
};

struct Oracle {
    Oracle(const char* path) : bytes(ReadAll(path)) {
        FT_Init_FreeType(&library);
        FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()), static_cast<FT_Long>(bytes.size()), 0,
                           &face);
    }
    ~Oracle() {
        FT_Done_Face(face);
        FT_Done_FreeType(library);
    }
    void size(int pixels) {
        FT_Size_RequestRec request{FT_SIZE_REQUEST_TYPE_NOMINAL, static_cast<FT_Long>(pixels) << 6,
                                   static_cast<FT_Long>(pixels) << 6, 0, 0};
        FT_Request_Size(face, &request);
    }
    std::vector<char> bytes;
    FT_Library library = nullptr;
    FT_Face face = nullptr;
};

TEST(FreeTypeRasterizer, NotThisFormatAndFaces) {
    Engine e;
    TError r;
    for (std::string bad : {std::string("x"), std::string(100, 'z'), std::string("cbtf\0\0\0\2", 8)}) {
        EXPECT_EQ(e.load(r, std::vector<char>(bad.begin(), bad.end())), nullptr);
        EXPECT_EQ(r.code(), OrvBase::kErrNotThisFormat) << bad.size();
    }
    CFontResource* res = e.load(r, ReadAll(kSans));
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(res->typefaceCount(), 1);
    CTypeface* face = res->typeface(0);
    EXPECT_EQ(face->spec.family.compareUtf8("DejaVu Sans", false), 0);
    EXPECT_EQ(face->spec.style & 0xFF, 64u);                  // usWeightClass 400
    EXPECT_EQ(face->spec.style & 0x18000, 0x8000u);           // PANOSE sans-serif
    EXPECT_EQ(face->spec.scripts & 0x7u, 0x7u);               // Latin, Greek, Cyrillic
    delete res;
    res = e.load(r, ReadAll(kSansBold));
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->typeface(0)->spec.style & 0xFF, 128u);     // 700
    delete res;
}

TFontSpec SpecOf(const CTypeface& face, int size, int mode, std::uint32_t flags = 0, std::int32_t hinting = 0) {
    TFontSpec s = face.spec;
    s.request = TInstanceRequest{};
    s.request.size = size;
    s.request.renderMode = mode;
    s.request.flags = flags;
    s.request.hinting = hinting;
    return s;
}

// FreeType's bitmap of the same load, cropped to the pixels above 31, against the glyph's image.
// With a transform, the glyph is transformed after its advance is rounded.
void ExpectSameBitmap(FT_Face oracle, FT_UInt index, FT_Int32 flags, int mode, const CGlyph& glyph, int code, int size,
                      const FT_Matrix* transform = nullptr) {
    if (mode == 3) mode = 4;
    ASSERT_EQ(FT_Load_Glyph(oracle, index, flags), 0);
    FT_Glyph g;
    ASSERT_EQ(FT_Get_Glyph(oracle->glyph, &g), 0);
    g->advance.x = (g->advance.x + 0x8000) & ~0xFFFFl;
    if (transform) FT_Glyph_Transform(g, transform, nullptr);
    const FT_Pos advance = g->advance.x;
    ASSERT_EQ(FT_Glyph_To_Bitmap(&g, mode == 1 ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL, nullptr, 1), 0);
    auto* bg = reinterpret_cast<FT_BitmapGlyph>(g);
    const FT_Bitmap& b = bg->bitmap;
    const TGlyphMetrics& m = glyph.metrics;
    EXPECT_EQ(m.advance, advance) << code << " at " << size;
    const auto* bitmap = const_cast<CGlyph&>(glyph).asBitmapGlyph();
    ASSERT_NE(bitmap, nullptr);
    const TIntensityMap* map = bitmap->image;
    if (mode == 1) {
        if (b.width == 0 || b.rows == 0) {
            EXPECT_EQ(map, nullptr);
        } else {
            ASSERT_NE(map, nullptr);
            EXPECT_EQ(m.left, bg->left);
            EXPECT_EQ(m.top, -bg->top);
            for (unsigned y = 0; y < b.rows; ++y)
                for (unsigned x = 0; x < b.width; ++x)
                    ASSERT_EQ(map->pixel({static_cast<int>(x), static_cast<int>(y)}) != 0,
                              ((b.buffer[y * b.pitch + x / 8] >> (7 - x % 8)) & 1) != 0)
                        << code << " at " << size << " (" << x << "," << y << ")";
        }
    } else {
        int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
        for (int y = 0; y < static_cast<int>(b.rows); ++y)
            for (int x = 0; x < static_cast<int>(b.width); ++x)
                if (b.buffer[y * b.pitch + x] > 31) {
                    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
                }
        if (x1 < 0) {
            EXPECT_EQ(map, nullptr) << code;
            EXPECT_EQ(m.width, 0);
        } else {
            ASSERT_NE(map, nullptr) << code << " at " << size;
            EXPECT_EQ(m.left, bg->left + x0);
            EXPECT_EQ(m.top, -bg->top + y0);
            ASSERT_EQ(m.width, x1 - x0 + 1);
            ASSERT_EQ(m.height, y1 - y0 + 1);
            EXPECT_EQ(map->format, mode == 4 ? 3u : 7u);
            for (int y = 0; y < m.height; ++y)
                for (int x = 0; x < m.width; ++x) {
                    const unsigned want = b.buffer[(y + y0) * b.pitch + x + x0];
                    ASSERT_EQ(map->pixel({x, y}), mode == 4 ? want >> 4 : want)
                        << code << " at " << size << " (" << x << "," << y << ")";
                }
        }
    }
    FT_Done_Glyph(g);
}

// Every DejaVu Sans character at several sizes in the three render modes and three hintings.
TEST(FreeTypeRasterizer, BitmapsEqualFreeTypes) {
    SansFace e;
    TError r;
    ASSERT_NE(e.face, nullptr);
    CFreeTypeTypeface* face = e.face;
    Oracle oracle(kSans);
    struct Case {
        int mode;
        std::int32_t hinting;
        FT_Int32 flags;
    } cases[] = {
        {4, 0, FT_LOAD_NO_BITMAP},
        {2, 1, FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING},
        {2, 2, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_LIGHT},
        {3, 3, FT_LOAD_NO_BITMAP | FT_LOAD_FORCE_AUTOHINT},
        {1, 0, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_MONO},
        {1, 0x100, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_MONO | FT_LOAD_NO_HINTING},
    };
    int id = 1000;
    for (const Case& c : cases) {
        for (int size : {8, 13, 16, 24, 48}) {
            face->configure(e.engine, SpecOf(*face, size, c.mode, 0, c.hinting), ++id);
            oracle.size(size);
            FT_UInt index;
            FT_ULong code = FT_Get_First_Char(oracle.face, &index);
            int n = 0;
            for (; index; code = FT_Get_Next_Char(oracle.face, code, &index)) {
                if (++n % (size >= 24 ? 7 : 3)) continue;
                std::uint32_t handled = 0;
                CGlyph* g = face->createGlyph(r, e.engine, static_cast<std::int32_t>(code), 0, 0, handled);
                ASSERT_NE(g, nullptr) << code;
                ExpectSameBitmap(oracle.face, index, c.flags, c.mode, *g, static_cast<int>(code), size);
                delete g;
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Outline glyphs (effect code 0x1A) equal FreeType's outline, y flipped, with its pixel box.
TEST(FreeTypeRasterizer, OutlinesEqualFreeTypes) {
    SansFace e;
    TError r;
    ASSERT_NE(e.face, nullptr);
    CFreeTypeTypeface* face = e.face;
    Oracle oracle(kSans);
    face->configure(e.engine, SpecOf(*face, 20, 4, 0x1A00), 7);
    oracle.size(20);
    for (std::uint32_t code : {0x61u, 0x67u, 0x51u, 0x40u, 0x416u, 0x3A9u, 0x2Eu}) {
        std::uint32_t handled = 0;
        CGlyph* g = face->createGlyph(r, e.engine, static_cast<std::int32_t>(code), 0, 0, handled);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(handled & 0x1A00, 0x1A00u);
        const COutline* o = static_cast<COutlineGlyph*>(g)->outline;
        ASSERT_EQ(FT_Load_Char(oracle.face, code, FT_LOAD_NO_BITMAP), 0);
        const FT_Outline& want = oracle.face->glyph->outline;
        ASSERT_EQ(o->pointCount(), want.n_points) << code;
        for (int i = 0; i < want.n_points; ++i) {
            EXPECT_EQ(o->point(i)->x, want.points[i].x);
            EXPECT_EQ(o->point(i)->y, -want.points[i].y);
            EXPECT_EQ(o->point(i)->tag, (want.tags[i] & 1) ? 0 : (want.tags[i] & 2) ? 2 : 1);
        }
        FT_BBox box;
        FT_Outline_Get_CBox(&want, &box);
        EXPECT_EQ(g->metrics.left, (box.xMin & ~63) >> 6);
        EXPECT_EQ(g->metrics.top, -((box.yMax + 63) >> 6));
        delete g;
    }
}

// Metrics by the formulas from FreeType's own figures; kerning as FreeType's; the size map.
TEST(FreeTypeRasterizer, MetricsKerningAndSizes) {
    SansFace e;
    TError r;
    ASSERT_NE(e.face, nullptr);
    CFreeTypeTypeface* face = e.face;
    Oracle oracle(kSans);
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(oracle.face, FT_SFNT_OS2));
    const int upem = oracle.face->units_per_EM;
    for (int size = 8; size <= 48; ++size) {
        face->configure(e.engine, SpecOf(*face, size, 0), 2000 + size);
        oracle.size(size);
        const TFontMetrics& m = face->metrics;
        auto up = [&](long v) { return static_cast<int>((v * size + upem - 1) / upem); };
        EXPECT_EQ(m.v[TFontMetrics::kSize], size);
        EXPECT_LE(std::abs(m.v[TFontMetrics::kAscent] - up(os2->usWinAscent)), 1) << size;
        EXPECT_EQ(m.v[TFontMetrics::kAscent] + m.v[TFontMetrics::kDescent], up(os2->usWinAscent) + up(os2->usWinDescent));
        EXPECT_EQ(m.v[TFontMetrics::kDesignAscent], oracle.face->size->metrics.ascender / 64);
        EXPECT_EQ(m.v[TFontMetrics::kMaxAdvance], (oracle.face->size->metrics.max_advance + 63) >> 6);
        FT_Load_Char(oracle.face, ' ', FT_LOAD_NO_BITMAP);
        EXPECT_EQ(m.v[TFontMetrics::kSpaceAdvance], (oracle.face->glyph->advance.x + 32) >> 6);
        EXPECT_GE(m.v[TFontMetrics::kUnderlineOffset], 1);
    }
    // Kerning: DejaVu Sans kerns through its tables; the face gives FreeType's figure.
    face->configure(e.engine, SpecOf(*face, 32, 0), 3000);
    oracle.size(32);
    int kerned = 0;
    for (auto [a, b] : {std::pair{'A', 'V'}, {'T', 'o'}, {'L', 'T'}, {'V', 'A'}, {'x', 'x'}}) {
        std::uint32_t h = 0;
        CGlyph* ga = face->createGlyph(r, e.engine, a, 0, 0, h);
        CGlyph* gb = face->createGlyph(r, e.engine, b, 0, 0, h);
        ASSERT_TRUE(ga && gb);
        FT_Vector v{};
        FT_Get_Kerning(oracle.face, FT_Get_Char_Index(oracle.face, a), FT_Get_Char_Index(oracle.face, b),
                       FT_KERNING_DEFAULT, &v);
        EXPECT_EQ(ga->faceKerning(gb), v.x << 10) << a << b;
        kerned += v.x != 0;
        if (v.x) {
            EXPECT_TRUE(ga->glyphFlags & CGlyph::kFaceKerning);
        }
        delete ga;
        delete gb;
    }
    EXPECT_GT(kerned, 0);
    // Size by line height: DejaVu's factor is (2048 + 410) / 2048 (about 1.2).
    ASSERT_EQ(os2->sTypoLineGap, 410);
    std::int32_t s, rem;
    face->mapSize(26, s, rem);
    EXPECT_EQ(s, 22);
    EXPECT_EQ(rem, 4);
}

// Bold asked of a regular face: strength 2048, a wider glyph, the weight reported as handled;
// mode 3 works as 4; after the size is released glyphs still come.
TEST(FreeTypeRasterizer, SyntheticBoldModesAndReleasedSize) {
    SansFace e;
    TError r;
    ASSERT_NE(e.face, nullptr);
    CFreeTypeTypeface* face = e.face;
    face->configure(e.engine, SpecOf(*face, 16, 3), 1);
    EXPECT_EQ(face->renderMode, 4);
    std::uint32_t handled = 0;
    CGlyph* plain = face->createGlyph(r, e.engine, 'l', 0, 0, handled);
    EXPECT_EQ(handled, 0u);
    face->configure(e.engine, SpecOf(*face, 16, 2, 128), 2);
    EXPECT_EQ(face->emboldenStrength, 2048);
    CGlyph* bold = face->createGlyph(r, e.engine, 'l', 0, 0, handled);
    ASSERT_TRUE(plain && bold);
    EXPECT_EQ(handled, 255u);
    EXPECT_EQ(bold->metrics.advance - plain->metrics.advance, 0x10000);
    delete plain;
    delete bold;
    face->releaseSize();
    CGlyph* again = face->createGlyph(r, e.engine, 'l', 0, 0, handled);
    EXPECT_NE(again, nullptr) << r.code();
    delete again;
    // OpenVG glyphs ask for mode 2 (their making is tested with the OpenVG context).
    face->configure(e.engine, SpecOf(*face, 16, 4, kRequestOutlineGlyphs), 3);
    EXPECT_EQ(face->renderMode, 2);
    // Encoded indices: this face's serial gives the index, another's none.
    EXPECT_EQ(face->glyphIndex(static_cast<std::int32_t>(0x80000000u | (face->serial << 16) | 36)), 36);
    EXPECT_EQ(face->glyphIndex(static_cast<std::int32_t>(0x80000000u | ((face->serial + 1) << 16) | 36)), 0);
}

// Names: the Macintosh records through Mac Roman against FreeType's records and iconv.
TEST(FreeTypeRasterizer, NamesAsFreeTypeAndIconv) {
    SansFace e;
    TError r;
    ASSERT_NE(e.face, nullptr);
    CFreeTypeTypeface* face = e.face;
    Oracle oracle(kSans);
    struct Sink : MNameSink {
        TError begin(TError& result) override { return result.set(0), result; }
        TError unit(TError& result, std::uint16_t u) override {
            text.push_back(u);
            return result.set(0), result;
        }
        std::u16string text;
    };
    int checked = 0;
    for (int id : {0, 1, 2, 3, 4, 5, 6}) {
        // The first usable record in table order, as FreeType lists them.
        std::u16string want;
        bool found = false;
        for (FT_UInt i = 0; i < FT_Get_Sfnt_Name_Count(oracle.face) && !found; ++i) {
            FT_SfntName n;
            FT_Get_Sfnt_Name(oracle.face, i, &n);
            if (n.name_id != id) continue;
            if (n.platform_id == 0 || n.platform_id == 2) {
                for (FT_UInt k = 0; k + 1 < n.string_len; k += 2)
                    want.push_back(static_cast<char16_t>(n.string[k] << 8 | n.string[k + 1]));
                found = true;
            } else if (n.platform_id == 1 && n.encoding_id == 0 && n.language_id == 0) {
                iconv_t cd = iconv_open("UTF-16LE", "MACINTOSH");
                std::string in(reinterpret_cast<const char*>(n.string), n.string_len);
                std::string out(in.size() * 4, '\0');
                char* ip = in.data();
                char* op = out.data();
                size_t il = in.size(), ol = out.size();
                iconv(cd, &ip, &il, &op, &ol);
                iconv_close(cd);
                for (char* p = out.data(); p < op; p += 2)
                    want.push_back(static_cast<char16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8));
                found = true;
            }
        }
        Sink sink;
        std::int32_t length = -1;
        face->getName(r, &sink, id, length);
        EXPECT_EQ(r.code(), 0);
        EXPECT_EQ(sink.text, want) << id;
        EXPECT_EQ(length, static_cast<std::int32_t>(want.size()));
        checked += found;
    }
    EXPECT_GT(checked, 3);
    // Mac Roman against iconv: all but 0xC6 (Apple's published table: U+2206; glibc: U+0394) and
    // 0xF0 (Apple: U+F8FF; glibc: U+E01E).
    iconv_t cd = iconv_open("UTF-16LE", "MACINTOSH");
    for (int b = 0x80; b < 0x100; ++b) {
        char in = static_cast<char>(b), out[4];
        char* ip = &in;
        char* op = out;
        size_t il = 1, ol = 4;
        iconv(cd, &ip, &il, &op, &ol);
        const int got = static_cast<unsigned char>(out[0]) | static_cast<unsigned char>(out[1]) << 8;
        if (b != 0xC6 && b != 0xF0) {
            EXPECT_EQ(MacRomanToUnicode(static_cast<std::uint8_t>(b)), got) << b;
        }
    }
    iconv_close(cd);
}


// ---------------------------------------------------------------------------------------------
// Edited DejaVu files: collections, weights and PANOSE kinds, a symbol map, no family name,
// an unsorted 'kern', stream faces, the OpenType provider.
namespace edits {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t U32(const Bytes& f, std::size_t at) {
    return static_cast<std::uint32_t>(f[at]) << 24 | f[at + 1] << 16 | f[at + 2] << 8 | f[at + 3];
}
std::uint16_t U16(const Bytes& f, std::size_t at) { return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]); }
void Put16(Bytes& f, std::size_t at, int v) {
    f[at] = static_cast<std::uint8_t>(v >> 8);
    f[at + 1] = static_cast<std::uint8_t>(v);
}
void Put32(Bytes& f, std::size_t at, std::uint32_t v) {
    Put16(f, at, static_cast<int>(v >> 16));
    Put16(f, at + 2, static_cast<int>(v & 0xFFFF));
}
// The offset of a table of the face at base (FreeType checks no checksum).
std::size_t Table(const Bytes& f, const char* tag, std::size_t base = 0) {
    const int n = U16(f, base + 4);
    for (int i = 0; i < n; ++i) {
        const std::size_t rec = base + 12 + 16 * static_cast<std::size_t>(i);
        if (std::memcmp(&f[rec], tag, 4) == 0) return U32(f, rec + 8);
    }
    return 0;
}
Bytes Read(const char* path) {
    const std::vector<char> c = ReadAll(path);
    return Bytes(c.begin(), c.end());
}
// A collection of the faces, each table moved with its face.
Bytes Collection(const std::vector<Bytes>& faces) {
    Bytes out(12 + 4 * faces.size(), 0);
    std::memcpy(out.data(), "ttcf", 4);
    Put32(out, 4, 0x10000);
    Put32(out, 8, static_cast<std::uint32_t>(faces.size()));
    for (std::size_t i = 0; i < faces.size(); ++i) {
        while (out.size() % 4) out.push_back(0);
        const std::size_t start = out.size();
        Put32(out, 12 + 4 * i, static_cast<std::uint32_t>(start));
        out.insert(out.end(), faces[i].begin(), faces[i].end());
        const int n = U16(out, start + 4);
        for (int t = 0; t < n; ++t) {
            const std::size_t rec = start + 12 + 16 * static_cast<std::size_t>(t);
            Put32(out, rec + 8, U32(out, rec + 8) + static_cast<std::uint32_t>(start));
        }
    }
    return out;
}

struct Loader : Engine {
    CFontResource* load(TError& r, const Bytes& b) { return Engine::load(r, std::vector<char>(b.begin(), b.end())); }
};

}  // namespace edits

TEST(FreeTypeRasterizer, CollectionsWeightsPanoseAndRefusals) {
    using namespace edits;
    OrvBase::TFastHeap heap;  // a three-face collection is larger than the root heap's budget
    UseAllocator use(&heap);
    Loader e;
    TError r;
    const Bytes sans = Read(kSans), bold = Read(kSansBold);
    CFontResource* res = e.load(r, Collection({sans, bold, sans}));
    ASSERT_NE(res, nullptr) << r.code();
    ASSERT_EQ(res->typefaceCount(), 3);
    EXPECT_EQ(res->typeface(0)->spec.style & 0xFF, 64u);
    EXPECT_EQ(res->typeface(1)->spec.style & 0xFF, 128u);
    EXPECT_EQ(res->typeface(2)->spec.style & 0xFF, 64u);
    delete res;

    const std::size_t os2 = Table(sans, "OS/2");
    struct Case {
        int weightClass;
        std::uint8_t panose0, panose1, panose5;
        std::uint32_t weight, generic;
    } cases[] = {
        {400, 2, 11, 0, 64, 0x8000},      {700, 2, 2, 0, 128, 0x18000}, {900, 2, 14, 0, 255, 0x10000},
        {300, 3, 0, 0, 32, 0x20000},      {1000, 4, 0, 3, 255, 0x40000 | 0x18000},
        {850, 4, 0, 12, 224, 0x40000 | 0x8000}, {0, 5, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Bytes f = sans;
        Put16(f, os2 + 4, c.weightClass);
        f[os2 + 32] = c.panose0;
        f[os2 + 33] = c.panose1;
        f[os2 + 37] = c.panose5;
        res = e.load(r, f);
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(res->typeface(0)->spec.style & 0xFF, c.weight) << c.weightClass;
        EXPECT_EQ(res->typeface(0)->spec.style & 0x78000u, c.generic) << c.weightClass;
        delete res;
    }

    // Only a symbol map: no Unicode map to select.
    Bytes symbol = sans;
    const std::size_t cmap = Table(symbol, "cmap");
    for (int i = 0; i < U16(symbol, cmap + 2); ++i) {
        Put16(symbol, cmap + 4 + 8 * static_cast<std::size_t>(i), 3);
        Put16(symbol, cmap + 6 + 8 * static_cast<std::size_t>(i), 0);
    }
    EXPECT_EQ(e.load(r, symbol), nullptr);
    EXPECT_EQ(r.code(), 0x52450016u);

    // No family name in the file.
    Bytes nameless = sans;
    const std::size_t name = Table(nameless, "name");
    for (int i = 0; i < U16(nameless, name + 2); ++i) {
        const std::size_t rec = name + 6 + 12 * static_cast<std::size_t>(i);
        if (U16(nameless, rec + 6) == 1 || U16(nameless, rec + 6) == 16) Put16(nameless, rec + 6, 300);
    }
    EXPECT_EQ(e.load(r, nameless), nullptr);
    EXPECT_EQ(r.code(), OrvBase::kErrNoMemory);  // counted as FreeType's out-of-memory

    // Zero units per em.
    Bytes flat = sans;
    Put16(flat, Table(flat, "head") + 18, 0);
    EXPECT_EQ(e.load(r, flat), nullptr);
    EXPECT_TRUE(r.code() == OrvBase::kErrBadTable || r.code() == OrvBase::kErrInvalid) << r.code();
}

// A line gap making the factor exactly 0x13300 is read as 0x13340; a synthetic fixed-pitch cell
// centres a narrow glyph and moves one 48 to 80 (26.6) wide half a pixel further right.
TEST(FreeTypeRasterizer, LineHeightFactorAndFixedPitchCells) {
    using namespace edits;
    Bytes f = Read(kSans);
    Put16(f, Table(f, "OS/2") + 72, 408);  // sTypoLineGap: (2048 + 408) / 2048 = 0x13300
    Loader e;
    TError r;
    CFontResource* res = e.load(r, f);
    ASSERT_NE(res, nullptr);
    auto* face = static_cast<CFreeTypeTypeface*>(res->typeface(0));
    EXPECT_EQ(face->lineHeightFactor.v, 0x13340);
    delete res;

    SansFace sans;
    CFreeTypeTypeface* ft = sans.face;
    ft->configure(sans.engine, SpecOf(*ft, 16, 2, kRequestFixedPitch), 1);
    const std::int32_t cell = ft->metrics.v[TFontMetrics::kSpaceAdvance];
    ASSERT_GT(cell, 0);
    for (int code : {'i', 'l', 'M', 'W', '.'}) {
        std::uint32_t handled = 0;
        CGlyph* g = ft->createGlyph(r, sans.engine, code, 0, 0, handled);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(handled & kRequestFixedPitch, kRequestFixedPitch);
        EXPECT_EQ(g->metrics.advance, cell * 65536) << code;
        // Inside the cell, about centred (a squeezed wide glyph may spill one grey column: its
        // shift is taken from the box before the squeeze).
        EXPECT_GE(g->metrics.left, code == 'M' || code == 'W' ? -1 : 0) << code;
        EXPECT_LE(g->metrics.left + g->metrics.width, cell + 1) << code;
        EXPECT_LE(std::abs(2 * g->metrics.left + g->metrics.width - cell), 3) << code;
        delete g;
    }
}

// Under a transform that stretches 511 pixels to an em of 32,704, a glyph's advance is FreeType's
// own (its rounded advance under the same matrix) while 16.16 holds it, and the glyph is refused
// (result 38) where it does not, never wrapped as FreeType's own 32-bit products wrap it; so is
// the ideographic space the face synthesises
// from its em advance (the horizontal unit advance times the rounded horizontal pixel size under
// it) where 16.16 cannot hold that. Kerning, which has no result to refuse with, is clamped.
TEST(FreeTypeRasterizer, AdvancesThatSixteenSixteenCannotHoldAreRefused) {
    using namespace edits;
    Bytes f = Read(kSans);
    // The first kerning pair kerns by -16 ems.
    const std::size_t pair = Table(f, "kern") + 4 + 14;
    const int left = U16(f, pair), right = U16(f, pair + 2);
    Put16(f, pair + 4, -32768);
    Loader e;
    TError r;
    CFontResource* res = e.load(r, f);
    ASSERT_NE(res, nullptr);
    auto* face = static_cast<CFreeTypeTypeface*>(res->typeface(0));
    FT_Library library;
    FT_Init_FreeType(&library);
    FT_Face oracle;
    ASSERT_EQ(FT_New_Memory_Face(library, f.data(), static_cast<FT_Long>(f.size()), 0, &oracle), 0);
    FT_Set_Pixel_Sizes(oracle, 0, 511);
    // Outline glyphs: no image is made that wide.
    TFontSpec spec = SpecOf(*face, 511, 4, 0x1A00);
    spec.request.transform.set(TFixed::fromInt(64), TFixed(), TFixed(), OrvBase::kFixedOne, TFixed(), TFixed());
    face->configure(e.engine, spec, 1);
    EXPECT_EQ(face->sizeError, 0);
    const FT_Matrix stretch{64 << 16, 0, 0, 0x10000};
    int held = 0, refused = 0;
    for (int code : {0x69, 0x6D, 0x57, 0x2026, 0x152, 0x1C4}) {  // i m W …, Œ and Ǆ wider than the em
        const FT_UInt index = FT_Get_Char_Index(oracle, static_cast<FT_ULong>(code));
        if (!index) continue;
        ASSERT_EQ(FT_Load_Glyph(oracle, index, FT_LOAD_NO_BITMAP), 0);
        FT_Glyph g;
        ASSERT_EQ(FT_Get_Glyph(oracle->glyph, &g), 0);
        g->advance.x = (g->advance.x + 0x8000) & ~0xFFFFl;
        // FreeType's products keep 32 bits: its advance is the oracle only where 16.16 holds it.
        const std::int64_t exact = std::int64_t{g->advance.x} * 64;
        FT_Glyph_Transform(g, &stretch, nullptr);
        const FT_Pos want = g->advance.x;
        FT_Done_Glyph(g);
        std::uint32_t handled = 0;
        CGlyph* glyph = face->createGlyph(r, e.engine, code, 0, 0, handled);
        if (HeldAsFixed(exact)) {
            ASSERT_EQ(want, exact) << code;
            ASSERT_NE(glyph, nullptr) << code;
            EXPECT_EQ(glyph->metrics.advance, want) << code;
            ++held;
        } else {
            EXPECT_EQ(glyph, nullptr) << code;
            EXPECT_EQ(r.code(), OrvBase::kErrTransformElement) << code;
            ++refused;
        }
        delete glyph;
    }
    EXPECT_GT(held, 0);
    EXPECT_GT(refused, 0);
    FT_Vector kern{};
    FT_Get_Kerning(oracle, static_cast<FT_UInt>(left), static_cast<FT_UInt>(right), FT_KERNING_DEFAULT, &kern);
    ASSERT_LT(kern.x * 1024 * 64, INT32_MIN);
    EXPECT_EQ(face->kerningOf(left, right), INT32_MIN);

    // The ideographic space, which the face lacks: an em of 4 x round(64 x 4) pixels at 16
    // pixels stretched 4 times; 20 x round(320 x 20) = 128,000 pixels stretched 20 times.
    for (int stretched : {4, 20}) {
        TFontSpec wide = SpecOf(*face, 16, 4);
        wide.request.transform.set(TFixed::fromInt(stretched), TFixed(), TFixed(), OrvBase::kFixedOne, TFixed(), TFixed());
        std::uint32_t handled = 0;
        CGlyph* blank = face->CTypeface::makeGlyph(r, e.engine, 0x3000, 0, 0, handled, wide, 10 + stretched);
        if (stretched == 4) {
            ASSERT_NE(blank, nullptr);
            EXPECT_EQ(blank->metrics.advance, 1024 * 65536);
        } else {
            EXPECT_EQ(blank, nullptr);
            EXPECT_EQ(r.code(), OrvBase::kErrTransformElement);
        }
        delete blank;
    }
    FT_Done_Face(oracle);
    FT_Done_FreeType(library);
    delete res;
}

// An unsorted 'kern' (two pairs swapped) is searched linearly: the left-glyph marks and the
// kerning still agree with FreeType on the same file; a subtable of length 0 ends the walk.
TEST(FreeTypeRasterizer, UnsortedAndBrokenKern) {
    using namespace edits;
    Bytes f = Read(kSans);
    const std::size_t kern = Table(f, "kern");
    const std::size_t pairs = kern + 4 + 14;
    const int count = U16(f, kern + 4 + 6);
    ASSERT_GT(count, 10);
    std::vector<std::uint8_t> first(f.begin() + static_cast<long>(pairs), f.begin() + static_cast<long>(pairs) + 6);
    std::copy(f.begin() + static_cast<long>(pairs) + 6 * (count - 1), f.begin() + static_cast<long>(pairs) + 6 * count,
              f.begin() + static_cast<long>(pairs));
    std::copy(first.begin(), first.end(), f.begin() + static_cast<long>(pairs) + 6 * (count - 1));
    Loader e;
    TError r;
    CFontResource* res = e.load(r, f);
    ASSERT_NE(res, nullptr);
    auto* face = static_cast<CFreeTypeTypeface*>(res->typeface(0));
    std::set<int> lefts;
    for (int i = 0; i < count; ++i) lefts.insert(U16(f, pairs + 6 * static_cast<std::size_t>(i)));
    for (int g = 1; g < static_cast<int>(face->face->num_glyphs); ++g)
        ASSERT_EQ(face->kernsAsLeft(g), lefts.count(g) != 0) << g;
    FT_Library library;
    FT_Init_FreeType(&library);
    FT_Face ft;
    FT_New_Memory_Face(library, f.data(), static_cast<FT_Long>(f.size()), 0, &ft);
    face->configure(e.engine, SpecOf(*face, 20, 0), 9);
    FT_Set_Pixel_Sizes(ft, 0, 20);
    for (int i = 0; i < count; i += 37) {
        const int a = U16(f, pairs + 6 * static_cast<std::size_t>(i)), b = U16(f, pairs + 6 * static_cast<std::size_t>(i) + 2);
        FT_Vector v{};
        FT_Get_Kerning(ft, static_cast<FT_UInt>(a), static_cast<FT_UInt>(b), FT_KERNING_DEFAULT, &v);
        EXPECT_EQ(face->kerningOf(a, b), v.x << 10) << a << " " << b;
    }
    FT_Done_Face(ft);
    FT_Done_FreeType(library);
    delete res;

    Bytes broken = Read(kSans);
    Put16(broken, kern + 2, 5);          // five subtables claimed
    Put16(broken, kern + 4 + 2, 0);      // the first of length 0
    res = e.load(r, broken);
    ASSERT_NE(res, nullptr);
    EXPECT_FALSE(static_cast<CFreeTypeTypeface*>(res->typeface(0))->kernsAsLeft(36));
    delete res;
}

// The subtables whose pairs mark left glyphs are the ones FreeType kerns with: format 0 and
// coverage bits 0-1 = 01 whatever the other bits, none after a subtable of 14 bytes or fewer.
// DejaVu Sans's one subtable edited, against FT_Get_Kerning on the same bytes, glyph by glyph.
TEST(FreeTypeRasterizer, KernSubtablesAreFreeTypes) {
    using namespace edits;
    const Bytes sans = Read(kSans);
    const std::size_t kern = Table(sans, "kern");
    const std::size_t pairs = kern + 4 + 14;
    const int count = U16(sans, kern + 4 + 6);
    ASSERT_EQ(U16(sans, kern + 2), 1);
    // An empty subtable of `first` bytes, then one with all pairs but the last three.
    auto split = [&](Bytes& f, int first) {
        Put16(f, kern + 2, 2);
        std::fill(f.begin() + static_cast<long>(kern + 4), f.begin() + static_cast<long>(pairs), 0);
        Put16(f, kern + 4 + 2, first);
        Put16(f, kern + 4 + 4, 1);
        const std::size_t second = kern + 4 + static_cast<std::size_t>(first);
        Put16(f, second, 0);
        Put16(f, second + 2, 14 + 6 * (count - 3));
        Put16(f, second + 4, 1);
        Put16(f, second + 6, count - 3);
        for (int i = 8; i < 14; ++i) f[second + static_cast<std::size_t>(i)] = 0;
        std::copy(sans.begin() + static_cast<long>(pairs), sans.begin() + static_cast<long>(pairs) + 6 * (count - 3),
                  f.begin() + static_cast<long>(second + 14));
    };
    struct Case {
        int coverage;  // of the one subtable; -1: split
        int first;     // split: the empty subtable's length
        bool kerns;
    };
    const Case cases[] = {{0x0001, 0, true},  {0x0005, 0, true},  {0x0011, 0, true},  {0x0009, 0, true},
                          {0x00F1, 0, true},  {0x0000, 0, false}, {0x0003, 0, false}, {0x0002, 0, false},
                          {0x0101, 0, false}, {-1, 14, false},    {-1, 6, false},     {-1, 15, true}};
    FT_Library library;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    Loader e;
    for (const Case& c : cases) {
        Bytes f = sans;
        if (c.coverage >= 0) Put16(f, kern + 4 + 4, c.coverage);
        else split(f, c.first);
        FT_Face ft;
        ASSERT_EQ(FT_New_Memory_Face(library, f.data(), static_cast<FT_Long>(f.size()), 0, &ft), 0);
        std::set<int> lefts;  // FreeType's: the left glyphs of the pairs it kerns
        for (int i = 0; i < count; ++i) {
            const std::size_t at = pairs + 6 * static_cast<std::size_t>(i);
            FT_Vector v{};
            FT_Get_Kerning(ft, U16(sans, at), U16(sans, at + 2), FT_KERNING_UNSCALED, &v);
            if (v.x) lefts.insert(U16(sans, at));
        }
        FT_Done_Face(ft);
        EXPECT_EQ(!lefts.empty(), c.kerns) << std::hex << c.coverage << " " << c.first;
        TError r;
        CFontResource* res = e.load(r, f);
        ASSERT_NE(res, nullptr);
        auto* face = static_cast<CFreeTypeTypeface*>(res->typeface(0));
        int wrong = 0;
        for (int g = 1; g < static_cast<int>(face->face->num_glyphs); ++g)
            wrong += face->kernsAsLeft(g) != (lefts.count(g) != 0);
        EXPECT_EQ(wrong, 0) << std::hex << c.coverage << " " << c.first;
        delete res;
    }
    FT_Done_FreeType(library);
}

// A face read through a stream (data that copies on read) gives the glyphs of a memory face.
TEST(FreeTypeRasterizer, StreamFacesEqualMemoryFaces) {
    SansFace memory;
    const std::vector<char> bytes = ReadAll(kSans);
    struct Source {
        const std::vector<char>* bytes;
    } source{&bytes};
    OrvBase::TStreamCallbacks callbacks{
        &source,
        [](OrvBase::TStreamCallbacks* c, std::int32_t offset, void* out, std::int32_t length) -> std::int32_t {
            const auto& b = *static_cast<Source*>(c->context)->bytes;
            const std::int32_t n = std::min<std::int32_t>(length, static_cast<std::int32_t>(b.size()) - offset);
            if (n <= 0) return 0;
            std::memcpy(out, b.data() + offset, static_cast<std::size_t>(n));
            return n;
        },
        [](OrvBase::TStreamCallbacks*) {},
        [](OrvBase::TStreamCallbacks* c) { return static_cast<std::int32_t>(static_cast<Source*>(c->context)->bytes->size()); }};
    auto* data = new OrvBase::StreamData(callbacks);
    TError r;
    CFontResource* res = memory.rasterizer->createFontResource(r, memory.engine, data);
    ASSERT_NE(res, nullptr) << r.code();
    res->data = data;
    auto* stream = static_cast<CFreeTypeTypeface*>(res->typeface(0));
    EXPECT_EQ(stream->stream.size, bytes.size());
    memory.face->configure(memory.engine, SpecOf(*memory.face, 15, 2), 1);
    stream->configure(memory.engine, SpecOf(*stream, 15, 2), 2);
    for (int c : {0x41, 0x67, 0x3A9, 0x416, 0x2603}) {
        std::uint32_t h = 0;
        CGlyph* a = memory.face->createGlyph(r, memory.engine, c, 0, 0, h);
        CGlyph* b = stream->createGlyph(r, memory.engine, c, 0, 0, h);
        ASSERT_TRUE(a && b) << c;
        EXPECT_EQ(a->metrics.width, b->metrics.width);
        EXPECT_EQ(a->metrics.advance, b->metrics.advance);
        const TIntensityMap* ma = a->asBitmapGlyph()->image;
        const TIntensityMap* mb = b->asBitmapGlyph()->image;
        ASSERT_TRUE(ma && mb);
        EXPECT_EQ(std::memcmp(ma->data, mb->data, static_cast<std::size_t>(ma->dataLength())), 0);
        delete a;
        delete b;
    }
    delete res;
}

// The glyph indices the face keeps equal FreeType's map, code points that share a slot included,
// looked up in two orders.
TEST(FreeTypeRasterizer, KeptGlyphIndicesEqualTheMap) {
    SansFace sans;
    ASSERT_NE(sans.face, nullptr);
    Oracle oracle(kSans);
    for (std::int32_t step : {1, 256, 7})
        for (std::int32_t c = 0; c < 0x30000; c += step)
            ASSERT_EQ(sans.face->glyphIndex(c), static_cast<std::int32_t>(FT_Get_Char_Index(oracle.face, static_cast<FT_ULong>(c))))
                << std::hex << c;
}

// The OpenType provider: Lohit Devanagari's face shapes, DejaVu Sans's does not.
TEST(FreeTypeRasterizer, ShaperProviderForOpenTypeScripts) {
    SansFace sans;
    EXPECT_FALSE(sans.face->hasShaper());
    TError r;
    CFontResource* lohit = sans.load(r, ReadAll("/usr/share/fonts/truetype/lohit-devanagari/Lohit-Devanagari.ttf"));
    ASSERT_NE(lohit, nullptr) << r.code();
    EXPECT_TRUE(lohit->typeface(0)->hasShaper());
    delete lohit;
}


// Synthetic small capitals: a letter with an upper case is drawn as that letter at three quarters
// (advance included, rounded before the scaling); others as they are.
TEST(FreeTypeRasterizer, SyntheticSmallCapitals) {
    SansFace e;
    TError r;
    ASSERT_NE(e.face, nullptr);
    CFreeTypeTypeface* face = e.face;
    Oracle oracle(kSans);
    const FT_Matrix threeQuarters{0xC000, 0, 0, 0xC000};
    struct Case {
        std::uint32_t code, drawn;
    } cases[] = {{'a', 'A'}, {'x', 'X'}, {0x3B1, 0x391}, {0x44F, 0x42F}, {'A', 'A'}, {'1', '1'}, {0xDF, 0xDF}};
    int id = 50;
    for (auto [mode, flags] : {std::pair{4, FT_LOAD_NO_BITMAP}, {1, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_MONO}})
        for (int size : {12, 16, 31}) {
            face->configure(e.engine, SpecOf(*face, size, mode), ++id);
            face->syntheticSmallCaps = 1;
            oracle.size(size);
            for (const Case& c : cases) {
                std::uint32_t handled = 0;
                CGlyph* g = face->createGlyph(r, e.engine, static_cast<std::int32_t>(c.code), 0, 0, handled);
                ASSERT_NE(g, nullptr) << c.code;
                ExpectSameBitmap(oracle.face, FT_Get_Char_Index(oracle.face, c.drawn), flags, mode, *g,
                                 static_cast<int>(c.code), size, c.drawn != c.code ? &threeQuarters : nullptr);
                delete g;
                if (HasFatalFailure()) return;
            }
        }
}

// A 'j' reaching more than 56/64 of a pixel below the descent moves a pixel from ascent to
// descent, only while the line has space above it (a line gap).
TEST(FreeTypeRasterizer, DescentMadeRoomForJ) {
    using namespace edits;
    const Bytes sans = Read(kSans);
    const std::size_t os2 = Table(sans, "OS/2");
    Loader e;
    TError r;
    FT_Library library;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    int moved = 0, kept = 0;
    for (int winDescent : {483, 300, 120})
        for (int lineGap : {410, 0}) {
            Bytes f = sans;
            Put16(f, os2 + 72, lineGap);
            Put16(f, os2 + 76, winDescent);
            CFontResource* res = e.load(r, f);
            ASSERT_NE(res, nullptr);
            auto* face = static_cast<CFreeTypeTypeface*>(res->typeface(0));
            FT_Face ft;
            ASSERT_EQ(FT_New_Memory_Face(library, f.data(), static_cast<FT_Long>(f.size()), 0, &ft), 0);
            for (int size = 8; size <= 40; size += 4) {
                face->configure(e.engine, SpecOf(*face, size, 4), size);
                const std::int32_t ascent = (size * face->ascentRatio.v + 0xFFFF) >> 16;
                const std::int32_t descent = (size * face->descentRatio.v + 0xFFFF) >> 16;
                FT_Size_RequestRec request{FT_SIZE_REQUEST_TYPE_NOMINAL, size << 6, size << 6, 0, 0};
                FT_Request_Size(ft, &request);
                ASSERT_EQ(FT_Load_Char(ft, 'j', FT_LOAD_NO_BITMAP), 0);
                FT_BBox box;
                FT_Outline_Get_CBox(&ft->glyph->outline, &box);
                const bool move = lineGap > 0 && descent < (56 - box.yMin) / 64;
                EXPECT_EQ(face->metrics.v[TFontMetrics::kAscent], ascent - move) << winDescent << " " << lineGap << " " << size;
                EXPECT_EQ(face->metrics.v[TFontMetrics::kDescent], descent + move) << winDescent << " " << lineGap << " " << size;
                (move ? moved : kept)++;
            }
            FT_Done_Face(ft);
            delete res;
        }
    FT_Done_FreeType(library);
    EXPECT_GT(moved, 0);
    EXPECT_GT(kept, 0);
}

// Emboldened joining forms give back half the growth per joining side (a left-joining one also
// moves left when the growth is over half a pixel), so joined letters stay joined; the advance is
// then whole pixels again. Nominal letters have no joining sides (the shaper picks the forms).
TEST(FreeTypeRasterizer, EmboldenedJoiningAdvance) {
    SansFace e;
    TError r;
    ASSERT_NE(e.face, nullptr);
    CFreeTypeTypeface* face = e.face;
    Oracle oracle(kSans);
    struct Case {
        std::uint32_t code;
        bool left, right;
    } cases[] = {{0xFE92, true, true},  {0xFE91, true, false}, {0xFEB4, true, true}, {0xFEB3, true, false}, {0xFE90, false, true}, {0xFE8F, false, false},
                 {0xFE8E, false, true}, {0x640, true, true},   {0x628, false, false}, {'l', false, false}};
    int applied = 0;
    for (int size : {8, 12, 20, 36}) {
        face->configure(e.engine, SpecOf(*face, size, 4, 128), size);
        ASSERT_EQ(face->emboldenStrength, 2048);
        oracle.size(size);
        for (const Case& c : cases) {
            std::uint32_t handled = 0;
            CGlyph* g = face->createGlyph(r, e.engine, static_cast<std::int32_t>(c.code), 0, 0, handled);
            ASSERT_NE(g, nullptr) << c.code;
            EXPECT_EQ(handled, 255u);
            ASSERT_EQ(FT_Load_Char(oracle.face, c.code, FT_LOAD_NO_BITMAP), 0);
            const FT_Pos before = oracle.face->glyph->advance.x;
            ASSERT_EQ(FreeTypeEmbolden(oracle.face->glyph, 2048), 0);
            const FT_Pos growth = oracle.face->glyph->advance.x - before;
            ASSERT_EQ(FT_Render_Glyph(oracle.face->glyph, FT_RENDER_MODE_NORMAL), 0);
            const FT_Bitmap& b = oracle.face->glyph->bitmap;
            int x0 = 1 << 30;
            for (unsigned y = 0; y < b.rows; ++y)
                for (unsigned x = 0; x < b.width; ++x)
                    if (b.buffer[y * static_cast<unsigned>(b.pitch) + x] > 31) x0 = std::min(x0, static_cast<int>(x));
            std::int32_t advance = static_cast<std::int32_t>(((oracle.face->glyph->advance.x << 10) + 0x8000) & ~0xFFFFl);
            std::int32_t left = oracle.face->glyph->bitmap_left + x0;
            const bool wide = advance > 0x1FFFF, fromLeft = wide && c.left && growth > 32, fromRight = wide && c.right;
            if (fromLeft) advance -= static_cast<std::int32_t>(growth << 9), left -= static_cast<std::int32_t>((growth + 64) / 128);
            if (fromRight) advance -= static_cast<std::int32_t>(growth << 9);
            if (fromLeft || fromRight) advance = (advance + 0x8000) & ~0xFFFF;
            applied += fromLeft + fromRight;
            EXPECT_EQ(g->metrics.advance, advance) << std::hex << c.code << std::dec << " at " << size;
            EXPECT_EQ(g->metrics.left, left) << std::hex << c.code << std::dec << " at " << size;
            delete g;
        }
    }
    EXPECT_GT(applied, 10);
}

// U+F3FE and U+F402 of the "FernAlpha Sans" families (names compared with case) are not
// emboldened, though the weight is still reported as handled.
TEST(FreeTypeRasterizer, FernAlphaPrivateGlyphsNotEmboldened) {
    Oracle oracle(kSans);
    const auto l = static_cast<std::uint16_t>(FT_Get_Char_Index(oracle.face, 'l'));
    const auto space = static_cast<std::uint16_t>(FT_Get_Char_Index(oracle.face, ' '));
    const std::vector<std::uint8_t> sans = ztest::ReadFileBytes(kSans);
    const std::vector<std::uint8_t> cmap = ztest::SfntCmapTable({{0x20, space}, {'l', l}, {0xF3FE, l}, {0xF402, l}});
    struct Case {
        const char* family;
        bool exempt;
    } cases[] = {{"FernAlpha Sans", true}, {"FernAlpha Sans Condensed", true}, {"Fernalpha Sans", false},
                 {"FernAlpha Serif", false}, {"DejaVu Sans", false}};
    edits::Loader e;
    TError r;
    for (const Case& c : cases) {
        const auto font = ztest::ReplaceSfntTables(sans, {{"name", ztest::SfntNameTable(c.family, "Book")}, {"cmap", cmap}});
        CFontResource* res = e.load(r, font);
        ASSERT_NE(res, nullptr) << c.family << " " << r.code();
        auto* face = static_cast<CFreeTypeTypeface*>(res->typeface(0));
        EXPECT_EQ(face->spec.family.compareUtf8(c.family, false), 0);
        face->configure(e.engine, SpecOf(*face, 16, 2), 1);
        std::uint32_t handled = 0;
        CGlyph* plain = face->createGlyph(r, e.engine, 'l', 0, 0, handled);
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(handled, 0u);
        face->configure(e.engine, SpecOf(*face, 16, 2, 128), 2);
        ASSERT_EQ(face->emboldenStrength, 2048);
        for (std::int32_t code : {0xF3FE, 0xF402, static_cast<std::int32_t>('l')}) {
            handled = 0;
            CGlyph* g = face->createGlyph(r, e.engine, code, 0, 0, handled);
            ASSERT_NE(g, nullptr) << code;
            EXPECT_EQ(handled, 255u) << c.family << " " << code;
            const bool same = c.exempt && code != 'l';
            EXPECT_EQ(g->metrics.advance - plain->metrics.advance, same ? 0 : 0x10000) << c.family << " " << code;
            EXPECT_EQ(g->metrics.width - plain->metrics.width, same ? 0 : 1) << c.family << " " << code;
            delete g;
        }
        delete plain;
        delete res;
    }
}

// DroidSansFallback's Hangul syllables and Han ideographs, as FreeType draws them, cropped.
TEST(FreeTypeRasterizer, DroidSansFallbackHangulAndHan) {
    OrvBase::TFastHeap heap;  // the files are larger than the root heap's budget
    UseAllocator use(&heap);
    struct File {
        const char* path;
        std::vector<std::uint32_t> codes;
    } files[] = {
        {"/usr/share/fonts-droid-fallback/truetype/DroidSansFallback.ttf",
         {0xAC00, 0xAC01, 0xB098, 0xB2E4, 0xD55C, 0xAE00, 0xD7A3, 0x4E00, 0x6F22, 0x5B57, 0x9F8D, 0x9FA5}},
        {"/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
         {0xAC00, 0x4E00, 0x4E2D, 0x6587, 0x6F22, 0x5B57, 0x9F8D, 0x3042, 0x30AB}},
    };
    struct Mode {
        int mode;
        std::int32_t hinting;
        FT_Int32 flags;
    } modes[] = {{4, 0, FT_LOAD_NO_BITMAP},
                 {2, 1, FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING},
                 {1, 0, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_MONO}};
    Engine e;
    TError r;
    int id = 100;
    for (const File& file : files) {
        CFontResource* res = e.load(r, ReadAll(file.path));
        ASSERT_NE(res, nullptr) << file.path << " " << r.code();
        auto* face = static_cast<CFreeTypeTypeface*>(res->typeface(0));
        Oracle oracle(file.path);
        for (const Mode& m : modes)
            for (int size : {11, 16, 24, 40}) {
                face->configure(e.engine, SpecOf(*face, size, m.mode, 0, m.hinting), ++id);
                oracle.size(size);
                for (std::uint32_t code : file.codes) {
                    const FT_UInt index = FT_Get_Char_Index(oracle.face, code);
                    ASSERT_NE(index, 0u) << std::hex << code;
                    std::uint32_t handled = 0;
                    CGlyph* g = face->createGlyph(r, e.engine, static_cast<std::int32_t>(code), 0, 0, handled);
                    ASSERT_NE(g, nullptr) << code;
                    ExpectSameBitmap(oracle.face, index, m.flags, m.mode, *g, static_cast<int>(code), size);
                    delete g;
                    if (HasFatalFailure()) return;
                }
            }
        delete res;
    }
}

}  // namespace
