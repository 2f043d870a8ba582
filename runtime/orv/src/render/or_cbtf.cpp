// Compact bitmap fonts: loading the header, directory and tables, strike choice, glyph creation
// and per-glyph kerning.
#include "render/or_cbtf.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "render/or_engine.h"
#include "render/or_table_reader.h"
#include "render/or_map_iterator.h"

namespace OrvRender {

namespace {

// Compared with the first 32-bit field of the header; any other value makes the loader answer
// kErrNotThisFormat, so another rasterizer can try the data.
constexpr std::uint32_t kMagic = 0x63627466;  // "cbtf"

// Only these depths pass readStyle; glyphAt later turns the depth into a map format as
// bitsPerPixel - 1.
bool ValidDepth(int bpp) { return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Rasterizer and loading

CRasterizer* CreateCompactBitmapRasterizer(TError& result) {
    result.set(0);
    auto* r = new CCompactBitmapRasterizer;
    if (!r) result.set(OrvBase::kErrNoMemory);
    return r;
}

namespace {

// Header layout is u32 magic, u16 directory offset, u16 version and two skipped bytes. Tables 0 to
// 5 must be in the directory. readTables must run before checkPaletteIndices, because the check
// needs the ranges, thresholds and palette handle that it sets up. Any failure after construction
// deletes the face, and the destructor releases whatever was already allocated.
CCompactBitmapTypeface* LoadCompactBitmapTypeface(TError& result, CRenderingEngine& engine,
                                                  const OrvBase::TDataReader& source) {
    result.set(0);
    // A copy of the source reader, so the face keeps its own position in the data.
    OrvBase::TDataReader reader(source);
    TTableReader in(reader, result);
    in.seek(0);
    const std::uint32_t magic = in.u32();
    const std::uint32_t directory = in.u16();
    const std::uint32_t version = in.u16();
    in.skip(2);
    // Data too short for the header is not this format either.
    if (!in.ok() || magic != kMagic || version != 2) return result.set(OrvBase::kErrNotThisFormat), nullptr;
    // Zero-filled: a table absent from the directory keeps offset 0, which ReadDirectory refuses
    // for required tables and which readPalette and glyphAt take to mean that optional tables 6
    // and 7 are absent.
    std::int32_t offsets[CCompactBitmapTypeface::kTables] = {};
    in.seek(directory);
    ReadDirectory(in, offsets, CCompactBitmapTypeface::kTables, 6);
    // The table reader has already stored its failure code in result.
    if (!in.ok()) return nullptr;
    auto* face = new CCompactBitmapTypeface(engine, reader, offsets);
    if (!face) return result.set(OrvBase::kErrNoMemory), nullptr;
    if (face->readTables(result).code() || face->checkPaletteIndices(result, engine).code()) {
        delete face;
        return nullptr;
    }
    face->probeScriptCoverage();
    // Only the stored strikes can be drawn, so the face is not offered as scalable.
    face->flags &= ~CTypeface::kScalable;
    return face;
}

}  // namespace

// Takes ownership of resource. On success the face belongs to the resource. On any failure both
// the face and the resource are deleted and null is returned with result holding the code.
CFontResource* CreateOneFaceResource(TError& result, CRenderingEngine& engine, OrvBase::MData* data,
                                     CFontResource* resource, TOneFaceLoader load) {
    result.set(0);
    if (!resource) return result.set(OrvBase::kErrNoMemory), nullptr;
    OrvBase::TDataReader reader(data);
    CTypeface* face = load(result, engine, reader);
    // Gives the data block back before the resource keeps the face.
    reader.close();
    if (face && resource->addTypeface(result, face).code()) {
        delete face;
        face = nullptr;
    }
    if (!face) {
        delete resource;
        return nullptr;
    }
    return resource;
}

// Each entry is a u16 table id and a u32 offset. Ids at or past count are ignored, a later entry
// with the same id overwrites an earlier one, and offsets above INT_MAX are stored as 0, which
// counts as absent. Example: with count 8 and required 6, a directory lacking id 3 fails with
// kErrBadTable, and an entry with id 9 is skipped.
void ReadDirectory(TTableReader& in, std::int32_t* offsets, int count, int required) {
    const std::uint32_t entries = in.u16();
    // All entries must fit before any is read. The 64-bit product cannot overflow: 65535 entries
    // need 393210 bytes.
    if (in.ok() && in.left() < std::int64_t{entries} * 6) in.fail(OrvBase::kErrBadTable);
    for (std::uint32_t i = 0; i < entries && in.ok(); ++i) {
        const std::uint32_t id = in.u16();
        const std::uint32_t offset = in.u32();
        if (id < static_cast<std::uint32_t>(count)) offsets[id] = static_cast<std::int32_t>(offset > INT_MAX ? 0 : offset);
    }
    for (int t = 0; t < required && in.ok(); ++t)
        if (offsets[t] == 0) in.fail(OrvBase::kErrBadTable);
}

CFontResource* CCompactBitmapRasterizer::createFontResource(TError& result, CRenderingEngine& engine,
                                                            OrvBase::MData* data) {
    return CreateOneFaceResource(result, engine, data, new CCompactBitmapFontResource,
                                 [](TError& r, CRenderingEngine& e, const OrvBase::TDataReader& reader) -> CTypeface* {
                                     return LoadCompactBitmapTypeface(r, e, reader);
                                 });
}

CCompactBitmapTypeface::CCompactBitmapTypeface(CRenderingEngine& engine, const OrvBase::TDataReader& source,
                                               const std::int32_t (&offsets)[kTables])
    : CTypeface(engine), reader(source) {
    // Copies all kTables offsets, including the optional tables that ReadDirectory may have left
    // at 0.
    std::memcpy(tables, offsets, sizeof(tables));
}

CCompactBitmapTypeface::~CCompactBitmapTypeface() {
    // The registration points at this face's palette, which points at the entries, so it is
    // dropped before the entries are freed.
    if (paletteHandle) UnregisterPalette(paletteHandle);
    OrvBase::Free(thresholds);
    OrvBase::Free(const_cast<std::uint32_t*>(palette.entries));
}

TError CCompactBitmapTypeface::readTables(TError& result) {
    // The tables are read in a fixed order and reading stops at the first failure, so the palette
    // is read only when name, style, strikes and code ranges all succeeded.
    result.set(0);
    if (!readName(result).code() && !readStyle(result).code() && !readStrikes(result).code() &&
        !readCodeRanges(result).code())
        readPalette(result);
    return result;
}

// The strike table's shape: records of at least 11 bytes, all within the file.
TError CCompactBitmapTypeface::readStrikes(TError& result) {
    result.set(0);
    TTableReader in(reader, result);
    in.seek(tables[2]);
    const std::int64_t length = in.u16();
    const std::int64_t strikes = in.u8();
    // 64-bit product of record length and strike count. A count of zero passes here;
    // checkPaletteIndices refuses counts outside 1 to 127 only for palette faces.
    if (in.ok() && (length < 11 || in.left() < length * strikes)) in.fail(OrvBase::kErrBadTable);
    return result;
}

// Table layout: u16 record count, two skipped bytes, u16 name length in 16-bit units, and u16 text
// offset counted from the start of the table.
TError ReadFaceName(TError& result, OrvBase::TDataReader& reader, std::int32_t table, TFontSpec& spec) {
    result.set(0);
    TTableReader in(reader, result);
    in.seek(table);
    const std::uint32_t count = in.u16();
    // An empty name table clears the family before failing.
    if (in.ok() && count < 1) {
        spec.family.replace(result, 0, spec.family.length(), nullptr, 0, 2);
        return result.set(OrvBase::kErrBadTable), result;
    }
    in.skip(2);
    std::uint32_t length = in.u16();
    const std::uint32_t text = in.u16();
    // Keeps the copy within units[]: a stored length of 40 reads only the first 32 units.
    if (length > 32) length = 32;
    std::uint16_t units[32];
    in.seek(std::int64_t{table} + text);
    for (std::uint32_t i = 0; i < length; ++i) units[i] = static_cast<std::uint16_t>(in.u16());
    // On a short read the family keeps its previous value and result holds the reader's failure.
    if (!in.ok()) return result;
    TError r;
    spec.family.replace(r, 0, spec.family.length(), units, static_cast<std::int32_t>(length), 2);
    return result;
}

TError CCompactBitmapTypeface::readName(TError& result) { return ReadFaceName(result, reader, tables[0], spec); }

// Table layout: u8 weight, u8 style flags (bit 0 italic, bit 1 fixed pitch), u8 bits per pixel and
// u16 glyphs per strike. The last value is the distance between strikes in the slot numbering used
// by createGlyph and checkPaletteIndices.
TError CCompactBitmapTypeface::readStyle(TError& result) {
    result.set(0);
    TTableReader in(reader, result);
    in.seek(tables[1]);
    const std::uint32_t weight = in.u8();
    const std::uint32_t styleFlags = in.u8();
    bitsPerPixel = static_cast<int>(in.u8());
    glyphsPerStrike = static_cast<std::int32_t>(in.u16());
    if (!in.ok()) return result;
    // The pixel iterator reads these depths only.
    if (!ValidDepth(bitsPerPixel)) return result.set(OrvBase::kErrBadTable), result;
    spec.style = weight | kStyleBit14;
    if (styleFlags & 1) spec.style |= kStyleItalic;
    if (styleFlags & 2) spec.style |= kStyleFixedPitch;
    return result;
}

// Table layout: u8 threshold count n, u16 range count m, then n u16 thresholds for recordOf. Each
// range follows as u16 first code, u16 end code (exclusive), u16 glyph count and a bitmap with one
// bit per code. A range's base is the sum of the glyph counts before it: counts 5 and 3 give bases
// 0 and 5.
TError CCompactBitmapTypeface::readCodeRanges(TError& result) {
    result.set(0);
    TTableReader in(reader, result);
    in.seek(tables[4]);
    const std::int32_t n = static_cast<std::int32_t>(in.u8());
    const std::int32_t m = static_cast<std::int32_t>(in.u16());
    // Counts against what the file holds, before anything is allocated.
    if (in.ok() && in.left() < std::int64_t{n} * 2 + std::int64_t{m} * 6) in.fail(OrvBase::kErrBadTable);
    if (!in.ok()) return result;
    if (n > 0) {
        thresholds = static_cast<std::uint16_t*>(OrvBase::Alloc(n * 2));
        if (!thresholds) return result.set(OrvBase::kErrNoMemory), result;
    }
    thresholdCount = n;
    for (std::int32_t i = 0; i < n; ++i) thresholds[i] = static_cast<std::uint16_t>(in.u16());
    std::int64_t base = 0;
    std::int32_t lowest = 0xFFFF, highest = 0;
    for (std::int32_t i = 0; i < m && in.ok(); ++i) {
        TRange range;
        range.first = static_cast<std::uint16_t>(in.u16());
        range.end = static_cast<std::uint16_t>(in.u16());
        const std::int32_t glyphs = static_cast<std::int32_t>(in.u16());
        if (!in.ok()) break;
        if (range.end < range.first) {
            in.fail(OrvBase::kErrBadTable);
            break;
        }
        // Where the coverage bitmap starts, just after the three u16 fields.
        range.bitmap = reader.position();
        // Counts that add up past the glyph numbers leave the later ranges without glyphs.
        range.base = static_cast<std::int32_t>(base < INT32_MAX ? base : INT32_MAX);
        base += glyphs;
        // One bit per code, rounded up: first 0x20 and end 0x7F cover 95 codes, which take 12
        // bytes.
        in.skip((range.end - range.first + 7) / 8);
        if (!in.ok()) break;
        if (result.set(ranges.append(&range).code())) return result;
        if (range.first < lowest) lowest = range.first;
        if (range.end > highest) highest = range.end;
    }
    // The span is set only when every range was read. With no ranges, firstCode and endCode keep
    // the values they had.
    if (in.ok() && m > 0) {
        firstCode = lowest;
        endCode = highest;
    }
    return result;
}

// Optional table 6: u8 entry width, then u8 count minus one, so there are 1 to 256 entries. Only
// 32-bit entries are supported. A count byte of 255 gives 256 entries and needs 1024 bytes.
TError CCompactBitmapTypeface::readPalette(TError& result) {
    result.set(0);
    if (!tables[6]) return result;
    TTableReader in(reader, result);
    in.seek(tables[6]);
    const std::uint32_t width = in.u8();
    const std::int32_t count = static_cast<std::int32_t>(in.u8()) + 1;
    if (!in.ok()) return result;
    if (width != 32) return result.set(OrvBase::kErrNotSupported), result;
    if (in.left() < std::int64_t{count} * 4) return result.set(OrvBase::kErrBadTable), result;
    auto* entries = static_cast<std::uint32_t*>(OrvBase::Alloc(count * 4));
    if (!entries) return result.set(OrvBase::kErrNoMemory), result;
    for (std::int32_t i = 0; i < count; ++i) entries[i] = in.u32();
    // Stored before the read is checked, so the destructor frees the entries even when a later
    // read failed.
    palette.entries = entries;
    palette.count = count;
    if (!in.ok()) return result;
    // Registered while the face lives: its glyphs' trailers name it.
    paletteHandle = RegisterPalette(result, &palette);
    return result;
}

namespace {

// A set of numbers below a limit, one bit each, from the engine's heap.
class TBitSet {
public:
    TBitSet(TError& result, std::int64_t limit) : limit_(limit > 0 ? limit : 0) {
        if (limit_ == 0) return;
        // One bit per number, rounded up to whole bytes: a limit of 0x10000 takes 8192 bytes.
        bits_ = static_cast<std::uint8_t*>(OrvBase::Alloc(static_cast<std::int32_t>((limit_ + 7) / 8)));
        if (!bits_) {
            result.set(OrvBase::kErrNoMemory);
            return;
        }
        std::memset(bits_, 0, static_cast<std::size_t>((limit_ + 7) / 8));
    }
    ~TBitSet() { OrvBase::Free(bits_); }
    TBitSet(const TBitSet&) = delete;
    TBitSet& operator=(const TBitSet&) = delete;
    // Adds n; false when it was there already. Numbers at or past the limit are never kept.
    bool add(std::int64_t n) {
        // Numbers outside the set count as new on every call, so callers go on to read them.
        if (n < 0 || n >= limit_) return true;
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << (n & 7));
        if (bits_[n >> 3] & bit) return false;
        bits_[n >> 3] |= bit;
        return true;
    }

private:
    std::int64_t limit_;
    std::uint8_t* bits_ = nullptr;
};

}  // namespace

// Sum in 64 bits. It gives -1 once it reaches INT32_MAX, which also covers ranges whose base
// readCodeRanges clamped. Example: base INT32_MAX - 1 with rank 0 is kept, and with rank 1 it
// gives -1.
std::int32_t CCompactBitmapTypeface::glyphNumber(const TRange& range, std::int32_t rank) {
    const std::int64_t g = std::int64_t{range.base} + rank;
    return g < INT32_MAX ? static_cast<std::int32_t>(g) : -1;
}

// Every pixel of every image the face can draw must index its palette. An image is a record of
// table 5, and its pixels depend on the record alone (a palette face is never emboldened), so each
// record is read once, however many codes, slots and strikes lead to it; codes that an earlier
// range covers, slots already read and strikes already checked are passed by as well. The
// outcome is that of creating every glyph of every strike in turn: the first failure stops the
// check with its code. Records that overlap one another are refused (0x52450006) as soon as the
// records read hold more bytes than table 5 and the rest of the file: no writer makes them, and
// each would cost its whole length again.
TError CCompactBitmapTypeface::checkPaletteIndices(TError& result, CRenderingEngine& engine) {
    result.set(0);
    checkedImages = 0;
    // Only faces with a registered palette are checked. checkedImages counts the records actually
    // decoded.
    if (!paletteHandle) return result;
    TTableReader in(reader, result);
    in.seek(tables[2]);
    // The record length is read again for each strike below.
    in.u16();
    const std::int32_t strikes = static_cast<std::int32_t>(in.u8());
    if (!in.ok()) return result;
    // Keeps every strike within the 128 flags of strikeChecked.
    if (strikes < 1 || strikes > 127) return result.set(OrvBase::kErrBadTable), result;

    // The glyph of each covered code, in the order of the ranges, each code under the first range
    // that covers it.
    OrvBase::TArray glyphs{sizeof(std::int32_t)};
    {
        // Holds every code of the earlier ranges, so a code that two ranges cover takes its glyph
        // from the first, just as glyphIndex stops at the first range that contains it.
        TBitSet covered(result, 0x10000);
        for (int i = 0; i < ranges.count() && !result.code(); ++i) {
            const TRange range = *static_cast<const TRange*>(ranges.at(i));
            // A bitmap that cannot be read has no more glyphs, as for the look-up of one code.
            TError unread;
            TTableReader bits(reader, unread);
            bits.seek(range.bitmap);
            std::int32_t rank = 0;
            std::uint32_t byte = 0;
            for (std::int32_t c = range.first; c < range.end && bits.ok() && !result.code(); ++c) {
                const std::int32_t k = c - range.first;
                // Bits are read most significant first: offset k is bit 7 - (k & 7) of byte k / 8,
                // so k = 10 tests mask 0x20 in byte 1.
                if ((k & 7) == 0) byte = bits.u8();
                if (!bits.ok()) break;
                if (!(byte & (0x80u >> (k & 7)))) continue;
                // A set bit for a code that is already covered still advances the rank, because
                // glyph numbers count the set bits of this range.
                const std::int32_t g = covered.add(c) ? glyphNumber(range, rank) : -1;
                ++rank;
                if (g >= 0) result.set(glyphs.append(&g).code());
            }
            // All codes of the range become covered, including those with clear bits, since
            // lookups never reach a later range for them.
            for (std::int32_t c = range.first; c < range.end; ++c) covered.add(c);
        }
    }
    if (result.code()) return result;

    // prepare rewrites the size request and metrics for each strike, so they are put back once the
    // check ends.
    const TFontSpec saved = spec;
    const std::int32_t savedSize = verticalSize;
    const std::int64_t size = reader.size();
    // Slots are u16 entries from table 3 to the end of the file, and records are keyed by their
    // offset from table 5.
    TBitSet slotsRead(result, (size - tables[3]) / 2);
    TBitSet recordsRead(result, size - tables[5]);
    std::int64_t recordBytes = 0;
    bool strikeChecked[128] = {};
    for (std::int32_t s = 0; s < strikes && !result.code(); ++s) {
        std::int32_t pixels = 0;
        {
            TTableReader strikeIn(reader, result);
            strikeIn.seek(tables[2]);
            const std::uint32_t length = strikeIn.u16();
            // Record s starts after the u16 length and the count byte, at 1 + s * length, and its
            // first byte is the pixel size.
            strikeIn.skip(1 + std::int64_t{s} * length);
            pixels = static_cast<std::int32_t>(strikeIn.u8());
        }
        if (result.code()) break;
        verticalSize = pixels << 16;
        prepare(engine);
        // Two records with equal sizes make prepare choose the same strike, whose glyphs were
        // already checked.
        if (strikeChecked[strikeIndex & 127]) continue;
        strikeChecked[strikeIndex & 127] = true;
        for (int i = 0; i < glyphs.count() && !result.code(); ++i) {
            // The same slot numbering as createGlyph: glyph number plus strike index times glyphs
            // per strike.
            const std::int64_t slot =
                std::int64_t{*static_cast<const std::int32_t*>(glyphs.at(i))} + std::int64_t{strikeIndex} * glyphsPerStrike;
            if (!slotsRead.add(slot)) continue;
            const std::int64_t record = recordOf(result, slot);
            // An empty slot has no image to check, just as createGlyph reports a missing glyph.
            if (result.code() == OrvBase::kErrNotFound) {
                result.set(0);
                continue;
            }
            // A negative record with a failure ends the loop through its condition, and a record
            // already decoded is passed by.
            if (record < 0 || !recordsRead.add(record - tables[5])) continue;
            std::uint32_t handled = 0;
            CGlyph* glyph = glyphAt(result, record, handled);
            if (!glyph) break;
            ++checkedImages;
            const TIntensityMap* map = static_cast<CBitmapGlyph*>(glyph)->image;
            // Counts the 7-byte header and the image data of each distinct record.
            recordBytes += 7 + (map ? map->dataLength() : 0);
            if (recordBytes > size - tables[5]) {
                result.set(OrvBase::kErrBadTable);
            } else if (map) {
                TIntensityMapIterator it(*map, {0, 0}, nullptr, 255, nullptr, nullptr);
                // An image fails when the iterator finds a value from palette.count upward. With
                // 16 entries, a pixel value of 16 fails.
                if (it.anyValueFrom(palette.count)) result.set(OrvBase::kErrBadTable);
            }
            delete glyph;
        }
    }
    spec = saved;
    verticalSize = savedSize;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Strikes

// The reader where it stands, its block given back so that the next read fetches it again.
OrvBase::TDataReader* CCompactBitmapTypeface::dataReader() {
    // Closing releases the block so that the next read fetches it again.
    reader.close();
    return &reader;
}

// Strike records are scanned in file order. Only a strictly smaller distance replaces the choice,
// so ties keep the earlier strike, and the scan stops after the first strike larger than size.
// Example: strikes 10, 12 and 16 with size 13 choose 12 and stop at 16. With no strikes, size
// comes back unchanged and index is left as it was.
std::int32_t CCompactBitmapTypeface::nearestStrike(std::int32_t size, std::int32_t* index) {
    TError r;
    TTableReader in(reader, r);
    in.seek(tables[2]);
    const std::int64_t length = in.u16();
    const std::int32_t strikes = static_cast<std::int32_t>(in.u8());
    std::int64_t best = INT64_MAX;
    std::int32_t chosen = size;
    for (std::int32_t s = 0; s < strikes && in.ok(); ++s) {
        const std::int32_t pixels = static_cast<std::int32_t>(in.u8());
        if (!in.ok()) break;
        const std::int64_t distance = std::llabs(std::int64_t{pixels} - size);
        if (distance < best) {
            best = distance;
            chosen = pixels;
            if (index) {
                *index = s;
                // The metrics of the chosen strike.
                metrics.clear();
                metrics.v[0] = pixels;
                // Bytes 1 to 10 of the record fill the metrics after the pixel size.
                for (int k = 1; k <= 10; ++k) metrics.v[k] = static_cast<std::int32_t>(in.u8());
                metrics.v[TFontMetrics::kAverageAdvance] = metrics.v[TFontMetrics::kSpaceAdvance];
                // Skips the rest of the record; readStrikes refused records shorter than 11 bytes.
                in.skip(length - 11);
            } else {
                in.skip(length - 1);
            }
        } else {
            in.skip(length - 1);
        }
        if (pixels > size) break;
    }
    return chosen;
}

void CCompactBitmapTypeface::prepare(CRenderingEngine&) {
    // Rounds the 16.16 size to the nearest pixel: 0xC8000 (12.5) gives 13.
    const std::int32_t size = static_cast<std::int32_t>((std::int64_t{verticalSize} + 0x8000) >> 16);
    std::int32_t index = -1;
    const std::int32_t pixels = nearestStrike(size, &index);
    // index stays -1 when no strike could be read, and the request is then left alone.
    if (index >= 0) {
        strikeIndex = index;
        spec.request.size = pixels;
        // The strike is drawn as stored, so width scaling, slant and transform are reset.
        spec.request.widthFactor = 0;
        spec.request.syntheticItalic = 0;
        spec.request.renderMode = 1;
        spec.request.transform = TTransform();
    }
    // A requested weight of 128 or more makes glyphAt embolden 1-bit images.
    bold = (spec.request.flags & kRequestWeightMask) >= 128 ? 1 : 0;
    applySizeRemainder(metrics.v[TFontMetrics::kSpaceAbove], metrics.v[TFontMetrics::kSpaceBelow], false);
}

void CCompactBitmapTypeface::adjustRequest(const TInstanceRequest& in, TInstanceRequest& out) {
    out = in;
    // Snaps the size to the nearest strike without changing the chosen strike or its metrics.
    out.size = nearestStrike(in.size, nullptr);
}

// Matches the requested size against each strike's pixels plus the byte at offset 7 of its record,
// and returns that strike's pixels, with the byte as remainder. Example: strikes (10, 2) and (14,
// 3) with 15 requested give totals of 12 and 17, at distances 3 and 2, so the result is size 14
// with remainder 3, and the scan stops at 17.
void CCompactBitmapTypeface::mapSize(std::int32_t requested, std::int32_t& size, std::int32_t& remainder) {
    size = requested;
    remainder = 0;
    TError r;
    TTableReader in(reader, r);
    in.seek(tables[2]);
    const std::int64_t length = in.u16();
    const std::int32_t strikes = static_cast<std::int32_t>(in.u8());
    std::int64_t best = INT64_MAX;
    for (std::int32_t s = 0; s < strikes && in.ok(); ++s) {
        const std::int64_t start = reader.position();
        const std::int32_t pixels = static_cast<std::int32_t>(in.u8());
        in.skip(6);
        const std::int32_t above = static_cast<std::int32_t>(in.u8());
        if (!in.ok()) break;
        const std::int32_t t = pixels + above;
        if (std::llabs(std::int64_t{t} - requested) < best) {
            best = std::llabs(std::int64_t{t} - requested);
            size = pixels;
            remainder = above;
        }
        if (t > requested) break;
        // Seeks from the start of the record, so any record length is stepped over whole.
        in.seek(start + length);
    }
}

// ---------------------------------------------------------------------------------------------
// Glyphs

std::int32_t CCompactBitmapTypeface::glyphIndex(std::int32_t code) {
    // Only the first range that contains the code decides. A clear bit there means no glyph, even
    // when a later range also covers the code.
    for (int i = 0; i < ranges.count(); ++i) {
        const TRange& range = *static_cast<const TRange*>(ranges.at(i));
        if (code < range.first || code >= range.end) continue;
        TError r;
        // BitmapRank reads through the shared reader, which is moved to the bitmap here.
        if (reader.seek(r, range.bitmap).code()) return -1;
        const std::int32_t rank = BitmapRank(reader, code - range.first);
        return rank < 0 ? -1 : glyphNumber(range, rank);
    }
    return -1;
}

CGlyph* CCompactBitmapTypeface::createGlyph(TError& result, CRenderingEngine&, std::int32_t code, int, int,
                                            std::uint32_t& handledEffects) {
    result.set(0);
    // The glyph number, then the slot in the strike that prepare chose, then the record offset.
    const std::int32_t g = glyphIndex(code);
    if (g < 0) return result.set(OrvBase::kErrNotFound), nullptr;
    const std::int64_t record = recordOf(result, std::int64_t{g} + std::int64_t{strikeIndex} * glyphsPerStrike);
    return record < 0 ? nullptr : glyphAt(result, record, handledEffects);
}

// Slot entries are u16 values at table 3 plus 2 * slot, and the value 1 marks an empty slot. Each
// threshold at or below the slot adds 65536 to the offset. Example: thresholds {100, 250} and slot
// 120 give segment 1, so the record is at table 5 + 65536 + value.
std::int64_t CCompactBitmapTypeface::recordOf(TError& result, std::int64_t slot) {
    std::int32_t segment = 0;
    while (segment < thresholdCount && thresholds[segment] <= slot) ++segment;
    TTableReader in(reader, result);
    in.seek(std::int64_t{tables[3]} + 2 * slot);
    const std::uint32_t value = in.u16();
    if (!in.ok()) return -1;
    if (value == 1) return result.set(OrvBase::kErrNotFound), -1;
    return std::int64_t{tables[5]} + std::int64_t{segment} * 65536 + value;
}

// Header: s8 left, s8 top, s8 advance in whole pixels, u8 width, u8 height and a big-endian u16
// packed length. When the header is in the current block it is copied directly, otherwise it is
// read.
CGlyph* CCompactBitmapTypeface::glyphAt(TError& result, std::int64_t position, std::uint32_t& handledEffects) {
    TTableReader in(reader, result);
    in.seek(position);
    std::uint8_t header[7];
    if (const std::uint8_t* p = reader.pointerAt(7)) {
        std::memcpy(header, p, 7);
        in.skip(7);
    } else {
        in.read(7, header);
    }
    if (!in.ok()) return nullptr;
    TGlyphMetrics m;
    std::int32_t left = static_cast<std::int8_t>(header[0]);
    m.top = static_cast<std::int8_t>(header[1]);
    // Whole pixels become 16.16: an advance byte of 6 gives 0x60000.
    m.advance = static_cast<std::int32_t>(static_cast<std::int8_t>(header[2])) * 65536;
    m.width = header[3];
    m.height = header[4];
    // Bytes 0x01 and 0x2C give a packed length of 300; 0 means the rows are stored unpacked.
    const std::int32_t packedLength = header[5] << 8 | header[6];

    // The low bits hold the depth minus one, so 1-bit is 0 and 8-bit is 7.
    std::uint32_t format = static_cast<std::uint32_t>(bitsPerPixel - 1);
    if (bitsPerPixel >= 16 || paletteHandle) format |= kMapColour;
    if (paletteHandle) format |= kMapTrailer;
    std::int32_t stride, length;
    if (packedLength == 0) {
        // Unpacked rows of whole bytes: width 10 at 4 bits gives stride 5, and a height of 12
        // gives 60 bytes.
        stride = (m.width * bitsPerPixel + 7) / 8;
        length = m.height * stride;
    } else {
        format |= kMapPacked;
        stride = length = packedLength;
    }
    TIntensityMap* map = nullptr;
    // A record with no image data makes a glyph with no map.
    if (length != 0) {
        map = TIntensityMap::create(result, format, m.width, m.height, stride, nullptr);
        if (!map) return nullptr;
        OrvBase::slAssert(map->dataLength() == length);
        in.read(length, map->data);
        if (!in.ok()) {
            delete map;
            return nullptr;
        }
    }
    // Bold on 1-bit coverage: the image is struck one pixel to the right. Colour and palette
    // maps, and other depths, are left as they are.
    if (bold && map && map->format == kMapPacked) {
        // Unpacked first: the strike widens the image by the column it adds.
        TIntensityMap* plain = TIntensityMap::create(result, 0, map->width, map->height, 0, nullptr);
        if (!plain) {
            delete map;
            return nullptr;
        }
        // Cleared so that any pixel the iterator does not set reads as 0.
        std::memset(plain->data, 0, static_cast<std::size_t>(plain->dataLength()));
        TIntensityMapIterator it(*map, {0, 0}, nullptr, 255, nullptr, nullptr);
        while (it.next()) plain->setPixel(it.position(), it.value(), 0);
        delete map;
        map = plain;
    }
    if (bold && map && map->format == 0) {
        if (map->embolden(result, 1, 0).code()) {
            delete map;
            return nullptr;
        }
        // The overstrike's column joins the image, and the advance grows by the same pixel.
        if (std::int64_t{map->stride} * 8 >= std::int64_t{map->width} + 1) ++map->width;
        m.width = map->width;
        m.advance += 65536;
    }
    // The weight bits of the request are reported as handled here, whether or not this map could
    // be emboldened.
    handledEffects |= spec.request.flags & kRequestWeightMask;
    // The trailer names the registered palette that the image's pixels index.
    if (paletteHandle && map && map->setTrailer(result, paletteHandle).code()) {
        delete map;
        return nullptr;
    }
    std::int32_t record = -1;
    // A left of -128 with a kerning table present marks an extended header: an s8 true left and a
    // u16 offset of this glyph's record within table 7. Without table 7, -128 stays as the left
    // bearing.
    if (left == -128 && tables[7]) {
        left = in.s8();
        const std::uint32_t offset = in.u16();
        if (!in.ok()) {
            delete map;
            return nullptr;
        }
        record = static_cast<std::int32_t>(std::int64_t{tables[7]} + offset > INT_MAX ? -1 : tables[7] + static_cast<std::int32_t>(offset));
    }
    m.left = left;
    // A kerning record decides which glyph type is made. The map is deleted here only when the
    // glyph cannot be made.
    CGlyph* glyph = record >= 0 ? static_cast<CGlyph*>(new CKernedCbtfGlyph(this, map, m, record))
                                : static_cast<CGlyph*>(new CBitmapGlyph(this, map, m, nullptr));
    if (!glyph) {
        delete map;
        return result.set(OrvBase::kErrNoMemory), nullptr;
    }
    return glyph;
}

// Reads through a copy, so the face's shared reader keeps its position. Each group holds a u8
// range count, a u8 code count, sorted (u16 first, u16 end) ranges, sorted u16 codes and an s8
// kern. The first group that matches gives kern * 65536, and no match gives 0.
std::int32_t CCompactBitmapTypeface::kerningAt(std::int32_t position, std::int32_t c) {
    OrvBase::TDataReader copy(reader);
    TError r;
    TTableReader in(copy, r);
    in.seek(position);
    const std::int32_t groups = static_cast<std::int32_t>(in.u8());
    for (std::int32_t gr = 0; gr < groups && in.ok(); ++gr) {
        const std::int32_t rangeCount = static_cast<std::int32_t>(in.u8());
        const std::int32_t codeCount = static_cast<std::int32_t>(in.u8());
        // Codes follow the ranges at 4 bytes each, and the kern byte follows the codes. Two ranges
        // and three codes put the codes 8 bytes and the kern 14 bytes after the counts.
        const std::int64_t codes = std::int64_t{copy.position()} + 4 * rangeCount;
        const std::int64_t value = codes + 2 * codeCount;
        bool matched = false;
        for (std::int32_t i = 0; i < rangeCount && in.ok(); ++i) {
            const std::int32_t first = static_cast<std::int32_t>(in.u16());
            // Ranges are in ascending order of first code, so none after this one can contain c.
            if (first > c) break;
            const std::int32_t end = static_cast<std::int32_t>(in.u16());
            if (first <= c && c < end) {
                matched = true;
                break;
            }
        }
        if (!matched) {
            in.seek(codes);
            for (std::int32_t i = 0; i < codeCount && in.ok(); ++i) {
                const std::int32_t code = static_cast<std::int32_t>(in.u16());
                if (code > c) break;
                if (code == c) {
                    matched = true;
                    break;
                }
            }
        }
        // The byte after the kern value starts the next group.
        in.seek(value);
        const std::int32_t kern = in.s8();
        if (!in.ok()) break;
        if (matched) return kern * 65536;
    }
    return 0;
}

std::int32_t CKernedCbtfGlyph::kerning(const CGlyph* other) const {
    // A missing neighbour has no kerning. Otherwise the neighbour's code is looked up in this
    // glyph's record.
    if (!other) return 0;
    return static_cast<CCompactBitmapTypeface*>(typeface)->kerningAt(kerningRecord,
                                                                     static_cast<std::int32_t>(other->glyphKey.code));
}

}  // namespace OrvRender
