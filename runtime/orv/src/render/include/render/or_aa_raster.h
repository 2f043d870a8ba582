// The anti-aliased scan converter: exact pixel coverage of a 26.6 path, in a pool of cells lent
// by its creator; a shape that needs more cells than the pool holds is drawn in bands.
#pragma once

#include <cstdint>

#include "base/sl_base.h"
#include "base/sl_path.h"
#include "render/or_intensity_map.h"
#include "render/or_span.h"

namespace OrvRender {

// Writes spans into an 8-bit coverage map (no clipping: the converter stays within the map).
class TAntiAliasRenderSpan : public MRenderSpan {
public:
    void render(std::int32_t row, std::int32_t count, const TSpan* spans) override;
    std::int32_t width() const override { return map ? map->width : 0; }
    std::int32_t height() const override { return map ? map->height : 0; }
    TIntensityMap* map = nullptr;
};

class TAntiAliasRaster : public OrvBase::Root, public OrvBase::MDecompose {
public:
    TAntiAliasRaster(void* pool, std::int32_t poolBytes);
    virtual ~TAntiAliasRaster() = default;

    // Exactly one of map and sink is given; the map must be 8-bit coverage (format 7).
    TError render(TError& result, const OrvBase::MPath& path, TIntensityMap* map, MRenderSpan* sink,
                  const TPoint* offset);

    std::int32_t moveTo(const TPoint* to) override;
    std::int32_t lineTo(const TPoint* to) override;
    std::int32_t conicTo(const TPoint* control, const TPoint* to) override;
    std::int32_t cubicTo(const TPoint* control1, const TPoint* control2, const TPoint* to) override;

    // A cell in its row's list (ordered by column); next is the index of the following cell, or -1.
    struct Cell {
        std::int32_t x, next, cover, area;
    };
    static constexpr std::int32_t kMaxBandRows = 1024;

private:
    void reset();
    std::int32_t recordCell();
    std::int32_t startCell(std::int32_t column, std::int32_t row);
    std::int32_t setCell(std::int64_t column, std::int32_t row);
    std::int32_t renderLine(std::int32_t toX, std::int32_t toY);
    std::int32_t renderScanline(std::int32_t row, std::int64_t x1, std::int32_t y1, std::int64_t x2, std::int32_t y2);
    void sweep();
    void emit(std::int32_t x, std::int32_t row, std::int32_t count, std::int64_t value);
    void emitSpan(std::int32_t x, std::int32_t row, std::int32_t count, std::uint8_t coverage);
    void flushSpans();

    Cell* cells_;
    std::int32_t capacity_;
    std::int32_t count_ = 0;     // cells in the pool
    std::int32_t recorded_ = 0;  // recordings in this band, merged ones included
    std::int32_t left_ = 0, right_ = 0, top_ = 0, bottom_ = 0;
    std::int64_t area_ = 0, cover_ = 0;  // running sums of the current cell (kept 32-bit in the pool)
    std::int32_t column_ = 0, row_ = 0;
    std::int32_t penX_ = 0, penY_ = 0, penRowStart_ = 0;
    const OrvBase::MPath* path_ = nullptr;
    TSpan spans_[32] = {};
    std::int32_t spanCount_ = 0;
    MRenderSpan* sink_ = nullptr;
    TAntiAliasRenderSpan ownWriter_;
    std::int32_t spanRow_ = 0;
    std::int32_t bandHeight_ = 0;
    int conicShift_ = 0, cubicShift_ = 0;  // flatness levels as powers of two
    bool invalid_ = true;
    TIntensityMap* direct_ = nullptr;        // the own writer's map, written without spans
    std::int32_t rowHeads_[kMaxBandRows];    // first cell of each band row, -1 for none
    std::int32_t rowLast_[kMaxBandRows];     // each row's last recorded cell, -1 for none
};

// The handle the engine keeps: the converter over a lent pool (at least 128 bytes).
class CAntiAliasRaster : public OrvBase::Root {
public:
    explicit CAntiAliasRaster(TAntiAliasRaster* raster) : raster_(raster) {}
    ~CAntiAliasRaster() { delete raster_; }
    CAntiAliasRaster(const CAntiAliasRaster&) = delete;
    CAntiAliasRaster& operator=(const CAntiAliasRaster&) = delete;
    TError renderToMap(TError& result, const OrvBase::MPath& path, TIntensityMap& map, const TPoint* offset) {
        return raster_->render(result, path, &map, nullptr, offset);
    }
    TError renderToSpans(TError& result, const OrvBase::MPath& path, MRenderSpan& sink, const TPoint* offset) {
        return raster_->render(result, path, nullptr, &sink, offset);
    }

private:
    TAntiAliasRaster* raster_;
};

CAntiAliasRaster* CreateAntiAliasRaster(TError& result, void* pool, std::int32_t poolBytes);

}  // namespace OrvRender
