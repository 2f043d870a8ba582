/*
 * Rasterizes a path into anti-aliased 8-bit coverage. Points arrive in 26.6 and are kept in 24.8,
 * and each pixel cell the outline crosses gathers a signed cover (its share of rows) and area in a
 * caller-supplied pool, linked per row in column order. render clips the path's control box to the
 * target and splits the rows into bands. For each band it decomposes the path through moveTo,
 * lineTo, conicTo and cubicTo and then sweeps the cells into coverage runs. If the pool overflows,
 * that band is halved and drawn again. Runs either go straight into a format-7 map or are batched
 * per row for a span sink.
 */
#include "render/or_aa_raster.h"

#include "render/or_raster_handle.h"

#include <algorithm>
#include <cstring>

namespace OrvRender {

namespace {

constexpr std::int32_t kMaxCoordinate = (1 << 29) - 1;  // 26.6 values whose 24.8 form fits 32 bits

// Clamps to plus or minus kMaxCoordinate, then goes from 6 to 8 fraction bits; one pixel, 64 in
// 26.6, becomes 256.
std::int32_t to24_8(std::int32_t v) {
    if (v > kMaxCoordinate) v = kMaxCoordinate;
    if (v < -kMaxCoordinate) v = -kMaxCoordinate;
    return v * 4;
}

// Floored division and remainder (the divisor is positive); in 32 bits when both fit, as they
// do for every shape of glyph size (the 64-bit division is several times slower).
inline void floorDivide(std::int64_t p, std::int64_t d, std::int64_t& q, std::int64_t& r) {
    // Example: p = -5, d = 4 truncates to q = -1, r = -1; the fix-up gives q = -2, r = 3, so -5 =
    // -2 * 4 + 3 with 0 <= r < d.
    if (p == static_cast<std::int32_t>(p) && d == static_cast<std::int32_t>(d)) {
        const std::int32_t p32 = static_cast<std::int32_t>(p), d32 = static_cast<std::int32_t>(d);
        std::int32_t q32 = p32 / d32, r32 = p32 % d32;
        if (r32 < 0) {
            --q32;
            r32 += d32;
        }
        q = q32;
        r = r32;
        return;
    }
    q = p / d;
    r = p % d;
    if (r < 0) {
        --q;
        r += d;
    }
}

std::int64_t abs64(std::int64_t v) { return v < 0 ? -v : v; }

// Bounds the subdivision depth: it sizes both the arc stack and the level array, and an arc is no
// longer split once the stack would reach it.
constexpr int kArcLevels = 32;

}  // namespace

// Each span with nonzero coverage overwrites its run of the map row; zero-coverage spans leave the
// bytes as they were.
void TAntiAliasRenderSpan::render(std::int32_t row, std::int32_t count, const TSpan* spans) {
    std::uint8_t* line = map->data + static_cast<std::int64_t>(row) * map->stride;
    for (std::int32_t i = 0; i < count; ++i)
        if (spans[i].coverage) std::memset(line + spans[i].x, spans[i].coverage, static_cast<std::size_t>(spans[i].length));
}

// The pool is used as cell storage of 16 bytes per cell (x, next, cover, area); a zero or negative
// size gives no cells.
TAntiAliasRaster::TAntiAliasRaster(void* pool, std::int32_t poolBytes)
    : cells_(static_cast<Cell*>(pool)), capacity_(poolBytes > 0 ? poolBytes / 16 : 0) {
    reset();
}

void TAntiAliasRaster::reset() {
    count_ = recorded_ = 0;
    direct_ = nullptr;
    left_ = right_ = top_ = bottom_ = 0;
    area_ = cover_ = 0;
    invalid_ = true;
    column_ = row_ = 0;
    penX_ = penY_ = penRowStart_ = 0;
    spanCount_ = 0;
    sink_ = &ownWriter_;
    ownWriter_.map = nullptr;
    spanRow_ = 0;
    // Rows per band follow the pool size: 1024 cells give 128-row bands; at least 1.
    bandHeight_ = capacity_ / 8 > 0 ? capacity_ / 8 : 1;
    conicShift_ = cubicShift_ = 0;
}

// Stores the current cell's accumulated cover and area in its band row, merging with a cell
// already at that column. Cells outside the band and empty cells record nothing. Returns the pool
// error when the pool is full.
[[gnu::noinline]] std::int32_t TAntiAliasRaster::recordCell() {
    if (invalid_ || (area_ == 0 && cover_ == 0)) return 0;
    // The pool's capacity counts recordings, merged or not, so that a band splits exactly where
    // a pool of unmerged cells would overflow.
    if (recorded_ >= capacity_) return OrvBase::kErrCellPoolTooSmall;
    ++recorded_;
    // The accumulators are 64-bit, but cells hold 32 bits, so values are clamped on the way in.
    auto keep = [](std::int64_t v) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, -0x7FFFFFFF - 1, 0x7FFFFFFF));
    };
    const std::int32_t x = column_ - left_, cover = keep(cover_), area = keep(area_);
    // The row's list is ordered by column: walk to the first cell at or right of x, from the
    // row's last recorded cell when that lies left of x (an edge records its cells in order).
    const std::int32_t row = row_ - top_;
    std::int32_t* link = &rowHeads_[row];
    const std::int32_t last = rowLast_[row];
    // Starting from the row's last touched cell skips the walk from the head for the usual
    // left-to-right runs.
    if (last >= 0 && cells_[last].x < x) link = &cells_[last].next;
    while (*link >= 0 && cells_[*link].x < x) link = &cells_[*link].next;
    if (*link >= 0 && cells_[*link].x == x) {
        Cell& c = cells_[*link];
        std::int32_t sumCover, sumArea;
        if (!__builtin_add_overflow(c.cover, cover, &sumCover) && !__builtin_add_overflow(c.area, area, &sumArea)) {
            c.cover = sumCover;
            c.area = sumArea;
            rowLast_[row] = *link;
            return 0;
        }
        // Sums beyond 32 bits stay apart; the sweep adds equal columns in 64 bits.
    }
    // The new cell is linked in before *link, so the row stays ordered by column.
    cells_[count_] = {x, *link, cover, area};
    rowLast_[row] = count_;
    *link = count_++;
    return 0;
}

