// The FreeType font format: TrueType and OpenType files (and what else the port's modules read)
// as typefaces that make bitmap and outline glyphs, with kerning, names and space advances.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

#include <cstdint>

#include "base/sl_data.h"
#include "base/sl_string.h"
#include "render/or_font.h"
#include "render/or_ft_shaper.h"

namespace OrvRender {

// FreeType's error as an engine result: 2 unknown format -> not this format, 3 invalid format ->
// bad table, 64 out of memory -> 1, anything else 2.
std::uint32_t TranslateFreeTypeError(FT_Error error);

class CFreeTypeRasterizer : public CRasterizer {
public:
    ~CFreeTypeRasterizer() override;
    CFontResource* createFontResource(TError& result, CRenderingEngine& engine, OrvBase::MData* data) override;

    FT_Library library = nullptr;
    FT_Memory memory = nullptr;
};

CRasterizer* CreateFreeTypeRasterizer(TError& result);

class CFreeTypeFontResource : public CFontResource {};

class CFreeTypeTypeface : public CTypeface, public MFreeTypeFaceOwner {
public:
    enum : int { kModeMono = 1, kModeGrey8 = 2, kModeGrey4 = 4 };

    explicit CFreeTypeTypeface(CRenderingEngine& engine) : CTypeface(engine), renderingEngine(engine) {
        for (std::int32_t& code : indexCode_) code = -1;
    }
    ~CFreeTypeTypeface() override;

    // Opens face index of the data and fills the face's own font spec; memory is the library's.
    TError open(TError& result, FT_Library library, FT_Memory memory, OrvBase::MData* data, int index);

    bool hasShaper() override { return shaperProvider.hasShaper(); }
    MShaper* createShaper(TError& result, const TShapingRange& range) override {
        return shaperProvider.createShaper(result, range);
    }
    void releaseShaper(MShaper* shaper) override { shaperProvider.releaseShaper(shaper); }
    void prepare(CRenderingEngine& engine) override;
    CGlyph* createGlyph(TError& result, CRenderingEngine& engine, std::int32_t code, int hPhase, int vPhase,
                        std::uint32_t& handledEffects) override;
    bool hasGlyph(std::int32_t code) override { return glyphIndex(code) != 0; }
    OrvBase::TDataReader* dataReader() override;
    void releaseSize() override;
    void mapSize(std::int32_t requested, std::int32_t& size, std::int32_t& remainder) override;
    std::int32_t glyphIndex(std::int32_t code) override;
    const OrvBase::TString* styleName() override { return styleName_.length() ? &styleName_ : nullptr; }
    void getSpaceAdvances(std::int64_t& em, std::int64_t& space) override {
        em = emAdvance;
        space = spaceAdvance;
    }
    TError getName(TError& result, MNameSink* sink, int nameId, std::int32_t& length) override;
    CFontInstanceData* createInstanceData(TError& result, CFontInstanceData* existing, CGlyph* glyph) override;

    // Kerning of two face glyph indices (16.16), 0 when none.
    std::int32_t kerningOf(std::int32_t left, std::int32_t right) const;
    // Whether the face's kerning lists the glyph as a left glyph (faces that are not SFNT: all).
    bool kernsAsLeft(std::int32_t index) const;
    // The number of faces in the face's file.
    int facesInFile() const { return faceCount; }
    // The face for the OpenType glue, and its glyph loads: through a face that no out-of-memory
    // went through (the face is opened anew when one did).
    FT_FaceRec_* currentFace() override { return face; }
    int loadFaceGlyph(std::uint32_t glyph, std::int32_t flags) override;
    int loadFaceTable(std::uint32_t tag, std::uint8_t* buffer, unsigned long* length) override;

    CRenderingEngine& renderingEngine;
    FT_Face face = nullptr;
    bool sfnt = false;
    OrvBase::TDataReader reader;
    FT_StreamRec stream{};
    TFixed ascentRatio, descentRatio, lineHeightFactor = TFixed::fromRaw(0x13333);
    int renderMode = kModeGrey4;
    FT_Int32 loadFlags = 0;
    FT_Fixed emboldenStrength = 0;
    FT_Fixed scale = 0;
    FT_Matrix residualMatrix{0x10000, 0, 0, 0x10000};
    FT_Vector residualDelta{0, 0};
    FT_Matrix rotationMatrix{0x10000, 0, 0, 0x10000};
    std::int64_t emAdvance = 0;
    std::int64_t spaceAdvance = 0;
    int faceCount = 1;
    CFreeTypeShaperProvider shaperProvider;
    // A read of the font data failed for want of memory (set by the stream, cleared by whoever
    // asks).
    bool streamShortOfMemory = false;

private:
    // Glyph indices of code points looked up so far (the face's Unicode map does not change
    // after it is opened), direct-mapped; -1 marks an empty slot.
    static constexpr int kIndexSlots = 256;
    std::int32_t indexCode_[kIndexSlots];
    std::int32_t index_[kIndexSlots];

