// The text engine as the browser engine sees it: the engine, fonts, graphics contexts, the font
// loader and its delegate, and the records they exchange. Results are int codes: 0 success, 1 out
// of memory, 3 null argument or not found, 4 unsupported kind, otherwise the engine's codes.
#pragma once

#include <cstdint>

#include "base/sl_break.h"
#include "base/sl_data.h"

namespace TextAPI {

// Colours are 0xRRGGBBAA, AA the opacity (255 opaque, 0 invisible).
using Color = std::uint32_t;

// A font as CSS describes it; exchanged by value.
struct FontDescription {
    // NUL-terminated unless all 32 units are used.
    char16_t family[32];
    double size;
    std::int32_t weight;  // CSS 100-900, 0 unspecified
    std::int32_t style;   // 2 and 3 italic
    std::int32_t variant;  // 2 small capitals
    std::uint8_t fixedPitch;
    double a, b, c, d;  // the transform; identity 1, 0, 0, 1
    struct EffectA {
        std::int32_t enabled;  // 1 on
        double width;
        std::int32_t relative;
        Color primaryColor;
        std::uint8_t primaryGiven;
        Color secondaryColor;
        std::uint8_t secondaryGiven;
    } effectA;
    struct EffectB {
        std::int32_t enabled;  // 1 on
        double value1;
        std::int32_t value1Kind;
        double value2;
        std::int32_t value2Kind;
        double size;
        std::int32_t relative;  // 1: size is a fraction of the font size; 0: pixels
        Color primaryColor;
        std::uint8_t primaryGiven;
        Color secondaryColor;
        std::uint8_t secondaryGiven;
    } effectB;
    std::int32_t decorations;
    std::int32_t hinting;  // 0 the face's default, otherwise 1-255
};

// A font file handed over as callbacks; each receives the record's address, whose first word is
// the caller's context.
using FontStream = OrvBase::TStreamCallbacks;

struct FontLoadOptions {
    std::uint8_t fallbackOnly;
    std::int32_t hinting;
};

struct TextOptions {
    double extraAdvance;
    std::int32_t extraAdvanceRelative;
    std::int32_t spacingKind;  // 0 none, 1 and 2 a length, 3 a plain factor
    double spacing;
    std::int32_t spacingRelative;
    std::int32_t layoutOption;  // 0-4, others read as 0
    std::int32_t direction;     // 0 left to right, 1 right to left, 2, 3; above 3 reads as 3
};

struct TextMetrics {
    std::int32_t offset;
    double advanceX, advanceY;
    double value;
    double left, top, right, bottom;
    double extra1, extra2;
};

// An opaque loaded font file.
using FontFileHandle = void*;

class Font : public Handle {
public:
    virtual int setDescription(const FontDescription& description) = 0;
    virtual std::int32_t getDescription(FontDescription& description) = 0;
    virtual std::int32_t getActualDescription(FontDescription& description) = 0;
    virtual int setSize(double pixels) = 0;
    virtual int equals(const Font* other) = 0;
    virtual void getMetrics(double* twelve) = 0;
};

class GraphicsContext : public Handle {
public:
    virtual int setDisplay(void* display) = 0;
    virtual int setContext(void* context) = 0;
    virtual int setSurface(void* surface) = 0;
    virtual int type() = 0;
    virtual void* targetBitmap() = 0;
    virtual void setTextColor(Color color) = 0;
    virtual void setSecondaryColor(Color color) = 0;
};

class FontLoader {
public:
    virtual int loadFont(FontFileHandle& handle, const FontStream* stream, const char16_t* family,
                         const FontLoadOptions* options) = 0;
    virtual int loadFontFile(FontFileHandle& handle, const char* path, const char16_t* family,
                             const FontLoadOptions* options) = 0;

protected:
    ~FontLoader() = default;
};

class FontLoaderDelegate {
public:
    virtual int loadFont(FontLoader* loader, const char16_t* family) = 0;

protected:
    ~FontLoaderDelegate() = default;
};

class Engine : public Handle {
public:
    virtual int loadFont(FontFileHandle& handle, const FontStream* stream, const char16_t* family,
                         const FontLoadOptions* options) = 0;
    virtual int loadFontFile(FontFileHandle& handle, const char* path, const char16_t* family,
                             const FontLoadOptions* options) = 0;
    virtual int unloadFont(FontFileHandle handle) = 0;
    virtual Font* createFont(int& result, const FontDescription& description) = 0;
    virtual int purgeCaches() = 0;
    virtual void setFontLoaderDelegate(FontLoaderDelegate* delegate) = 0;
    virtual int setFontFamilyMapping(const char16_t* text) = 0;
    virtual GraphicsContext* createGraphicsContextForSurface(int& result, int kind, void* display, void* context,
                                                             void* surface) = 0;
    virtual GraphicsContext* createGraphicsContext(int& result, int kind, void* display) = 0;
    virtual int drawText(GraphicsContext* context, Font* font, const char16_t* text, int length, double x, double y,
                         double width, const TextOptions* options, TextMetrics* metrics) = 0;
    virtual int offsetForPosition(double x, int& offset, int mode, Font* font, const char16_t* text, int length,
                                  const TextOptions* options) = 0;
    virtual int positionForOffset(int offset, double& x, Font* font, const char16_t* text, int length,
                                  const TextOptions* options) = 0;
    virtual int setDefaultFontFlag(int value) = 0;
    virtual int setGlyphContext(void* context) = 0;
    virtual int setGlyphTarget(void* display, void* drawSurface, void* readSurface, void* context) = 0;
};

// Makes the engine: a bounded heap of the given limit when useBoundedHeap is non-zero, else the
// unbounded fast heap, installed as the engine allocator (and left installed).
Engine* createEngine(int& result, int useBoundedHeap, int heapLimit);

}  // namespace TextAPI