// Columns left of the clip collapse into column left_ - 1. That cell sits at band x = -1, so the
// sweep adds its cover to the row but draws no pixel for it. penRowStart_ is the 24.8 y of the
// row's top edge.
std::int32_t TAntiAliasRaster::startCell(std::int32_t column, std::int32_t row) {
    if (column < left_) column = left_ - 1;
    area_ = cover_ = 0;
    column_ = column;
    row_ = row;
    penRowStart_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(row) << 8);
    invalid_ = false;
    return setCell(column, row);
}

// Moves the current cell. A cell is invalid when its row is outside the band or its column is at
// or right of right_. The old cell is recorded before leaving it when validity changes or a valid
// cell moves. The accumulators restart whenever either cell is invalid or the cell changes.
[[gnu::always_inline]] inline std::int32_t TAntiAliasRaster::setCell(std::int64_t column64, std::int32_t row) {
    bool invalid = row < top_ || row >= bottom_ || column64 >= right_;
    auto column = static_cast<std::int32_t>(std::clamp<std::int64_t>(column64, -0x7FFFFFFF, 0x7FFFFFFF));
    if (!invalid && column < left_) column = left_ - 1;
    bool isNew = column != column_ || row != row_;
    if (invalid != invalid_ || (!invalid && isNew)) {
        if (std::int32_t r = recordCell()) return r;
    }
    if (invalid || invalid_ || isNew) area_ = cover_ = 0;
    invalid_ = invalid;
    column_ = column;
    row_ = row;
    return 0;
}

