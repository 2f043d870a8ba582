// The FreeType rasterizer: faces from the font data, their size set-up and metrics, glyphs as
// bitmaps or outlines, kerning from the 'kern' table, and names from the 'name' table.
#include "render/or_freetype.h"

#include FT_OUTLINE_H
#include FT_SIZES_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

#include <cstring>
#include <initializer_list>

#include "base/sl_unicode.h"
#include "render/or_engine.h"
#include "render/or_freetype_port.h"

namespace OrvRender {

namespace {

// Result code that openFaceAndSpec reports when FT_Select_Charmap finds no Unicode character map
// in the face.
constexpr std::uint32_t kErrNoUnicodeMap = 0x52450016;
constexpr FT_Fixed kItalicShear = 0x31C3;

// Converts 16.16 to whole units rounding toward positive infinity: adding 0xFFFF before the
// arithmetic shift gives 0x10000 → 1, 0x10001 → 2, and -0x18000 → -1.
std::int32_t RoundUpFixed(std::int64_t v) { return static_cast<std::int32_t>((v + 0xFFFF) >> 16); }
std::int32_t RoundFixed(std::int64_t v) { return static_cast<std::int32_t>(WholePixels(v)); }
// 16.16 product taken in 64 bits so two large operands do not overflow before the shift, truncated
// toward negative infinity; e.g. 0x18000 × 0x20000 gives 0x30000 (1.5 × 2 = 3).
std::int64_t Mul(std::int64_t a, std::int64_t b) { return (a * b) >> 16; }
// 16.16 quotient with a zero divisor giving 0 instead of trapping; e.g. Div(1100, 1000) is
// 0x11999, just under 1.1, because the division truncates.
FT_Fixed Div(std::int64_t a, std::int64_t b) { return b ? static_cast<FT_Fixed>((a << 16) / b) : 0; }

// The engine's transform (y down) as FreeType's matrix (y up).
FT_Matrix ToMatrix(const TTransform& t) {
    // Flipping the y axis on both sides of the transform negates only the two terms that mix x and
    // y, so the diagonal passes through unchanged.
    return FT_Matrix{t.a.v, -t.c.v, -t.b.v, t.d.v};
}

// Exact comparison against 1.0 in 16.16; a matrix off by one unit in any term counts as a real
// transform and takes the copied-glyph path in makeGlyph.
bool IsIdentity(const FT_Matrix& m) { return m.xx == 0x10000 && m.xy == 0 && m.yx == 0 && m.yy == 0x10000; }

// A vector under a matrix as FT_Vector_Transform makes it, each product rounded as FT_MulFix
// rounds, in 64 bits (FreeType's products keep 32 and wrap past them); whether both coordinates
// stay within what 16.16 holds.
bool TransformHeld(std::int64_t& x, std::int64_t& y, const FT_Matrix& m) {
    // Rounds the 16.16 product to nearest with halves away from zero: 0x8000 gives 1, -0x8000
    // gives -1, and -0x7FFF gives 0.
    auto mul = [](std::int64_t a, std::int64_t b) {
        const std::int64_t ab = a * b;
        return (ab + 0x8000 - (ab < 0 ? 1 : 0)) >> 16;
    };
    // Both results are computed from the original x and y before either is written back, since
    // each output needs both inputs.
    const std::int64_t tx = mul(x, m.xx) + mul(y, m.xy), ty = mul(x, m.yx) + mul(y, m.yy);
    x = tx;
    y = ty;
    return HeldAsFixed(x) && HeldAsFixed(y);
}

// Reads through the typeface's reader; a read that memory was too short for is noted on the
// typeface (FreeType sees only a failed read).
unsigned long StreamRead(FT_Stream stream, unsigned long offset, unsigned char* buffer, unsigned long count) {
    // openFace stores the typeface in the stream's descriptor, so every read FreeType makes lands
    // back on this typeface's reader.
    auto* face = static_cast<CFreeTypeTypeface*>(stream->descriptor.pointer);
    OrvBase::TDataReader* reader = &face->reader;
    TError r;
    // Under FreeType's stream convention a call with count 0 is a seek that returns 0 on success,
    // and a read returns the bytes delivered; an offset past the end therefore fails a seek with 1
    // and a read with 0, while an offset equal to the size is still accepted.
    if (offset > static_cast<unsigned long>(reader->size())) return count ? 0 : 1;
    if (count == 0) return 0;  // a seek: 0 is success
    // The read runs only after a successful seek, so r holds whichever step failed first.
    if (!reader->seek(r, static_cast<std::int32_t>(offset)).code()) reader->read(r, static_cast<std::int32_t>(count), buffer);
    // FreeType sees the same failure for a short file as for a short allocation; this flag is what
    // openFace, loadFaceGlyph, loadFaceTable and open inspect to report out of memory instead.
    if (r.code() == OrvBase::kErrNoMemory) face->streamShortOfMemory = true;
    // All or nothing: a partial read reports zero bytes.
    return r.code() ? 0 : count;
}

// Nothing to release: the reader and its data belong to the typeface, not the stream.
void StreamClose(FT_Stream) {}

// Maps an OS/2 weight class onto 0..255 piecewise linearly through 300 → 32, 400 → 64, 700 → 128
// and 800 → 192; e.g. 500 gives 64 + 100 × 64 / 300 = 85, and values at or below 0 give 0.
std::uint32_t WeightOfClass(int w) {
    int v;
    if (w <= 300)
        v = (w > 0 ? w : 0) * 32 / 300;
    else if (w <= 400)
        v = 32 + (w - 300) * 32 / 100;
    else if (w <= 700)
        v = 64 + (w - 400) * 64 / 300;
    else if (w <= 800)
        v = 128 + (w - 700) * 64 / 100;
    else
        v = 192 + ((w < 900 ? w : 900) - 800) * 64 / 100;
    // Class 900 and above reaches 192 + 64 = 256, which is clamped to 255.
    return static_cast<std::uint32_t>(v > 255 ? 255 : v);
}

// The generic family of a PANOSE serif byte: serif, sans-serif or none.
std::uint32_t GenericOf(int value, int highest) {
    // Values 2 to 10 give generic plus serif, 14 gives serif without generic, 11 up to highest
    // give generic alone, and everything else gives nothing; the callers pass 255 for byte 1 and
    // 15 for byte 5.
    if (value >= 2 && value <= 10) return kStyleGeneric | kStyleSerif;
    if (value == 14) return kStyleSerif;
    if (value >= 11 && value <= highest) return kStyleGeneric;
    return 0;
}

// Big-endian 16-bit read; each caller checks beforehand that two bytes lie inside its buffer.
std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Entry i holds the code point for byte 0x80 + i, so the 128 entries cover every byte that
// MacRomanToUnicode does not pass through unchanged.
constexpr std::uint16_t kMacRoman[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

// Owns the FreeType glyphs that makeGlyph copies out of the slot, so each early return frees them;
// because FT_Glyph_To_Bitmap with destroy set replaces the pointer in place, what gets freed is
// the bitmap glyph that took the outline's place.
struct GlyphHolder {
    FT_Glyph glyph = nullptr;
    FT_Glyph unrotated = nullptr;
    ~GlyphHolder() {
        if (glyph) FT_Done_Glyph(glyph);
        if (unrotated) FT_Done_Glyph(unrotated);
    }
};

}  // namespace

// Bytes below 0x80 are their own code points; higher bytes are looked up in kMacRoman.
std::uint16_t MacRomanToUnicode(std::uint8_t byte) { return byte < 0x80 ? byte : kMacRoman[byte - 0x80]; }

// Only four FreeType results get their own engine codes; every other error collapses to
// kErrInvalid, so callers cannot tell stream errors from bad-argument errors.
std::uint32_t TranslateFreeTypeError(FT_Error error) {
    switch (error) {
        case 0: return 0;
        case FT_Err_Unknown_File_Format: return OrvBase::kErrNotThisFormat;
        case FT_Err_Invalid_File_Format: return OrvBase::kErrBadTable;
        case FT_Err_Out_Of_Memory: return OrvBase::kErrNoMemory;
        default: return OrvBase::kErrInvalid;
    }
}

// ---------------------------------------------------------------------------------------------
// Rasterizer and resource

CRasterizer* CreateFreeTypeRasterizer(TError& result) {
    result.set(0);
    auto* rasterizer = new CFreeTypeRasterizer;
    if (!rasterizer) return result.set(OrvBase::kErrNoMemory), nullptr;
    // On failure the FreeType error is translated and nothing is returned, so the caller never
    // sees a rasterizer without a library.
    if (FT_Error e = FreeTypeInit(&rasterizer->library, &rasterizer->memory)) {
        delete rasterizer;
        result.set(TranslateFreeTypeError(e));
        return nullptr;
    }
    return rasterizer;
}

CFreeTypeRasterizer::~CFreeTypeRasterizer() { FreeTypeDone(library, memory); }

CFontResource* CFreeTypeRasterizer::createFontResource(TError& result, CRenderingEngine& engine,
                                                       OrvBase::MData* data) {
    result.set(0);
    // Null or empty data is rejected before FreeType probes it.
    if (!data || data->size() <= 0) return result.set(OrvBase::kErrNotThisFormat), nullptr;
    auto* resource = new CFreeTypeFontResource;
    if (!resource) return result.set(OrvBase::kErrNoMemory), nullptr;
    int count = 1;
    // Face 0 is opened first, and its face count then raises the loop bound; any error stops the
    // loop and discards the whole resource, so a file is taken with all of its faces or not at
    // all.
    for (int i = 0; i < count && !result.code(); ++i) {
        auto* face = new CFreeTypeTypeface(engine);
        if (!face) {
            result.set(OrvBase::kErrNoMemory);
            break;
        }
        if (face->open(result, library, memory, data, i).code()) {
            delete face;
            break;
        }
        // A count of 0 or 1 from the first face ends the loop after that face.
        if (i == 0) count = face->facesInFile();
        // A face that the resource refuses is deleted here; the error it set ends the loop through
        // the loop condition.
        if (resource->addTypeface(result, face).code()) delete face;
    }
    // Finishing without an error but with no typeface added is still a failure.
    if (!result.code() && resource->typefaceCount() == 0) result.set(OrvBase::kErrNoFace);
    if (result.code()) {
        delete resource;
        return nullptr;
    }
    return resource;
}

// ---------------------------------------------------------------------------------------------
// Opening a face

CFreeTypeTypeface::~CFreeTypeTypeface() {
    if (face) FT_Done_Face(face);
    OrvBase::Free(kern_);
}

FT_Error CFreeTypeTypeface::openFace(FT_Face& out) {
    // The flag is saved and cleared so that only short reads during this opening decide its
    // result, then merged back at the end so that an earlier short read is not forgotten by the
    // callers that check it.
    const bool shortBefore = streamShortOfMemory;
    streamShortOfMemory = false;
    OrvBase::MData* data = data_;
    const std::int32_t size = data->size();
    TError r;
    // Readable data, or data not held in one block that spans all of it, goes through the
    // StreamRead stream; only a single memory block covering the whole size is handed to FreeType
    // directly.
    const OrvBase::MData::TMemoryBlock* block = data->canRead() ? nullptr : data->blockAt(r, 0);
    FT_Error error;
    if (!block || !block->data || !block->holds(0, size)) {
        stream.base = nullptr;
        stream.size = static_cast<unsigned long>(size);
        stream.pos = 0;
        stream.descriptor.pointer = this;
        stream.read = StreamRead;
        stream.close = StreamClose;
        FT_Open_Args args{};
        args.flags = FT_OPEN_STREAM;
        args.stream = &stream;
        error = FT_Open_Face(library_, &args, faceIndex_, &out);
    } else {
        error = FT_New_Memory_Face(library_, block->data, size, faceIndex_, &out);
    }
    // A face that opens with no family name is treated as one made on short memory, so it is not
    // used.
    if (!error && (!out->family_name || !out->family_name[0])) error = FT_Err_Out_Of_Memory;
    // A failure after a read that memory was too short for is reported as out of memory instead of
    // FreeType's own stream code.
    if (error && streamShortOfMemory) error = FT_Err_Out_Of_Memory;
    streamShortOfMemory = streamShortOfMemory || shortBefore;
    return error;
}

TError CFreeTypeTypeface::open(TError& result, FT_Library library, FT_Memory memory, OrvBase::MData* data,
                               int index) {
    // FreeType goes on without some of what a failed allocation or read would have given it: a
    // face opened on short memory is not made.
    TFreeTypeAllocationLatch latch(memory);
    // Only short reads during this opening count toward the out-of-memory result.
    streamShortOfMemory = false;
    openFaceAndSpec(result, library, data, index);
    // FreeType may succeed even after an allocation or a read failed, so a tripped latch or a
    // short read turns success into kErrNoMemory.
    if (!result.code() && (latch.tripped() || streamShortOfMemory)) result.set(OrvBase::kErrNoMemory);
    return result;
}

TError CFreeTypeTypeface::openFaceAndSpec(TError& result, FT_Library library, OrvBase::MData* data, int index) {
    result.set(0);
    // Data, library and index are kept so that usableFace can open the same face again later, and
    // the reader is opened because StreamRead reads through it.
    reader.open(data);
    library_ = library;
    data_ = data;
    faceIndex_ = index;
    TError r;
    FT_Error error = openFace(face);
    // Data too short for any of the formats fails FreeType's probing with a stream error: the
    // data is not FreeType's (a later face of a file FreeType took keeps the error).
    if (index == 0 && (error == FT_Err_Invalid_Stream_Operation || error == FT_Err_Invalid_Stream_Seek ||
                       error == FT_Err_Invalid_Stream_Skip || error == FT_Err_Invalid_Stream_Read ||
                       error == FT_Err_Invalid_Frame_Operation || error == FT_Err_Invalid_Frame_Read))
        error = FT_Err_Unknown_File_Format;
    if (error) return result.set(TranslateFreeTypeError(error)), result;
    // The engine looks glyphs up by Unicode code point only, so a face without a Unicode map is
    // refused.
    if (FT_Select_Charmap(face, FT_ENCODING_UNICODE)) return result.set(kErrNoUnicodeMap), result;
    // A face without units per em would divide by zero in every size computation.
    if (face->units_per_EM == 0) return result.set(OrvBase::kErrBadTable), result;
    faceCount = static_cast<int>(face->num_faces);
    sfnt = FT_IS_SFNT(face);

    const std::int32_t upem = face->units_per_EM;
    const auto* os2 = sfnt ? static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2)) : nullptr;
    // FreeType marks an absent OS/2 table by setting its version to 0xFFFF, so that value takes
    // the branch that uses the face's own ascender and descender.
    if (os2 && os2->version != 0xFFFF) {
        // Line height relative to the em, (upem + line gap) / upem; e.g. upem 2048 with gap 0
        // gives exactly 0x10000.
        lineHeightFactor = TFixed::fromRaw(Div(upem + os2->sTypoLineGap, upem));
        if (lineHeightFactor.v == 0x13300) lineHeightFactor.v = 0x13340;
        // Win ascent and descent as fractions of the em; e.g. 1854 at upem 2048 gives 0xE7C0
        // (about 0.905).
        ascentRatio = TFixed::fromRaw(Div(os2->usWinAscent, upem));
        descentRatio = TFixed::fromRaw(Div(os2->usWinDescent, upem));
    } else {
        // Clearing os2 makes the style block below skip the table for version 0xFFFF too.
        os2 = nullptr;
        // FreeType's descender is negative below the baseline, so it is negated to keep
        // descentRatio positive like the OS/2 value.
        ascentRatio = TFixed::fromRaw(Div(face->ascender, upem));
        descentRatio = TFixed::fromRaw(Div(-face->descender, upem));
    }

