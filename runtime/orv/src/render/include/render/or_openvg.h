// Drawing through OpenVG: the table of EGL and OpenVG entry points the library installs, the
// path creator that turns outlines into OpenVG paths, and the graphics context that draws onto an
// EGL surface (outlines as paths, maps as images, font glyphs in batches of vgDrawGlyphs).
#pragma once

#include <cstdint>

#include "render/or_graphics_context.h"

namespace OrvRender {

// OpenVG's handles and the values this renderer passes.
using VGHandle = std::uint32_t;
namespace vg {
inline constexpr std::int32_t kNoError = 0;
inline constexpr std::int32_t kOutOfMemory = 0x1002;
inline constexpr std::int32_t kMatrixMode = 0x1100;
inline constexpr std::int32_t kImageMode = 0x1105;
inline constexpr std::int32_t kStrokeLineWidth = 0x1110;
inline constexpr std::int32_t kStrokeCapStyle = 0x1111;
inline constexpr std::int32_t kStrokeJoinStyle = 0x1112;
inline constexpr std::int32_t kGlyphOrigin = 0x1122;
inline constexpr std::int32_t kPathUserToSurface = 0x1400;
inline constexpr std::int32_t kImageUserToSurface = 0x1401;
inline constexpr std::int32_t kGlyphUserToSurface = 0x1404;
inline constexpr std::int32_t kCapRound = 0x1701;
inline constexpr std::int32_t kJoinRound = 0x1801;
inline constexpr std::int32_t kDrawImageNormal = 0x1F00;
inline constexpr std::int32_t kDrawImageStencil = 0x1F02;
inline constexpr std::int32_t kImageQualityBetter = 4;
inline constexpr std::int32_t kImageFormat = 0x1E00;
inline constexpr std::int32_t kPathFormatStandard = 0;
inline constexpr std::int32_t kPathDatatypeF = 3;
inline constexpr std::uint32_t kCapabilityAppendTo = 2;
inline constexpr std::uint8_t kMoveToAbs = 2;
inline constexpr std::uint8_t kLineToAbs = 4;
inline constexpr std::uint8_t kQuadToAbs = 10;
inline constexpr std::uint8_t kCubicToAbs = 12;
inline constexpr std::uint32_t kStrokePath = 1;
inline constexpr std::uint32_t kFillPath = 2;
inline constexpr std::int32_t kFormat_sL_8 = 6;
inline constexpr std::int32_t kFormat_lL_8 = 10;
inline constexpr std::int32_t kFormat_A_8 = 11;
inline constexpr std::int32_t kFormat_BW_1 = 12;
inline constexpr std::int32_t kFormat_A_1 = 13;
inline constexpr std::int32_t kFormat_A_4 = 14;
inline constexpr std::int32_t kFormat_lBGRA_8888 = 136;
inline constexpr std::int32_t kEglDraw = 0x3059;
inline constexpr std::int32_t kEglRead = 0x305A;
}  // namespace vg

// The EGL and OpenVG functions the renderer calls, as the library installs them. EGL handles are
// opaque pointers; OpenVG's enumerations are plain integers.
struct TOpenVGCalls {
    VGHandle (*vgCreatePath)(std::int32_t format, std::int32_t datatype, float scale, float bias,
                             std::int32_t segmentHint, std::int32_t coordHint, std::uint32_t capabilities);
    void (*vgDestroyPath)(VGHandle path);
    void (*vgAppendPathData)(VGHandle path, std::int32_t segmentCount, const std::uint8_t* segments, const void* data);
    void (*vgDrawPath)(VGHandle path, std::uint32_t paintModes);
    VGHandle (*vgCreateImage)(std::int32_t format, std::int32_t width, std::int32_t height, std::uint32_t quality);
    void (*vgImageSubData)(VGHandle image, const void* data, std::int32_t stride, std::int32_t format, std::int32_t x,
                           std::int32_t y, std::int32_t width, std::int32_t height);
    void (*vgDrawImage)(VGHandle image);
    void (*vgDestroyImage)(VGHandle image);
    std::int32_t (*vgGetParameteri)(VGHandle object, std::int32_t type);
    void (*vgSeti)(std::int32_t type, std::int32_t value);
    std::int32_t (*vgGeti)(std::int32_t type);
    void (*vgSetf)(std::int32_t type, float value);
    float (*vgGetf)(std::int32_t type);
    void (*vgSetfv)(std::int32_t type, std::int32_t count, const float* values);
    void (*vgGetfv)(std::int32_t type, std::int32_t count, float* values);
    void (*vgGetMatrix)(float* m);
    void (*vgLoadMatrix)(const float* m);
    void (*vgTranslate)(float x, float y);
    std::int32_t (*vgGetError)();
    void (*vgDrawGlyphs)(VGHandle font, std::int32_t count, const std::uint32_t* indices, const float* adjustmentsX,
                         const float* adjustmentsY, std::uint32_t paintModes, std::uint32_t allowAutoHinting);
    VGHandle (*vgCreateFont)(std::int32_t capacityHint);
    void (*vgDestroyFont)(VGHandle font);
    void (*vgSetGlyphToPath)(VGHandle font, std::uint32_t index, VGHandle path, std::uint32_t hinted,
                             const float* origin, const float* escapement);
    void (*vgSetGlyphToImage)(VGHandle font, std::uint32_t index, VGHandle image, const float* origin,
                              const float* escapement);
    void* (*eglGetCurrentContext)();
    void* (*eglGetCurrentDisplay)();
    void* (*eglGetCurrentSurface)(std::int32_t readDraw);
    std::uint32_t (*eglMakeCurrent)(void* display, void* draw, void* read, void* context);
};

// Installs the table (or none); the table must outlive its use. Without one, OpenVG drawing and
// OpenVG glyphs fail with 0x52450015.
void InstallOpenVGCalls(const TOpenVGCalls* calls);
const TOpenVGCalls* OpenVGCalls();

// Appends an outline's segments to an OpenVG path, coordinates times the scales.
class COpenVGPathCreator : public OrvBase::MDecompose {
public:
    COpenVGPathCreator(VGHandle path, float scale) : path_(path), xScale_(scale), yScale_(scale) {}
    std::int32_t moveTo(const TPoint* to) override;
    std::int32_t lineTo(const TPoint* to) override;
    std::int32_t conicTo(const TPoint* control, const TPoint* to) override;
    std::int32_t cubicTo(const TPoint* control1, const TPoint* control2, const TPoint* to) override;

private:
    void append(std::uint8_t segment, const TPoint* const* points, int count);
    VGHandle path_;
    float xScale_;
    float yScale_;
};

// Makes the engine's glyph EGL context current for a scope (when it has one and another is
// current) and restores what was current.
class TGlyphContextSwitch {
public:
    explicit TGlyphContextSwitch(CRenderingEngine& engine);
    ~TGlyphContextSwitch();
    TGlyphContextSwitch(const TGlyphContextSwitch&) = delete;
    TGlyphContextSwitch& operator=(const TGlyphContextSwitch&) = delete;

private:
    bool restore_ = false;
    void* display_ = nullptr;
    void* draw_ = nullptr;
    void* read_ = nullptr;
    void* context_ = nullptr;
};

// Creates an OpenVG image of a map (see COpenVGGraphicsContext::createImage) without a context.
VGHandle CreateOpenVGImage(TError& result, CRenderingEngine& engine, const TIntensityMap& map);

class COpenVGGraphicsContext : public CGraphicsContext {
public:
    static constexpr int kBatch = 48;