// Walks one row from x1 to x2 (24.8) while y goes from y1 to y2, both 0..256 within the row. Each
// crossed cell gets its y share as cover, and its entry-plus-exit x offset times that share as
// area.
[[gnu::always_inline]] inline std::int32_t TAntiAliasRaster::renderScanline(std::int32_t row, std::int64_t x1, std::int32_t y1, std::int64_t x2,
                                              std::int32_t y2) {
    std::int64_t ex1 = x1 >> 8, ex2 = x2 >> 8;
    std::int32_t fx1 = static_cast<std::int32_t>(x1 - (ex1 << 8)), fx2 = static_cast<std::int32_t>(x2 - (ex2 << 8));
    // A horizontal move adds no cover; only the current cell moves to the end column.
    if (y1 == y2) return setCell(ex2, row);
    // Same cell: fx1 = 64, fx2 = 192, dy = 100 add area 25600 and cover 100.
    if (ex1 == ex2) {
        area_ += (fx1 + fx2) * (y2 - y1);
        cover_ += y2 - y1;
        return 0;
    }
    std::int64_t dx = x2 - x1, p;
    std::int32_t first, step;
    if (dx >= 0) {
        // p / dx is the y change until the line reaches the cell's right edge (rightward) or its
        // left edge (leftward).
        p = std::int64_t{256 - fx1} * (y2 - y1);
        first = 256;
        step = 1;
    } else {
        p = std::int64_t{fx1} * (y2 - y1);
        first = 0;
        step = -1;
        dx = -dx;
    }
    std::int64_t delta, mod;
    floorDivide(p, dx, delta, mod);
    area_ += (fx1 + first) * delta;
    cover_ += delta;
    ex1 += step;
    if (std::int32_t r = setCell(ex1, row)) return r;
    std::int64_t y = y1 + delta;
    if (ex1 != ex2) {
        std::int64_t lift, rem;
        // lift and rem give the y change per full cell as a quotient plus remainder. mod carries
        // the error so that every cell gets lift or lift + 1 without drifting.
        floorDivide(256 * (y2 - y1), dx, lift, rem);
        mod -= dx;
        while (ex1 != ex2) {
            delta = lift;
            mod += rem;
            if (mod >= 0) {
                mod -= dx;
                ++delta;
            }
            area_ += 256 * delta;
            cover_ += delta;
            y += delta;
            ex1 += step;
            if (std::int32_t r = setCell(ex1, row)) return r;
        }
    }
    // The last cell takes whatever y remains, so the row's total cover is exactly y2 - y1.
    delta = y2 - y;
    area_ += (fx2 + 256 - first) * delta;
    cover_ += delta;
    return 0;
}