    spec.setFamilyLatin1(face->family_name);
    spec.style = 0;
    if (face->style_flags & FT_STYLE_FLAG_ITALIC) spec.style |= kStyleItalic;
    // 128 is what WeightOfClass gives for class 700, so a bold flag and a 700 weight class produce
    // the same weight bits.
    if (face->style_flags & FT_STYLE_FLAG_BOLD) spec.style |= 128;
    if (FT_IS_FIXED_WIDTH(face)) spec.style |= kStyleFixedPitch;
    if (face->style_name) styleName_.assignLatin1(r, face->style_name);
    if (os2) {
        // A nonzero OS/2 weight class replaces whatever weight the bold flag set; the other style
        // bits are kept.
        if (os2->usWeightClass) spec.style = (spec.style & ~kStyleWeightMask) | WeightOfClass(os2->usWeightClass);
        const FT_Byte* panose = os2->panose;
        // Family kind 2 takes its generic family from byte 1 over the whole byte range, kind 3
        // adds cursive, and kind 4 adds fantasy and takes its generic family from byte 5 limited
        // to 15.
        if (panose[0] == 2) spec.style |= GenericOf(panose[1], 255);
        if (panose[0] == 3) spec.style |= kStyleCursive;
        if (panose[0] == 4) spec.style |= kStyleFantasy | GenericOf(panose[5], 15);
    }
    // The face is taken to cover the whole Unicode range, from 0 to 0x10FFFF.
    firstCode = 0;
    endCode = 0x10FFFF;
    // readKerning returns false only when the copy of the 'kern' table could not be allocated; an
    // absent table is not an error.
    if (!readKerning()) return result.set(OrvBase::kErrNoMemory), result;
    probeScriptCoverage();
    // The shaper's set-up result becomes the result of the whole opening.
    return shaperProvider.setUp(result, *this, face, this);
}

