// Both scan converters' output pinned by digests: every pixel, span and result over the DejaVu
// set at four sizes and over outlines decoded like the outline fuzz target's inputs. The stored
// values were taken from the converters as they stood before their inner loops were rewritten;
// any change of a coverage value, a span boundary or a result changes a digest.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "render/or_aa_raster.h"
#include "render/or_mono_raster.h"
#include "render_raster_support.h"
#include "../../fuzz/outline_bytes.h"

namespace {

using namespace OrvRender;
using ztest::NewMap;

// FNV-1a, 64 bits.
struct Digest {
    std::uint64_t h = 0xcbf29ce484222325ull;
    void bytes(const void* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            h ^= static_cast<const std::uint8_t*>(p)[i];
            h *= 0x100000001b3ull;
        }
    }
    void word(std::int64_t v) { bytes(&v, sizeof v); }
    void map(const TIntensityMap& m) {
        for (int y = 0; y < m.height; ++y) bytes(m.data + static_cast<std::ptrdiff_t>(y) * m.stride, static_cast<std::size_t>(m.stride));
    }
};

// Records every span call: row, count, then each span.
struct SpanDigest : MRenderSpan {
    SpanDigest(Digest& d, int width, int height) : digest(d), w(width), h(height) {}
    void render(std::int32_t row, std::int32_t count, const TSpan* spans) override {
        digest.word(row);
        digest.word(count);
        for (int i = 0; i < count; ++i) {
            digest.word(spans[i].x);
            digest.word(spans[i].length);
            digest.word(spans[i].coverage);
        }
    }
    std::int32_t width() const override { return w; }
    std::int32_t height() const override { return h; }
    Digest& digest;
    int w, h;
};

// The three digests of one outline set: anti-aliased maps and span streams, monochrome maps,
// each with the engine's 4 KB pool and with a small pool that makes the converters band.
struct Digests {
    Digest aa, spans, mono;
};

struct Converters {
    std::vector<std::uint8_t> pool = std::vector<std::uint8_t>(4096);
    std::vector<std::uint8_t> small = std::vector<std::uint8_t>(512);
    OrvBase::TError r;
    std::unique_ptr<CAntiAliasRaster> aa{CreateAntiAliasRaster(r, pool.data(), 4096)};
    std::unique_ptr<CAntiAliasRaster> aaSmall{CreateAntiAliasRaster(r, small.data(), 512)};
    std::unique_ptr<CMonoRaster> mono{CreateMonoRaster(r, pool.data(), 4096)};
    std::unique_ptr<CMonoRaster> monoSmall{CreateMonoRaster(r, small.data(), 512)};

    void run(Digests& d, const COutline& outline, int w, int h, const TPoint* offset) {
        for (CAntiAliasRaster* raster : {aa.get(), aaSmall.get()}) {
            auto map = NewMap(7, w, h);
            OrvBase::TError e;
            raster->renderToMap(e, outline, *map, offset);
            d.aa.word(e.code());
            d.aa.map(*map);
            SpanDigest sink(d.spans, w, h);
            OrvBase::TError e2;
            raster->renderToSpans(e2, outline, sink, offset);
            d.spans.word(e2.code());
        }
        for (CMonoRaster* raster : {mono.get(), monoSmall.get()}) {
            auto map = NewMap(0, w, h);
            OrvBase::TError e;
            raster->renderToMonoMap(e, outline, *map, offset);
            d.mono.word(e.code());
            d.mono.map(*map);
        }
    }
};

void Expect(const char* what, const Digests& d, std::uint64_t aa, std::uint64_t spans, std::uint64_t mono) {
    EXPECT_EQ(d.aa.h, aa) << what << " anti-aliased maps";
    EXPECT_EQ(d.spans.h, spans) << what << " anti-aliased spans";
    EXPECT_EQ(d.mono.h, mono) << what << " monochrome maps";
    if (d.aa.h != aa || d.spans.h != spans || d.mono.h != mono)
        std::printf("%s: 0x%016llxull, 0x%016llxull, 0x%016llxull\n", what, static_cast<unsigned long long>(d.aa.h),
                    static_cast<unsigned long long>(d.spans.h), static_cast<unsigned long long>(d.mono.h));
}

