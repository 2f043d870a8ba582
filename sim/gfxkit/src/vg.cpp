// The kit's OpenVG: one handle table of paths, images, paints and fonts; per context its
// parameters, five matrices, paints and sticky error; a filler that covers each pixel with sixteen
// sub-scanlines and exact horizontal spans; round strokes by distance; nearest-pixel images; and
// source-over blending into the surface store.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "gfxkit/VG.h"
#include "graphics/Native.h"
#include "kit_internal.h"

namespace {

using simgfxkit::StoreView;

// A 3×3 matrix stored column by column, so element (row, col) sits at m[col * 3 + row]. It starts
// as the identity. Points are mapped through the first two rows only, so the third row takes no
// part in drawing.
struct Matrix {
    // Column by column: sx, shy, w0, shx, sy, w1, tx, ty, w2.
    float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Treats the point as (x, y, 1) and drops the third row. For example, with m[6] = 5 and the
    // rest identity, (1, 2) maps to (6, 2).
    void apply(float x, float y, float& ox, float& oy) const {
        ox = m[0] * x + m[3] * y + m[6];
        oy = m[1] * x + m[4] * y + m[7];
    }
    // Returns this × b, so b acts on a point first and this acts second. For example, a
    // translation by (10, 0) times a scale by 2 maps x = 1 to 2 and then to 12. Each r[row, c] is
    // the dot product of this matrix's row with b's column c.
    Matrix times(const Matrix& b) const {
        Matrix r;
        for (int c = 0; c < 3; ++c)
            for (int row = 0; row < 3; ++row) {
                float v = 0;
                for (int k = 0; k < 3; ++k) v += m[k * 3 + row] * b.m[c * 3 + k];
                r.m[c * 3 + row] = v;
            }
        return r;
    }
    // Inverts the affine part only, using the 2×2 determinant. It fails when the determinant is
    // zero, tiny or NaN, because the negated comparison is also true for NaN. For example, a scale
    // of 2 has det = 4 and an inverse m[0] of 0.5.
    bool invert(Matrix& out) const {
        const float det = m[0] * m[4] - m[3] * m[1];
        if (!(std::fabs(det) > 1e-12f)) return false;
        out = Matrix{};
        out.m[0] = m[4] / det;
        out.m[1] = -m[1] / det;
        out.m[3] = -m[3] / det;
        out.m[4] = m[0] / det;
        // The inverse's translation is −A⁻¹·t, where A is the 2×2 part. It is built from the
        // inverse terms already computed above, so those must be set first.
        out.m[6] = -(out.m[0] * m[6] + out.m[3] * m[7]);
        out.m[7] = -(out.m[1] * m[6] + out.m[4] * m[7]);
        return true;
    }
    // The square root of |det| is the geometric mean of the two axis scales. For example, a scale
    // of (2, 8) gives 4. Stroke width is multiplied by this value, so uneven scales stroke at one
    // averaged width.
    float scale() const { return std::sqrt(std::fabs(m[0] * m[4] - m[3] * m[1])); }
};

// Holds the path's raw segment bytes and its float coordinates, with scale and bias already
// applied when the data was appended. Since vgCreatePath accepts only VG_PATH_DATATYPE_F, datatype
// is always that value here.
struct Path {
    VGint datatype;
    float scale, bias;
    VGbitfield capabilities;
    std::vector<VGubyte> segments;
    std::vector<float> coords;
};

// Holds width × height packed words, A<<24 | R<<16 | G<<8 | B. They are all zero (transparent
// black) when the image is created, and vgImageSubData and vgDrawImage read or write them at row ×
// width + column.
struct Image {
    VGImageFormat format;
    VGint width, height;
    std::vector<std::uint32_t> argb;  // non-premultiplied, bottom row first
};

// A flat colour as non-premultiplied RGBA. vgSetParameterfv clamps each channel into 0..1, and the
// default is opaque black.
struct Paint {
    float colour[4] = {0, 0, 0, 1};
};

// vgDrawGlyphs draws whichever of path and image is set. Both can be empty when the glyph was set
// from VG_INVALID_HANDLE; such a glyph still advances the origin.
struct Glyph {
    std::shared_ptr<Path> path;    // or none
    std::shared_ptr<Image> image;  // or none
    bool isImage = false;
    float origin[2] = {};
    float escapement[2] = {};
};

// Glyphs are keyed by index, and setting an index again replaces the earlier glyph.
struct Font {
    std::map<VGuint, Glyph> glyphs;
};

enum class Kind { kPath, kImage, kPaint, kFont };

// One handle's record. Only the pointer that matches kind is set. The pointers are shared, so
// glyphs, paint settings and draws in progress keep the data alive after the handle is erased.
struct Object {
    Kind kind;
    std::shared_ptr<Path> path;
    std::shared_ptr<Image> image;
    std::shared_ptr<Paint> paint;
    std::shared_ptr<Font> font;
};

struct State {
    VGErrorCode error = VG_NO_ERROR;
    VGint matrixMode = VG_MATRIX_PATH_USER_TO_SURFACE;
    VGint fillRule = VG_EVEN_ODD;
    VGint imageQuality = VG_IMAGE_QUALITY_FASTER;
    VGint renderingQuality = VG_RENDERING_QUALITY_BETTER;
    VGint imageMode = VG_DRAW_IMAGE_NORMAL;
    float lineWidth = 1;
    VGint cap = VG_CAP_BUTT;
    VGint join = VG_JOIN_MITER;
    float miterLimit = 4;
    float clear[4] = {};
    float glyphOrigin[2] = {};
    // The matrices are indexed by matrix mode minus VG_MATRIX_PATH_USER_TO_SURFACE, and all start
    // as the identity.
    Matrix matrices[5];
    std::shared_ptr<Paint> fillPaint, strokePaint;  // none: opaque black
    // The handles are kept only so that vgGetPaint can return them. Drawing reads the shared Paint
    // pointers above instead.
    VGPaint fillHandle = VG_INVALID_HANDLE, strokeHandle = VG_INVALID_HANDLE;
};

// All OpenVG data sits behind one mutex. Context states are keyed by the EGL context pointer,
// while objects are keyed by handle in a single table shared by every context.
struct Vg {
    std::mutex lock;
    std::unordered_map<const void*, State> states;
    std::unordered_map<VGHandle, Object> objects;
    // The next handle to hand out. It counts up from 1.
    VGHandle next = 1;
};

// The Vg is created on first use and never deleted, so it stays valid even for calls made during
// static destruction.
Vg& vg() {
    static Vg* v = new Vg;
    return *v;
}

// One call's view of the current context: its state and surface, under the OpenVG lock. A call
// armed by failNext records its error and does nothing.
struct Call {
    // The lock is held for the Call's whole lifetime. Each entry point builds a Call first, so
    // each entry point runs its work, including drawing, under the lock.
    std::unique_lock<std::mutex> held;
    State* context = nullptr;  // the current context's state, or none
    State* state = nullptr;    // the same when the call goes ahead
    StoreView store{};
    bool premultiplied = false;

