// The renderer's EGL and OpenVG call table over the system's EGL front-end and the graphics
// kit's OpenVG: what the library installs at load, and what tests and tools install to draw text
// through the kit outside the library.
#pragma once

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

}  // namespace zephrin