    COpenVGGraphicsContext(CRenderingEngine& engine, void* display, void* context, void* surface);
    ~COpenVGGraphicsContext() override;

    std::uint32_t capabilities() override { return 4; }
    TError drawBitmap(TError& result, const TIntensityMap& map, TPoint position) override;
    void validate() override;
    TError fillOutline(TError& result, const OrvBase::MPath& path, int fractionBits, bool fill, bool stroke,
                       const TPoint* offset) override;
    TError beginDraw(TError& result) override;
    TError endDraw(TError& result) override;
    TError drawLine(TError& result, int style, TPoint from, TPoint to) override;

    void setDisplay(void* display);
    void setContext(void* context);
    void setSurface(void* surface) { surface_ = surface; }

    // An OpenVG image of a map, or 0 (an empty map: 0 with success).
    VGHandle createImage(TError& result, CRenderingEngine& engine, const TIntensityMap& map);
    TError drawImage(TError& result, VGHandle image, TPoint position, bool useGlyphMatrix);
    TError drawPathGlyph(TError& result, VGHandle path, TPoint position, bool fill, bool stroke, float strokeWidth,
                         bool useGlyphMatrix);
    TError queueGlyph(TError& result, VGHandle font, std::uint32_t glyph, TPoint position, bool fill, bool stroke,
                      float strokeWidth, float advance);

    bool inDraw() const { return inDraw_ != 0; }
    int queuedGlyphs() const { return batch_.count; }

private:
    void flush();

    void* display_;
    void* context_;
    void* surface_;
    VGHandle path_ = 0;
    std::uint8_t inDraw_ = 0;
    struct Batch {
        int count = 0;
        VGHandle font = 0;
        float origin[2] = {};
        float expected[2] = {};
        std::uint32_t modes = 0;
        float strokeWidth = 0;
        std::uint32_t indices[kBatch] = {};
        float adjustX[kBatch] = {};
        float adjustY[kBatch] = {};
    } batch_;
    struct SavedVG {
        std::int32_t cap = 0, join = 0, imageMode = 0;
        float lineWidth = 0;
        float glyphOrigin[2] = {};
    } savedVG_;
    struct SavedEGL {
        void* display = nullptr;
        void* context = nullptr;
        void* draw = nullptr;
        void* read = nullptr;
        bool restore = false;
    } savedEGL_;
};

}  // namespace OrvRender
