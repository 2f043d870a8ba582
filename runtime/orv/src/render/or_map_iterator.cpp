/*
 * Walks the pixels of an intensity map one at a time and blends or measures each one over a
 * destination. Rows are either plain, addressed by stride, or packed, where a code before each row
 * picks raw, all-zero, all-full, run-length or repeat-previous-row data. The constructor clips the
 * map against an optional rectangle and skips the rows above it. next() then advances position_
 * and value_, and blendOver() and coverage() read value_ according to depth_, the palette and
 * subpixel mode. Three bit readers share the packed stream: main_ reads row codes, decoder_ reads
 * pixel data, and saved_ marks where the last non-repeated row's data begins.
 */
#include "render/or_map_iterator.h"

#include "render/or_color.h"

namespace OrvRender {

namespace {
// The index is a 1-2-3-2-1 weighted count of five subpixel bits, so it runs from 0 to 9. Each
// entry places that count on the 0 to 255 coverage scale, with 0 giving 0 and 9 giving 255.
constexpr std::int32_t kNinths[10] = {0, 28, 57, 85, 113, 142, 170, 198, 227, 255};

// Gives the all-ones value for a depth, used as the pixel value of full rows; for example depth 4
// gives 15. Depth 32 needs its own case because shifting a 32-bit 1 by 32 is undefined.
std::uint32_t fullValue(int depth) { return depth >= 32 ? 0xFFFFFFFFu : (1u << depth) - 1u; }
}  // namespace

// Copies the decoding parameters, then intersects the map's rectangle at origin with clip. For
// example origin (10,5), a 20x8 map and clip (15,7)-(25,100) give left 15, top 7, right 25 and
// bottom 13. That makes total_ 10*6 = 60, xStart_ 5 and xEnd_ 15, starts position_.x at 15 and
// skips two rows.
TIntensityMapIterator::TIntensityMapIterator(const TIntensityMap& map, TPoint origin, const std::uint32_t* colour,
                                             std::int32_t alpha, const std::uint8_t* lookup, const TRect* clip)
    : data_(map.data),
      dataBytes_(map.dataLength() > 0 ? static_cast<std::uint64_t>(map.dataLength()) : 0),
      originX_(origin.x),
      colour_(colour ? *colour : 0),
      alpha_(alpha),
      lookup_(lookup),
      hasPalette_(map.hasTrailer()),
      depth_(map.bitsPerPixel()),
      width_(map.width),
      stride_(map.stride),
      skipsZero_((map.format & kMapColour) == 0),
      position_(origin),
      subpixel_((map.format & kMapSubpixel) != 0),
      packed_(map.isPacked()) {
    // A null data pointer is treated as an empty stream, so the readers are built over zero bytes.
    if (!data_) dataBytes_ = 0;
    main_ = TBitReader(data_, static_cast<std::size_t>(dataBytes_));
    if (hasPalette_ && data_) palette_ = FindPalette(map.trailer());
    // Only packed maps need these three values. full_ is the all-ones value, runWidth_ is the bit
    // length of width-1 (wide enough for any run stored as length-1), and background_ fills
    // background runs.
    if (packed_) {
        full_ = fullValue(depth_);
        runWidth_ = BitLength(static_cast<std::uint32_t>(width_ > 0 ? width_ - 1 : 0));
        background_ = map.backgroundValue();
    }
    // All three readers start at the first row code.
    decoder_ = main_;
    saved_ = main_;
    // Returns before total_ and the column bounds are set when the map is empty, and below when
    // the clipped rectangle is empty.
    if (map.width <= 0 || map.height <= 0) return;
    // Edges are computed in 64 bits so that origin plus size cannot overflow.
    std::int64_t left = origin.x, top = origin.y;
    std::int64_t right = left + map.width, bottom = top + map.height;
    if (clip) {
        if (clip->left > left) left = clip->left;
        if (clip->top > top) top = clip->top;
        if (clip->right < right) right = clip->right;
        if (clip->bottom < bottom) bottom = clip->bottom;
        if (left >= right || top >= bottom) return;
        total_ = (right - left) * (bottom - top);
        xStart_ = static_cast<std::int32_t>(left - origin.x);
        xEnd_ = static_cast<std::int32_t>(right - origin.x);
        startSkip_ = static_cast<std::uint64_t>(xStart_) * static_cast<std::uint64_t>(depth_);
        originX_ = static_cast<std::int32_t>(left);
        // Rows above the clip are consumed now; columns left of it are skipped at the start of
        // each row in next().
        if (top - origin.y > 0) skipRows(static_cast<std::int32_t>(top - origin.y));
    } else {
        xStart_ = 0;
        xEnd_ = width_;
        // Widened before multiplying so that a large map's pixel count does not overflow 32 bits.
        total_ = std::int64_t{map.width} * map.height;
    }
}

// Packed rows vary in size, so each row code is read and its data stepped over; repeated rows
// carry no data of their own. Plain rows just move the byte offset by n strides, with a negative
// stride counted as zero.
void TIntensityMapIterator::skipRows(std::int32_t n) {
    if (packed_) {
        for (std::int32_t i = 0; i < n; ++i) {
            readRowCode();
            if (!repeat_) skipRowData(main_);
        }
        // Leaves decoder_ at the next unread row code, which next() copies back into main_ at the
        // first row.
        decoder_ = main_;
    } else {
        rowOffset_ += static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(stride_ > 0 ? stride_ : 0);
    }
    position_.y += n;
}

// Steps reader over one row's pixel data without decoding it. Raw rows hold depth bits per pixel,
// and zero and full rows hold nothing. Run rows alternate kinds, each run prefixed by runWidth_
// bits holding length-1, and only literal runs of depth above 1 carry pixel bits. For example,
// width 5 with runs of 2 and 3 reads two prefixes and stops when covered reaches 5.
void TIntensityMapIterator::skipRowData(TBitReader& reader) {
    if (rowKind_ == kRaw) {
        reader.skip(static_cast<std::uint64_t>(width_) * static_cast<std::uint64_t>(depth_));
    } else if (rowKind_ == kRunsBackground || rowKind_ == kRunsLiteral) {
        bool literal = rowKind_ == kRunsLiteral;
        std::int64_t covered = 0;
        while (covered < width_) {
            std::uint32_t length = reader.read(runWidth_) + 1;
            if (literal && depth_ > 1) reader.skip(std::uint64_t{length} * static_cast<std::uint64_t>(depth_));
            covered += length;
            literal = !literal;
        }
    }
}

// A 0 bit means a raw row. A 1 bit is followed by two bits: 0 picks full or zero by one more bit,
// 1 repeats the previous row, 2 starts runs with a background run, and 3 starts with a literal
// run.
void TIntensityMapIterator::readRowCode() {
    RowKind kind;
    bool repeat = false;
    if (main_.readBit() == 0) {
        kind = kRaw;
    } else {
        switch (main_.read(2)) {
            case 0: kind = main_.readBit() ? kFull : kZero; break;
            case 1: kind = kZero; repeat = true; break;
            case 2: kind = kRunsBackground; break;
            default: kind = kRunsLiteral; break;
        }
    }
    // The first row has nothing to repeat: it reads as a zero row.
    if (repeat && !rowsRead_) repeat = false;
    rowsRead_ = true;
    // A repeat points decoder_ at the saved start of the earlier row's data, so the same values
    // decode again. main_ stays just past the repeat code.
    if (repeat) {
        repeat_ = true;
        rowKind_ = previousRowKind_;
        decoder_ = saved_;
    } else {
        repeat_ = false;
        rowKind_ = kind;
        previousRowKind_ = kind;
        // Records where this row's data begins so that a later repeat can decode it again.
        saved_ = main_;
        decoder_ = main_;
    }
    // backgroundRun_ starts opposite to the first run's kind because reading the first length
    // toggles it. runLeft_ of zero forces that read at the first pixel.
    backgroundRun_ = rowKind_ == kRunsLiteral;
    runLeft_ = 0;
}

// Sets value_ for column x_ of the current row, reading from decoder_.
void TIntensityMapIterator::decode() {
    // In subpixel mode value_ is a 9-bit window of three 3-bit groups: the previous pixel in bits
    // 8 to 6, the current one in bits 5 to 3 and the next one in bits 2 to 0. Each step shifts in
    // the next pixel's group. The first column reads two groups and the last column reads none, so
    // the neighbour missing at each end stays zero.
    if (subpixel_) {
        switch (rowKind_) {
            case kRaw:
                value_ = x_ == 0 ? decoder_.read(3) << 3 : value_ << 3;
                if (x_ < width_ - 1) value_ |= decoder_.read(3);
                value_ &= 0x1FF;
                break;
            case kZero: value_ = 0; break;
            // A full row sets every subpixel in the window except neighbours beyond the row ends:
            // 63 is bits 5 to 0 at the first column and 504 is bits 8 to 3 at the last.
            case kFull: value_ = x_ == 0 ? 63 : x_ == width_ - 1 ? 504 : 511; break;
            default:
                // The first length of a subpixel run row is taken without the +1 because pixel 0
                // of that run is consumed right here. Background pixels are zero, and literal
                // pixels carry 3 bits each.
                if (x_ == 0) {
                    runLeft_ = decoder_.read(runWidth_);
                    backgroundRun_ = !backgroundRun_;
                    value_ = backgroundRun_ ? 0 : decoder_.read(3) << 3;
                } else {
                    value_ <<= 3;
                }
                // Fetches the next pixel's group, starting a new run when the current one is used
                // up; past the last column nothing is read.
                if (x_ < width_ - 1) {
                    if (runLeft_ == 0) {
                        runLeft_ = decoder_.read(runWidth_) + 1;
                        backgroundRun_ = !backgroundRun_;
                    }
                    --runLeft_;
                    if (!backgroundRun_) value_ |= decoder_.read(3);
                }
                value_ &= 0x1FF;
                break;
        }
        return;
    }
    switch (rowKind_) {
        case kRaw: value_ = decoder_.read(depth_); break;
        case kZero: value_ = 0; break;
        case kFull: value_ = full_; break;
        // In run rows, background runs repeat background_ and literal runs read depth bits per
        // pixel.
        default:
            if (runLeft_ == 0) {
                runLeft_ = decoder_.read(runWidth_) + 1;
                backgroundRun_ = !backgroundRun_;
            }
            if (backgroundRun_) value_ = background_;
            else value_ = depth_ == 1 ? background_ ^ 1u : decoder_.read(depth_);  // 1-bit literals: not the background
            --runLeft_;
            break;
    }
}

// Moves x_ forward to upTo without reporting the values. Plain raw, zero and full rows have
// fixed-width pixels, so the reader can jump straight there. Run rows and subpixel rows carry run
// and window state, so each column must be decoded.
void TIntensityMapIterator::passColumns(std::int32_t upTo) {
    if (!subpixel_ && (rowKind_ == kRaw || rowKind_ == kZero || rowKind_ == kFull)) {
        if (rowKind_ == kRaw) decoder_.skip(static_cast<std::uint64_t>(upTo - x_) * static_cast<std::uint64_t>(depth_));
        x_ = upTo;
        return;
    }
    while (x_ < upTo) {
        decode();
        ++x_;
    }
}

// Advances to the next pixel inside the clipped rectangle and returns false once total_ pixels
// have been visited. When skipsZero_ is set (the format lacks kMapColour), zero pixels are stepped
// over but still counted. For example, a 3-pixel all-zero map returns false after three turns of
// the loop.
bool TIntensityMapIterator::next() {
    while (count_ < total_) {
        if (x_ == xEnd_) {
            // A right clip stops short of the row's end, so the rest of a packed row is decoded to
            // leave decoder_ on the next row code. Repeat rows need none of this because main_
            // already sits after their code, and zero and full rows have no data.
            if (packed_) {
                if (x_ < width_ && !repeat_ && rowKind_ != kZero && rowKind_ != kFull) passColumns(width_);
            } else {
                // Plain rows only move on by one stride here; the seek below repositions the
                // reader.
                rowOffset_ += static_cast<std::uint64_t>(stride_ > 0 ? stride_ : 0);
            }
            ++position_.y;
            x_ = 0;
        }
        if (x_ != 0) {
            ++position_.x;
        } else {
            if (packed_) {
                // After a non-repeated row, decoder_ ends where the next row code begins. After a
                // repeat it points into the earlier row, so main_ keeps its own place.
                if (!repeat_) main_ = decoder_;
                readRowCode();
            } else {
                // rowOffset_ is in bytes while the reader seeks in bits; plain rows always decode
                // as raw.
                main_.seekBit(rowOffset_ * 8);
                decoder_ = main_;
                rowKind_ = kRaw;
            }
            // Columns left of the clip are decoded and discarded so that run and window state is
            // correct at xStart_.
            if (x_ < xStart_) passColumns(xStart_);
            position_.x = originX_;
        }
        decode();
        ++x_;
        ++count_;
        if (!skipsZero_ || value_ != 0) return true;
    }
    return false;
}

// Tells whether any pixel value is at least limit. Subpixel and plain maps go through next().
// Packed maps are scanned row by row here, so whole zero, full and uniform runs are judged with
// one check. Either way the iterator's read state moves forward.
bool TIntensityMapIterator::anyValueFrom(std::int32_t limit) {
    auto from = [limit](std::uint32_t v) { return static_cast<std::int32_t>(v) >= limit; };
    if (subpixel_ || !packed_) {
        while (next())
            if (from(value_)) return true;
        return false;
    }
    // A repeated row has the values of a row already judged, so it needs no look.
    const std::int64_t rows = width_ > 0 ? total_ / width_ : 0;
    for (std::int64_t y = 0; y < rows; ++y) {
        if (!repeat_) main_ = decoder_;
        readRowCode();
        if (repeat_) continue;
        switch (rowKind_) {
            case kZero:
                // A zero row passes only when limit is zero or below.
                if (from(0)) return true;
                break;
            case kFull:
                if (from(full_)) return true;
                break;
            case kRaw:
                for (std::int32_t x = 0; x < width_; ++x)
                    if (from(decoder_.read(depth_))) return true;
                break;
            default:
                for (std::int32_t x = 0; x < width_;) {
                    if (runLeft_ == 0) {
                        runLeft_ = decoder_.read(runWidth_) + 1;
                        backgroundRun_ = !backgroundRun_;
                    }
                    const std::uint32_t left = static_cast<std::uint32_t>(width_ - x);
                    const std::uint32_t n = runLeft_ < left ? runLeft_ : left;
                    // A background run, or a 1-bit literal run, has one value throughout, so a
                    // single check covers all n pixels.
                    if (backgroundRun_ || depth_ == 1) {
                        // 1-bit literals carry no data: they are not the background.
                        if (from(backgroundRun_ ? background_ : background_ ^ 1u)) return true;
                    } else {
                        for (std::uint32_t k = 0; k < n; ++k)
                            if (from(decoder_.read(depth_))) return true;
                    }
                    runLeft_ -= n;
                    x += static_cast<std::int32_t>(n);
                }
                break;
        }
    }
    return false;
}

// Looks up value_ in the palette found from the map's trailer. A missing palette or an index at or
// past count yields 0xFF000000, whose top byte of 255 blendOver treats as leaving the destination
// unchanged.
std::uint32_t TIntensityMapIterator::paletteEntry() const {
    if (!palette_ || !palette_->entries || value_ >= static_cast<std::uint32_t>(palette_->count > 0 ? palette_->count : 0))
        return 0xFF000000u;
    return palette_->entries[value_];
}

// Filters the 9-bit window into coverages for the current pixel's three subpixels. Each is a
// 1-2-3-2-1 weighted sum over five bits centred on bit 5, 4 or 3. For example, value_ 63 (first
// column of a full row) gives sums 6, 8 and 9, so kNinths entries 170, 227 and 255 before lookup.
void TIntensityMapIterator::subpixelCoverages(std::int32_t& c1, std::int32_t& c2, std::int32_t& c3) const {
    auto b = [this](int i) { return static_cast<std::int32_t>((value_ >> i) & 1u); };
    c1 = lookup(kNinths[b(7) + 2 * b(6) + 3 * b(5) + 2 * b(4) + b(3)]);
    c2 = lookup(kNinths[b(6) + 2 * b(5) + 3 * b(4) + 2 * b(3) + b(2)]);
    c3 = lookup(kNinths[b(5) + 2 * b(4) + 3 * b(3) + 2 * b(2) + b(1)]);
}

// Returns destination with this pixel drawn over it. Subpixel maps blend colour_ per channel;
// otherwise depth_ decides what value_ means.
std::uint32_t TIntensityMapIterator::blendOver(std::uint32_t destination) const {
    if (subpixel_) {
        std::int32_t c1, c2, c3;
        subpixelCoverages(c1, c2, c3);
        return blendSubpixelColor(colour_, destination, alpha_, c1, c2, c3);
    }
    switch (depth_) {
        // 1-bit pixels are on or off, and on pixels take colour_ outright when alpha_ is 255.
        case 1:
            if (value_ == 0) return destination;
            return alpha_ == 255 ? colour_ : blendColor(colour_, destination, alpha_, 255);
        case 8:
            // Palette entries use the top byte inversely: 255 leaves the destination as it is, and
            // 0 is opaque and is copied when alpha_ is 255.
            if (hasPalette_) {
                std::uint32_t c = paletteEntry();
                if ((c >> 24) == 255) return destination;
                if (alpha_ == 255 && (c >> 24) == 0) return c;
                return blendColor(c, destination, alpha_, 255);
            }
            // Without a palette, an 8-bit value is a coverage passed through lookup.
            if (value_ == 0) return destination;
            return blendColor(colour_, destination, alpha_, lookup(static_cast<std::int32_t>(value_)));
        case 4:
            if (value_ == 0) return destination;
            // Multiplying by 17 stretches 0..15 onto 0..255; for example, 15 becomes 255.
            return blendColor(colour_, destination, alpha_, lookup(static_cast<std::int32_t>(value_ * 17)));
        case 24:
            // 24-bit and 32-bit values are colours themselves; for 32 bits a top byte of 0 means
            // opaque, as with palette entries.
            return alpha_ == 255 ? value_ : blendColor(value_, destination, alpha_, 255);
        case 32:
            if (alpha_ == 255 && (value_ >> 24) == 0) return value_;
            return blendColor(value_, destination, alpha_, 255);
        case 16: {
            // 16-bit values are RGB565 and are converted before blending.
            std::uint32_t c = Rgb565ToColor(value_);
            return alpha_ == 255 ? c : blendColor(c, destination, alpha_, 255);
        }
        default:
            OrvBase::assertCondition(false);
            return destination;
    }
}

// Returns this pixel's coverage scaled by alpha_, using the same per-depth reading of value_ as
// blendOver. Subpixel maps average their three channel coverages.
std::int32_t TIntensityMapIterator::coverage() const {
    if (subpixel_) {
        std::int32_t c1, c2, c3;
        subpixelCoverages(c1, c2, c3);
        return (c1 + c2 + c3) / 3;
    }
    std::int32_t v = static_cast<std::int32_t>(value_ & 0xFF);
    switch (depth_) {
        case 1: return value_ != 0 ? alpha_ : 0;
        case 8:
            if (hasPalette_) {
                // A palette entry's top byte counts transparency, so 255 minus it is the coverage,
                // scaled by alpha_ unless alpha_ is 255.
                std::int32_t c = 255 - static_cast<std::int32_t>(paletteEntry() >> 24);
                if (alpha_ != 255) c = mul255(alpha_, c);
                return lookup(c);
            }
            return lookup(alpha_ == 255 ? v : mul255(alpha_, v));
        case 4: {
            std::int32_t c = v * 17;
            // A zero value stays zero rather than going through mul255.
            if (alpha_ != 255) c = v ? mul255(alpha_, c) : 0;
            return lookup(c);
        }
        case 16:
        // 16-bit and 24-bit values are colours with no coverage of their own, so they cover by
        // alpha_ alone.
        case 24: return alpha_;
        case 32: {
            // Uses the same inversion as palette entries: a top byte of 0 gives coverage 255.
            std::int32_t c = 255 - static_cast<std::int32_t>(value_ >> 24);
            return alpha_ == 255 ? c : mul255(alpha_, c);
        }
        default:
            OrvBase::assertCondition(false);
            return 255;
    }
}

}  // namespace OrvRender
