// The renderer's EGL and OpenVG call table over the system's EGL front-end and the graphics
// kit's OpenVG: what the library installs at load, and what tests and tools install to draw text
// through the kit outside the library.
#pragma once

#include <cstdint>
#include <vector>

#include "gfxkit/Kit.h"
#include "graphics/EglFrontEnd.h"
#include "render/or_openvg.h"

namespace zephrin {

inline const OrvRender::TOpenVGCalls& kitOpenVGCalls() {
    static const OrvRender::TOpenVGCalls calls = {
        [](std::int32_t format, std::int32_t datatype, float scale, float bias, std::int32_t segments,
           std::int32_t coords, std::uint32_t capabilities) -> OrvRender::VGHandle {
            return vgCreatePath(format, static_cast<VGPathDatatype>(datatype), scale, bias, segments, coords,
                                capabilities);
        },
        vgDestroyPath,
        vgAppendPathData,
        vgDrawPath,
        [](std::int32_t format, std::int32_t width, std::int32_t height, std::uint32_t quality) -> OrvRender::VGHandle {
            return vgCreateImage(static_cast<VGImageFormat>(format), width, height, quality);
        },
        [](OrvRender::VGHandle image, const void* data, std::int32_t stride, std::int32_t format, std::int32_t x,
           std::int32_t y, std::int32_t width, std::int32_t height) {
            vgImageSubData(image, data, stride, static_cast<VGImageFormat>(format), x, y, width, height);
        },
        vgDrawImage,
        vgDestroyImage,
        vgGetParameteri,
        [](std::int32_t type, std::int32_t value) { vgSeti(static_cast<VGParamType>(type), value); },
        [](std::int32_t type) { return vgGeti(static_cast<VGParamType>(type)); },
        [](std::int32_t type, float value) { vgSetf(static_cast<VGParamType>(type), value); },
        [](std::int32_t type) { return vgGetf(static_cast<VGParamType>(type)); },
        [](std::int32_t type, std::int32_t count, const float* values) {
            vgSetfv(static_cast<VGParamType>(type), count, values);
        },
        [](std::int32_t type, std::int32_t count, float* values) {
            vgGetfv(static_cast<VGParamType>(type), count, values);
        },
        vgGetMatrix,
        vgLoadMatrix,
        vgTranslate,
        []() -> std::int32_t { return vgGetError(); },
        vgDrawGlyphs,
        vgCreateFont,
        vgDestroyFont,
        vgSetGlyphToPath,
        vgSetGlyphToImage,
        []() -> void* { return eglGetCurrentContext(); },
        []() -> void* { return eglGetCurrentDisplay(); },
        [](std::int32_t readDraw) -> void* { return eglGetCurrentSurface(readDraw); },
        [](void* display, void* draw, void* read, void* context) -> std::uint32_t {
            return eglMakeCurrent(display, draw, read, context);
        },
    };
    return calls;
}

// An OpenVG context current on a 32-bit kit pbuffer made through the EGL front-end, set up for
// text as the browser engine sets it: the fill paint in a colour, the non-zero fill rule, and path,
// image and glyph matrices that flip y so that rows grow downwards from the top left.
class VgTextSurface {
public:
    // The front-end must be installed and graphics started; a failure leaves ok() false.
    VgTextSurface(int width, int height, const float fillColour[4]) : width_(width), height_(height) {
        display_ = eglGetDisplay(0xFF);
        if (display_ == EGL_NO_DISPLAY || eglInitialize(display_, nullptr, nullptr) != EGL_TRUE) return;
        if (eglBindAPI(EGL_OPENVG_API) != EGL_TRUE) return;
        // Config 4: 32 bits with alpha, pbuffers, OpenVG.
        auto* config = reinterpret_cast<EGLConfig>(static_cast<std::uintptr_t>(4));
        const EGLint list[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
        surface_ = eglCreatePbufferSurface(display_, config, list);
        context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, nullptr);
        if (surface_ == EGL_NO_SURFACE || context_ == EGL_NO_CONTEXT) return;
        if (eglMakeCurrent(display_, surface_, surface_, context_) != EGL_TRUE) return;
        paint_ = vgCreatePaint();
        vgSetParameterfv(paint_, VG_PAINT_COLOR, 4, fillColour);
        vgSetPaint(paint_, VG_FILL_PATH | VG_STROKE_PATH);
        vgSeti(VG_FILL_RULE, VG_NON_ZERO);
        const VGfloat flip[9] = {1, 0, 0, 0, -1, 0, 0, static_cast<VGfloat>(height), 1};
        for (VGint mode : {VG_MATRIX_PATH_USER_TO_SURFACE, VG_MATRIX_IMAGE_USER_TO_SURFACE,
                           VG_MATRIX_GLYPH_USER_TO_SURFACE}) {
            vgSeti(VG_MATRIX_MODE, mode);
            vgLoadMatrix(flip);
        }
        ok_ = vgGetError() == VG_NO_ERROR;
    }
    ~VgTextSurface() {
        if (paint_ != VG_INVALID_HANDLE) vgDestroyPaint(paint_);
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
        if (surface_ != EGL_NO_SURFACE) eglDestroySurface(display_, surface_);
    }
    VgTextSurface(const VgTextSurface&) = delete;
    VgTextSurface& operator=(const VgTextSurface&) = delete;

    bool ok() const { return ok_; }
    EGLDisplay display() const { return display_; }
    EGLContext context() const { return context_; }
    EGLSurface surface() const { return surface_; }
    void clear(const float colour[4]) {
        vgSetfv(VG_CLEAR_COLOR, 4, colour);
        vgClear(0, 0, width_, height_);
    }
    // The pixels as R, G, B, A bytes, the top row first.
    std::vector<std::uint8_t> rgba() const {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4);
        // sABGR_8888 words are R, G, B, A in memory; the last row of the data is the surface's bottom.
        vgReadPixels(out.data() + static_cast<std::ptrdiff_t>(height_ - 1) * width_ * 4, -width_ * 4, VG_sABGR_8888, 0,
                     0, width_, height_);
        return out;
    }

private:
    int width_, height_;
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLSurface surface_ = EGL_NO_SURFACE;
    EGLContext context_ = EGL_NO_CONTEXT;
    VGPaint paint_ = VG_INVALID_HANDLE;
    bool ok_ = false;
};

}  // namespace zephrin