    // enterCall and currentVgTarget both run before the lock is taken. With no current context,
    // context and state stay null, and the entry point returns early.
    explicit Call(const char* name) {
        const EGLint injected = simgfxkit::internal::enterCall(name);
        simgfxkit::internal::VgTarget t;
        const bool current = simgfxkit::internal::currentVgTarget(t);
        held = std::unique_lock<std::mutex>(vg().lock);
        if (!current) return;
        // operator[] creates a default State the first time a context is seen, so a context's
        // state begins at its first OpenVG call.
        context = state = &vg().states[t.context];
        store = t.store;
        premultiplied = t.premultiplied;
        // An armed failure is stored as the context's sticky error. state is then cleared so the
        // entry point returns, but context stays set, so vgGetError can still report and clear
        // that error.
        if (injected != EGL_SUCCESS) {
            error(static_cast<VGErrorCode>(injected));
            state = nullptr;
        }
    }
    explicit operator bool() const { return state != nullptr; }
    // Keeps only the first error. For example, a bad handle followed by an illegal argument makes
    // vgGetError return VG_BAD_HANDLE_ERROR once, then VG_NO_ERROR.
    void error(VGErrorCode e) {
        if (context != nullptr && context->error == VG_NO_ERROR) context->error = e;
    }
    // A missing handle or one of a different kind both give VG_BAD_HANDLE_ERROR. The returned
    // pointer points into the unordered_map and stays valid until that entry is erased.
    Object* object(VGHandle h, Kind kind) {
        auto it = vg().objects.find(h);
        if (it == vg().objects.end() || it->second.kind != kind) {
            error(VG_BAD_HANDLE_ERROR);
            return nullptr;
        }
        return &it->second;
    }
    // Relies on the matrix-mode constants being contiguous. setInt's range check holds matrixMode
    // between the path matrix and the glyph matrix, so the index stays within 0..4.
    Matrix& matrix(VGint mode) { return state->matrices[mode - VG_MATRIX_PATH_USER_TO_SURFACE]; }
    // The current matrix times m.
    void multiply(const Matrix& m) {
        // The new matrix goes on the right, so it applies to user coordinates before the
        // transforms already in place.
        Matrix& target = matrix(state->matrixMode);
        target = target.times(m);
    }
};

// Hands out the counter's value. When the counter wraps to 0 it restarts at 1, because 0 is
// VG_INVALID_HANDLE.
VGHandle newObject(Object o) {
    Vg& v = vg();
    VGHandle h = v.next++;
    if (v.next == 0) v.next = 1;
    v.objects.emplace(h, std::move(o));
    return h;
}

// False for NaN and for both infinities.
bool finite(float f) { return std::isfinite(f); }

// ---- pixels ---------------------------------------------------------------------------------

struct Colour {
    float r, g, b, a;  // non-premultiplied, 0..1
};

// A pixel is 2 bytes for RGB565 and 4 bytes otherwise. Row y lies y × stride bytes from firstRow,
// and the 64-bit ptrdiff_t product keeps large offsets from overflowing int.
std::uint8_t* pixelAt(const StoreView& s, VGint x, VGint y) {
    const std::int32_t bytes = s.format == NATIVE_PIXFMT_RGB565 ? 2 : 4;
    return static_cast<std::uint8_t*>(s.firstRow) + static_cast<std::ptrdiff_t>(y) * s.stride +
           static_cast<std::ptrdiff_t>(x) * bytes;
}

// Maps 0..1 to 0..255 with rounding. NaN and values ≤ 0 give 0. For example, 0.5 → 127.5 + 0.5 =
// 128.
std::uint32_t channel(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    return static_cast<std::uint32_t>(v * 255.0f + 0.5f);
}

// A store pixel as non-premultiplied A, R, G, B bytes.
void readStore(const StoreView& s, bool pre, VGint x, VGint y, std::uint32_t argb[4]) {
    const std::uint8_t* p = pixelAt(s, x, y);
    if (s.format == NATIVE_PIXFMT_RGB565) {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        // Widens the 5- and 6-bit fields by repeating their top bits, so 31 → 255 and 16 → 132. An
        // RGB565 pixel always reads as opaque.
        const std::uint32_t r = v >> 11, g = (v >> 5) & 0x3F, b = v & 0x1F;
        argb[0] = 255, argb[1] = (r << 3) | (r >> 2), argb[2] = (g << 2) | (g >> 4), argb[3] = (b << 3) | (b >> 2);
        return;
    }
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    argb[0] = v >> 24, argb[1] = (v >> 16) & 0xFF, argb[2] = (v >> 8) & 0xFF, argb[3] = v & 0xFF;
    // A premultiplied store is divided back by alpha with rounding and capped at 255. Alpha 0 and
    // 255 leave the channels as they are. For example, a = 128 and r = 64 give (16320 + 64) / 128
    // = 128.
    if (pre && argb[0] != 0 && argb[0] != 255)
        for (int i = 1; i < 4; ++i) argb[i] = std::min<std::uint32_t>(255, (argb[i] * 255 + argb[0] / 2) / argb[0]);
}

// The inverse of readStore. RGB565 keeps the top bits of each channel and drops alpha. A
// premultiplied 8888 store multiplies each channel by alpha with rounding; for example, r = 255 at
// a = 128 gives 32767 / 255 = 128.
void writeStore(const StoreView& s, bool pre, VGint x, VGint y, const std::uint32_t argb[4]) {
    std::uint8_t* p = pixelAt(s, x, y);
    if (s.format == NATIVE_PIXFMT_RGB565) {
        const auto v = static_cast<std::uint16_t>((argb[1] >> 3) << 11 | (argb[2] >> 2) << 5 | (argb[3] >> 3));
        std::memcpy(p, &v, 2);
        return;
    }
    std::uint32_t c[4] = {argb[0], argb[1], argb[2], argb[3]};
    if (pre)
        for (int i = 1; i < 4; ++i) c[i] = (c[i] * c[0] + 127) / 255;
    const std::uint32_t v = c[0] << 24 | c[1] << 16 | c[2] << 8 | c[3];
    std::memcpy(p, &v, 4);
}

// Source-over of a colour at a coverage into one surface pixel.
void blend(const StoreView& s, bool pre, VGint x, VGint y, const Colour& c, float coverage) {
    // Zero, negative or NaN coverage leaves the pixel untouched.
    const float sa = c.a * coverage;
    if (!(sa > 0.0f)) return;
    std::uint32_t d[4];
    readStore(s, pre, x, y, d);
    const float da = static_cast<float>(d[0]) / 255.0f;
    // This is the Porter-Duff source-over alpha. For example, sa = 0.5 over an opaque pixel gives
    // oa = 1, and pure red over black then gives red = 0.5, which is 128.
    const float oa = sa + da * (1.0f - sa);
    std::uint32_t out[4];
    out[0] = channel(oa);
    const float sc[3] = {c.r, c.g, c.b};
    for (int i = 0; i < 3; ++i) {
        const float dc = static_cast<float>(d[i + 1]) / 255.0f;
        const float premult = sc[i] * sa + dc * da * (1.0f - sa);
        // Divides the premultiplied sum back by the output alpha, because writeStore expects
        // non-premultiplied channels. A zero output alpha gives black.
        out[i + 1] = oa > 0.0f ? channel(premult / oa) : 0;
    }
    writeStore(s, pre, x, y, out);
}

// ---- image formats --------------------------------------------------------------------------

bool is8888(VGint f) {
    // The low six bits select the base layout, and only the 0x40 and 0x80 flag bits may also be
    // set. Any other high bit, or a base other than 0, 1, 2, 7, 8 or 9, is rejected.
    const VGint base = f & 0x3F;
    return (f & ~0xC0) == base && (base == 0 || base == 1 || base == 2 || base == 7 || base == 8 || base == 9);
}
// These are the formats images can be created and filled with. vgReadPixels accepts a different
// set.
bool imageFormatSupported(VGint f) { return f == VG_A_8 || f == VG_BW_1 || is8888(f); }

// A 32-bit word of an 8888 format as non-premultiplied A, R, G, B bytes, and back.
void unpack8888(VGint f, std::uint32_t w, std::uint32_t argb[4]) {
    // With 0x40 set, alpha is the high byte; otherwise it is the low byte. 0x80 swaps red and
    // blue. Bases 0 and 7 force alpha to 255, and bases 2 and 9 are divided back by alpha as
    // readStore does.
    const bool alphaFirst = (f & 0x40) != 0, bgr = (f & 0x80) != 0;
    const VGint base = f & 0x3F;
    std::uint32_t a, c0, c1, c2;
    if (alphaFirst) {
        a = w >> 24, c0 = (w >> 16) & 0xFF, c1 = (w >> 8) & 0xFF, c2 = w & 0xFF;
    } else {
        c0 = w >> 24, c1 = (w >> 16) & 0xFF, c2 = (w >> 8) & 0xFF, a = w & 0xFF;
    }
    if (base == 0 || base == 7) a = 255;
    std::uint32_t r = bgr ? c2 : c0, g = c1, b = bgr ? c0 : c2;
    if ((base == 2 || base == 9) && a != 0 && a != 255) {
        r = std::min<std::uint32_t>(255, (r * 255 + a / 2) / a);
        g = std::min<std::uint32_t>(255, (g * 255 + a / 2) / a);
        b = std::min<std::uint32_t>(255, (b * 255 + a / 2) / a);
    }
    argb[0] = a, argb[1] = r, argb[2] = g, argb[3] = b;
}

// The inverse of unpack8888. Bases 2 and 9 premultiply with rounding, and bases 0 and 7 write 255
// into the alpha byte.
std::uint32_t pack8888(VGint f, const std::uint32_t argb[4]) {
    const bool alphaFirst = (f & 0x40) != 0, bgr = (f & 0x80) != 0;
    const VGint base = f & 0x3F;
    std::uint32_t a = argb[0], r = argb[1], g = argb[2], b = argb[3];
    if (base == 0 || base == 7) a = 255;
    if (base == 2 || base == 9) r = (r * a + 127) / 255, g = (g * a + 127) / 255, b = (b * a + 127) / 255;
    const std::uint32_t c0 = bgr ? b : r, c2 = bgr ? r : b;
    return alphaFirst ? (a << 24 | c0 << 16 | g << 8 | c2) : (c0 << 24 | g << 16 | c2 << 8 | a);
}

// ---- geometry -------------------------------------------------------------------------------

struct Pt {
    float x, y;
};
struct Contour {
    std::vector<Pt> points;
    bool closed = false;
};

// Uses the length of the control polygon in surface pixels and takes ceil(√(8·length)) steps,
// clamped to 1..256. For example, a length of 50 gives √400 = 20 steps. A non-finite length falls
// back to a single straight step.
int curveSteps(const Pt* p, int n) {
    float length = 0;
    for (int i = 1; i < n; ++i) length += std::hypot(p[i].x - p[i - 1].x, p[i].y - p[i - 1].y);
    if (!std::isfinite(length)) return 1;
    return std::clamp(static_cast<int>(std::ceil(std::sqrt(length * 8.0f))), 1, 256);
}

// The path's segments in surface space, curves cut into lines.
std::vector<Contour> flatten(const Path& path, const Matrix& m) {
    std::vector<Contour> out;
    float cx = 0, cy = 0, sx = 0, sy = 0;  // current point and subpath start, user space
    std::size_t k = 0;
    auto surface = [&](float x, float y) {
        Pt p;
        m.apply(x, y, p.x, p.y);
        return p;
    };
    // A drawing command that comes before any MOVE_TO starts a contour at the current point, which
    // is (0, 0) at the start.
    auto current = [&]() -> Contour& {
        if (out.empty()) {
            out.emplace_back();
            out.back().points.push_back(surface(cx, cy));
        }
        return out.back();
    };
    for (VGubyte seg : path.segments) {
        // Bit 0 marks relative coordinates, and bits 1–4 select the command.
        const VGubyte command = seg & 0x1E;
        const bool rel = (seg & 1) != 0;
        const float ox = rel ? cx : 0, oy = rel ? cy : 0;
        // k counts the coordinates consumed so far. vgAppendPathData stores exactly
        // coordsOf(segment) floats for each segment, so c lines up with this segment's own data.
        const float* c = path.coords.data() + k;
        switch (command) {
            // Only marks the contour as closed. A LINE_TO after it keeps extending that same
            // contour, because only MOVE_TO begins a new one.
            case VG_CLOSE_PATH:
                if (!out.empty()) out.back().closed = true;
                cx = sx, cy = sy;
                break;
            case VG_MOVE_TO:
                // Begins a new contour even if the previous one holds only its start point. A lone
                // MOVE_TO therefore yields a one-point contour, which is stroked as a dot.
                cx = sx = c[0] + ox, cy = sy = c[1] + oy;
                out.emplace_back();
                out.back().points.push_back(surface(cx, cy));
                k += 2;
                break;
            case VG_LINE_TO:
                cx = c[0] + ox, cy = c[1] + oy;
                current().points.push_back(surface(cx, cy));
                k += 2;
                break;
            case VG_QUAD_TO: {
                // The curve's points are added from step 1 onward, because its start point is
                // already the contour's last point. At t = 1 the last added point is exactly the
                // end point.
                Contour& ct = current();
                const Pt p[3] = {surface(cx, cy), surface(c[0] + ox, c[1] + oy), surface(c[2] + ox, c[3] + oy)};
                const int n = curveSteps(p, 3);
                for (int i = 1; i <= n; ++i) {
                    const float t = static_cast<float>(i) / static_cast<float>(n), u = 1 - t;
                    ct.points.push_back({u * u * p[0].x + 2 * u * t * p[1].x + t * t * p[2].x,
                                         u * u * p[0].y + 2 * u * t * p[1].y + t * t * p[2].y});
                }
                cx = c[2] + ox, cy = c[3] + oy;
                k += 4;
                break;
            }
            case VG_CUBIC_TO: {
                Contour& ct = current();
                const Pt p[4] = {surface(cx, cy), surface(c[0] + ox, c[1] + oy), surface(c[2] + ox, c[3] + oy),
                                 surface(c[4] + ox, c[5] + oy)};
                const int n = curveSteps(p, 4);
                for (int i = 1; i <= n; ++i) {
                    const float t = static_cast<float>(i) / static_cast<float>(n), u = 1 - t;
                    const float a = u * u * u, b = 3 * u * u * t, d = 3 * u * t * t, e = t * t * t;
                    ct.points.push_back({a * p[0].x + b * p[1].x + d * p[2].x + e * p[3].x,
                                         a * p[0].y + b * p[1].y + d * p[2].y + e * p[3].y});
                }
                cx = c[4] + ox, cy = c[5] + oy;
                k += 6;
                break;
            }
            // Commands that coordsOf rejects are never stored by vgAppendPathData, so no
            // coordinates can be skipped here.
            default: break;
        }
    }
    return out;
}

// The number of floats each command takes, or −1 for any other command. vgAppendPathData uses it
// both to reject segments and to count how much data to copy.
int coordsOf(VGubyte seg) {
    switch (seg & 0x1E) {
        case VG_CLOSE_PATH: return 0;
        case VG_MOVE_TO:
        case VG_LINE_TO: return 2;
        case VG_QUAD_TO: return 4;
        case VG_CUBIC_TO: return 6;
        default: return -1;
    }
}

// A half-open pixel rectangle: x0 ≤ x < x1 and y0 ≤ y < y1.
struct Clip {
    int x0, y0, x1, y1;
};

// Returns false when any point is non-finite, when there are no points, or when the grown box
// misses the surface. The +1 on the high side covers the pixel that contains the maximum. For
// example, maxX = 9.5 gives x1 = 11, limited to the surface width.
bool bounds(const std::vector<Contour>& contours, float grow, const StoreView& s, Clip& clip) {
    float minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    for (const Contour& c : contours)
        for (const Pt& p : c.points) {
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
            minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
        }
    if (minX > maxX) return false;
    clip.x0 = static_cast<int>(std::max(0.0f, std::floor(minX - grow)));
    clip.y0 = static_cast<int>(std::max(0.0f, std::floor(minY - grow)));
    clip.x1 = static_cast<int>(std::min(static_cast<float>(s.width), std::ceil(maxX + grow) + 1));
    clip.y1 = static_cast<int>(std::min(static_cast<float>(s.height), std::ceil(maxY + grow) + 1));
    return clip.x0 < clip.x1 && clip.y0 < clip.y1;
}

// Fills the contours (each closed implicitly): sixteen sub-scanlines a pixel row, exact spans
// along each.
void fill(const std::vector<Contour>& contours, bool evenOdd, const StoreView& s, bool pre, const Colour& colour) {
    Clip clip;
    if (!bounds(contours, 0, s, clip)) return;
    struct Edge {
        float x0, y0, x1, y1;
        int dir;
    };
    std::vector<Edge> edges;
    for (const Contour& c : contours) {
        const std::size_t n = c.points.size();
        for (std::size_t i = 0; i < n; ++i) {
            Pt a = c.points[i], b = c.points[(i + 1) % n];
            // Horizontal edges are skipped because they cross no sample line.
            if (a.y == b.y) continue;
            int dir = 1;
            // Each edge is reordered so that y0 < y1, and dir records its original direction for
            // the winding count: +1 for edges whose y increased, −1 otherwise.
            if (a.y > b.y) std::swap(a, b), dir = -1;
            edges.push_back({a.x, a.y, b.x, b.y, dir});
        }
    }
    constexpr int kSub = 16;
    const int width = clip.x1 - clip.x0;
    // The extra slot takes the zero-width tail written when a span ends exactly at clip.x1. That
    // case gives pb == width.
    std::vector<float> acc(static_cast<std::size_t>(width) + 1);
    std::vector<std::pair<float, int>> crossings;
    for (int row = clip.y0; row < clip.y1; ++row) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        bool any = false;
        for (int sub = 0; sub < kSub; ++sub) {
            // Samples at the centre of each sixteenth of the row. For row 3 and sub 0, that is y =
            // 3.03125.
            const float y = static_cast<float>(row) + (static_cast<float>(sub) + 0.5f) / kSub;
            crossings.clear();
            for (const Edge& e : edges)
                if (e.y0 <= y && y < e.y1) crossings.emplace_back(e.x0 + (y - e.y0) * (e.x1 - e.x0) / (e.y1 - e.y0), e.dir);
            if (crossings.empty()) continue;
            std::sort(crossings.begin(), crossings.end());
            int winding = 0;
            // Each gap between consecutive sorted crossings is inside or outside, depending on the
            // winding count after adding the crossing on its left.
            for (std::size_t i = 0; i + 1 < crossings.size(); ++i) {
                winding += crossings[i].second;
                const bool inside = evenOdd ? (winding & 1) != 0 : winding != 0;
                if (!inside) continue;
                float a = std::max(crossings[i].first, static_cast<float>(clip.x0));
                float b = std::min(crossings[i + 1].first, static_cast<float>(clip.x1));
                if (!(a < b)) continue;
                any = true;
                a -= static_cast<float>(clip.x0), b -= static_cast<float>(clip.x0);
                const int pa = static_cast<int>(a), pb = static_cast<int>(b);
                if (pa == pb) {
                    acc[static_cast<std::size_t>(pa)] += b - a;
                    continue;
                }
                // A span over several pixels adds partial coverage to its end pixels and full
                // coverage to those between. For example, a span from 2.25 to 4.5 adds 0.75, 1 and
                // 0.5 to pixels 2, 3 and 4.
                acc[static_cast<std::size_t>(pa)] += static_cast<float>(pa + 1) - a;
                for (int p = pa + 1; p < pb; ++p) acc[static_cast<std::size_t>(p)] += 1.0f;
                acc[static_cast<std::size_t>(pb)] += b - static_cast<float>(pb);
            }
        }
        if (!any) continue;
        for (int x = 0; x < width; ++x) {
            // Sixteen full-width samples sum to 16, so dividing gives an area fraction. The min
            // keeps the result at most 1.
            const float coverage = std::min(1.0f, acc[static_cast<std::size_t>(x)] / kSub);
            if (coverage > 0.0f) blend(s, pre, clip.x0 + x, row, colour, coverage);
        }
    }
}

