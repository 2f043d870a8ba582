// SFF4 font files: loading the header, directory and tables; glyph offsets, attributes and hinting
// classes of a code point; the size by line height.
#include "render/or_sff4.h"

#include <cstring>

#include "base/sl_unicode.h"
#include "render/or_engine.h"
#include "render/or_table_reader.h"

namespace OrvRender {

namespace {

constexpr std::uint32_t kMagic = 0x73666634;  // "sff4"
constexpr std::uint32_t kHangulBit = 0x800000;

// Reads the header and the table directory, builds the face, then reads the face name, face
// header, code map, attributes and optional tables in that order. On any failure the face is
// deleted, result keeps the error and null is returned; a wrong magic, a version above the limit
// or data too short for the header gives kErrNotThisFormat.
CSff4Typeface* LoadSff4Typeface(TError& result, CRenderingEngine& engine, const OrvBase::TDataReader& source) {
    result.set(0);
    OrvBase::TDataReader reader(source);
    TTableReader in(reader, result);
    in.seek(0);
    const std::uint32_t magic = in.u32();
    const std::uint32_t headerLength = in.u16();
    const std::uint32_t version = in.u32();
    // Data too short for the header is not this format either.
    if (!in.ok() || magic != kMagic || version > 0x10001) return result.set(OrvBase::kErrNotThisFormat), nullptr;
    // The style word follows magic, length and version (4 + 2 + 4 bytes), so it is present only
    // when the stated header length reaches 14 bytes; otherwise the style is 0.
    const std::uint32_t style = headerLength >= 14 ? in.u32() : 0;
    // Zero-filled before the directory is read; readAttributes and readOptional treat a zero
    // offset as an absent table.
    std::int32_t offsets[CSff4Typeface::kTables] = {};
    // The directory starts at the header's stated length, so any header bytes past the fields read
    // here are skipped.
    in.seek(headerLength);
    ReadDirectory(in, offsets, CSff4Typeface::kTables, 6);
    if (!in.ok()) return nullptr;
    // Table 1 ends at the nearest larger table offset inside the data, or at the data's end.
    std::int64_t end = reader.size();
    // With offsets {20, 40, 120, 80} and 200 bytes of data, 120 and then 80 lower the end, so
    // table 1 ends at 80 and readFaceHeader gets a length of 40.
    for (std::int32_t o : offsets)
        if (o > offsets[1] && o < reader.size() && o < end) end = o;
    auto* face = new CSff4Typeface(engine, reader, offsets);
    if (!face) return result.set(OrvBase::kErrNoMemory), nullptr;
    face->spec.style = style | kStyleBit14;
    // Each reader clears result first and the chain stops at the first nonzero code, so result
    // holds the first failure; readOptional runs only when the other four succeed.
    if (!ReadFaceName(result, face->reader, offsets[0], face->spec).code() &&
        !face->readFaceHeader(result, end - offsets[1]).code() && !face->readCodeMap(result).code() &&
        !face->readAttributes(result).code())
        face->readOptional(result);
    if (result.code()) {
        delete face;
        return nullptr;
    }
    // The script bits the code map set are kept aside and ORed back after the probe, so whatever
    // the probe leaves in spec.scripts, the file's bits remain.
    const std::uint32_t fileScripts = face->spec.scripts;
    face->probeScriptCoverage();
    face->spec.scripts |= fileScripts;
    face->flags |= CTypeface::kSynthesizeSpace;
    return face;
}

}  // namespace

// Sets kErrNoMemory when the allocation yields null; the null pointer is still returned.
CRasterizer* CreateSff4Rasterizer(TError& result) {
    result.set(0);
    auto* r = new CSff4Rasterizer;
    if (!r) result.set(OrvBase::kErrNoMemory);
    return r;
}

// Wraps a single SFF4 face in a new font resource; the lambda routes the shared one-face loader to
// LoadSff4Typeface.
CFontResource* CSff4Rasterizer::createFontResource(TError& result, CRenderingEngine& engine, OrvBase::MData* data) {
    return CreateOneFaceResource(result, engine, data, new CSff4FontResource,
                                 [](TError& r, CRenderingEngine& e, const OrvBase::TDataReader& reader) -> CTypeface* {
                                     return LoadSff4Typeface(r, e, reader);
                                 });
}

// Copies all kTables directory offsets; the face reads every table through its own copy of the
// reader.
CSff4Typeface::CSff4Typeface(CRenderingEngine& engine, const OrvBase::TDataReader& source,
                             const std::int32_t (&offsets)[kTables])
    : CTypeface(engine), reader(source) {
    std::memcpy(tables, offsets, sizeof(tables));
}

// The size cache is released first; thresholds is freed with OrvBase::Free to match its
// OrvBase::Alloc in readCodeMap.
CSff4Typeface::~CSff4Typeface() {
    releaseSize();
    delete context;
    OrvBase::Free(thresholds);
}

// The reader where it stands, its block given back so that the next read fetches it again.
OrvBase::TDataReader* CSff4Typeface::dataReader() {
    reader.close();
    return &reader;
}

// The fields present within the table's length; below 15 bytes the six metrics take the
// defaults. The rules are checked on the values the face keeps.
TError CSff4Typeface::readFaceHeader(TError& result, std::int64_t length) {
    result.set(0);
    TTableReader in(reader, result);
    in.seek(tables[1]);
    emSize = static_cast<std::int32_t>(in.u16());
    scaleUnit = static_cast<std::int32_t>(in.u16());
    ascent = in.s16();
    descent = in.s16();
    designAscent = in.s16();
    designDescent = in.s16();
    // The first 12 bytes hold the six fixed fields, and each later field is read only when the
    // length covers its last byte: fixedAdvance at byte 12 needs 13, spaceAbove at 13–14 needs 15,
    // and so on up to widestCode at 30–31, which needs 32.
    if (length >= 13) fixedAdvance = static_cast<std::int32_t>(in.u8());
    if (length >= 15) spaceAbove = static_cast<std::int32_t>(in.u16());
    if (length >= 17) xHeight = static_cast<std::int32_t>(in.u16());
    if (length >= 25) {
        std::int32_t v[4];
        for (std::int32_t& x : v) x = static_cast<std::int32_t>(in.u16());
        // Stored top, bottom, left, right: the em box is left, top, right, bottom.
        emBox[0] = v[2], emBox[1] = v[0], emBox[2] = v[3], emBox[3] = v[1];
    }
    if (length >= 27) referenceWidth = static_cast<std::int32_t>(in.u16());
    // A zero width, whether read or left unread, makes prepare measure it from the glyph of
    // U+006E.
    referenceWidthGiven = referenceWidth != 0;
    if (length >= 28) {
        const std::int32_t t = static_cast<std::int32_t>(in.u8());
        // A zero byte keeps the face's existing threshold; the same holds for strokePerPixel
        // below.
        if (t) emboldenThreshold = t;
    }
    if (length >= 30) {
        const std::int32_t w = static_cast<std::int32_t>(in.u16());
        if (w) strokePerPixel = w;
    }
    if (length >= 32) widestCode = static_cast<std::int32_t>(in.u16());
    if (!in.ok()) return result;
    // scaleUnit is kept as read and still faces the check below.
    if (length < 15) {
        emSize = 105, ascent = 82, designAscent = 82, descent = 23, designDescent = 23, spaceAbove = 26;
    }
    // The defaults pass every test (82 ≥ 82, 23 ≥ 23), so a short header fails only on its
    // scaleUnit.
    if (emSize < 1 || scaleUnit < 1 || ascent < 1 || designAscent < ascent || designDescent < descent)
        return result.set(OrvBase::kErrBadTable), result;
    if (fixedAdvance) spec.style |= kStyleFixedPitch;
    return result;
}

// Layout: range count n, threshold count m, m 16-bit thresholds, then n ranges, each with first,
// end and glyph count followed by a bitmap of end − first bits, and finally one 16-bit offset per
// glyph of all ranges in order.
TError CSff4Typeface::readCodeMap(TError& result) {
    result.set(0);
    TTableReader in(reader, result);
    in.seek(tables[2]);
    const std::int32_t n = static_cast<std::int32_t>(in.u8());
    const std::int32_t m = static_cast<std::int32_t>(in.u8());
    // A first bound that counts only the fixed parts (m thresholds and n six-byte range heads);
    // each bitmap and the offset list are checked later.
    if (in.ok() && in.left() < std::int64_t{m} * 2 + std::int64_t{n} * 6) in.fail(OrvBase::kErrBadTable);
    if (!in.ok()) return result;
    if (m > 0) {
        thresholds = static_cast<std::uint16_t*>(OrvBase::Alloc(m * 2));
        if (!thresholds) return result.set(OrvBase::kErrNoMemory), result;
    }
    thresholdCount = m;
    for (std::int32_t i = 0; i < m; ++i) thresholds[i] = static_cast<std::uint16_t>(in.u16());
    std::int32_t previousFirst = -1;
    std::int64_t offsetList = 0;
    for (std::int32_t i = 0; i < n && in.ok(); ++i) {
        TRange range;
        range.first = static_cast<std::uint16_t>(in.u16());
        range.end = static_cast<std::uint16_t>(in.u16());
        const std::int32_t glyphs = static_cast<std::int32_t>(in.u16());
        if (!in.ok()) break;
        const std::int32_t span = range.end - range.first;
        // First codes may not decrease, because glyphOffset stops at the first range past the
        // code; a range cannot hold more glyphs than codes.
        if (range.first < previousFirst || span < 0 || glyphs > span) {
            in.fail(OrvBase::kErrBadTable);
            break;
        }
        previousFirst = range.first;
        range.bitmap = reader.position();
        // One bit per code, rounded up: a range of 20 codes has a 3-byte bitmap.
        const std::int32_t bytes = (span + 7) / 8;
        if (in.left() < bytes) {
            in.fail(OrvBase::kErrBadTable);
            break;
        }
        // The set bits must equal the stated glyph count, since that count sizes this range's
        // slice of the offset list.
        if (CountSetBits(reader, bytes) != glyphs) {
            in.fail(OrvBase::kErrBadTable);
            break;
        }
        // Moves to the bitmap's end from its recorded start, wherever CountSetBits left the
        // reader.
        in.seek(std::int64_t{range.bitmap} + bytes);
        range.offsets = static_cast<std::int32_t>(offsetList);  // relative until the ranges end
        // Ranges with 3 and 5 glyphs get relative starts 0 and 6.
        offsetList += 2 * std::int64_t{glyphs};
        if (result.set(ranges.append(&range).code())) return result;
        spec.scripts |= OrvBase::TChar(range.first).scriptBit();
    }
    if (!in.ok()) return result;
    // The offset list begins right after the last bitmap; the loop below turns each relative start
    // into an absolute position.
    const std::int64_t list = reader.position();
    if (in.left() < offsetList) return result.set(OrvBase::kErrBadTable), result;
    for (int i = 0; i < ranges.count(); ++i)
        static_cast<TRange*>(ranges.at(i))->offsets += static_cast<std::int32_t>(list);
    // firstCode and endCode are the quick bounds in glyphOffset and createGlyph; with no ranges
    // they stay as they were.
    if (n > 0) {
        firstCode = static_cast<const TRange*>(ranges.at(0))->first;
        endCode = static_cast<const TRange*>(ranges.at(n - 1))->end;
    }
    return result;
}

// The head holds two 16-bit part lengths a and b and a group count; kerning data follows the
// 5-byte head and both parts, so a = 10 and b = 20 at offset 1000 give kerningStart 1035.
TError CSff4Typeface::readAttributes(TError& result) {
    result.set(0);
    if (!tables[6]) return result;
    TTableReader in(reader, result);
    in.seek(tables[6]);
    const std::int64_t a = in.u16();
    const std::int64_t b = in.u16();
    const std::uint32_t count = in.u8();
    if (!in.ok()) return result;
    if (count == 0) return result.set(OrvBase::kErrBadTable), result;
    if (in.left() < a + b) return result.set(OrvBase::kErrBadTable), result;
    kerningStart = static_cast<std::int32_t>(std::int64_t{tables[6]} + 5 + a + b);
    return result;
}

TError CSff4Typeface::readOptional(TError& result) {
    result.set(0);
    TTableReader in(reader, result);
    if (tables[7]) {
        in.seek(tables[7]);
        hintFirst = static_cast<std::int32_t>(in.u16());
        hintEnd = static_cast<std::int32_t>(in.u16());
    }
    if (tables[8]) {
        in.seek(tables[8]);
        switchComponent = static_cast<std::int32_t>(in.u16());
        switchSmallest = static_cast<std::int32_t>(in.u8());
        switchLargest = static_cast<std::int32_t>(in.u8());
    }
    if (tables[9]) {
        in.seek(tables[9]);
        markedFirst = static_cast<std::int32_t>(in.u16());
        markedEnd = static_cast<std::int32_t>(in.u16());
    }
    if (tables[11] && in.ok()) {
        in.seek(tables[11]);
        const std::uint32_t count = in.u16();
        // Each class is 8 bytes (first, end, 32-bit value), so 10 classes need 80 bytes after the
        // count.
        if (in.ok() && in.left() < std::int64_t{count} * 8) in.fail(OrvBase::kErrBadTable);
        for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
            THintClass c;
            c.first = static_cast<std::uint16_t>(in.u16());
            c.end = static_cast<std::uint16_t>(in.u16());
            c.value = in.u32();
            if (in.ok() && result.set(hintClasses.append(&c).code())) break;
        }
    }
    return result;
}