// FreeType's objects that an out-of-memory went through are not used again: before its next
// glyph the face is opened anew from its data, with its Unicode map, size and transform (the
// character map, tables and names read at the first opening do not change). The new face is made
// whole before the old one goes: when memory runs short on the way (FreeType may go on without
// what it could not allocate or read), the new face is dropped and the old one stays as it was,
// with its size, for what reads it without loading glyphs (kerning, tables).
FT_Error CFreeTypeTypeface::usableFace() {
    // A face that no failure has touched is used as it is, at no cost.
    if (!faceBroken_) return 0;
    TFreeTypeAllocationLatch latch(face->memory);
    const bool shortBefore = streamShortOfMemory;
    streamShortOfMemory = false;
    FT_Face fresh = nullptr;
    FT_Error error = openFace(fresh);
    // The fresh face needs its Unicode map selected again, or glyphIndex values would no longer
    // apply to it; a failure here is reported as an invalid charmap.
    if (!error && FT_Select_Charmap(fresh, FT_ENCODING_UNICODE)) error = FT_Err_Invalid_CharMap_Handle;
    // Size and transform are restored only after prepare has run once; before that, prepare itself
    // sets them on whatever face is current.
    if (!error && prepared_) {
        // Only an out-of-memory from the size request stops the swap; other size errors leave the
        // fresh face in use.
        if (requestSize(fresh) == FT_Err_Out_Of_Memory) error = FT_Err_Out_Of_Memory;
        applyTransform(fresh);
    }
    if (!error && (latch.tripped() || streamShortOfMemory)) error = FT_Err_Out_Of_Memory;
    streamShortOfMemory = streamShortOfMemory || shortBefore;
    // On any error the old face stays and faceBroken_ stays set, so the next glyph tries again.
    if (error) {
        if (fresh) FT_Done_Face(fresh);
        return error;
    }
    FT_Done_Face(face);
    face = fresh;
    faceBroken_ = false;
    return 0;
}

// Returns FreeType's error for loading one glyph, first replacing a broken face; a failed
// allocation or short read during either step marks the face broken and reports out of memory even
// if FreeType itself succeeded.
int CFreeTypeTypeface::loadFaceGlyph(std::uint32_t glyph, std::int32_t loadWith) {
    TFreeTypeAllocationLatch latch(face->memory);
    const bool shortBefore = streamShortOfMemory;
    streamShortOfMemory = false;
    FT_Error error = usableFace();
    if (!error) error = FT_Load_Glyph(face, glyph, loadWith);
    if (latch.tripped() || streamShortOfMemory) {
        faceBroken_ = true;
        error = FT_Err_Out_Of_Memory;
    }
    streamShortOfMemory = streamShortOfMemory || shortBefore;
    return error;
}

// Same as FT_Load_Sfnt_Table except that a failure caused by a short read is reported as out of
// memory; it does not mark the face broken, since tables are read without FreeType's glyph
// objects.
int CFreeTypeTypeface::loadFaceTable(std::uint32_t tag, std::uint8_t* buffer, unsigned long* length) {
    const bool shortBefore = streamShortOfMemory;
    streamShortOfMemory = false;
    FT_Error error = FT_Load_Sfnt_Table(face, tag, 0, buffer, length);
    if (error && streamShortOfMemory) error = FT_Err_Out_Of_Memory;
    streamShortOfMemory = streamShortOfMemory || shortBefore;
    return error;
}

void CFreeTypeTypeface::applyTransform(FT_Face target) {
    // With synthetic italic off the matrix is the identity, which also removes a shear set by an
    // earlier prepare.
    FT_Matrix shear{0x10000, spec.request.syntheticItalic ? kItalicShear : 0, 0, 0x10000};
    FT_Set_Transform(target, &shear, nullptr);
}

// The 'kern' table as FreeType 2.12 uses it (checked against its FT_Get_Kerning): at most 32
// subtables; a subtable of 14 bytes or fewer ends the walk, one running past the table is cut at
// its end; only format 0 subtables whose coverage's low two bits are 01 (horizontal, not minimum
// values; the other bits do not matter) are searched, their pairs clipped to the subtable, sorted
// when every pair key ascends.
bool CFreeTypeTypeface::readKerning() {
    // Only sfnt faces have a 'kern' table to read; other faces keep no subtables.
    if (!sfnt) return true;
    FT_ULong length = 0;
    // The first call only asks for the length; fewer than 4 bytes cannot hold the header, and
    // anything above 0x7FFFFFFF cannot be passed to Alloc as an int.
    if (FT_Load_Sfnt_Table(face, TTAG_kern, 0, nullptr, &length) || length < 4 || length > 0x7FFFFFFF) {
        return true;  // no table: nothing kerns
    }
    // A table that memory is too short for is not taken as missing: the face is not made (a read
    // that failed for want of memory is seen by open).
    kern_ = static_cast<std::uint8_t*>(OrvBase::Alloc(static_cast<int>(length)));
    if (!kern_) return false;
    // If the second load fails, the buffer stays allocated but no subtable is recorded, so nothing
    // kerns.
    if (FT_Load_Sfnt_Table(face, TTAG_kern, 0, kern_, &length)) return true;
    kernLength_ = static_cast<std::int32_t>(length);
    const std::uint8_t* p = kern_;
    const std::uint8_t* limit = kern_ + length;
    // The header is a 16-bit version followed by the subtable count; each subtable starts with
    // 16-bit version, length and coverage fields.
    int tables = Be16(p + 2);
    if (tables > 32) tables = 32;
    p += 4;
    for (int n = 0; n < tables; ++n) {
        // Six bytes are needed to read a subtable's header at all.
        if (limit - p < 6) break;
        const std::int32_t subLength = Be16(p + 2);
        const std::uint16_t coverage = Be16(p + 4);
        if (subLength <= 14) break;
        const std::uint8_t* end = p + subLength > limit ? limit : p + subLength;
        // The format 0 header is 14 bytes from the subtable start (6 common bytes, then pair
        // count, search range, entry selector and range shift), so the pairs begin at p + 14.
        if ((coverage & 0xFF03) == 0x0001 && end - p >= 14) {
            std::int32_t count = Be16(p + 6);
            // Each pair takes 6 bytes (left, right, value); e.g. a 26-byte subtable has room for
            // (26 − 14) / 6 = 2 pairs whatever its count claims.
            const std::int32_t room = static_cast<std::int32_t>((end - (p + 14)) / 6);
            if (count > room) count = room;
            bool sorted = true;
            const std::uint8_t* q = p + 14;
            for (std::int32_t i = 1; i < count && sorted; ++i) {
                // The key puts the left glyph above the right, so key order is left-glyph order
                // first; equal neighbouring keys still count as sorted because only a decrease
                // clears the flag.
                const std::uint32_t a = static_cast<std::uint32_t>(Be16(q + 6 * (i - 1))) << 16 | Be16(q + 6 * (i - 1) + 2);
                const std::uint32_t b = static_cast<std::uint32_t>(Be16(q + 6 * i)) << 16 | Be16(q + 6 * i + 2);
                if (b < a) sorted = false;
            }
            // The pairs are recorded as an offset into kern_, together with the clipped count and
            // the sorted flag, for kernsAsLeft.
            kernTables_[kernTableCount_++] = {static_cast<std::int32_t>(q - kern_), count, sorted};
        }
        // A subtable that runs past the table is the last one read.
        if (p + subLength > limit) break;
        p += subLength;
    }
    return true;
}