// Strokes the contours with round caps and joins: a pixel's coverage follows the distance of
// its centre from the nearest segment.
void stroke(const std::vector<Contour>& contours, float width, const StoreView& s, bool pre, const Colour& colour) {
    // A width that is zero, negative or NaN draws nothing. The box is grown by r + 1 so that the
    // one-pixel fade past the edge is included.
    if (!(width > 0.0f)) return;
    const float r = width / 2;
    Clip clip;
    if (!bounds(contours, r + 1, s, clip)) return;
    struct Segment {
        Pt a, b;
    };
    std::vector<Segment> segments;
    for (const Contour& c : contours) {
        const std::size_t n = c.points.size();
        // A one-point contour becomes a zero-length segment, which draws a round dot of radius r.
        if (n == 1) segments.push_back({c.points[0], c.points[0]});
        for (std::size_t i = 0; i + 1 < n; ++i) segments.push_back({c.points[i], c.points[i + 1]});
        // The closing segment is added only for a closed contour with more than two points. With
        // two points, that segment would repeat the one already there.
        if (c.closed && n > 2) segments.push_back({c.points[n - 1], c.points[0]});
    }
    for (int y = clip.y0; y < clip.y1; ++y) {
        const float py = static_cast<float>(y) + 0.5f;
        for (int x = clip.x0; x < clip.x1; ++x) {
            const float px = static_cast<float>(x) + 0.5f;
            float best = INFINITY;
            for (const Segment& sg : segments) {
                const float dx = sg.b.x - sg.a.x, dy = sg.b.y - sg.a.y;
                const float len2 = dx * dx + dy * dy;
                // Projects the pixel centre onto the segment and clamps the result, which gives
                // the nearest point. A zero-length segment uses its endpoint. This inner loop runs
                // once per pixel for every segment.
                float t = len2 > 0 ? ((px - sg.a.x) * dx + (py - sg.a.y) * dy) / len2 : 0;
                t = std::clamp(t, 0.0f, 1.0f);
                const float ex = sg.a.x + t * dx - px, ey = sg.a.y + t * dy - py;
                best = std::min(best, ex * ex + ey * ey);
            }
            // Coverage falls from 1 at distance r − 0.5 to 0 at distance r + 0.5. For example,
            // with width 2 (r = 1), a centre 1.2 away gets 0.3.
            const float coverage = std::clamp(r + 0.5f - std::sqrt(best), 0.0f, 1.0f);
            if (coverage > 0.0f) blend(s, pre, x, y, colour, coverage);
        }
    }
}