// Finds the range holding code, ranks the code among the set bits of that range's bitmap to choose
// its 16-bit entry, and adds the segment base; -1 means no glyph.
std::int32_t CSff4Typeface::glyphOffset(std::int32_t code) {
    if (code < firstCode || code >= endCode) return -1;
    for (int i = 0; i < ranges.count(); ++i) {
        const TRange& range = *static_cast<const TRange*>(ranges.at(i));
        if (range.first > code) return -1;
        if (code >= range.end) continue;
        TError r;
        if (reader.seek(r, range.bitmap).code()) return -1;
        const std::int32_t rank = BitmapRank(reader, code - range.first);
        if (rank < 0) return -1;
        TTableReader in(reader, r);
        in.seek(std::int64_t{range.offsets} + 2 * std::int64_t{rank});
        const std::int64_t value = in.u16();
        if (!in.ok()) return -1;
        std::int64_t segment = 0;
        while (segment < thresholdCount && thresholds[segment] <= code) ++segment;
        const std::int64_t at = std::int64_t{tables[3]} + segment * 65536 + value;
        return at <= INT_MAX ? static_cast<std::int32_t>(at) : -1;
    }
    return -1;
}

// Counts the value-bearing codes before code across the groups: a group of two or more codes adds
// its bitmap's set bits, a one-code group adds one, and an empty group adds nothing. The resulting
// index selects a 16-bit value after the head and the first part.
std::int32_t CSff4Typeface::attributeValue(std::int32_t code) {
    if (!tables[6]) return -1;
    TError r;
    TTableReader in(reader, r);
    in.seek(tables[6]);
    const std::int64_t a = in.u16();
    const std::int64_t b = in.u16();
    const std::int32_t count = static_cast<std::int32_t>(in.u8());
    const std::int64_t values = std::int64_t{tables[6]} + 5 + a;
    std::int64_t index = 0;
    for (std::int32_t i = 0; i < count && in.ok(); ++i) {
        const std::int32_t first = static_cast<std::int32_t>(in.u16());
        const std::int32_t end = static_cast<std::int32_t>(in.u16());
        // A group that starts past code ends the search.
        if (!in.ok() || first > code) return -1;
        const std::int32_t span = end - first;
        if (span >= 2) {
            const std::int32_t bitmap = reader.position();
            const std::int32_t bytes = (span + 7) / 8;
            if (code < end) {
                const std::int32_t rank = BitmapRank(reader, code - first);
                if (rank < 0) return -1;
                index += rank;
                break;
            }
            index += CountSetBits(reader, bytes);
            in.seek(std::int64_t{bitmap} + bytes);
        } else if (span == 1) {
            if (code == first) break;
            index += 1;
        } else {
            continue;
        }
        if (i == count - 1) return -1;
    }
    // An index past the value part means no value.
    if (!in.ok() || 2 * index + 2 > b) return -1;
    in.seek(values + 2 * index);
    const std::int32_t value = static_cast<std::int32_t>(in.u16());
    return in.ok() ? value : -1;
}