    // The OpenVG glyph of an outline (a path glyph) or of a map (an image glyph, after the glyph
    // effects); takes both; null with the result on failure.
    CGlyph* openVGGlyph(TError& result, CRenderingEngine& engine, COutline* outline, TIntensityMap* map,
                        const TGlyphMetrics& m, const std::int32_t* second, std::int32_t index,
                        std::uint32_t& handledEffects);
    TError openFaceAndSpec(TError& result, FT_Library library, OrvBase::MData* data, int index);
    CGlyph* makeGlyph(TError& result, CRenderingEngine& engine, std::int32_t code, int hPhase, int vPhase,
                      std::uint32_t& handledEffects);
    // Opens face faceIndex_ of data_ (from memory when the data holds it in one block, else as a
    // stream).
    FT_Error openFace(FT_Face& out);
    // The face opened anew when an out-of-memory went through it; FreeType's error (the old face
    // is kept whole, with its size, when the new one cannot be made whole).
    FT_Error usableFace();
    void applyTransform(FT_Face target);
    // Makes and activates a size at the prepared request when the face has none (after
    // releaseSize, or on a face FreeType left without one).
    FT_Error ensureSize();
    FT_Error requestSize(FT_Face target);
    // False when memory was too short for the table.
    bool readKerning();
    // OS/2's average advance in font units, 0 without the table.
    std::int32_t os2Average() const;

    OrvBase::CString styleName_;
    FT_Library library_ = nullptr;
    OrvBase::MData* data_ = nullptr;
    int faceIndex_ = 0;
    bool faceBroken_ = false;      // an out-of-memory went through the face's FreeType objects
    bool prepared_ = false;
    bool prepareSpoiled_ = false;  // the metrics were measured on short memory
    std::uint8_t* kern_ = nullptr;
    std::int32_t kernLength_ = 0;
    // Per usable subtable: {offset of its first pair, pair count, sorted}; at most 32.
    struct TKernTable {
        std::int32_t pairs;
        std::int32_t count;
        bool sorted;
    };
    TKernTable kernTables_[32] = {};
    int kernTableCount_ = 0;
};

// A FreeType glyph of either kind: it knows its face glyph index and kerns through the face.
template <class Base, class Image>
class TFreeTypeGlyph : public Base {
public:
    TFreeTypeGlyph(CTypeface* face, Image* picture, const TGlyphMetrics& m, const std::int32_t* secondMetrics,
                   std::int32_t index)
        : Base(face, picture, m, secondMetrics), faceIndex(index) {}
    std::int32_t faceKerning(const CGlyph* other) const override {
        return other ? static_cast<CFreeTypeTypeface*>(this->typeface)->kerningOf(faceIndex, other->faceGlyphIndex()) : 0;
    }
    std::int32_t faceGlyphIndex() const override { return faceIndex; }
    std::int32_t faceIndex;
};
using CBitmapFreeTypeGlyph = TFreeTypeGlyph<CBitmapGlyph, TIntensityMap>;
using COutlineFreeTypeGlyph = TFreeTypeGlyph<COutlineGlyph, COutline>;

// Glyphs for the OpenVG context: an OpenVG path of the outline, or an OpenVG image of the bitmap
// (after the glyph effects). Once the instance's OpenVG font holds a glyph, its own path or image
// is gone and it is drawn as a glyph of that font.
class COpenVGPathGlyph : public CGlyph {
public:
    static constexpr int kKind = 0x46000001;
    COpenVGPathGlyph(CTypeface* face, const TGlyphMetrics& m, const std::int32_t* secondMetrics, std::int32_t index)
        : CGlyph(face, m, secondMetrics), faceIndex(index) {}
    ~COpenVGPathGlyph() override;
    TError draw(TError& result, CGraphicsContext& context, std::int32_t x, std::int32_t y) override;
    std::int32_t faceKerning(const CGlyph* other) const override {
        return other ? static_cast<CFreeTypeTypeface*>(typeface)->kerningOf(faceIndex, other->faceGlyphIndex()) : 0;
    }
    std::int32_t faceGlyphIndex() const override { return faceIndex; }
    int glyphKind() const override { return kKind; }

    std::int32_t faceIndex;
    std::uint32_t path = 0;
    std::uint32_t font = 0;
    float strokeWidth = 0;
};

class COpenVGImageGlyph : public CBitmapFreeTypeGlyph {
public:
    static constexpr int kKind = 0x46000002;
    using CBitmapFreeTypeGlyph::CBitmapFreeTypeGlyph;
    ~COpenVGImageGlyph() override;
    TError draw(TError& result, CGraphicsContext& context, std::int32_t x, std::int32_t y) override;
    int glyphKind() const override { return kKind; }

    std::uint32_t vgImage = 0;
    std::uint32_t font = 0;
};

// A font instance's OpenVG font, destroyed with it.
class CFreeTypeInstanceData : public CFontInstanceData {
public:
    CFreeTypeInstanceData(CTypeface* face, std::uint32_t vgFont) : CFontInstanceData(face), font(vgFont) {}
    ~CFreeTypeInstanceData() override;
    std::uint32_t font;
};


// Unicode of a Mac Roman byte.
std::uint16_t MacRomanToUnicode(std::uint8_t byte);

}  // namespace OrvRender