// Reports whether a glyph index appears as the left glyph of any pair in a searched subtable;
// makeGlyph sets kFaceKerning from this, and a face without sfnt tables reports every glyph.
bool CFreeTypeTypeface::kernsAsLeft(std::int32_t index) const {
    if (!sfnt) return true;
    for (int t = 0; t < kernTableCount_; ++t) {
        const TKernTable& table = kernTables_[t];
        const std::uint8_t* pairs = kern_ + table.pairs;
        if (table.sorted) {
            std::int32_t lo = 0, hi = table.count;
            // Lower-bound search on the left glyph alone is valid because sorting by the combined
            // key also sorts by left glyph; lo ends at the first pair whose left glyph is not
            // below index.
            while (lo < hi) {
                const std::int32_t mid = (lo + hi) / 2;
                if (Be16(pairs + 6 * mid) < index)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            if (lo < table.count && Be16(pairs + 6 * lo) == index) return true;
        } else {
            // An unsorted subtable is scanned from start to end.
            for (std::int32_t i = 0; i < table.count; ++i)
                if (Be16(pairs + 6 * i) == index) return true;
        }
    }
    return false;
}

std::int32_t CFreeTypeTypeface::kerningOf(std::int32_t left, std::int32_t right) const {
    // Index 0 is FreeType's missing glyph, which never kerns.
    if (left == 0 || right == 0) return 0;
    FT_Vector v;
    if (FT_Get_Kerning(face, static_cast<FT_UInt>(left), static_cast<FT_UInt>(right), FT_KERNING_DEFAULT, &v) ||
        v.x == 0)
        return 0;
    // FT_KERNING_DEFAULT gives the distance in 26.6; × 1024 makes it 16.16 (e.g. 64 → 0x10000, one
    // pixel), which is then scaled by unitAdvance and saturated to 32 bits.
    return Saturate(Mul(static_cast<std::int64_t>(v.x) * 1024, unitAdvance));
}

// ---------------------------------------------------------------------------------------------
// Sizes and metrics

OrvBase::TDataReader* CFreeTypeTypeface::dataReader() {
    TError r;
    // Each caller gets the shared reader rewound to the start; StreamRead seeks this same reader
    // on every read.
    reader.seek(r, 0);
    return &reader;
}

std::int32_t CFreeTypeTypeface::glyphIndex(std::int32_t code) {
    if (code < 0) {
        // A negative code carries a glyph index directly: bits 16 to 30 name the owning typeface
        // and the low 16 bits are the index. E.g. 0x80030041 with serial 3 gives 0x41; a code from
        // another typeface gives 0, not found.
        const std::int32_t owner = (code >> 16) & 0x7FFF;
        return owner == serial ? (code & 0xFFFF) : 0;
    }
    // A direct-mapped cache: each code has one slot chosen by its value modulo kIndexSlots, and a
    // different code landing in that slot replaces the entry. Entries stay valid when usableFace
    // reopens the face, because the reopened face is built from the same data.
    const auto slot = static_cast<std::uint32_t>(code) % kIndexSlots;
    if (indexCode_[slot] != code) {
        index_[slot] = static_cast<std::int32_t>(FT_Get_Char_Index(face, static_cast<FT_ULong>(code)));
        indexCode_[slot] = code;
    }
    return index_[slot];
}

void CFreeTypeTypeface::releaseSize() {
    if (face && face->size) FT_Done_Size(face->size);
}

// Asks for a nominal size in 26.6. The size shifted left 16 is 16.16, Mul by widthFactor keeps
// 16.16, and the shift right by 10 gives 26.6; e.g. size 12 with widthFactor 0x10000 gives width
// and height of 768 each.
FT_Error CFreeTypeTypeface::requestSize(FT_Face target) {
    const std::int64_t pixels = spec.request.size;
    FT_Size_RequestRec request{};
    request.type = FT_SIZE_REQUEST_TYPE_NOMINAL;
    request.width = static_cast<FT_Long>(Mul(pixels << 16, spec.request.widthFactor) >> 10);
    request.height = static_cast<FT_Long>(pixels << 6);
    return FT_Request_Size(target, &request);
}

FT_Error CFreeTypeTypeface::ensureSize() {
    // An existing size is left unchanged and is not requested again; prepare calls requestSize
    // itself in that case.
    if (face->size) return 0;
    FT_Size size = nullptr;
    if (FT_Error e = FT_New_Size(face, &size)) return e;
    if (FT_Error e = FT_Activate_Size(size)) return e;
    return requestSize(face);
}

void CFreeTypeTypeface::mapSize(std::int32_t requested, std::int32_t& size, std::int32_t& remainder) {
    // Finds the size whose line height, size × lineHeightFactor, comes to the requested value, and
    // the remainder that line height adds beyond it; e.g. requested 30 with factor 0x18000 (1.5)
    // gives size 20 and remainder 10.
    size = RoundFixed(Div(static_cast<std::int64_t>(requested) << 16, lineHeightFactor.v));
    remainder = RoundFixed(static_cast<std::int64_t>(size) * lineHeightFactor.v) - size;
}

void CFreeTypeTypeface::prepare(CRenderingEngine&) {
    const TInstanceRequest& request = spec.request;
    const std::int32_t upem = face->units_per_EM;
    // verticalSize per font unit, so a value in font units times scale is 16.16, as the underline
    // and average-advance lines below use it.
    scale = static_cast<FT_Fixed>(verticalSize / upem);

    renderMode = request.renderMode;
    // Modes 0 and 3 both fall back to 4-bit grey.
    if (renderMode == 0 || renderMode == 3) renderMode = kModeGrey4;
    // Outline requests render 8-bit grey unless mono was asked for.
    if ((request.flags & kRequestOutlineGlyphs) && renderMode != kModeMono) renderMode = kModeGrey8;

    // Embedded bitmaps are never used; glyphs always come from scaled outlines.
    loadFlags = FT_LOAD_NO_BITMAP;
    const std::int32_t hinting = request.hinting ? request.hinting : defaultHinting;
    if (renderMode == kModeMono) {
        // Mono takes its hinting from the second byte (0x100 none, 0x200 or 0x300 the auto-hinter,
        // otherwise FreeType's default mono hinting); grey modes take it from the low byte (1
        // none, 2 light, 3 the auto-hinter).
        const std::int32_t second = hinting & 0xFF00;
        if (second == 0x100)
            loadFlags |= FT_LOAD_TARGET_MONO | FT_LOAD_NO_HINTING;
        else if (second == 0x200 || second == 0x300)
            loadFlags |= FT_LOAD_TARGET_MONO | FT_LOAD_FORCE_AUTOHINT;
        else
            loadFlags |= FT_LOAD_TARGET_MONO;
    } else {
        switch (hinting & 0xFF) {
            case 1: loadFlags |= FT_LOAD_NO_HINTING; break;
            case 2: loadFlags |= FT_LOAD_TARGET_LIGHT; break;
            case 3: loadFlags |= FT_LOAD_FORCE_AUTOHINT; break;
            default: break;
        }
    }

    // A face without a weight counts as 64, the value WeightOfClass gives for class 400.
    const int faceWeight = spec.weight() ? spec.weight() : 64;
    const int synthetic = static_cast<int>(request.flags & kRequestWeightMask);
    emboldenStrength = 0;
    if (synthetic > faceWeight) {
        // 32 per step of weight the request adds; e.g. face 64 asked for 128 gives 2048.
        emboldenStrength = (synthetic - faceWeight) * 32;
        // Faces with bit 0x80 of their weight set are never emboldened by more than 2048.
        if ((faceWeight & 0x80) && emboldenStrength > 2048) emboldenStrength = 2048;
    }

    TFreeTypeAllocationLatch latch(face->memory);
    streamShortOfMemory = false;
    // A face that could not be opened anew still takes the size: its glyphs are not loaded
    // before it is (the next glyph tries again), but its kerning and the shaper read the size.
    usableFace();
    // A face without a size gets a new one; otherwise the current size is requested again with the
    // new request values.
    if (!face->size) ensureSize();
    else requestSize(face);
    // Applied on every prepare because synthetic italic can change between requests.
    applyTransform(face);
    // From now on usableFace restores size and transform whenever it reopens the face.
    prepared_ = true;

    residualMatrix = ToMatrix(residual);
    // The residual translation goes from 16.16 to 26.6 by a shift of 10, with y negated for
    // FreeType's upward axis.
    residualDelta = FT_Vector{residual.tx.v >> 10, -(residual.ty.v >> 10)};
    rotationMatrix = ToMatrix(rotation);
    if (request.flags & kRequestOutlineGlyphs)
        flags |= kWantsInstanceData;
    else
        flags &= ~kWantsInstanceData;

    metrics.clear();
    const std::int64_t vs = verticalSize;
    metrics.v[TFontMetrics::kSize] = RoundFixed(vs);
    // Both rounded up; e.g. verticalSize 12 px with ascentRatio 0xE7C0 is about 10.86 px, which
    // gives an ascent of 11.
    metrics.v[TFontMetrics::kAscent] = RoundUpFixed(Mul(vs, ascentRatio.v));
    metrics.v[TFontMetrics::kDescent] = RoundUpFixed(Mul(vs, descentRatio.v));
    if (face->size) {
        // FreeType's size metrics are 26.6, and the division truncates toward zero.
        metrics.v[TFontMetrics::kDesignAscent] = static_cast<std::int32_t>(face->size->metrics.ascender / 64);
        metrics.v[TFontMetrics::kDesignDescent] = static_cast<std::int32_t>(-face->size->metrics.descender / 64);
    }
    // FreeType's underline position is negative below the baseline, so the offset to the line's
    // centre in font units is −position − thickness / 2 (e.g. −100 and 50 give 75), scaled to
    // 16.16 by scale.
    std::int32_t underline = RoundFixed(
        static_cast<std::int64_t>(-face->underline_position - face->underline_thickness / 2) * scale);
    // The underline is never put on or above the baseline: offsets below 1 become 1.
    metrics.v[TFontMetrics::kUnderlineOffset] = underline < 1 ? 1 : underline;
    metrics.v[TFontMetrics::kUnderlineThickness] = RoundUpFixed(static_cast<std::int64_t>(face->underline_thickness) * scale);
    // The line height beyond the size; e.g. 20 px with factor 0x18000 gives 30 − 20 = 10.
    const std::int32_t gap = RoundFixed(Mul(vs, lineHeightFactor.v)) - metrics.v[TFontMetrics::kSize];
    applySizeRemainder(gap, 0, false);
    if (metrics.v[TFontMetrics::kSpaceAbove] > 0) {
        // When there is space above the line, 'j' is loaded to measure how far a descender reaches
        // below the baseline.
        const FT_UInt j = FT_Get_Char_Index(face, 0x6A);
        if (j && loadFaceGlyph(j, loadFlags) == 0 && face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
            FT_BBox box;
            FT_Outline_Get_CBox(&face->glyph->outline, &box);
            // yMin is 26.6 and negative below the baseline; e.g. −200 gives (56 + 200) / 64 = 4
            // px, so a descent of 3 gets one pixel taken from the ascent.
            if (metrics.v[TFontMetrics::kDescent] < (56 - box.yMin) / 64) {
                --metrics.v[TFontMetrics::kAscent];
                ++metrics.v[TFontMetrics::kDescent];
            }
        }
    }

    // The em and space advances exact, in 64 bits (a blank refuses one that 16.16 cannot hold);
    // a space metric past 32 bits refuses the size.
    const std::int64_t u = unitAdvance;
    emAdvance = u * WholePixels(Mul(horizontalSize, u));
    // The space defaults to half the horizontal size, in the same exact form as the em.
    spaceAdvance = u * WholePixels(Mul(horizontalSize / 2, u));
    const FT_UInt space = FT_Get_Char_Index(face, 0x20);
    // A space glyph with a positive advance replaces the default; loading it can mark the face
    // broken like any glyph load.
    if (space && loadFaceGlyph(space, loadFlags) == 0 && face->glyph->advance.x > 0) {
        // 26.6 × 1024 is 16.16; adding 0x8000 and masking rounds it to a whole pixel, e.g. 320 (5
        // px) stays 5.0.
        const std::int64_t advance = static_cast<std::int64_t>(face->glyph->advance.x) * 1024 + 0x8000;
        spaceAdvance = Mul(advance & ~0xFFFFll, u);
    }
    const bool fixedPitch = (request.flags & kRequestFixedPitch) != 0;
    // Fixed pitch widens the cell by a fifth, e.g. 10 px becomes 12.
    const std::int64_t spaceMetric = WholePixels(fixedPitch ? spaceAdvance * 6 / 5 : spaceAdvance);
    // The size stays usable with the saturated value, and sizeError records the overflow.
    if (spaceMetric != Saturate(spaceMetric)) sizeError = OrvBase::kErrTransformElement;
    metrics.v[TFontMetrics::kSpaceAdvance] = Saturate(spaceMetric);
    if (fixedPitch) {
        // A fixed-pitch face's widest advance is its cell.
        metrics.v[TFontMetrics::kMaxAdvance] = metrics.v[TFontMetrics::kSpaceAdvance];
    } else if (face->size) {
        // FreeType's max_advance is 26.6, rounded up to whole pixels.
        metrics.v[TFontMetrics::kMaxAdvance] = static_cast<std::int32_t>((face->size->metrics.max_advance + 63) >> 6);
    }
    metrics.v[TFontMetrics::kAverageAdvance] = metrics.v[TFontMetrics::kSpaceAdvance];
    // The OS/2 average width in font units is scaled to 16.16 and rounded up; fixed pitch keeps
    // the cell instead.
    if (!fixedPitch && os2Average() > 0)
        metrics.v[TFontMetrics::kAverageAdvance] = RoundUpFixed(static_cast<std::int64_t>(os2Average()) * scale);
    // Metrics measured on short memory (a glyph that could not be loaded) are made again before
    // the next glyph.
    prepareSpoiled_ = latch.tripped() || streamShortOfMemory;
    // Marking the face broken makes the next glyph reopen it before prepare runs again.
    if (prepareSpoiled_) faceBroken_ = true;
}

std::int32_t CFreeTypeTypeface::os2Average() const {
    if (!sfnt) return 0;
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    // A version of 0xFFFF is FreeType's sign that the OS/2 table is absent.
    return os2 && os2->version != 0xFFFF ? os2->xAvgCharWidth : 0;
}

// ---------------------------------------------------------------------------------------------
// Glyphs

namespace {

// FreeType's outline as the engine's, y flipped.
TError CopyOutline(TError& result, const FT_Outline& o, COutline& out) {
    int first = 0;
    for (int c = 0; c < o.n_contours && !result.code(); ++c) {
        // FreeType's contour ends are inclusive point indices, so each contour spans first through
        // last.
        const int last = o.contours[c];
        TOutlinePoint* points = nullptr;
        const int count = last - first + 1;
        // A contour end that does not move forward stops the copy.
        if (count <= 0) break;
        auto* buffer = static_cast<TOutlinePoint*>(OrvBase::Alloc(count * static_cast<int>(sizeof(TOutlinePoint))));
        if (!buffer) return result.set(OrvBase::kErrNoMemory), result;
        points = buffer;
        for (int i = 0; i < count; ++i) {
            const int tag = o.tags[first + i];
            // FreeType's tag bit 0 marks an on-curve point and bit 1 a cubic control point, with
            // any other point conic; these become kinds 0, 2 and 1 in that order, and y is negated
            // for the engine's downward axis.
            points[i] = {static_cast<std::int32_t>(o.points[first + i].x),
                         static_cast<std::int32_t>(-o.points[first + i].y), (tag & 1) ? 0 : (tag & 2) ? 2 : 1};
        }
        out.appendContour(result, points, count);
        // The point buffer is freed as soon as its contour has been appended.
        OrvBase::Free(buffer);
        first = last + 1;
    }
    return result;
}

// An 8-bit grey bitmap cropped to the pixels above 31, as a map (mode 4: 4 bits per pixel).
TIntensityMap* GreyMap(TError& result, const FT_Bitmap& b, bool fourBit, std::int32_t& left, std::int32_t& top,
                       std::int32_t& width, std::int32_t& height) {
    // Each row is scanned from both ends only as far as the columns already known to hold ink,
    // and between them only until its first ink.
    const int w = static_cast<int>(b.width);
    // The bounds start empty (x0 past the right edge, x1 before the left), and x1 staying below 0
    // means no row had ink.
    int x0 = w, x1 = -1, y0 = static_cast<int>(b.rows), y1 = -1;
    for (int y = 0; y < static_cast<int>(b.rows); ++y) {
        const std::uint8_t* row = b.buffer + y * b.pitch;
        int x = 0;
        while (x < x0 && row[x] <= 31) ++x;
        if (x < x0) x0 = x;
        int r = w - 1;
        while (r > x1 && row[r] <= 31) --r;
        if (r > x1) x1 = r;
        bool ink = false;
        // Ink anywhere between the row's two stopping points makes the row count toward the
        // vertical bounds.
        for (int k = x; k <= r && !ink; ++k) ink = row[k] > 31;
        if (ink) {
            if (y < y0) y0 = y;
            y1 = y;
        }
    }
    // A blank bitmap gives no map and leaves result untouched, so callers can tell a blank glyph
    // from a failure.
    if (x1 < 0) {
        left = top = width = height = 0;
        return nullptr;
    }
    // left and top arrive as the bitmap's origin and are moved to the crop's corner.
    left += x0;
    top += y0;
    width = x1 - x0 + 1;
    height = y1 - y0 + 1;
    // Four-bit rows pack two pixels per byte, e.g. a width of 5 needs 3 bytes.
    const std::int32_t stride = fourBit ? (width + 1) / 2 : width;
    TIntensityMap* map = TIntensityMap::create(result, fourBit ? 3 : 7, width, height, stride, nullptr);
    if (!map) return nullptr;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = b.buffer + (y0 + y) * b.pitch + x0;
        std::uint8_t* out = map->data + y * stride;
        if (fourBit) {
            std::memset(out, 0, static_cast<std::size_t>(stride));
            // Each pixel keeps its top four bits; even columns go in the high nibble, e.g. 0xB7 at
            // x = 0 contributes 0xB0.
            for (int x = 0; x < width; ++x) out[x / 2] |= static_cast<std::uint8_t>((row[x] >> 4) << ((x & 1) ? 0 : 4));
        } else {
            std::memcpy(out, row, static_cast<std::size_t>(width));
        }
    }
    return map;
}

}  // namespace

