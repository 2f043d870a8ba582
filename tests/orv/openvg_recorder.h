// A recording EGL and OpenVG call table for the OpenVG context and glyph tests: each call is
// logged as a line, parameters are kept in a small state, objects get counting handles, and the
// test sets what vgGetError and the current EGL context answer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "render/or_openvg.h"

namespace ztest {

// Shared state behind every entry of RecorderCalls: the log, stored parameters, per-object data
// and the EGL currents.
struct VgRecorder {
    std::vector<std::string> log;
    // The values given to vgSeti and vgSetf by parameter type; the getters answer through
    // operator[], so an unset type reads 0 and gains an entry.
    std::map<std::int32_t, std::int32_t> ints;
    std::map<std::int32_t, float> floats;
    // Changed only by vgSetfv on the glyph origin with a count of 2, read back by vgGetfv and
    // copied into each batch.
    float glyphOrigin[2] = {};
    // The format each image was created with, answered by the parameter query whatever parameter
    // is asked for.
    std::map<OrvRender::VGHandle, std::int32_t> imageFormats;
    std::map<OrvRender::VGHandle, std::vector<float>> pathCoords;      // per path: every coordinate
    std::map<OrvRender::VGHandle, std::vector<std::uint8_t>> pathSegments;
    std::map<OrvRender::VGHandle, std::vector<std::uint8_t>> imagePixels;  // rows as handed over
    // One vgDrawGlyphs call: copies of its arrays and of the glyph origin at the time of the call.
    struct Glyphs {
        OrvRender::VGHandle font;
        std::vector<std::uint32_t> indices;
        std::vector<float> adjustX, adjustY;
        std::uint32_t modes;
        float origin[2];
    };
    std::vector<Glyphs> batches;
    // One counter for paths, images and fonts alike, so the first object made gets 100 and the
    // next 101, whatever its kind.
    OrvRender::VGHandle next = 100;
    std::int32_t error = 0;       // answered (once) by the next vgGetError
    bool failCreate = false;      // vgCreatePath, vgCreateImage and vgCreateFont answer 0
    // Set together by the eglMakeCurrent entry and answered by the three EGL query entries.
    void* currentContext = nullptr;
    void* currentDisplay = nullptr;
    void* currentDraw = nullptr;
    void* currentRead = nullptr;

    // One instance for the whole process; the table's lambdas capture nothing, so this is how they
    // reach the state.
    static VgRecorder& get() {
        static VgRecorder r;
        return r;
    }
    // Assigning a fresh value resets every field, including next back to 100.
    void reset() { *this = VgRecorder{}; }
    void add(std::string line) { log.push_back(std::move(line)); }
    // The lines that start with the prefix.
    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& l : log)
            if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
        return out;
    }
};

// Lower-case hex with no prefix: 255 gives "ff".
inline std::string Hex(std::int64_t v) {
    char b[32];
    std::snprintf(b, sizeof b, "%llx", static_cast<long long>(v));
    return b;
}
// Shortest %g form: 2.5 gives "2.5" and 10 gives "10".
inline std::string Num(float v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", static_cast<double>(v));
    return b;
}