// No paint set means opaque black.
Colour paintColour(const std::shared_ptr<Paint>& p) {
    if (!p) return {0, 0, 0, 1};
    return {p->colour[0], p->colour[1], p->colour[2], p->colour[3]};
}

// Without a store nothing is drawn. The fill is done before the stroke, so the stroke lies on top.
// The line width is scaled by the matrix, so a width of 3 under a scale of 2 strokes 6 pixels
// wide.
void drawPathWith(Call& call, const Path& path, const Matrix& m, VGbitfield modes) {
    if (call.store.firstRow == nullptr) return;
    const std::vector<Contour> contours = flatten(path, m);
    if (modes & VG_FILL_PATH)
        fill(contours, call.state->fillRule == VG_EVEN_ODD, call.store, call.premultiplied,
             paintColour(call.state->fillPaint));
    if (modes & VG_STROKE_PATH)
        stroke(contours, call.state->lineWidth * m.scale(), call.store, call.premultiplied,
               paintColour(call.state->strokePaint));
}

// Maps each pixel centre back into image space and picks the nearest image pixel by truncation. A
// matrix that cannot be inverted draws nothing. Only pixels inside the bounding box of the
// transformed image are visited.
void drawImageWith(Call& call, const Image& image, const Matrix& m) {
    if (call.store.firstRow == nullptr) return;
    Matrix inverse;
    if (!m.invert(inverse)) return;
    const float w = static_cast<float>(image.width), h = static_cast<float>(image.height);
    const std::vector<Contour> corners = {{{{0, 0}, {w, 0}, {w, h}, {0, h}}, true}};
    std::vector<Contour> box(1);
    for (const Pt& p : corners[0].points) {
        Pt q;
        m.apply(p.x, p.y, q.x, q.y);
        box[0].points.push_back(q);
    }
    Clip clip;
    if (!bounds(box, 0, call.store, clip)) return;
    const VGint mode = call.state->imageMode;
    const Colour paint = paintColour(call.state->fillPaint);
    for (int y = clip.y0; y < clip.y1; ++y)
        for (int x = clip.x0; x < clip.x1; ++x) {
            float u, v;
            inverse.apply(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f, u, v);
            // Keeps only pixel centres that land inside the half-open image rectangle, which also
            // keeps the index below within argb.
            if (!(u >= 0 && u < w && v >= 0 && v < h)) continue;
            const std::uint32_t px =
                image.argb[static_cast<std::size_t>(static_cast<int>(v)) * static_cast<std::size_t>(image.width) +
                           static_cast<std::size_t>(static_cast<int>(u))];
            const float ia = static_cast<float>(px >> 24) / 255.0f;
            Colour c{static_cast<float>((px >> 16) & 0xFF) / 255.0f, static_cast<float>((px >> 8) & 0xFF) / 255.0f,
                     static_cast<float>(px & 0xFF) / 255.0f, ia};
            // vgImageSubData stores a BW_1 pixel as opaque grey 0 or 255, so the red channel
            // carries its bit.
            if (mode == VG_DRAW_IMAGE_STENCIL) {
                // The image's mask: a BW_1 image's bits, otherwise its alpha.
                const float mask = image.format == VG_BW_1 ? c.r : ia;
                c = {paint.r, paint.g, paint.b, paint.a * mask};
            } else if (mode == VG_DRAW_IMAGE_MULTIPLY) {
                // Multiplies the image by the fill paint, channel by channel, alpha included.
                c = {c.r * paint.r, c.g * paint.g, c.b * paint.b, c.a * paint.a};
            }
            // Full coverage is passed because the image pixel's transparency is already in c.a.
            blend(call.store, call.premultiplied, x, y, c, 1.0f);
        }
}