// Flattened: the row and cell steps are inlined into the one loop that walks the line.
[[gnu::flatten]] std::int32_t TAntiAliasRaster::renderLine(std::int32_t toX, std::int32_t toY) {
    // Splits the line at every row boundary and hands each row's piece to renderScanline, using
    // the same quotient-and-remainder stepping as in x.
    std::int64_t x1 = penX_, y1 = penY_, x2 = toX, y2 = toY;
    std::int64_t dx = x2 - x1, dy = y2 - y1;
    if (dx == 0 && dy == 0) return 0;
    std::int32_t ey1 = penRowStart_ >> 8, ey2 = toY >> 8;
    std::int32_t fy1 = static_cast<std::int32_t>(y1 - penRowStart_), fy2 = toY - static_cast<std::int32_t>(static_cast<std::uint32_t>(ey2) << 8);
    auto finish = [&] {
        penX_ = toX;
        penY_ = toY;
        penRowStart_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(ey2) << 8);
        return 0;
    };
    // A line entirely above or below the band touches no cell; the pen's row is outside the band
    // as well, so only the pen moves.
    if (std::min(ey1, ey2) >= bottom_ || std::max(ey1, ey2) < top_) return finish();
    if (ey1 == ey2) {
        if (std::int32_t r = renderScanline(ey1, x1, fy1, x2, fy2)) return r;
        return finish();
    }
    std::int64_t p;
    std::int32_t first, step;
    if (dy > 0) {
        // p / dy is the x change until the line reaches the pen row's bottom edge (downward) or
        // its top edge (upward).
        p = (256 - fy1) * dx;
        first = 256;
        step = 1;
    } else {
        p = fy1 * dx;
        first = 0;
        step = -1;
        dy = -dy;
    }
    // Only the band's rows are walked. Rows before it touch no cell (the pen's row is outside the
    // band, so the current cell is invalid already): the line starts at its entry into the band,
    // where x is what the steps would have reached (x at the k-th row boundary is
    // x1 + floor((p + (k - 1) * 256 * dx) / dy)). Rows after it touch none either once the first
    // of them has recorded the last cell inside.
    const bool beforeBand = step > 0 ? ey1 < top_ : ey1 >= bottom_;
    std::int64_t delta, mod, x;
    if (beforeBand) {
        const std::int32_t entry = step > 0 ? top_ : bottom_ - 1;
        const std::int64_t k = step > 0 ? entry - ey1 : ey1 - entry;
        // With k = 1 this is floor(p / dy), the same x the else branch reaches at the first
        // boundary.
        floorDivide(p + (k - 1) * 256 * dx, dy, delta, mod);
        x = x1 + delta;
        ey1 = entry;
    } else {
        floorDivide(p, dy, delta, mod);
        x = x1 + delta;
        // The first piece runs from the pen to the row edge: y = 256 going down, 0 going up.
        if (std::int32_t r = renderScanline(ey1, x1, fy1, x, first)) return r;
        ey1 += step;
    }
    if (std::int32_t r = setCell(x >> 8, ey1)) return r;
    auto pastBand = [&] { return step > 0 ? ey1 >= bottom_ : ey1 < top_; };
    if (ey1 != ey2 && !pastBand()) {
        std::int64_t lift, rem;
        floorDivide(256 * dx, dy, lift, rem);
        mod -= dy;
        while (ey1 != ey2) {
            delta = lift;
            mod += rem;
            if (mod >= 0) {
                mod -= dy;
                ++delta;
            }
            // Each full row is entered at one edge and left at the other.
            if (std::int32_t r = renderScanline(ey1, x, 256 - first, x + delta, first)) return r;
            x += delta;
            ey1 += step;
            if (std::int32_t r = setCell(x >> 8, ey1)) return r;
            // The first row past the band has been set, which recorded the last in-band cell, so
            // the walk ends.
            if (pastBand()) break;
        }
    }
    // The final piece reaches the end point, unless the walk already left the band.
    if (!pastBand())
        if (std::int32_t r = renderScanline(ey1, x, 256 - first, x2, fy2)) return r;
    return finish();
}

std::int32_t TAntiAliasRaster::moveTo(const TPoint* to) {
    // Records the previous contour's open cell before the pen jumps.
    if (recordCell()) return OrvBase::kErrCellPoolTooSmall;
    penX_ = to24_8(to->x);
    penY_ = to24_8(to->y);
    return startCell(penX_ >> 8, penY_ >> 8);
}

std::int32_t TAntiAliasRaster::lineTo(const TPoint* to) {
    // Any nonzero result from renderLine is reported as the pool error.
    return renderLine(to24_8(to->x), to24_8(to->y)) ? OrvBase::kErrCellPoolTooSmall : 0;
}

