// The engine behind the TextAPI interfaces: EngineImp (a rendering engine that is also the font
// loader and the renderer's font-loader delegate), its fonts and graphics contexts, and the
// conversions between the interfaces' records and the renderer's.
#pragma once

#include <cstdint>

#include "base/sl_file.h"
#include "base/sl_string.h"
#include "render/TextAPI.h"
#include "render/or_bitmap_context.h"
#include "render/or_engine.h"
#include "render/or_openvg.h"

namespace OrvRender {

// TextAPI colour 0xRRGGBBAA <-> engine colour 0xTTRRGGBB, TT = 255 - AA.
inline std::uint32_t ColorFromTextAPI(TextAPI::Color c) { return ((255u - (c & 0xFF)) << 24) | (c >> 8); }
inline TextAPI::Color ColorToTextAPI(std::uint32_t c) { return (c << 8) | (255u - (c >> 24)); }

// A double truncated toward zero into 32 bits, saturating; NaN gives 0.
std::int32_t TruncateSaturating(double v);

// The renderer's font spec for a description: 0, or 38 for a transform entry outside
// [-512, 511] (the font spec is then unusable). The font spec starts from the default.
TError BuildFontSpec(TError& result, const TextAPI::FontDescription& description, TFontSpec& spec);
// The description of a font spec and a decoration word.
void FillFontDescription(const TFontSpec& spec, std::int32_t decorations, TextAPI::FontDescription& description);

// The family names handed to the font-loader delegate, found by a case-insensitive hash.
class TAskedFamilies {
public:
    TAskedFamilies() = default;
    ~TAskedFamilies();
    TAskedFamilies(const TAskedFamilies&) = delete;
    TAskedFamilies& operator=(const TAskedFamilies&) = delete;

    bool contains(const OrvBase::TString& family) const;
    TError add(TError& result, const OrvBase::TString& family);
    // Removes every name equal (case-insensitive) to family.
    void remove(const OrvBase::TString& family);
    int count() const { return count_; }

private:
    struct Entry {
        OrvBase::CString* name;
        std::uint32_t hash;
    };
    static std::uint32_t hashOf(const OrvBase::TString& family);
    int find(const OrvBase::TString& family, std::uint32_t hash) const;
    void fillIndex(std::int32_t* index, int buckets) const;
    TError rebuildIndex(TError& result, int buckets);

    Entry* entries_ = nullptr;  // count_ used of capacity_
    int count_ = 0;
    int capacity_ = 0;
    std::int32_t* index_ = nullptr;  // open addressing: entry number + 1, 0 empty
    int buckets_ = 0;
};

class EngineImp;

class FontImp : public OrvBase::Root, public TFontHandle, public TextAPI::Font {
public:
    FontImp(EngineImp& owner, const TFontSpec& wanted, std::int32_t decorationWord);
    int setDescription(const TextAPI::FontDescription& description) override;
    std::int32_t getDescription(TextAPI::FontDescription& description) override;
    std::int32_t getActualDescription(TextAPI::FontDescription& description) override;
    int setSize(double pixels) override;
    int equals(const TextAPI::Font* other) override;
    void getMetrics(double* twelve) override;
};

// A bitmap context over a map that the engine made for it and that it deletes: the drawing
// context underneath only draws into its target, which it never owns; targetBitmap lends the map.
class BitmapGraphicsContextImp : public CBitmapGraphicsContext, public TextAPI::GraphicsContext {
public:
    BitmapGraphicsContextImp(CRenderingEngine& owner, TIntensityMap* map)
        : CBitmapGraphicsContext(owner, map), ownMap_(map) {}
    ~BitmapGraphicsContextImp() override { delete ownMap_; }
    BitmapGraphicsContextImp(const BitmapGraphicsContextImp&) = delete;
    BitmapGraphicsContextImp& operator=(const BitmapGraphicsContextImp&) = delete;
    int setDisplay(void*) override { return 0; }
    int setContext(void*) override { return 0; }
    int setSurface(void*) override { return 0; }
    int type() override { return 0; }
    void* targetBitmap() override { return target(); }
    void setTextColor(TextAPI::Color c) override { CGraphicsContext::setTextColor(ColorFromTextAPI(c)); }
    void setSecondaryColor(TextAPI::Color c) override { CGraphicsContext::setSecondaryColor(ColorFromTextAPI(c)); }

private:
    TIntensityMap* ownMap_;
};

class OpenVGGraphicsContextImp : public COpenVGGraphicsContext, public TextAPI::GraphicsContext {
public:
    OpenVGGraphicsContextImp(CRenderingEngine& owner, void* display, void* context, void* surface)
        : COpenVGGraphicsContext(owner, display, context, surface) {}
    int setDisplay(void* display) override { return COpenVGGraphicsContext::setDisplay(display), 0; }
    int setContext(void* context) override { return COpenVGGraphicsContext::setContext(context), 0; }
    int setSurface(void* surface) override { return COpenVGGraphicsContext::setSurface(surface), 0; }
    int type() override { return 1; }
    void* targetBitmap() override { return nullptr; }
    void setTextColor(TextAPI::Color c) override { CGraphicsContext::setTextColor(ColorFromTextAPI(c)); }
    void setSecondaryColor(TextAPI::Color c) override { CGraphicsContext::setSecondaryColor(ColorFromTextAPI(c)); }
};

class EngineImp : public CRenderingEngine, public TextAPI::Engine, public TextAPI::FontLoader, public MFontLoaderDelegate {
public:
    EngineImp() = default;
    ~EngineImp() override;
    // The block goes back to the heap that made it; then the allocator that was current before
    // createEngine is installed again.
    static void operator delete(void* block) noexcept;

