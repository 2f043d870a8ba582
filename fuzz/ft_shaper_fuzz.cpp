// The OpenType glue over HarfBuzz on arbitrary text with the Devanagari and Thai test fonts:
// every handled step consumes at least one unit and stays inside the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "render/or_engine.h"
#include "render/or_ft_shaper.h"
#include "glue_face.h"

using namespace OrvRender;

namespace {

// Made once and never freed (plain pointers, so that the leak check at exit still reaches them).
ztest::GlueFace* gFaces[2];
int gFaceCount = 0;

void MakeFaces() {
    static CRenderingEngine* engine = nullptr;
    if (engine) return;
    engine = new CRenderingEngine;
    OrvBase::TError r;
    engine->setUp(r);
    FT_Library lib;
    if (FT_Init_FreeType(&lib) != 0) std::abort();
    for (const char* path : {"/usr/share/fonts/truetype/lohit-devanagari/Lohit-Devanagari.ttf",
                             "/usr/share/fonts/truetype/tlwg/Garuda.ttf"}) {
        FT_Face face;
        if (FT_New_Face(lib, path, 0, &face) != 0) continue;
        FT_Set_Char_Size(face, 0, 20 * 64, 72, 72);
        gFaces[gFaceCount++] = new ztest::GlueFace(*engine, face, 0x40100);  // Devanagari and Thai
    }
    if (gFaceCount == 0) std::abort();  // the fonts are in ./run's packages
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    MakeFaces();
    ztest::GlueFace* face = gFaces[data[0] % gFaceCount];
    std::vector<std::uint16_t> text;
    for (std::size_t i = 2; i + 1 < size; i += 2) {
        std::uint16_t u = static_cast<std::uint16_t>(data[i] | data[i + 1] << 8);
        // Mostly the fonts' own blocks, so that HarfBuzz sees real clusters.
        if (data[1] & 1) u = static_cast<std::uint16_t>((data[0] & 2 ? 0x0E00 : 0x0900) + (u & 0x7F));
        text.push_back(u);
    }
    if (text.empty()) return 0;
    TShapingRange range;
    range.start = range.runStart = text.data();
    range.end = text.data() + text.size();
    range.runEnd = text.data() + text.size() - (data[1] >> 1) % text.size();
    OrvBase::TError r;
    MShaper* shaper = face->provider.createShaper(r, range);
    if (!shaper) return 0;
    const std::uint16_t* cursor = range.start;
    TGlyphCluster cluster;
    while (cursor < range.runEnd) {
        const std::uint16_t* before = cursor;
        if (!shaper->shape(cursor, range, cluster)) {
            ++cursor;  // a character the shaper leaves to the chain
            continue;
        }
        if (cursor <= before || cursor > range.runEnd || cluster.count < 1 || cluster.count > kMaxClusterGlyphs)
            std::abort();
    }
    face->provider.releaseShaper(shaper);
    return 0;
}