// Built once; the entries are given by position, so their order must follow the table's members.
inline const OrvRender::TOpenVGCalls& RecorderCalls() {
    using OrvRender::VGHandle;
    static const OrvRender::TOpenVGCalls calls = {
        [](std::int32_t, std::int32_t, float, float, std::int32_t, std::int32_t, std::uint32_t) -> VGHandle {
            auto& r = VgRecorder::get();
            // The comma expression logs the failure and then returns 0 as the handle.
            if (r.failCreate) return r.add("vgCreatePath 0"), 0;
            const VGHandle h = r.next++;
            r.add("vgCreatePath " + std::to_string(h));
            return h;
        },
        [](VGHandle p) { VgRecorder::get().add("vgDestroyPath " + std::to_string(p)); },
        [](VGHandle p, std::int32_t n, const std::uint8_t* segments, const void* data) {
            auto& r = VgRecorder::get();
            const auto* f = static_cast<const float*>(data);
            // Only the first segment of each call is kept: codes 2 and 4 take 2 floats, 10 takes
            // 4, and any other code 6; n is not used and nothing is logged.
            const int coords = segments[0] == 2 || segments[0] == 4 ? 2 : segments[0] == 10 ? 4 : 6;
            r.pathSegments[p].push_back(segments[0]);
            for (int i = 0; i < coords; ++i) r.pathCoords[p].push_back(f[i]);
            (void)n;
        },
        [](VGHandle p, std::uint32_t modes) {
            VgRecorder::get().add("vgDrawPath " + std::to_string(p) + " " + std::to_string(modes));
        },
        [](std::int32_t format, std::int32_t w, std::int32_t h, std::uint32_t) -> VGHandle {
            auto& r = VgRecorder::get();
            if (r.failCreate) return r.add("vgCreateImage 0"), 0;
            const VGHandle handle = r.next++;
            r.imageFormats[handle] = format;
            r.add("vgCreateImage " + std::to_string(format) + " " + std::to_string(w) + "x" + std::to_string(h));
            return handle;
        },
        [](VGHandle image, const void* data, std::int32_t stride, std::int32_t format, std::int32_t, std::int32_t,
           std::int32_t w, std::int32_t h) {
            auto& r = VgRecorder::get();
            // Bytes kept per row: format 136 takes 4 per pixel, format 12 one bit per pixel
            // rounded up (w 3 gives 1), any other format one byte per pixel; padding between
            // strides is dropped.
            const int bytes = format == 136 ? 4 * w : format == 12 ? (w + 7) / 8 : w;
            auto& px = r.imagePixels[image];
            // A later upload replaces the earlier pixels rather than adding to them.
            px.clear();
            for (int y = 0; y < h; ++y) {
                const auto* row = static_cast<const std::uint8_t*>(data) + static_cast<std::ptrdiff_t>(y) * stride;
                px.insert(px.end(), row, row + bytes);
            }
            r.add("vgImageSubData " + std::to_string(image));
        },
        [](VGHandle image) { VgRecorder::get().add("vgDrawImage " + std::to_string(image)); },
        [](VGHandle image) { VgRecorder::get().add("vgDestroyImage " + std::to_string(image)); },
        [](VGHandle object, std::int32_t) -> std::int32_t { return VgRecorder::get().imageFormats[object]; },
        [](std::int32_t type, std::int32_t value) {
            auto& r = VgRecorder::get();
            r.ints[type] = value;
            r.add("vgSeti " + Hex(type) + " " + Hex(value));
        },
        [](std::int32_t type) -> std::int32_t { return VgRecorder::get().ints[type]; },
        [](std::int32_t type, float value) {
            auto& r = VgRecorder::get();
            r.floats[type] = value;
            r.add("vgSetf " + Hex(type) + " " + Num(value));
        },
        [](std::int32_t type) -> float { return VgRecorder::get().floats[type]; },
        [](std::int32_t type, std::int32_t count, const float* v) {
            auto& r = VgRecorder::get();
            if (type == OrvRender::vg::kGlyphOrigin && count == 2) r.glyphOrigin[0] = v[0], r.glyphOrigin[1] = v[1];
            r.add("vgSetfv " + Hex(type) + " " + Num(v[0]) + " " + Num(v[1]));
        },
        [](std::int32_t type, std::int32_t count, float* v) {
            auto& r = VgRecorder::get();
            if (type == OrvRender::vg::kGlyphOrigin && count == 2) v[0] = r.glyphOrigin[0], v[1] = r.glyphOrigin[1];
        },
        [](float* m) {
            // Always answers identity: indices 0, 4 and 8 are the diagonal of the 3 by 3 matrix.
            for (int i = 0; i < 9; ++i) m[i] = i % 4 == 0 ? 1.0f : 0.0f;
            VgRecorder::get().add("vgGetMatrix");
        },
        [](const float*) { VgRecorder::get().add("vgLoadMatrix"); },
        [](float x, float y) { VgRecorder::get().add("vgTranslate " + Num(x) + " " + Num(y)); },
        []() -> std::int32_t {
            auto& r = VgRecorder::get();
            // The stored error is answered once and then cleared.
            const std::int32_t e = r.error;
            r.error = 0;
            return e;
        },
        [](VGHandle font, std::int32_t count, const std::uint32_t* indices, const float* ax, const float* ay,
           std::uint32_t modes, std::uint32_t) {
            auto& r = VgRecorder::get();
            // Copies count entries from each array; the glyph origin is not moved by the call.
            VgRecorder::Glyphs g{font, {indices, indices + count}, {ax, ax + count}, {ay, ay + count}, modes,
                                 {r.glyphOrigin[0], r.glyphOrigin[1]}};
            r.batches.push_back(g);
            r.add("vgDrawGlyphs " + std::to_string(count));
        },
        [](std::int32_t) -> VGHandle {
            auto& r = VgRecorder::get();
            if (r.failCreate) return r.add("vgCreateFont 0"), 0;
            const VGHandle h = r.next++;
            r.add("vgCreateFont " + std::to_string(h));
            return h;
        },
        [](VGHandle font) { VgRecorder::get().add("vgDestroyFont " + std::to_string(font)); },
        [](VGHandle font, std::uint32_t index, VGHandle path, std::uint32_t, const float* origin, const float* esc) {
            // Logged as font, index, path, then origin and escapement as x,y pairs.
            VgRecorder::get().add("vgSetGlyphToPath " + std::to_string(font) + " " + std::to_string(index) + " " +
                                  std::to_string(path) + " " + Num(origin[0]) + "," + Num(origin[1]) + " " +
                                  Num(esc[0]) + "," + Num(esc[1]));
        },
        [](VGHandle font, std::uint32_t index, VGHandle image, const float* origin, const float* esc) {
            VgRecorder::get().add("vgSetGlyphToImage " + std::to_string(font) + " " + std::to_string(index) + " " +
                                  std::to_string(image) + " " + Num(origin[0]) + "," + Num(origin[1]) + " " +
                                  Num(esc[0]) + "," + Num(esc[1]));
        },
        []() -> void* { return VgRecorder::get().currentContext; },
        []() -> void* { return VgRecorder::get().currentDisplay; },
        [](std::int32_t readDraw) -> void* {
            auto& r = VgRecorder::get();
            // Answers the draw surface for kEglDraw and the read surface for any other value.
            return readDraw == OrvRender::vg::kEglDraw ? r.currentDraw : r.currentRead;
        },
        [](void* display, void* draw, void* read, void* context) -> std::uint32_t {
            auto& r = VgRecorder::get();
            r.currentDisplay = display, r.currentDraw = draw, r.currentRead = read, r.currentContext = context;
            char b[128];
            std::snprintf(b, sizeof b, "eglMakeCurrent %p %p %p %p", display, draw, read, context);
            r.add(b);
            // Always reports success after recording all four values.
            return 1;
        },
    };
    return calls;
}

}  // namespace ztest