CGlyph* CFreeTypeTypeface::createGlyph(TError& result, CRenderingEngine& engine, std::int32_t code, int hPhase, int vPhase,
                                       std::uint32_t& handledEffects) {
    // The latch spans prepare as well as glyph making, so a failure in either throws the glyph
    // away.
    TFreeTypeAllocationLatch latch(face->memory);
    streamShortOfMemory = false;
    // Metrics made on short memory are measured again before a glyph is made.
    if (prepareSpoiled_) prepare(engine);
    CGlyph* glyph = prepareSpoiled_ ? nullptr : makeGlyph(result, engine, code, hPhase, vPhase, handledEffects);
    // FreeType met a failed allocation or read: whatever it made is not used, nor is the face again.
    if (latch.tripped() || streamShortOfMemory) {
        faceBroken_ = true;
        delete glyph;
        glyph = nullptr;
        result.set(OrvBase::kErrNoMemory);
    }
    return glyph;
}

CGlyph* CFreeTypeTypeface::makeGlyph(TError& result, CRenderingEngine& engine, std::int32_t code, int hPhase, int vPhase,
                                     std::uint32_t& handledEffects) {
    result.set(0);
    // Within the OpenVG context, effects 0x1200 to 0x1900 become image glyphs; elsewhere only
    // effect 0x1A00 goes the outline route.
    const std::uint32_t effect = spec.request.flags & kRequestEffectMask;
    // For the OpenVG context: surround effects make image glyphs, everything else path glyphs.
    const bool openVG = (spec.request.flags & kRequestOutlineGlyphs) != 0;
    const bool imageGlyph = openVG && effect >= 0x1200 && effect <= 0x1900;
    const bool outlineRoute = openVG ? !imageGlyph : effect == 0x1A00;

    // Small caps scales residualMatrix for a single glyph; the destructor puts the saved matrix
    // back on every return.
    const FT_Matrix savedResidual = residualMatrix;
    struct Restore {
        FT_Matrix& target;
        FT_Matrix value;
        ~Restore() { target = value; }
    } restore{residualMatrix, savedResidual};
    // A code whose uppercase form differs is drawn as that uppercase glyph at 0.75 (0xC000) of the
    // residual transform.
    if (syntheticSmallCaps && code >= 0) {
        const auto upper = static_cast<std::int32_t>(OrvBase::TChar(static_cast<std::uint32_t>(code)).toUpper());
        if (upper != code) {
            code = upper;
            residualMatrix.xx = FT_MulFix(residualMatrix.xx, 0xC000);
            residualMatrix.xy = FT_MulFix(residualMatrix.xy, 0xC000);
            residualMatrix.yx = FT_MulFix(residualMatrix.yx, 0xC000);
            residualMatrix.yy = FT_MulFix(residualMatrix.yy, 0xC000);
        }
    }

    const std::int32_t index = glyphIndex(code);
    // A code without a glyph fails here, before the face is reopened or resized.
    if (index == 0) return result.set(OrvBase::kErrNotFound), nullptr;
    // In order: replace a broken face, make sure a size exists, then load, since the glyph's scale
    // comes from the active size.
    FT_Error error = usableFace();
    if (!error) error = ensureSize();
    if (!error) error = FT_Load_Glyph(face, static_cast<FT_UInt>(index), loadFlags);
    if (error) return result.set(TranslateFreeTypeError(error)), nullptr;
    FT_GlyphSlot slot = face->glyph;
    FT_Pos growth = 0;
    if (emboldenStrength) {
        // Two private-use code points in two named families are left as drawn.
        const bool exempt = (code == 0xF3FE || code == 0xF402) && (spec.family.compareUtf8("FernAlpha Sans", false) == 0 ||
                                                                   spec.family.compareUtf8("FernAlpha Sans Condensed", false) == 0);
        if (!exempt) {
            const FT_Pos before = slot->advance.x;
            if ((error = FreeTypeEmbolden(slot, emboldenStrength))) return result.set(TranslateFreeTypeError(error)), nullptr;
            // The advance the emboldening added, in 26.6.
            growth = slot->advance.x - before;
        }
        // Set to 255 whenever emboldening is requested, exempt glyphs included.
        handledEffects = 255;
    }
    const bool rotated = !IsIdentity(rotationMatrix);
    const std::int32_t cell = metrics.v[TFontMetrics::kSpaceAdvance];
    // A request for fixed pitch without a positive cell behaves as proportional.
    const bool fixedPitch = (spec.request.flags & kRequestFixedPitch) && cell > 0;
    const FT_Render_Mode mode = renderMode == kModeMono ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL;
    TGlyphMetrics m;
    std::int32_t second[5] = {};
    TIntensityMap* map = nullptr;
    COutline* outline = nullptr;
    // A bitmap from FreeType as the glyph's image: grey ones cropped (4 bits in mode 4), mono
    // ones as they are.
    auto takeBitmap = [&](const FT_Bitmap& b, int left, int top) -> bool {
        m.left = left;
        // FreeType's bitmap top counts upward from the baseline, the engine's downward.
        m.top = -top;
        if (b.pixel_mode == FT_PIXEL_MODE_GRAY) {
            map = GreyMap(result, b, renderMode == kModeGrey4, m.left, m.top, m.width, m.height);
            if (!map && result.code()) return false;
            // A blank grey glyph gets a zero origin along with its zero size.
            if (!map) m.left = m.top = 0;
        } else if (b.width > 0 && b.rows > 0) {
            m.width = static_cast<std::int32_t>(b.width);
            m.height = static_cast<std::int32_t>(b.rows);
            // A mono bitmap of zero width or height makes no map and still succeeds.
            map = TIntensityMap::create(result, 0, m.width, m.height, b.pitch, b.buffer);
            if (!map) return false;
        }
        return true;
    };
    GlyphHolder held;
    // The glyph is rendered straight from the slot only when no step below would move or reshape
    // it.
    if (!outlineRoute && !rotated && !fixedPitch && !hPhase && !vPhase && IsIdentity(residualMatrix) &&
        !residualDelta.x && !residualDelta.y) {
        // Nothing moves the glyph: FreeType renders it in its slot, as a glyph copy would.
        const std::int64_t advance = ((static_cast<std::int64_t>(slot->advance.x) << 10) + 0x8000) & ~0xFFFFll;
        if (!HeldAsFixed(advance)) return result.set(OrvBase::kErrTransformElement), nullptr;
        m.advance = static_cast<std::int32_t>(advance);
        if ((error = FT_Render_Glyph(slot, mode))) return result.set(TranslateFreeTypeError(error)), nullptr;
        if (!takeBitmap(slot->bitmap, slot->bitmap_left, slot->bitmap_top)) return nullptr;
    } else {
        // The unrotated copy is taken before any transform and carries the residual and rounding
        // only, for the second metrics.
        if ((error = FT_Get_Glyph(slot, &held.glyph))) return result.set(TranslateFreeTypeError(error)), nullptr;
        if (rotated && (error = FT_Glyph_Copy(held.glyph, &held.unrotated)))
            return result.set(TranslateFreeTypeError(error)), nullptr;
        {
            // The advance followed through what comes below, rounding, residual, cell and
            // rotation: a glyph whose advance 16.16 cannot hold on the way is refused, before
            // FreeType's 32-bit products wrap it.
            std::int64_t x = (held.glyph->advance.x + 0x8000) & ~0xFFFFl, y = (held.glyph->advance.y + 0x8000) & ~0xFFFFl;
            // FT_Glyph advances are already 16.16, so rounding needs only adding half a pixel and
            // masking.
            bool fits = HeldAsFixed(x) && HeldAsFixed(y) && TransformHeld(x, y, residualMatrix);
            // The cell replaces x before rotation, just as the advance is set to the cell before
            // the glyph is rotated.
            if (fixedPitch) x = std::int64_t{cell} << 16;
            fits = fits && HeldAsFixed(x) && (!rotated || TransformHeld(x, y, rotationMatrix));
            if (!fits) return result.set(OrvBase::kErrTransformElement), nullptr;
        }
        // Both copies get the same whole-pixel advance and residual transform.
        for (FT_Glyph g : {held.glyph, held.unrotated}) {
            if (!g) continue;
            g->advance.x = (g->advance.x + 0x8000) & ~0xFFFFl;
            g->advance.y = (g->advance.y + 0x8000) & ~0xFFFFl;
            if (!IsIdentity(residualMatrix) || residualDelta.x || residualDelta.y)
                FT_Glyph_Transform(g, &residualMatrix, &residualDelta);
        }

        if (fixedPitch) {
            FT_BBox box;
            // Unscaled box coordinates are 26.6, so w is compared with a 26.6 cell.
            FT_Glyph_Get_CBox(held.glyph, FT_GLYPH_BBOX_UNSCALED, &box);
            const FT_Pos cellWidth = static_cast<FT_Pos>(cell) << 6;
            FT_Pos w = box.xMax - box.xMin;
            FT_Matrix squeeze{0x10000, 0, 0, 0x10000};
            bool squeezed = false;
            if (cellWidth < w) {
                // Too wide for the cell: x is squeezed by cellWidth / w and the width becomes the
                // cell.
                squeeze.xx = FT_DivFix(cellWidth, w);
                squeezed = true;
                w = cellWidth;
            }
            // Centres the glyph; e.g. a 10 px cell (640) with box 20..420 has w 400 and shifts by
            // 120 − 20 = 100.
            FT_Vector shift{(cellWidth - w) / 2 - box.xMin, 0};
            // Glyphs 0.75 to 1.25 px wide that are narrower than a quarter of the cell move half a
            // pixel more.
            if (w >= 48 && w <= 80 && w < cellWidth / 4) shift.x += 32;
            FT_Glyph_Transform(held.glyph, squeezed ? &squeeze : nullptr, &shift);
            // The advance is the cell in 16.16, whatever the glyph's own width.
            held.glyph->advance.x = static_cast<FT_Pos>(cell) << 16;
            handledEffects |= kRequestFixedPitch;
        }

        // Rotation comes after the cell fitting, so the advance turns with the glyph.
        if (rotated) FT_Glyph_Transform(held.glyph, &rotationMatrix, nullptr);
        if (hPhase || vPhase) {
            // Phase offsets are 26.6; the vertical one is negated for FreeType's upward axis.
            FT_Vector phase{hPhase, -vPhase};
            FT_Glyph_Transform(held.glyph, nullptr, &phase);
        }

        // The advance after all transforms, in 16.16.
        m.advance = static_cast<std::int32_t>(held.glyph->advance.x);
        if (!outlineRoute) {
            // Rendering with destroy set replaces held.glyph with the bitmap glyph, which the
            // holder then frees.
            if ((error = FT_Glyph_To_Bitmap(&held.glyph, mode, nullptr, 1)))
                return result.set(TranslateFreeTypeError(error)), nullptr;
            auto* bitmap = reinterpret_cast<FT_BitmapGlyph>(held.glyph);
            if (!takeBitmap(bitmap->bitmap, bitmap->left, bitmap->top)) return nullptr;
            if (rotated) {
                // The unrotated copy is rendered only for its metrics; if that fails, the map that
                // takeBitmap already made is freed.
                if ((error = FT_Glyph_To_Bitmap(&held.unrotated, mode, nullptr, 1))) {
                    delete map;
                    return result.set(TranslateFreeTypeError(error)), nullptr;
                }
                auto* u = reinterpret_cast<FT_BitmapGlyph>(held.unrotated);
                // second holds the unrotated left, top (y down), advance in 16.16, width and
                // height.
                second[0] = u->left;
                second[1] = -u->top;
                second[2] = static_cast<std::int32_t>(u->root.advance.x);
                second[3] = static_cast<std::int32_t>(u->bitmap.width);
                second[4] = static_cast<std::int32_t>(u->bitmap.rows);
            }
        } else {
            FT_BBox box;
            // Pixel boxes are grid-fitted whole pixels.
            FT_Glyph_Get_CBox(held.glyph, FT_GLYPH_BBOX_PIXELS, &box);
            m.left = static_cast<std::int32_t>(box.xMin);
            m.top = static_cast<std::int32_t>(-box.yMax);
            m.width = static_cast<std::int32_t>(box.xMax - box.xMin);
            m.height = static_cast<std::int32_t>(box.yMax - box.yMin);
            outline = new COutline;
            if (!outline) return result.set(OrvBase::kErrNoMemory), nullptr;
            // A glyph that is not an outline leaves the outline empty but is still made.
            if (held.glyph->format == FT_GLYPH_FORMAT_OUTLINE &&
                CopyOutline(result, reinterpret_cast<FT_OutlineGlyph>(held.glyph)->outline, *outline).code()) {
                delete outline;
                return nullptr;
            }
            if (rotated) {
                FT_Glyph_Get_CBox(held.unrotated, FT_GLYPH_BBOX_PIXELS, &box);
                second[0] = static_cast<std::int32_t>(box.xMin);
                second[1] = static_cast<std::int32_t>(-box.yMax);
                second[2] = static_cast<std::int32_t>(held.unrotated->advance.x);
                second[3] = static_cast<std::int32_t>(box.xMax - box.xMin);
                second[4] = static_cast<std::int32_t>(box.yMax - box.yMin);
            }
            // Outside OpenVG, the outline effect is done here.
            if (!openVG) handledEffects |= 0x1A00;
        }
    }

    // Only when emboldening grew an advance above 0x1FFFF. growth is 26.6, so growth << 9 is half
    // of it in 16.16: e.g. a growth of 128 (2 px) takes 1 px off the advance and (128 + 64) / 128
    // = 1 off the left edge.
    if (m.advance > 0x1FFFF && growth) {
        const int join = OrvBase::TChar::joinFlags(static_cast<std::uint32_t>(code), 0xFFFFFFFFu);
        bool applied = false;
        if ((join & 2) && growth > 32) {
            m.advance -= static_cast<std::int32_t>(growth << 9);
            m.left -= static_cast<std::int32_t>((growth + 64) / 128);
            applied = true;
        }
        // Join bit 4 takes away a second half, so with both bits the whole growth is removed.
        if (join & 4) {
            m.advance -= static_cast<std::int32_t>(growth << 9);
            applied = true;
        }
        // An identity residual puts the advance back on a whole pixel.
        if (applied && residual.isIdentity()) m.advance = (m.advance + 0x8000) & ~0xFFFF;
    }

    CGlyph* glyph;
    // OpenVG glyphs are built by openVGGlyph; otherwise an outline makes an outline glyph and
    // anything else a bitmap glyph, with the unrotated metrics passed only for rotated glyphs.
    if (openVG) {
        glyph = openVGGlyph(result, engine, outline, map, m, rotated ? second : nullptr, index, handledEffects);
        if (!glyph) return nullptr;
    } else if (outline) {
        glyph = new COutlineFreeTypeGlyph(this, outline, m, rotated ? second : nullptr, index);
        if (!glyph) delete outline;
    } else {
        glyph = new CBitmapFreeTypeGlyph(this, map, m, rotated ? second : nullptr, index);
        if (!glyph) delete map;
    }
    if (!glyph) return result.set(OrvBase::kErrNoMemory), nullptr;
    // Glyphs found as the left side of a kern pair are flagged for the engine to ask kerningOf.
    if (kernsAsLeft(index)) glyph->glyphFlags |= CGlyph::kFaceKerning;
    return glyph;
}

