// The monochrome scan converter: pixels whose centres lie inside a 26.6 path, with drop-out
// control (mode 2) for features thinner than a pixel. Profiles (runs of an edge going steadily
// up or down, with one crossing per scanline) live in a pool lent by the creator; a target that
// needs more than the pool holds is drawn in bands.
#pragma once

#include <cstdint>

#include "base/sl_base.h"
#include "base/sl_path.h"
#include "render/or_intensity_map.h"

namespace OrvRender {

class TMonoRaster : public OrvBase::Root {
public:
    TMonoRaster(void* pool, std::int32_t poolBytes);
    TError render(TError& result, const OrvBase::MPath& path, TIntensityMap& map, const TPoint* offset);

    // Profile record: eight 32-bit words in the pool; link, offset and next are word indexes
    // from the pool start (none is -1).
    enum ProfileWord { kX, kLink, kOffset, kFlow, kHeight, kStart, kCountL, kNext, kProfileWords };

private:
    enum State { kUnknown, kAscending, kDescending };
    using Arc = OrvBase::TPoint;

    std::int32_t pass(bool flipped, std::int32_t low, std::int32_t high);
    std::int32_t convertGlyph(bool flipped);
    std::int32_t decomposeContour(const OrvBase::TOutlinePoint* first, const OrvBase::TOutlinePoint* end, bool flipped);
    std::int32_t lineTo(std::int32_t x, std::int32_t y);
    std::int32_t conicTo(std::int32_t cx, std::int32_t cy, std::int32_t x, std::int32_t y);
    std::int32_t cubicTo(std::int32_t c1x, std::int32_t c1y, std::int32_t c2x, std::int32_t c2y, std::int32_t x,
                         std::int32_t y);
    std::int32_t newProfile(State direction);
    std::int32_t endProfile();
    std::int32_t lineUp(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2, std::int64_t miny,
                        std::int64_t maxy);
    std::int32_t lineDown(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2, std::int64_t miny,
                          std::int64_t maxy);
    template <int degree>
    std::int32_t bezierUp(std::int64_t miny, std::int64_t maxy);
    template <int degree>
    std::int32_t bezierDown(std::int64_t miny, std::int64_t maxy);
    std::int32_t finalizeProfiles();
    std::int32_t insertTurn(std::int32_t y);
    std::int32_t sweep();

    std::int32_t& word(std::int32_t index) { return pool_[index]; }
    std::int32_t& field(std::int32_t profile, ProfileWord w) { return pool_[profile + w]; }
    void sortedInsert(std::int32_t& list, std::int32_t profile);
    void remove(std::int32_t& list, std::int32_t profile);
    void sortList(std::int32_t& list);

    void spanVertical(std::int32_t y, std::int32_t x1, std::int32_t x2);
    void dropVertical(std::int32_t y, std::int32_t x1, std::int32_t x2, std::int32_t left, std::int32_t right);
    void spanHorizontal(std::int32_t y, std::int32_t x1, std::int32_t x2);
    void dropHorizontal(std::int32_t y, std::int32_t x1, std::int32_t x2, std::int32_t left, std::int32_t right);
    bool dropIsStub(std::int32_t y, std::int32_t left, std::int32_t right);

    std::int32_t* pool_;
    std::int32_t poolEnd_;    // words
    std::int32_t limit_ = 0;  // free-space limit
    std::int32_t top_ = 0;
    std::int32_t turns_ = 0;
    Arc* arc_ = nullptr;
    Arc* arcBase_ = nullptr;
    std::int32_t lastX_ = 0, lastY_ = 0;
    std::int32_t minY_ = 0, maxY_ = 0;
    std::int32_t finished_ = 0;
    bool fresh_ = false, joint_ = false;
    std::int32_t current_ = 0, first_ = -1, contourFirst_ = -1;
    State state_ = kUnknown;
    const OrvBase::MPath* path_ = nullptr;
    std::int64_t traceOffset_ = 0, traceIncrement_ = 0;
    bool horizontal_ = false;
    TIntensityMap* map_ = nullptr;
    TPoint offset_;
};

class CMonoRaster : public OrvBase::Root {
public:
    explicit CMonoRaster(TMonoRaster* raster) : raster_(raster) {}
    ~CMonoRaster();
    CMonoRaster(const CMonoRaster&) = delete;
    CMonoRaster& operator=(const CMonoRaster&) = delete;
    TError renderToMonoMap(TError& result, const OrvBase::MPath& path, TIntensityMap& map, const TPoint* offset) {
        return raster_->render(result, path, map, offset);
    }

private:
    TMonoRaster* raster_;
};

CMonoRaster* CreateMonoRaster(TError& result, void* pool, std::int32_t poolBytes);

}  // namespace OrvRender