std::int32_t TAntiAliasRaster::conicTo(const TPoint* control, const TPoint* to) {
    TPoint T{to24_8(to->x), to24_8(to->y)}, Q{to24_8(control->x), to24_8(control->y)};
    // d measures how far the control point lies from the chord's midpoint, in 26.6. After
    // conicShift_, each quartering of d adds a level. Example: with shift 5, d = 1000 becomes 31,
    // then 7, 1 and 0, giving level 4: eight arcs of two lines each.
    std::int64_t d = std::max(abs64(std::int64_t{penX_ >> 2} + (T.x >> 2) - 2 * std::int64_t{Q.x >> 2}),
                              abs64(std::int64_t{penY_ >> 2} + (T.y >> 2) - 2 * std::int64_t{Q.y >> 2}));
    int level = 1;
    d >>= conicShift_;  // the level is a power of two and d is not negative
    while (d > 0) {
        d >>= 2;
        ++level;
    }
    // The curve's point at t = 1/2 is (P0 + 2C + P2) / 4. The pen stands in for P0 because each
    // leaf is drawn after the previous one, so the pen is already at the leaf's start.
    auto mid = [this](const TPoint* arc) {
        return TPoint{static_cast<std::int32_t>((std::int64_t{penX_} + arc[0].x + 2 * std::int64_t{arc[1].x}) / 4),
                      static_cast<std::int32_t>((std::int64_t{penY_} + arc[0].y + 2 * std::int64_t{arc[1].y}) / 4)};
    };
    // Level 1 draws two lines, through the curve's midpoint to the end.
    if (level <= 1) {
        TPoint arc[2] = {T, Q};
        TPoint m = mid(arc);
        if (renderLine(m.x, m.y) || renderLine(T.x, T.y)) return OrvBase::kErrCellPoolTooSmall;
        return 0;
    }
    // Arcs are stacked end point first, so neighbouring arcs share a point. levels[top] holds the
    // split depth left for the arc at the top.
    TArcStack<2 * kArcLevels + 1> arcs;
    TPoint* stack = arcs.p;
    int levels[kArcLevels];
    stack[0] = T;
    stack[1] = Q;
    stack[2] = {penX_, penY_};
    levels[0] = level;
    int top = 0;
    while (top >= 0) {
        TPoint* arc = stack + 2 * top;
        int l = levels[top];
        std::int32_t minY = std::min({arc[0].y, arc[1].y, arc[2].y}), maxY = std::max({arc[0].y, arc[1].y, arc[2].y});
        // An arc wholly above the band is not halved either: its pieces would only move the pen
        // above the band (no cell is touched there), to the same end point.
        if (l > 1 && (minY >> 8) < bottom_ && (maxY >> 8) >= 0 && (maxY >> 8) >= top_ && top + 1 < kArcLevels) {
            OrvBase::splitConic(arc);
            levels[top] = levels[top + 1] = l - 1;
            ++top;
            continue;
        }
        TPoint m = mid(arc);
        if (renderLine(m.x, m.y) || renderLine(arc[0].x, arc[0].y)) return OrvBase::kErrCellPoolTooSmall;
        --top;
    }
    return 0;
}

std::int32_t TAntiAliasRaster::cubicTo(const TPoint* control1, const TPoint* control2, const TPoint* to) {
    TPoint T{to24_8(to->x), to24_8(to->y)}, C1{to24_8(control1->x), to24_8(control1->y)},
        C2{to24_8(control2->x), to24_8(control2->y)};
    std::int64_t px = penX_ >> 2, py = penY_ >> 2;
    std::int64_t tx = T.x >> 2, ty = T.y >> 2, c1x = C1.x >> 2, c1y = C1.y >> 2, c2x = C2.x >> 2, c2y = C2.y >> 2;
    // da follows the first control's deviation and db a combination of both controls. Each level
    // quarters da and divides db by 8, until both reach 0.
    std::int64_t da = std::max(abs64(px + tx - 2 * c1x), abs64(py + ty - 2 * c1y));
    std::int64_t db = std::max(abs64(px + tx - 3 * (c1x + c2x)), abs64(py + ty - 3 * (c1y + c2y)));
    int level = 1;
    da >>= cubicShift_;
    db >>= conicShift_;
    while (da > 0 || db > 0) {
        da >>= 2;
        db >>= 3;
        ++level;
    }
    // The cubic's point at t = 1/2 is (P0 + 3C1 + 3C2 + P3) / 8, again with the pen as P0.
    auto mid = [this](const TPoint* arc) {
        return TPoint{static_cast<std::int32_t>(
                          (std::int64_t{penX_} + arc[0].x + 3 * (std::int64_t{arc[1].x} + arc[2].x)) / 8),
                      static_cast<std::int32_t>(
                          (std::int64_t{penY_} + arc[0].y + 3 * (std::int64_t{arc[1].y} + arc[2].y)) / 8)};
    };
    if (level <= 1) {
        // Arcs are ordered end, second control, first control, start, matching the stack below.
        TPoint arc[3] = {T, C2, C1};
        TPoint m = mid(arc);
        if (renderLine(m.x, m.y) || renderLine(T.x, T.y)) return OrvBase::kErrCellPoolTooSmall;
        return 0;
    }
    TArcStack<3 * kArcLevels + 1> arcs;
    TPoint* stack = arcs.p;
    int levels[kArcLevels];
    stack[0] = T;
    stack[1] = C2;
    stack[2] = C1;
    stack[3] = {penX_, penY_};
    levels[0] = level;
    int top = 0;
    while (top >= 0) {
        TPoint* arc = stack + 3 * top;
        int l = levels[top];
        std::int32_t minY = std::min({arc[0].y, arc[1].y, arc[2].y, arc[3].y});
        std::int32_t maxY = std::max({arc[0].y, arc[1].y, arc[2].y, arc[3].y});
        if (l > 1 && (minY >> 8) < bottom_ && (maxY >> 8) >= 0 && (maxY >> 8) >= top_ && top + 1 < kArcLevels) {
            OrvBase::splitCubic(arc);
            levels[top] = levels[top + 1] = l - 1;
            ++top;
            continue;
        }
        TPoint m = mid(arc);
        if (renderLine(m.x, m.y) || renderLine(arc[0].x, arc[0].y)) return OrvBase::kErrCellPoolTooSmall;
        --top;
    }
    return 0;
}