// The integer-valued parameters: their fields and ranges of valid values.
struct IntParam {
    VGint type;
    VGint State::*field;
    VGint low, high;
};
// Each valid range assumes its enum values are contiguous. Image quality accepts 1..7, the
// combinations of its three bits.
constexpr IntParam kIntParams[] = {
    {VG_MATRIX_MODE, &State::matrixMode, VG_MATRIX_PATH_USER_TO_SURFACE, VG_MATRIX_GLYPH_USER_TO_SURFACE},
    {VG_FILL_RULE, &State::fillRule, VG_EVEN_ODD, VG_NON_ZERO},
    {VG_IMAGE_QUALITY, &State::imageQuality, 1, 7},
    {VG_RENDERING_QUALITY, &State::renderingQuality, VG_RENDERING_QUALITY_NONANTIALIASED, VG_RENDERING_QUALITY_BETTER},
    {VG_IMAGE_MODE, &State::imageMode, VG_DRAW_IMAGE_NORMAL, VG_DRAW_IMAGE_STENCIL},
    {VG_STROKE_CAP_STYLE, &State::cap, VG_CAP_BUTT, VG_CAP_SQUARE},
    {VG_STROKE_JOIN_STYLE, &State::join, VG_JOIN_MITER, VG_JOIN_BEVEL},
};

// A linear search of the seven-entry table. It returns null for float parameters and for unknown
// types alike.
const IntParam* intParam(VGint type) {
    for (const IntParam& p : kIntParams)
        if (p.type == type) return &p;
    return nullptr;
}

// Sets an integer-valued parameter; false for a bad type or value.
bool setInt(State& st, VGint type, VGint v) {
    const IntParam* p = intParam(type);
    if (p == nullptr || v < p->low || v > p->high) return false;
    // Writes through a pointer to the State member named by the table entry.
    st.*(p->field) = v;
    return true;
}

// The float-valued parameters and their value counts.
float* floats(State& st, VGint type, int& count) {
    switch (type) {
        case VG_STROKE_LINE_WIDTH: count = 1; return &st.lineWidth;
        case VG_STROKE_MITER_LIMIT: count = 1; return &st.miterLimit;
        case VG_CLEAR_COLOR: count = 4; return st.clear;
        case VG_GLYPH_ORIGIN: count = 2; return st.glyphOrigin;
        default: return nullptr;
    }
}

// ok is false for float parameters and unknown types, and the result is then 0.
VGint getInt(const State& st, VGint type, bool& ok) {
    const IntParam* p = intParam(type);
    ok = p != nullptr;
    return ok ? st.*(p->field) : 0;
}

}  // namespace

namespace simgfxkit::internal {

// Erases the context's parameters, matrices and paint references under the lock. Objects are
// shared between contexts, so they stay.
void forgetVgContext(const void* context) {
    std::lock_guard<std::mutex> g(vg().lock);
    vg().states.erase(context);
}

}  // namespace simgfxkit::internal

