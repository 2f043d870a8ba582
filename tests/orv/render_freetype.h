// FreeType as the oracle of the renderer's tests: DejaVu Sans outlines into the engine's form.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <memory>
#include <vector>

#include "render/or_outline.h"

namespace ztest {

inline const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct FreeTypeFace {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    FreeTypeFace() {
        if (FT_Init_FreeType(&library) == 0 && FT_New_Face(library, kDejaVuSans, 0, &face) != 0) face = nullptr;
    }
    ~FreeTypeFace() {
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }
    // Loads a glyph unhinted at `pixels` per em (0: font units); null when it has no outline.
    FT_Outline* load(unsigned index, int pixels) {
        if (pixels > 0) FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixels));
        FT_Int32 flags = pixels > 0 ? FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP : FT_LOAD_NO_SCALE;
        if (FT_Load_Glyph(face, index, flags) != 0) return nullptr;
        if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return nullptr;
        return &face->glyph->outline;
    }
};

// The engine's outline of a FreeType outline, y flipped (rows grow downwards), moved by (dx, dy).
inline void ToOutline(const FT_Outline& o, OrvRender::COutline& out, int dx = 0, int dy = 0) {
    OrvBase::TError r;
    int first = 0;
    for (int c = 0; c < o.n_contours; ++c) {
        std::vector<OrvBase::TOutlinePoint> points;
        for (int i = first; i <= o.contours[c]; ++i) {
            int tag = FT_CURVE_TAG(o.tags[i]);
            points.push_back({static_cast<std::int32_t>(o.points[i].x) + dx, static_cast<std::int32_t>(-o.points[i].y) + dy,
                              tag == FT_CURVE_TAG_ON ? 0 : tag == FT_CURVE_TAG_CONIC ? 1 : 2});
        }
        out.appendContour(r, points.data(), static_cast<int>(points.size()));
        first = o.contours[c] + 1;
    }
}

// A FreeType outline over the engine's points (y flipped back), for feeding FreeType the same shape.
struct FtOutline {
    std::vector<FT_Vector> points;
    std::vector<char> tags;
    std::vector<short> contours;
    FT_Outline outline{};
    explicit FtOutline(const OrvRender::COutline& o) {
        for (int c = 0; c < o.contourCount(); ++c) {
            const OrvBase::TOutlinePoint* p;
            const OrvBase::TOutlinePoint* end;
            o.contour(c, p, end);
            for (; p < end; ++p) {
                points.push_back({p->x, -p->y});
                tags.push_back(p->tag == 0 ? FT_CURVE_TAG_ON : p->tag == 1 ? FT_CURVE_TAG_CONIC : FT_CURVE_TAG_CUBIC);
            }
            contours.push_back(static_cast<short>(points.size() - 1));
        }
        outline.n_points = static_cast<short>(points.size());
        outline.n_contours = static_cast<short>(contours.size());
        outline.points = points.data();
        outline.tags = tags.data();
        outline.contours = contours.data();
        outline.flags = FT_OUTLINE_NONE;
    }
};

}  // namespace ztest