void TAntiAliasRaster::flushSpans() {
    if (spanCount_ > 0) sink_->render(spanRow_, spanCount_, spans_);
    spanCount_ = 0;
}

// Shifting value right by 9 turns cover * 512 - area into a 0..256 scale. The absolute value makes
// either winding direction count, and 256 caps to 255. x and row come in band-relative and are
// made absolute.
[[gnu::always_inline]] inline void TAntiAliasRaster::emit(std::int32_t x, std::int32_t row, std::int32_t count,
                                                         std::int64_t value) {
    std::int64_t coverage = abs64(value >> 9);
    if (coverage > 255) coverage = 255;
    if (coverage == 0) return;
    x += left_;
    row += top_;
    if (direct_) [[likely]] {
        // The own span writer's work done at once: the map row takes the coverage.
        std::uint8_t* p = direct_->data + static_cast<std::int64_t>(row) * direct_->stride + x;
        if (count == 1) *p = static_cast<std::uint8_t>(coverage);
        else std::memset(p, static_cast<int>(coverage), static_cast<std::size_t>(count));
        return;
    }
    emitSpan(x, row, count, static_cast<std::uint8_t>(coverage));
}

// Extends the previous span when it ends at x on the same row with equal coverage. The batch is
// flushed when the row changes or all 32 slots are used.
void TAntiAliasRaster::emitSpan(std::int32_t x, std::int32_t row, std::int32_t count, std::uint8_t coverage) {
    if (spanCount_ > 0) {
        TSpan& last = spans_[spanCount_ - 1];
        if (spanRow_ == row && last.x + last.length == x && last.coverage == coverage) {
            last.length += count;
            return;
        }
    }
    if (row != spanRow_ || spanCount_ == 32) {
        flushSpans();
        spanRow_ = row;
    }
    spans_[spanCount_++] = {x, count, coverage};
}

// For each row, cells of one column are summed in 64 bits. The running cover carries across the
// row: a cell's own pixel gets cover * 512 - area, the gap before the next cell gets full cover,
// and after the last cell any remaining cover fills to the band's width.
[[gnu::flatten]] void TAntiAliasRaster::sweep() {
    if (count_ == 0) return;
    // Row -1 matches no real row, so the first span starts a fresh batch.
    spanRow_ = -1;
    spanCount_ = 0;
    const std::int32_t width = right_ - left_;
    for (std::int32_t y = 0, rows = bottom_ - top_; y < rows; ++y) {
        std::int32_t i = rowHeads_[y];
        std::int64_t cover = 0;
        while (i >= 0) {
            const std::int32_t x0 = cells_[i].x;
            std::int32_t x = x0;
            std::int64_t area = 0;
            do {
                area += cells_[i].area;
                cover += cells_[i].cover;
                i = cells_[i].next;
            } while (i >= 0 && cells_[i].x == x0);
            if (area != 0 && x >= 0) {
                emit(x, y, 1, cover * 512 - area);
                ++x;
            }
            // Gaps after the collapsed left cell start at column 0.
            if (x < 0) x = 0;
            if (i >= 0) {
                if (cells_[i].x > x) emit(x, y, cells_[i].x - x, cover * 512);
            } else if (cover != 0 && x < width) {
                emit(x, y, width - x, cover * 512);
            }
        }
    }
    flushSpans();
}