TEST(ConverterDigests, DejaVuAtFourSizes) {
    ztest::FreeTypeFace ft;
    ASSERT_NE(ft.face, nullptr);
    struct Size {
        int pixels, codeStep;
        std::uint64_t aa, spans, mono;
    };
    const Size sizes[] = {
        {12, 1, 0xe1b04554cc61a3f9ull, 0xad4a32502f00dda5ull, 0x92f90caec1c758cdull},
        {24, 1, 0xde7341f961fa9ca5ull, 0x8e43148159318f85ull, 0x5062177af249e693ull},
        {48, 1, 0xc760fd58f2426145ull, 0xd9869d1c85ef9c05ull, 0x1a7f34f859d41613ull},
        {400, 13, 0x40f3057499fdeb6aull, 0xdcce30a0c73c9eeaull, 0x18d4b8d866c946efull},
    };
    Converters c;
    for (const Size& s : sizes) {
        Digests d;
        for (FT_ULong code = 0x21; code < 0x17F; code += static_cast<FT_ULong>(s.codeStep)) {
            ztest::PlacedGlyph g;
            ztest::PlaceGlyph(ft, FT_Get_Char_Index(ft.face, code), s.pixels, g);
            if (!g.ok) continue;
            // Placed with a quarter-pixel phase and a one-pixel margin, so that every edge case
            // of the box (left column, last row) is in play.
            TPoint offset{(1 - g.left) * 64 + 16, (1 - g.top) * 64 + 16};
            c.run(d, g.outline, g.width + 2, g.height + 2, &offset);
        }
        char what[32];
        std::snprintf(what, sizeof what, "DejaVu %d px", s.pixels);
        Expect(what, d, s.aa, s.spans, s.mono);
    }
}

TEST(ConverterDigests, FuzzShapedOutlines) {
    std::mt19937 rng(39);
    Converters c;
    Digests d;
    const TPoint offset{512, 512};
    for (int n = 0; n < 4000; ++n) {
        std::vector<std::uint8_t> bytes(2 + rng() % 120);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        // Mostly narrow inputs, most points on the curve, a contour start now and then.
        bytes[0] = n % 8 == 0 ? 1 : 0;
        for (std::size_t i = 1; i < bytes.size(); i += 4) {
            std::uint8_t kind = static_cast<std::uint8_t>(rng() % 16);
            bytes[i] = static_cast<std::uint8_t>((kind < 9 ? 0x00 : kind < 13 ? 0x20 : 0x60) | (rng() % 6 == 0 ? 0x80 : 0));
        }
        bytes[1] |= 0x80;
        COutline outline;
        zfuzz::DecodeOutline(bytes.data(), bytes.size(), outline);
        c.run(d, outline, 40, 40, &offset);
    }
    Expect("fuzz-shaped outlines", d, 0x5a0d63e0d5d18c94ull, 0x599be4d70d2bf6f3ull, 0xd303471927de793full);
}

}  // namespace

namespace {

// A shape taller than the anti-aliased converter's row lists (1,024 rows; with the engine's pool
// only shapes above about 2,300 rows have such bands) is converted in halves first: the rows are
// the same as those of the same shape converted a few hundred rows at a time.
TEST(ConverterDigests, TallBandsGiveTheRowsOfShortOnes) {
    OrvBase::TError r;
    COutline outline;
    // A lens of two conic arcs and a slanted bar crossing it, 3,000 rows tall.
    OrvBase::TOutlinePoint lens[] = {{2 * 64, 0, 0}, {30 * 64, 1500 * 64, 1}, {2 * 64 + 17, 3000 * 64, 0}, {-20 * 64, 1500 * 64, 1}};
    outline.appendContour(r, lens, 4);
    ztest::AddRect(outline, 0, 700 * 64 + 5, 24 * 64, 760 * 64 + 40, false);
    std::vector<std::uint8_t> pool(4096);
    std::unique_ptr<CAntiAliasRaster> aa(CreateAntiAliasRaster(r, pool.data(), 4096));
    auto tall = NewMap(7, 24, 3000);
    OrvBase::TError e;
    aa->renderToMap(e, outline, *tall, nullptr);
    ASSERT_EQ(e.code(), 0);
    int inked = 0;
    for (int y = 0; y < 3000; ++y) inked += tall->data[y * tall->stride + 3] != 0;
    EXPECT_GT(inked, 2500);  // the lens covers column 3 on most rows
    for (int top = 0; top < 3000; top += 500) {
        auto piece = NewMap(7, 24, 500);
        const TPoint offset{0, -top * 64};
        aa->renderToMap(e, outline, *piece, &offset);
        ASSERT_EQ(e.code(), 0);
        for (int y = 0; y < 500; ++y)
            ASSERT_EQ(std::memcmp(piece->data + y * piece->stride, tall->data + (top + y) * tall->stride, 24), 0)
                << "row " << top + y;
    }
}

}  // namespace