    using CRenderingEngine::loadFont;

    int loadFont(TextAPI::FontFileHandle& handle, const TextAPI::FontStream* stream, const char16_t* family,
                 const TextAPI::FontLoadOptions* options) override;
    int loadFontFile(TextAPI::FontFileHandle& handle, const char* path, const char16_t* family,
                     const TextAPI::FontLoadOptions* options) override;
    int unloadFont(TextAPI::FontFileHandle handle) override;
    TextAPI::Font* createFont(int& result, const TextAPI::FontDescription& description) override;
    int purgeCaches() override;
    void setFontLoaderDelegate(TextAPI::FontLoaderDelegate* delegate) override;
    int setFontFamilyMapping(const char16_t* text) override;
    TextAPI::GraphicsContext* createGraphicsContextForSurface(int& result, int kind, void* display, void* context,
                                                              void* surface) override;
    TextAPI::GraphicsContext* createGraphicsContext(int& result, int kind, void* display) override;
    int drawText(TextAPI::GraphicsContext* context, TextAPI::Font* font, const char16_t* text, int length, double x,
                 double y, double width, const TextAPI::TextOptions* options, TextAPI::TextMetrics* metrics) override;
    int offsetForPosition(double x, int& offset, int mode, TextAPI::Font* font, const char16_t* text, int length,
                          const TextAPI::TextOptions* options) override;
    int positionForOffset(int offset, double& x, TextAPI::Font* font, const char16_t* text, int length,
                          const TextAPI::TextOptions* options) override;
    int setDefaultFontFlag(int value) override;
    int setGlyphContext(void* context) override;
    int setGlyphTarget(void* display, void* drawSurface, void* readSurface, void* context) override;

    TError requestFamily(TError& result, CRenderingEngine& engine, const TFontSpec& spec) override;

    // An OpenVG context over the display, context and surface.
    TextAPI::GraphicsContext* createOpenVGContext(int& result, void* display, void* context, void* surface);

    OrvBase::THeap* boundedHeap = nullptr;
    OrvBase::TFastHeap* fastHeap = nullptr;
    OrvBase::MAllocator* previousAllocator = nullptr;
    std::int32_t outlineGlyphFlag = 1;
    TextAPI::FontLoaderDelegate* textDelegate = nullptr;
    TAskedFamilies askedFamilies;
    OrvBase::CPoolFileSystem* poolFileSystem = nullptr;
};

}  // namespace OrvRender