// Without a sink the map must be format 7, and runs are written into it directly. A control box
// that misses the target returns success having drawn nothing.
TError TAntiAliasRaster::render(TError& result, const OrvBase::MPath& path, TIntensityMap* map, MRenderSpan* sink,
                                const TPoint* offset) {
    result.set(0);
    reset();
    path_ = &path;
    if (sink) {
        sink_ = sink;
    } else {
        OrvBase::assertCondition(map);
        ownWriter_.map = map;
        if (map->format != 7) return result.set(OrvBase::kErrMapFormat);
        direct_ = map;
    }
    OrvBase::TRect box = path.controlBox(offset);
    std::int32_t W = sink_->width(), H = sink_->height();
    if (!(box.right > 0 && box.left < W && box.bottom > 0 && box.top < H)) return result;
    left_ = std::max(box.left, 0);
    top_ = std::max(box.top, 0);
    right_ = std::min(box.right, W);
    bottom_ = std::min(box.bottom, H);
    const std::int32_t clipTop = top_, clipBottom = bottom_;
    // The subdivision shift grows with the clip's right and bottom edges: right 100, bottom 50
    // give shift 1, so conicShift_ 6 and cubicShift_ 5.
    int shift = (right_ > 120 || bottom_ > 120) ? 2 : (right_ > 24 || bottom_ > 24) ? 1 : 0;
    conicShift_ = 5 + shift;  // levels 32 << shift and 16 << shift
    cubicShift_ = 4 + shift;
    // Example: clip rows 0..300 with 128-row bands give 2 bands, 0..128 and 128..300; the last
    // band takes the rest. The count is kept within 1..39.
    std::int32_t bands = (clipBottom - clipTop) / bandHeight_;
    bands = std::clamp(bands, 1, 39);
    struct Band {
        std::int32_t top, bottom;
    } stack[40];
    for (std::int32_t k = 0; k < bands; ++k) {
        std::int32_t bandTop = clipTop + k * bandHeight_;
        std::int32_t bandBottom = bandTop + bandHeight_;
        if (k == bands - 1 || bandBottom > clipBottom) bandBottom = clipBottom;
        int depth = 0;
        stack[depth++] = {bandTop, bandBottom};
        while (depth > 0) {
            Band band = stack[depth - 1];
            if (band.bottom - band.top > kMaxBandRows) {
                // More rows than the row lists hold: halves, as an overflow would split it (the
                // output does not depend on where bands end).
                std::int32_t middle = band.top + ((band.bottom - band.top) >> 1);
                OrvBase::assertCondition(depth < 40);
                stack[depth - 1] = {middle, band.bottom};
                stack[depth++] = {band.top, middle};
                continue;
            }
            // Each band starts with an empty pool and decomposes the whole path again. The closing
            // recordCell stores the contour's last open cell.
            count_ = recorded_ = 0;
            invalid_ = true;
            top_ = band.top;
            bottom_ = band.bottom;
            std::fill(rowHeads_, rowHeads_ + (bottom_ - top_), -1);
            std::fill(rowLast_, rowLast_ + (bottom_ - top_), -1);
            TError decomposed;
            path.decompose(decomposed, *this, true, offset);
            std::int32_t r = decomposed.code();
            if (r == 0) r = recordCell();
            if (r == 0) {
                sweep();
                --depth;
                continue;
            }
            // A failed band is redone as two halves, top half first. A single row that still
            // overflows ends the render with the pool error.
            std::int32_t middle = band.top + ((band.bottom - band.top) >> 1);
            if (middle == band.top) return result.set(OrvBase::kErrCellPoolTooSmall);
            OrvBase::assertCondition(depth < 40);
            stack[depth - 1] = {middle, band.bottom};
            stack[depth++] = {band.top, middle};
        }
    }
    return result;
}

// Builds the raster handle over the caller's pool through CreateRasterHandle.
CAntiAliasRaster* CreateAntiAliasRaster(TError& result, void* pool, std::int32_t poolBytes) {
    return CreateRasterHandle<CAntiAliasRaster, TAntiAliasRaster>(result, pool, poolBytes);
}

}  // namespace OrvRender