extern "C" {

// Reads and clears the sticky error. It uses context rather than state, so an error armed for this
// call is recorded by Call first and then returned here. With no current context it returns
// VG_NO_CONTEXT_ERROR.
VGErrorCode vgGetError() {
    Call call(__func__);
    if (call.context == nullptr) return VG_NO_CONTEXT_ERROR;
    const VGErrorCode e = call.context->error;
    call.context->error = VG_NO_ERROR;
    return e;
}

// A single-value float parameter takes the integer converted to float. The clear colour and glyph
// origin need several values, so they are rejected here.
void vgSeti(VGParamType type, VGint value) {
    Call call(__func__);
    if (!call) return;
    int count = 0;
    if (float* f = floats(*call.state, type, count)) {
        if (count != 1) return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
        *f = static_cast<float>(value);
        return;
    }
    if (!setInt(*call.state, type, value)) call.error(VG_ILLEGAL_ARGUMENT_ERROR);
}

// Integer parameters take the float truncated toward zero, so 2.9 sets 2. Non-finite values are
// rejected before the conversion.
void vgSetf(VGParamType type, VGfloat value) {
    Call call(__func__);
    if (!call) return;
    int count = 0;
    if (float* f = floats(*call.state, type, count)) {
        if (count != 1 || !finite(value)) return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
        *f = value;
        return;
    }
    if (!finite(value) || !setInt(*call.state, type, static_cast<VGint>(value))) call.error(VG_ILLEGAL_ARGUMENT_ERROR);
}

// An integer parameter needs exactly one value. Float parameters need exactly their value count,
// and each value is copied in turn.
void vgSetfv(VGParamType type, VGint count, const VGfloat* values) {
    Call call(__func__);
    if (!call) return;
    if (count < 0 || (count > 0 && values == nullptr)) return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    int wanted = 0;
    float* f = floats(*call.state, type, wanted);
    if (f == nullptr) {
        if (count != 1 || !finite(values[0]) || !setInt(*call.state, type, static_cast<VGint>(values[0])))
            call.error(VG_ILLEGAL_ARGUMENT_ERROR);
        return;
    }
    if (count != wanted) return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    for (int i = 0; i < count; ++i) {
        float v = values[i];
        if (type == VG_CLEAR_COLOR) v = !(v > 0.0f) ? 0.0f : v > 1.0f ? 1.0f : v;  // NaN to 0
        else if (!finite(v)) return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
        f[i] = v;
    }
}

// Float values are truncated, so a line width of 1.5 reads as 1. Parameters with several values
// are rejected.
VGint vgGeti(VGParamType type) {
    Call call(__func__);
    if (!call) return 0;
    int count = 0;
    if (float* f = floats(*call.state, type, count)) {
        if (count != 1) return call.error(VG_ILLEGAL_ARGUMENT_ERROR), 0;
        return static_cast<VGint>(*f);
    }
    bool ok;
    const VGint v = getInt(*call.state, type, ok);
    if (!ok) call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    return v;
}

VGfloat vgGetf(VGParamType type) {
    Call call(__func__);
    if (!call) return 0;
    int count = 0;
    if (float* f = floats(*call.state, type, count)) {
        if (count != 1) return call.error(VG_ILLEGAL_ARGUMENT_ERROR), 0.0f;
        return *f;
    }
    bool ok;
    const VGint v = getInt(*call.state, type, ok);
    if (!ok) call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    return static_cast<float>(v);
}

// wanted starts at 1 so that integer parameters allow exactly one value. Parameters with several
// values may be read in part; for example, count 2 of the clear colour returns red and green.
void vgGetfv(VGParamType type, VGint count, VGfloat* values) {
    Call call(__func__);
    if (!call) return;
    int wanted = 1;
    const float* f = floats(*call.state, type, wanted);
    if (count <= 0 || count > wanted || values == nullptr) return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    if (f == nullptr) {
        bool ok;
        const VGint v = getInt(*call.state, type, ok);
        if (!ok) return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
        values[0] = static_cast<float>(v);
        return;
    }
    for (int i = 0; i < count; ++i) values[i] = f[i];
}

// Only the colour paint type exists, so the only accepted setting changes nothing. Anything else
// is an illegal argument.
void vgSetParameteri(VGHandle object, VGint paramType, VGint value) {
    Call call(__func__);
    if (!call) return;
    Object* o = call.object(object, Kind::kPaint);
    if (o == nullptr) return;
    if (paramType != VG_PAINT_TYPE || value != VG_PAINT_TYPE_COLOR) call.error(VG_ILLEGAL_ARGUMENT_ERROR);
}

// Requires all four colour values. Each is clamped into 0..1, and NaN becomes 0.
void vgSetParameterfv(VGHandle object, VGint paramType, VGint count, const VGfloat* values) {
    Call call(__func__);
    if (!call) return;
    Object* o = call.object(object, Kind::kPaint);
    if (o == nullptr) return;
    if (paramType != VG_PAINT_COLOR || count != 4 || values == nullptr) return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    for (int i = 0; i < 4; ++i) {
        const float v = values[i];
        o->paint->colour[i] = !(v > 0.0f) ? 0.0f : v > 1.0f ? 1.0f : v;
    }
}

// Unlike the other object calls, this looks up a handle of any kind and then matches the parameter
// against that kind.
VGint vgGetParameteri(VGHandle object, VGint paramType) {
    Call call(__func__);
    if (!call) return 0;
    auto it = vg().objects.find(object);
    if (it == vg().objects.end()) return call.error(VG_BAD_HANDLE_ERROR), 0;
    const Object& o = it->second;
    switch (o.kind) {
        case Kind::kImage:
            if (paramType == VG_IMAGE_FORMAT) return o.image->format;
            if (paramType == VG_IMAGE_WIDTH) return o.image->width;
            if (paramType == VG_IMAGE_HEIGHT) return o.image->height;
            break;
        case Kind::kPath:
            if (paramType == VG_PATH_FORMAT) return VG_PATH_FORMAT_STANDARD;
            if (paramType == VG_PATH_DATATYPE) return o.path->datatype;
            if (paramType == VG_PATH_NUM_SEGMENTS) return static_cast<VGint>(o.path->segments.size());
            if (paramType == VG_PATH_NUM_COORDS) return static_cast<VGint>(o.path->coords.size());
            break;
        case Kind::kPaint:
            if (paramType == VG_PAINT_TYPE) return VG_PAINT_TYPE_COLOR;
            break;
        case Kind::kFont:
            if (paramType == VG_FONT_NUM_GLYPHS) return static_cast<VGint>(o.font->glyphs.size());
            break;
    }
    call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    return 0;
}

// Returns the first count colour channels, in RGBA order.
void vgGetParameterfv(VGHandle object, VGint paramType, VGint count, VGfloat* values) {
    Call call(__func__);
    if (!call) return;
    Object* o = call.object(object, Kind::kPaint);
    if (o == nullptr) return;
    if (paramType != VG_PAINT_COLOR || count <= 0 || count > 4 || values == nullptr)
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    for (int i = 0; i < count; ++i) values[i] = o->paint->colour[i];
}

void vgLoadIdentity() {
    Call call(__func__);
    if (call) call.matrix(call.state->matrixMode) = Matrix{};
}

// Loads nine floats in column order into the current mode's matrix.
void vgLoadMatrix(const VGfloat* m) {
    Call call(__func__);
    if (!call) return;
    if (m == nullptr) return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    Matrix& target = call.matrix(call.state->matrixMode);
    std::memcpy(target.m, m, sizeof target.m);
    // Only the image matrix may be projective; the kit draws every one as affine.
    target.m[2] = target.m[5] = 0, target.m[8] = 1;
}

void vgGetMatrix(VGfloat* m) {
    Call call(__func__);
    if (!call) return;
    if (m == nullptr) return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    std::memcpy(m, call.matrix(call.state->matrixMode).m, sizeof(float) * 9);
}

// The given matrix is forced to be affine and then multiplied onto the right of the current one.
void vgMultMatrix(const VGfloat* m) {
    Call call(__func__);
    if (!call) return;
    if (m == nullptr) return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    Matrix b;
    std::memcpy(b.m, m, sizeof b.m);
    b.m[2] = b.m[5] = 0, b.m[8] = 1;
    call.multiply(b);
}

// Post-multiplied, so the translation is in current user units. For example, after a scale of 2,
// translating by 5 moves 10 surface pixels.
void vgTranslate(VGfloat tx, VGfloat ty) {
    Call call(__func__);
    if (!call) return;
    Matrix t;
    t.m[6] = tx, t.m[7] = ty;
    call.multiply(t);
}

void vgScale(VGfloat sx, VGfloat sy) {
    Call call(__func__);
    if (!call) return;
    Matrix t;
    t.m[0] = sx, t.m[4] = sy;
    call.multiply(t);
}

// The two capacity hints are not used. Checks run in order: format, then datatype range and finite
// scale and bias, then the float-only datatype. Capability bits outside VG_PATH_CAPABILITY_ALL are
// dropped.
VGPath vgCreatePath(VGint pathFormat, VGPathDatatype datatype, VGfloat scale, VGfloat bias, VGint, VGint,
                    VGbitfield capabilities) {
    Call call(__func__);
    if (!call) return VG_INVALID_HANDLE;
    if (pathFormat != VG_PATH_FORMAT_STANDARD) return call.error(VG_UNSUPPORTED_PATH_FORMAT_ERROR), VG_INVALID_HANDLE;
    if (datatype < VG_PATH_DATATYPE_S_8 || datatype > VG_PATH_DATATYPE_F || scale == 0.0f || !finite(scale) ||
        !finite(bias))
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR), VG_INVALID_HANDLE;
    // Only float coordinates are read by this kit.
    if (datatype != VG_PATH_DATATYPE_F) return call.error(VG_UNSUPPORTED_PATH_FORMAT_ERROR), VG_INVALID_HANDLE;
    auto path = std::make_shared<Path>(Path{datatype, scale, bias, capabilities & VG_PATH_CAPABILITY_ALL, {}, {}});
    return newObject({Kind::kPath, path, nullptr, nullptr, nullptr});
}

// Erases only the handle. Glyphs that share the Path keep drawing it.
void vgDestroyPath(VGPath path) {
    Call call(__func__);
    if (!call || call.object(path, Kind::kPath) == nullptr) return;
    vg().objects.erase(path);
}