// ---------------------------------------------------------------------------------------------
// Names

TError CFreeTypeTypeface::getName(TError& result, MNameSink* sink, int nameId, std::int32_t& length) {
    // Finds the first record with nameId on Unicode platforms 0 or 2, or on platform 1 with
    // encoding 0 and language 0, and gives length in UTF-16 units or bytes. A null sink only
    // measures, and a face without sfnt tables, or with a table too short for its header, gives
    // length 0 with no error.
    result.set(0);
    length = 0;
    if (!sfnt) return result;
    FT_ULong size = 0;
    if (FT_Error e = FT_Load_Sfnt_Table(face, TTAG_name, 0, nullptr, &size))
        return result.set(TranslateFreeTypeError(e)), result;
    if (size < 6 || size > 0x7FFFFFFF) return result;
    auto* table = static_cast<std::uint8_t*>(OrvBase::Alloc(static_cast<int>(size)));
    if (!table) return result.set(OrvBase::kErrNoMemory), result;
    if (FT_Error e = FT_Load_Sfnt_Table(face, TTAG_name, 0, table, &size)) {
        OrvBase::Free(table);
        return result.set(TranslateFreeTypeError(e)), result;
    }
    // The header holds format, record count and the offset of the string storage; records follow
    // at byte 6, 12 bytes each.
    const std::int32_t count = Be16(table + 2);
    const std::int32_t strings = Be16(table + 4);
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int64_t at = 6 + 12 * static_cast<std::int64_t>(i);
        // A record count reaching past the table ends the search.
        if (at + 12 > static_cast<std::int64_t>(size)) break;
        const std::uint8_t* rec = table + at;
        const int platform = Be16(rec), encoding = Be16(rec + 2), language = Be16(rec + 4), id = Be16(rec + 6);
        const std::int32_t bytes = Be16(rec + 8);
        const std::int64_t offset = static_cast<std::int64_t>(strings) + Be16(rec + 10);
        if (id != nameId) continue;
        const bool unicode = platform == 0 || platform == 2;
        const bool mac = platform == 1 && encoding == 0 && language == 0;
        if (!unicode && !mac) continue;
        // A name whose text lies outside the table is not usable.
        if (offset + bytes > static_cast<std::int64_t>(size)) continue;
        const std::uint8_t* text = table + offset;
        // Unicode text is 16-bit big-endian units, so an odd byte count drops its last byte, e.g.
        // 7 bytes give 3 units.
        length = unicode ? bytes / 2 : bytes;
        // If begin fails, no units are sent, but length stays set and result keeps begin's error.
        if (sink && !sink->begin(result).code()) {
            for (std::int32_t k = 0; k < length && !result.code(); ++k)
                sink->unit(result, unicode ? Be16(text + 2 * k) : MacRomanToUnicode(text[k]));
        }
        // Only the first usable match is read; records skipped earlier do not end the search.
        break;
    }
    OrvBase::Free(table);
    return result;
}

}  // namespace OrvRender
