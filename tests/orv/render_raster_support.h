// Shared pieces of the scan-converter tests: outlines of rectangles and glyphs placed in a map.
#pragma once

#include <memory>
#include <vector>

#include "render/or_intensity_map.h"
#include "render/or_outline.h"
#include "render_freetype.h"

namespace ztest {

struct MapDeleter {
    void operator()(OrvRender::TIntensityMap* m) const { delete m; }
};
using MapPtr = std::unique_ptr<OrvRender::TIntensityMap, MapDeleter>;

inline MapPtr NewMap(std::uint32_t format, int w, int h) {
    OrvBase::TError r;
    return MapPtr(OrvRender::TIntensityMap::create(r, format, w, h, 0, nullptr));
}

// A rectangle contour in 26.6, clockwise on screen when `clockwise` (y grows downwards).
inline void AddRect(OrvRender::COutline& o, int x0, int y0, int x1, int y1, bool clockwise = true) {
    OrvBase::TError r;
    OrvBase::TOutlinePoint p[4] = {{x0, y0, 0}, {x1, y0, 0}, {x1, y1, 0}, {x0, y1, 0}};
    if (!clockwise) std::swap(p[1], p[3]);
    o.appendContour(r, p, 4);
}

// A glyph's unhinted outline at `pixels` per em, in the engine's y-down form, and the pixel box
// that holds it (26.6 control box rounded outwards).
struct PlacedGlyph {
    OrvRender::COutline outline;
    int left = 0, top = 0, width = 0, height = 0;  // the box in pixels (engine coordinates)
    bool ok = false;
};

inline void PlaceGlyph(FreeTypeFace& ft, unsigned index, int pixels, PlacedGlyph& g) {
    FT_Outline* o = ft.load(index, pixels);
    if (!o || o->n_points == 0) return;
    FT_BBox cbox;
    FT_Outline_Get_CBox(o, &cbox);
    g.left = static_cast<int>(cbox.xMin >> 6);
    g.top = static_cast<int>((-cbox.yMax) >> 6);
    g.width = static_cast<int>(((cbox.xMax + 63) >> 6) - g.left);
    g.height = static_cast<int>(((-cbox.yMin + 63) >> 6) - g.top);
    ToOutline(*o, g.outline);
    g.ok = g.width > 0 && g.height > 0;
}

}  // namespace ztest