// All segments are checked before anything is stored, so one bad segment leaves the path
// unchanged. Segment bytes above 0x1F are rejected. For example, MOVE_TO, LINE_TO and CLOSE_PATH
// read four floats, and each is stored as v × scale + bias.
void vgAppendPathData(VGPath dstPath, VGint numSegments, const VGubyte* pathSegments, const void* pathData) {
    Call call(__func__);
    if (!call) return;
    Object* o = call.object(dstPath, Kind::kPath);
    if (o == nullptr) return;
    Path& p = *o->path;
    if ((p.capabilities & VG_PATH_CAPABILITY_APPEND_TO) == 0) return call.error(VG_PATH_CAPABILITY_ERROR);
    if (numSegments <= 0 || pathSegments == nullptr || pathData == nullptr)
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    std::size_t coords = 0;
    for (VGint i = 0; i < numSegments; ++i) {
        const int n = coordsOf(pathSegments[i]);
        if (n < 0 || pathSegments[i] > 0x1F) return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
        coords += static_cast<std::size_t>(n);
    }
    const auto* data = static_cast<const float*>(pathData);
    for (std::size_t i = 0; i < coords; ++i) {
        float v;
        // memcpy reads each float, so pathData need not be aligned for float.
        std::memcpy(&v, data + i, sizeof v);
        p.coords.push_back(v * p.scale + p.bias);
    }
    p.segments.insert(p.segments.end(), pathSegments, pathSegments + numSegments);
}

// The paint modes must be a non-empty combination of fill and stroke. The path is drawn through
// the path matrix.
void vgDrawPath(VGPath path, VGbitfield paintModes) {
    Call call(__func__);
    if (!call) return;
    Object* o = call.object(path, Kind::kPath);
    if (o == nullptr) return;
    if (paintModes == 0 || (paintModes & ~static_cast<VGbitfield>(VG_FILL_PATH | VG_STROKE_PATH)) != 0)
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    const std::shared_ptr<Path> keep = o->path;
    drawPathWith(call, *keep, call.matrix(VG_MATRIX_PATH_USER_TO_SURFACE), paintModes);
}

// A new paint is opaque black.
VGPaint vgCreatePaint() {
    Call call(__func__);
    if (!call) return VG_INVALID_HANDLE;
    return newObject({Kind::kPaint, nullptr, nullptr, std::make_shared<Paint>(), nullptr});
}

// A context that set this paint still holds the shared Paint, so drawing keeps using its colour.
void vgDestroyPaint(VGPaint paint) {
    Call call(__func__);
    if (!call || call.object(paint, Kind::kPaint) == nullptr) return;
    vg().objects.erase(paint);
}

// VG_INVALID_HANDLE resets the chosen modes to the default opaque black. A bad handle is reported
// before a bad mode.
void vgSetPaint(VGPaint paint, VGbitfield paintModes) {
    Call call(__func__);
    if (!call) return;
    std::shared_ptr<Paint> p;
    if (paint != VG_INVALID_HANDLE) {
        Object* o = call.object(paint, Kind::kPaint);
        if (o == nullptr) return;
        p = o->paint;
    }
    if (paintModes == 0 || (paintModes & ~static_cast<VGbitfield>(VG_FILL_PATH | VG_STROKE_PATH)) != 0)
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    if (paintModes & VG_FILL_PATH) call.state->fillPaint = p, call.state->fillHandle = paint;
    if (paintModes & VG_STROKE_PATH) call.state->strokePaint = p, call.state->strokeHandle = paint;
}

VGPaint vgGetPaint(VGPaintMode paintMode) {
    Call call(__func__);
    if (!call) return VG_INVALID_HANDLE;
    if (paintMode == VG_FILL_PATH) return call.state->fillHandle;
    if (paintMode == VG_STROKE_PATH) return call.state->strokeHandle;
    call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    return VG_INVALID_HANDLE;
}

// Each side must be 1..16384, and the allowed quality must be a non-empty subset of the three low
// bits. Pixels start as transparent black.
VGImage vgCreateImage(VGImageFormat format, VGint width, VGint height, VGbitfield allowedQuality) {
    Call call(__func__);
    if (!call) return VG_INVALID_HANDLE;
    if (!imageFormatSupported(format)) return call.error(VG_UNSUPPORTED_IMAGE_FORMAT_ERROR), VG_INVALID_HANDLE;
    constexpr VGint kMaxSide = 16384;
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || allowedQuality == 0 ||
        (allowedQuality & ~7u) != 0)
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR), VG_INVALID_HANDLE;
    auto image = std::make_shared<Image>(Image{format, width, height, {}});
    image->argb.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    return newObject({Kind::kImage, nullptr, image, nullptr, nullptr});
}

void vgDestroyImage(VGImage image) {
    Call call(__func__);
    if (!call || call.object(image, Kind::kImage) == nullptr) return;
    vg().objects.erase(image);
}

// Pixels that fall outside the image are skipped, not reported as errors. Each pixel is widened to
// non-premultiplied ARGB before it is stored.
void vgImageSubData(VGImage image, const void* data, VGint dataStride, VGImageFormat dataFormat, VGint x, VGint y,
                    VGint width, VGint height) {
    Call call(__func__);
    if (!call) return;
    Object* o = call.object(image, Kind::kImage);
    if (o == nullptr) return;
    if (!imageFormatSupported(dataFormat)) return call.error(VG_UNSUPPORTED_IMAGE_FORMAT_ERROR);
    if (data == nullptr || width <= 0 || height <= 0) return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    Image& im = *o->image;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    for (VGint j = 0; j < height; ++j) {
        // The 64-bit sum keeps y + j from overflowing when y is near the largest VGint.
        const std::int64_t ty = std::int64_t{y} + j;
        if (ty < 0 || ty >= im.height) continue;
        const std::uint8_t* row = bytes + static_cast<std::ptrdiff_t>(j) * dataStride;
        for (VGint i = 0; i < width; ++i) {
            const std::int64_t tx = std::int64_t{x} + i;
            if (tx < 0 || tx >= im.width) continue;
            std::uint32_t argb[4];
            if (dataFormat == VG_A_8) {
                // An A_8 pixel becomes white carrying the given alpha.
                argb[0] = row[i], argb[1] = argb[2] = argb[3] = 255;
            } else if (dataFormat == VG_BW_1) {
                // The leftmost pixel in the least significant bit.
                const std::uint32_t bit = (row[i / 8] >> (i % 8)) & 1u;
                argb[0] = 255, argb[1] = argb[2] = argb[3] = bit * 255;
            } else {
                std::uint32_t w;
                std::memcpy(&w, row + static_cast<std::ptrdiff_t>(i) * 4, 4);
                unpack8888(dataFormat, w, argb);
            }
            im.argb[static_cast<std::size_t>(ty) * static_cast<std::size_t>(im.width) + static_cast<std::size_t>(tx)] =
                argb[0] << 24 | argb[1] << 16 | argb[2] << 8 | argb[3];
        }
    }
}

// Draws through the image matrix, using the image mode and fill paint from the context.
void vgDrawImage(VGImage image) {
    Call call(__func__);
    if (!call) return;
    Object* o = call.object(image, Kind::kImage);
    if (o == nullptr) return;
    const std::shared_ptr<Image> keep = o->image;
    drawImageWith(call, *keep, call.matrix(VG_MATRIX_IMAGE_USER_TO_SURFACE));
}

// The capacity hint is only checked for being non-negative.
VGFont vgCreateFont(VGint glyphCapacityHint) {
    Call call(__func__);
    if (!call) return VG_INVALID_HANDLE;
    if (glyphCapacityHint < 0) return call.error(VG_ILLEGAL_ARGUMENT_ERROR), VG_INVALID_HANDLE;
    return newObject({Kind::kFont, nullptr, nullptr, nullptr, std::make_shared<Font>()});
}