std::uint32_t CSff4Typeface::hintClass(std::int32_t code) const {
    std::uint32_t value = 0;
    return findHintClass(code, value) ? value : 0;
}

// Scans in list order and stops at the first class starting past code; the first class covering
// code wins.
bool CSff4Typeface::findHintClass(std::int32_t code, std::uint32_t& value) const {
    for (int i = 0; i < hintClasses.count(); ++i) {
        const THintClass& c = *static_cast<const THintClass*>(hintClasses.at(i));
        if (c.first > code) break;
        if (code < c.end) {
            value = c.value;
            return true;
        }
    }
    return false;
}

// Splits a requested line height into a pixel size and the remainder that makes up the difference.
void CSff4Typeface::mapSize(std::int32_t requested, std::int32_t& size, std::int32_t& remainder) {
    if (spec.scripts & kHangulBit) {
        constexpr std::int64_t kFactor = 78656;  // 1.2001953125
        // Requested 24 gives 24 / 1.2002 ≈ 19.997, rounded to size 20, and 24.5 truncated to 24
        // less 20 gives remainder 4.
        size = static_cast<std::int32_t>(((std::int64_t{requested} << 32) / kFactor + 0x8000) >> 16);
        remainder = static_cast<std::int32_t>((std::int64_t{size} * kFactor + 0x8000) >> 16) - size;
    } else {
        // Requested 24 loses 34 / 13 = 2, giving size 22 and remainder 32 / 12 = 2.
        size = requested - (requested + 10) / 13;
        remainder = (size + 10) / 12;
    }
}

}  // namespace OrvRender