void vgDestroyFont(VGFont font) {
    Call call(__func__);
    if (!call || call.object(font, Kind::kFont) == nullptr) return;
    vg().objects.erase(font);
}

// An invalid path handle gives a glyph with no outline that still has an origin and an escapement.
// A bad path handle leaves the font unchanged.
void vgSetGlyphToPath(VGFont font, VGuint glyphIndex, VGPath path, VGboolean, const VGfloat* glyphOrigin,
                      const VGfloat* escapement) {
    Call call(__func__);
    if (!call) return;
    Object* f = call.object(font, Kind::kFont);
    if (f == nullptr) return;
    Glyph g;
    if (path != VG_INVALID_HANDLE) {
        Object* p = call.object(path, Kind::kPath);
        if (p == nullptr) return;
        g.path = p->path;
    }
    if (glyphOrigin == nullptr || escapement == nullptr) return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    g.origin[0] = glyphOrigin[0], g.origin[1] = glyphOrigin[1];
    g.escapement[0] = escapement[0], g.escapement[1] = escapement[1];
    f->font->glyphs[glyphIndex] = g;
}

// Like vgSetGlyphToPath, but the glyph is a shared Image, which vgDrawGlyphs draws through the
// glyph matrix.
void vgSetGlyphToImage(VGFont font, VGuint glyphIndex, VGImage image, const VGfloat* glyphOrigin,
                       const VGfloat* escapement) {
    Call call(__func__);
    if (!call) return;
    Object* f = call.object(font, Kind::kFont);
    if (f == nullptr) return;
    Glyph g;
    g.isImage = true;
    if (image != VG_INVALID_HANDLE) {
        Object* i = call.object(image, Kind::kImage);
        if (i == nullptr) return;
        g.image = i->image;
    }
    if (glyphOrigin == nullptr || escapement == nullptr) return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    g.origin[0] = glyphOrigin[0], g.origin[1] = glyphOrigin[1];
    g.escapement[0] = escapement[0], g.escapement[1] = escapement[1];
    f->font->glyphs[glyphIndex] = g;
}

// Every index is looked up before anything is drawn, so one unknown glyph draws nothing and leaves
// the origin unchanged. With paintModes 0, the call only advances the origin.
void vgDrawGlyphs(VGFont font, VGint glyphCount, const VGuint* glyphIndices, const VGfloat* adjustmentsX,
                  const VGfloat* adjustmentsY, VGbitfield paintModes, VGboolean) {
    Call call(__func__);
    if (!call) return;
    Object* f = call.object(font, Kind::kFont);
    if (f == nullptr) return;
    if (glyphCount <= 0 || glyphIndices == nullptr ||
        (paintModes & ~static_cast<VGbitfield>(VG_FILL_PATH | VG_STROKE_PATH)) != 0)
        return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    const std::shared_ptr<Font> keep = f->font;
    std::vector<const Glyph*> glyphs;
    for (VGint i = 0; i < glyphCount; ++i) {
        auto it = keep->glyphs.find(glyphIndices[i]);
        if (it == keep->glyphs.end()) return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
        glyphs.push_back(&it->second);
    }
    // Points into the state, so the advance carries over to the next call and shows in
    // VG_GLYPH_ORIGIN. For example, three glyphs with escapement (10, 0) from (0, 0) are drawn at
    // x = 0, 10 and 20, and the origin ends at 30.
    float* origin = call.state->glyphOrigin;
    const Matrix glyphMatrix = call.matrix(VG_MATRIX_GLYPH_USER_TO_SURFACE);
    for (VGint i = 0; i < glyphCount; ++i) {
        const Glyph& g = *glyphs[static_cast<std::size_t>(i)];
        if (paintModes != 0) {
            Matrix at;
            // Moves the glyph's own origin onto the current glyph origin before the glyph matrix
            // applies.
            at.m[6] = origin[0] - g.origin[0], at.m[7] = origin[1] - g.origin[1];
            const Matrix m = glyphMatrix.times(at);
            if (g.path) drawPathWith(call, *g.path, m, paintModes);
            // An image glyph uses the glyph matrix rather than the image matrix, but still follows
            // the context's image mode.
            if (g.image) drawImageWith(call, *g.image, m);
        }
        origin[0] += g.escapement[0] + (adjustmentsX ? adjustmentsX[i] : 0.0f);
        origin[1] += g.escapement[1] + (adjustmentsY ? adjustmentsY[i] : 0.0f);
    }
}

// Writes the clear colour straight into the store, without blending. The rectangle is clipped to
// the surface using 64-bit sums, so x + width cannot overflow.
void vgClear(VGint x, VGint y, VGint width, VGint height) {
    Call call(__func__);
    if (!call) return;
    if (width <= 0 || height <= 0) return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    const StoreView& s = call.store;
    if (s.firstRow == nullptr) return;
    const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + width, s.width);
    const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + height, s.height);
    const float* c = call.state->clear;
    // The clear colour is stored as RGBA, but writeStore takes alpha first.
    const std::uint32_t argb[4] = {channel(c[3]), channel(c[0]), channel(c[1]), channel(c[2])};
    for (std::int64_t row = y0; row < y1; ++row)
        for (std::int64_t col = x0; col < x1; ++col)
            writeStore(s, call.premultiplied, static_cast<VGint>(col), static_cast<VGint>(row), argb);
}

// Accepts 565, A_4 and the 8888 formats, a different set from image creation. Destination pixels
// that map outside the surface are left as they were.
void vgReadPixels(void* data, VGint dataStride, VGImageFormat dataFormat, VGint sx, VGint sy, VGint width,
                  VGint height) {
    Call call(__func__);
    if (!call) return;
    const StoreView& s = call.store;
    if (dataFormat != VG_sRGB_565 && dataFormat != VG_A_4 && !is8888(dataFormat))
        return call.error(VG_UNSUPPORTED_IMAGE_FORMAT_ERROR);
    if (data == nullptr || width <= 0 || height <= 0) return call.error(VG_ILLEGAL_ARGUMENT_ERROR);
    if (s.firstRow == nullptr) return;
    for (VGint i = 0; i < height; ++i) {
        const std::int64_t y = std::int64_t{sy} + i;
        if (y < 0 || y >= s.height) continue;
        auto* row = static_cast<std::uint8_t*>(data) + static_cast<std::ptrdiff_t>(i) * dataStride;
        for (VGint j = 0; j < width; ++j) {
            const std::int64_t x = std::int64_t{sx} + j;
            if (x < 0 || x >= s.width) continue;
            std::uint32_t argb[4];
            readStore(s, call.premultiplied, static_cast<VGint>(x), static_cast<VGint>(y), argb);
            if (dataFormat == VG_sRGB_565) {
                // Keeps the top 5, 6 and 5 bits of red, green and blue, and drops alpha.
                const auto v = static_cast<std::uint16_t>((argb[1] >> 3) << 11 | (argb[2] >> 2) << 5 | (argb[3] >> 3));
                std::memcpy(row + static_cast<std::ptrdiff_t>(j) * 2, &v, 2);
            } else if (dataFormat == VG_A_4) {
                // Two pixels a byte, the left one in the low nibble.
                std::uint8_t& byte = row[j / 2];
                const auto nibble = static_cast<std::uint8_t>(argb[0] >> 4);
                // Replaces only this pixel's nibble and keeps its neighbour's. Alpha 255 becomes
                // 15.
                byte = (j % 2 == 0) ? static_cast<std::uint8_t>((byte & 0xF0) | nibble)
                                    : static_cast<std::uint8_t>((byte & 0x0F) | (nibble << 4));
            } else {
                // Packs the non-premultiplied pixel into the requested 8888 layout, premultiplying
                // it for bases 2 and 9.
                const std::uint32_t w = pack8888(dataFormat, argb);
                std::memcpy(row + static_cast<std::ptrdiff_t>(j) * 4, &w, 4);
            }
        }
    }
}

}  // extern "C"
