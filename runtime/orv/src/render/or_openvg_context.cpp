// The OpenVG graphics context: outlines as OpenVG paths, maps as throw-away images, glyphs of an
// OpenVG font queued and drawn in batches; the OpenVG state it changes is put back, and the EGL
// context that was current before beginDraw is current again after endDraw.
#include "render/or_openvg.h"

#include <cstring>

#include "render/or_bitmap_context.h"
#include "render/or_engine.h"

namespace OrvRender {

namespace {

// The call table every function here goes through; it stays null until InstallOpenVGCalls, and
// while it is null most drawing methods report kErrOpenVG and the path and glyph helpers skip
// their OpenVG calls.
const TOpenVGCalls* gCalls = nullptr;

// OpenVG's error state as a result: out of memory 1, anything else 0x52450015.
std::int32_t TakeError(const TOpenVGCalls& vgc) {
    // Reading OpenVG's error also clears it, so each call reports only the errors raised since the
    // previous read.
    const std::int32_t e = vgc.vgGetError();
    if (e == vg::kNoError) return 0;
    return e == vg::kOutOfMemory ? OrvBase::kErrNoMemory : OrvBase::kErrOpenVG;
}

// Sets an integer or float parameter for a scope: saved before the first change, written back
// on exit only when it was changed.
class TParamGuard {
public:
    // Nothing is read or written until seti or setf is called, so an unused guard costs no OpenVG
    // calls.
    TParamGuard(const TOpenVGCalls& vgc, std::int32_t type) : vgc_(vgc), type_(type) {}
    ~TParamGuard() {
        if (!changed_) return;
        if (isFloat_) vgc_.vgSetf(type_, savedF_);
        else vgc_.vgSeti(type_, savedI_);
    }
    TParamGuard(const TParamGuard&) = delete;
    TParamGuard& operator=(const TParamGuard&) = delete;
    void seti(std::int32_t v) {
        // Only the first change saves the old value, so after several sets the destructor still
        // restores the value from before the guard.
        if (!changed_) savedI_ = vgc_.vgGeti(type_), changed_ = true;
        vgc_.vgSeti(type_, v);
    }
    void setf(float v) {
        // isFloat_ is set only here, so a guard should use either seti or setf, not both; the
        // destructor restores through the setter of the type that was saved.
        if (!changed_) savedF_ = vgc_.vgGetf(type_), changed_ = true, isFloat_ = true;
        vgc_.vgSetf(type_, v);
    }

private:
    const TOpenVGCalls& vgc_;
    std::int32_t type_;
    bool changed_ = false;
    bool isFloat_ = false;
    std::int32_t savedI_ = 0;
    float savedF_ = 0;
};

// Selects a matrix for a scope; with the glyph matrix wanted, loads it into the selected one and
// puts the old one back on exit.
class TMatrixGuard {
public:
    // Declared before any TParamGuard in the same scope, so it is destroyed after them and its
    // matrix and mode are put back last.
    TMatrixGuard(const TOpenVGCalls& vgc, std::int32_t matrix, bool useGlyphMatrix) : vgc_(vgc) {
        savedMode_ = vgc.vgGeti(vg::kMatrixMode);
        vgc.vgSeti(vg::kMatrixMode, matrix);
        if (useGlyphMatrix) {
            // The selected matrix is saved only when it is about to be overwritten; without the
            // glyph matrix the caller must undo its own changes, as the vgTranslate pairs below
            // do.
            vgc.vgGetMatrix(saved_);
            float glyph[9];
            vgc.vgSeti(vg::kMatrixMode, vg::kGlyphUserToSurface);
            vgc.vgGetMatrix(glyph);
            vgc.vgSeti(vg::kMatrixMode, matrix);
            vgc.vgLoadMatrix(glyph);
            loaded_ = true;
        }
    }
    ~TMatrixGuard() {
        if (loaded_) vgc_.vgLoadMatrix(saved_);
        vgc_.vgSeti(vg::kMatrixMode, savedMode_);
    }
    TMatrixGuard(const TMatrixGuard&) = delete;
    TMatrixGuard& operator=(const TMatrixGuard&) = delete;

private:
    const TOpenVGCalls& vgc_;
    std::int32_t savedMode_;
    float saved_[9] = {};
    bool loaded_ = false;
};

// Returns zero when neither mode is wanted, which callers treat as nothing to draw.
std::uint32_t Modes(bool fill, bool stroke) { return (fill ? vg::kFillPath : 0u) | (stroke ? vg::kStrokePath : 0u); }

}  // namespace

void InstallOpenVGCalls(const TOpenVGCalls* calls) { gCalls = calls; }
const TOpenVGCalls* OpenVGCalls() { return gCalls; }

// ---- path creator ----

void COpenVGPathCreator::append(std::uint8_t segment, const TPoint* const* points, int count) {
    // Room for three points, the most any segment passes (cubicTo).
    float coords[6];
    for (int i = 0; i < count; ++i) {
        // Outline coordinates are fixed point; with a scale of 1/64, x = 640 becomes 10.0.
        coords[2 * i] = static_cast<float>(points[i]->x) * xScale_;
        coords[2 * i + 1] = static_cast<float>(points[i]->y) * yScale_;
    }
    // One segment per call; without a call table the segment is silently dropped.
    if (gCalls) gCalls->vgAppendPathData(path_, 1, &segment, coords);
}

std::int32_t COpenVGPathCreator::moveTo(const TPoint* to) {
    const TPoint* p[] = {to};
    append(vg::kMoveToAbs, p, 1);
    return 0;
}

std::int32_t COpenVGPathCreator::lineTo(const TPoint* to) {
    const TPoint* p[] = {to};
    append(vg::kLineToAbs, p, 1);
    return 0;
}

std::int32_t COpenVGPathCreator::conicTo(const TPoint* control, const TPoint* to) {
    const TPoint* p[] = {control, to};
    // The conic is appended as a quadratic Bézier with its single control point.
    append(vg::kQuadToAbs, p, 2);
    return 0;
}

std::int32_t COpenVGPathCreator::cubicTo(const TPoint* control1, const TPoint* control2, const TPoint* to) {
    const TPoint* p[] = {control1, control2, to};
    append(vg::kCubicToAbs, p, 3);
    return 0;
}

// ---- glyph EGL context ----

TGlyphContextSwitch::TGlyphContextSwitch(CRenderingEngine& engine) {
    // Switches to the engine's glyph EGL context only when the engine has one with a non-null
    // context.
    const TGlyphContext* g = engine.glyphContext;
    if (!gCalls || !g || !g->context) return;
    auto* wanted = reinterpret_cast<void*>(g->context);
    void* current = gCalls->eglGetCurrentContext();
    if (current == wanted) return;
    // When no context was current, restore_ stays false and the glyph context is left current
    // after this object is destroyed.
    if (current) {
        context_ = current;
        display_ = gCalls->eglGetCurrentDisplay();
        draw_ = gCalls->eglGetCurrentSurface(vg::kEglDraw);
        read_ = gCalls->eglGetCurrentSurface(vg::kEglRead);
        restore_ = true;
    }
    gCalls->eglMakeCurrent(reinterpret_cast<void*>(g->display), reinterpret_cast<void*>(g->drawSurface),
                           reinterpret_cast<void*>(g->readSurface), wanted);
}

TGlyphContextSwitch::~TGlyphContextSwitch() {
    if (restore_) gCalls->eglMakeCurrent(display_, draw_, read_, context_);
}

// ---- images ----

VGHandle CreateOpenVGImage(TError& result, CRenderingEngine& engine, const TIntensityMap& map) {
    // Cleared first, so the TError holds only this call's outcome.
    result.set(0);
    if (!gCalls) return result.set(OrvBase::kErrOpenVG), 0;
    // OpenVG refuses images without pixels: an empty map draws nothing.
    if (map.width <= 0 || map.height <= 0) return 0;
    std::int32_t format;
    const TIntensityMap* source = &map;
    TIntensityMap* drawn = nullptr;
    std::uint8_t* copy = nullptr;
    // Format 0 maps are 1-bit; each byte is bit-reversed into a copy, e.g. 0x80 (leftmost pixel
    // on) becomes 0x01 and 0xC0 becomes 0x03.
    if (map.format == 0) {
        // The map's leftmost pixel is a byte's high bit, OpenVG's its low bit.
        format = vg::kFormat_BW_1;
        const std::int64_t bytes = std::int64_t{map.stride} * map.height;
        copy = static_cast<std::uint8_t*>(OrvBase::Alloc(static_cast<int>(bytes)));
        if (!copy) return result.set(OrvBase::kErrNoMemory), 0;
        for (std::int64_t i = 0; i < bytes; ++i) {
            std::uint8_t b = map.data[i], r = 0;
            for (int k = 0; k < 8; ++k, b = static_cast<std::uint8_t>(b >> 1)) r = static_cast<std::uint8_t>((r << 1) | (b & 1));
            copy[i] = r;
        }
    } else if (map.format == 7) {
        format = vg::kFormat_A_8;
    } else {
        if (map.format != 63) {
            // Any other map is first drawn, opaque black, into a 32-bit colour map.
            drawn = TIntensityMap::create(result, 63, map.width, map.height, 0, nullptr);
            if (!drawn) return 0;
            CBitmapGraphicsContext temporary(engine, drawn);
            temporary.drawBitmap(result, map, TPoint{0, 0});
            if (result.code()) {
                delete drawn;
                return 0;
            }
            source = drawn;
        }
        format = vg::kFormat_lBGRA_8888;
        // The byte count uses the source's stride, which for converted maps is that of drawn
        // rather than of map.
        const std::int64_t bytes = std::int64_t{source->stride} * source->height;
        copy = static_cast<std::uint8_t*>(OrvBase::Alloc(static_cast<int>(bytes)));
        if (!copy) {
            delete drawn;
            return result.set(OrvBase::kErrNoMemory), 0;
        }
        std::memcpy(copy, source->data, static_cast<std::size_t>(bytes));
        // The first byte of each pixel is the transparency: OpenVG wants the opacity.
        for (std::int32_t y = 0; y < source->height; ++y) {
            std::uint8_t* row = copy + static_cast<std::int64_t>(y) * source->stride;
            // Inverts the first byte of every pixel in the copy: 0 becomes 255 and 255 becomes 0;
            // the bytes past width in each row are left as they are.
            for (std::int32_t x = 0; x < source->width; ++x) row[4 * x] = static_cast<std::uint8_t>(255 - row[4 * x]);
        }
    }
    const VGHandle image = gCalls->vgCreateImage(format, source->width, source->height, vg::kImageQualityBetter);
    if (image)
        gCalls->vgImageSubData(image, copy ? copy : source->data, source->stride, format, 0, 0, source->width,
                               source->height);
    // Buffers are released before the error checks, so every path after this point frees them
    // exactly once.
    OrvBase::Free(copy);
    delete drawn;
    // The error check covers both vgCreateImage and vgImageSubData; an image that was created but
    // then failed to fill is destroyed.
    if (gCalls->vgGetError() != vg::kNoError) {
        if (image) gCalls->vgDestroyImage(image);
        return result.set(OrvBase::kErrOpenVG), 0;
    }
    if (!image) return result.set(OrvBase::kErrOpenVG), 0;
    return image;
}

// ---- the context ----

COpenVGGraphicsContext::COpenVGGraphicsContext(CRenderingEngine& e, void* display, void* context, void* surface)
    : CGraphicsContext(e), display_(display), context_(context), surface_(surface) {
    // Nothing is pending at construction, matching validate, which also clears changes after
    // making the context current.
    changes = 0;
}

COpenVGGraphicsContext::~COpenVGGraphicsContext() {
    // path_ is the path from the last fillOutline; it is kept until the next call or until here.
    if (path_ && gCalls) gCalls->vgDestroyPath(path_);
}

void COpenVGGraphicsContext::setDisplay(void* display) {
    display_ = display;
    // A new display invalidates the context and surface, so they must be set again before drawing.
    context_ = nullptr;
    surface_ = nullptr;
}

void COpenVGGraphicsContext::setContext(void* context) {
    context_ = context;
    // The context is made current at once, and only when it is not current already, with one
    // surface for both drawing and reading.
    if (gCalls && gCalls->eglGetCurrentContext() != context_)
        gCalls->eglMakeCurrent(display_, surface_, surface_, context_);
}

void COpenVGGraphicsContext::validate() {
    // Each drawing method calls this first, so its OpenVG calls go to this context.
    if (gCalls && gCalls->eglGetCurrentContext() != context_)
        gCalls->eglMakeCurrent(display_, surface_, surface_, context_);
    changes = 0;
}

TError COpenVGGraphicsContext::fillOutline(TError& result, const OrvBase::MPath& outline, int fractionBits, bool fill,
                                           bool stroke, const TPoint* offset) {
    result.set(0);
    if (!fill && !stroke) return result;
    // Beyond 16 fraction bits, the shift that computes the scale would be out of range.
    if (fractionBits < 0 || fractionBits > 16) return result.set(OrvBase::kErrNotSupported), result;
    if (!gCalls) return result.set(OrvBase::kErrOpenVG), result;
    const TOpenVGCalls& vgc = *gCalls;
    validate();
    // The guards restore the stroke parameters on every return, in reverse order, but only those
    // changed by the stroke branch.
    TParamGuard width(vgc, vg::kStrokeLineWidth), cap(vgc, vg::kStrokeCapStyle), join(vgc, vg::kStrokeJoinStyle);
    if (stroke) {
        // penWidth is 16.16 fixed point: 0x18000 gives a width of 1.5.
        width.setf(static_cast<float>(penWidth) / 65536.0f);
        cap.seti(vg::kCapRound);
        join.seti(vg::kJoinRound);
    }
    // A fresh path per call; vgCreatePath with the append capability and float data takes
    // coordinates already scaled by the creator.
    if (path_) vgc.vgDestroyPath(path_);
    path_ = vgc.vgCreatePath(vg::kPathFormatStandard, vg::kPathDatatypeF, 1.0f, 0.0f, 0, 0, vg::kCapabilityAppendTo);
    if (!path_) {
        // The error is read here to clear it, so it is not reported again by a later call.
        vgc.vgGetError();
        return result.set(OrvBase::kErrOpenVG), result;
    }
    // fractionBits 6 gives a scale of 1/64; 0 leaves coordinates unchanged.
    COpenVGPathCreator creator(path_, 1.0f / static_cast<float>(1 << fractionBits));
    // decompose feeds moveTo, lineTo, conicTo and cubicTo of the creator, which append to path_.
    outline.decompose(result, creator, fill, offset);
    std::uint32_t modes = 0;
    // A colour whose top byte is 0xFF (anything above 0xFEFFFFFF) leaves its mode out; with both
    // left out, nothing is drawn, but the path is still built.
    if (fill && state.textColor <= 0xFEFFFFFFu) modes |= vg::kFillPath;
    if (stroke && state.secondaryColor <= 0xFEFFFFFFu) modes |= vg::kStrokePath;
    if (modes) vgc.vgDrawPath(path_, modes);
    const std::int32_t e = TakeError(vgc);
    // An error from decompose takes precedence over the OpenVG error, which is still read and
    // cleared.
    if (!result.code()) result.set(e);
    return result;
}

VGHandle COpenVGGraphicsContext::createImage(TError& result, CRenderingEngine& e, const TIntensityMap& map) {
    return CreateOpenVGImage(result, e, map);
}

TError COpenVGGraphicsContext::drawImage(TError& result, VGHandle image, TPoint position, bool useGlyphMatrix) {
    result.set(0);
    if (!gCalls) return result.set(OrvBase::kErrOpenVG), result;
    const TOpenVGCalls& vgc = *gCalls;
    validate();
    TMatrixGuard matrix(vgc, vg::kImageUserToSurface, useGlyphMatrix);
    TParamGuard mode(vgc, vg::kImageMode);
    // Single-channel and 1-bit formats are drawn in stencil mode, which paints the current paint
    // through the image; the other formats are drawn in normal mode.
    switch (vgc.vgGetParameteri(image, vg::kImageFormat)) {
        case vg::kFormat_sL_8:
        case vg::kFormat_lL_8:
        case vg::kFormat_A_8:
        case vg::kFormat_BW_1:
        case vg::kFormat_A_1:
        case vg::kFormat_A_4: mode.seti(vg::kDrawImageStencil); break;
        default: mode.seti(vg::kDrawImageNormal); break;
    }
    const auto x = static_cast<float>(position.x), y = static_cast<float>(position.y);
    // Translating and then translating back leaves the image matrix as it was, whether or not the
    // guard loaded the glyph matrix.
    vgc.vgTranslate(x, y);
    vgc.vgDrawImage(image);
    vgc.vgTranslate(-x, -y);
    return result.set(TakeError(vgc)), result;
}

TError COpenVGGraphicsContext::drawBitmap(TError& result, const TIntensityMap& map, TPoint position) {
    const VGHandle image = createImage(result, engine, map);
    if (!image) return result;
    // The glyph matrix is used only between beginDraw and endDraw.
    drawImage(result, image, position, inDraw_ != 0);
    // The image is only used once, so it is destroyed straight after drawing, even when drawing
    // failed.
    gCalls->vgDestroyImage(image);
    return result;
}

TError COpenVGGraphicsContext::drawPathGlyph(TError& result, VGHandle path, TPoint position, bool fill, bool stroke,
                                             float strokeWidth, bool useGlyphMatrix) {
    result.set(0);
    const std::uint32_t modes = Modes(fill, stroke);
    if (!modes) return result;
    if (!gCalls) return result.set(OrvBase::kErrOpenVG), result;
    const TOpenVGCalls& vgc = *gCalls;
    validate();
    TMatrixGuard matrix(vgc, vg::kPathUserToSurface, useGlyphMatrix);
    TParamGuard width(vgc, vg::kStrokeLineWidth), cap(vgc, vg::kStrokeCapStyle), join(vgc, vg::kStrokeJoinStyle);
    // With strokeWidth 0 the current stroke parameters are kept, e.g. those set by beginDraw.
    if (stroke && strokeWidth > 0) {
        width.setf(strokeWidth);
        cap.seti(vg::kCapRound);
        join.seti(vg::kJoinRound);
    }
    const auto x = static_cast<float>(position.x), y = static_cast<float>(position.y);
    vgc.vgTranslate(x, y);
    vgc.vgDrawPath(path, modes);
    vgc.vgTranslate(-x, -y);
    return result.set(TakeError(vgc)), result;
}

TError COpenVGGraphicsContext::queueGlyph(TError& result, VGHandle font, std::uint32_t glyph, TPoint position,
                                          bool fill, bool stroke, float strokeWidth, float advance) {
    result.set(0);
    const std::uint32_t modes = Modes(fill, stroke);
    if (!modes) return result;
    // Fill-only glyphs always carry width 0, so changes in the unused width do not split a batch.
    if (!stroke) strokeWidth = 0;
    Batch& b = batch_;
    // A batch shares one font, mode set and stroke width; any change draws the queued glyphs first
    // and starts a new batch.
    if (b.count && (b.modes != modes || b.strokeWidth != strokeWidth || b.font != font)) flush();
    const auto x = static_cast<float>(position.x), y = static_cast<float>(position.y);
    if (b.count) {
        // Records how far this glyph sits from the pen position that the previous glyph's advance
        // predicted: a glyph at x 10 with advance 7 predicts 17, and a next glyph at 18 gives the
        // previous one an adjustX of 1.
        b.adjustX[b.count - 1] = x - b.expected[0];
        b.adjustY[b.count - 1] = y - b.expected[1];
    } else {
        b.font = font;
        b.modes = modes;
        b.strokeWidth = strokeWidth;
        b.origin[0] = x;
        b.origin[1] = y;
    }
    b.indices[b.count] = glyph;
    b.adjustX[b.count] = 0;
    b.adjustY[b.count] = 0;
    // When the batch is full it is drawn at once; the next glyph then finds count 0 and starts a
    // new batch with its own origin.
    if (++b.count == kBatch) flush();
    b.expected[0] = x + advance;
    b.expected[1] = y;
    return result;
}

void COpenVGGraphicsContext::flush() {
    Batch& b = batch_;
    if (!b.count) return;
    if (gCalls) {
        // The batch's first glyph position becomes the glyph origin; the stroke width set here is
        // not restored until endDraw.
        gCalls->vgSetfv(vg::kGlyphOrigin, 2, b.origin);
        if (b.strokeWidth > 0) gCalls->vgSetf(vg::kStrokeLineWidth, b.strokeWidth);
        gCalls->vgDrawGlyphs(b.font, b.count, b.indices, b.adjustX, b.adjustY, b.modes, 0);
    }
    b.count = 0;
}

TError COpenVGGraphicsContext::beginDraw(TError& result) {
    result.set(0);
    // Calls do not nest; a second beginDraw before endDraw fails with kErrInvalid and leaves the
    // first one's saved state untouched.
    if (inDraw_) return result.set(OrvBase::kErrInvalid), result;
    inDraw_ = 1;
    if (gCalls) {
        const TOpenVGCalls& vgc = *gCalls;
        void* current = vgc.eglGetCurrentContext();
        // The previous EGL binding is saved only when another context is current, so endDraw
        // restores it only in that case.
        if (current != context_) {
            if (current) {
                savedEGL_.context = current;
                savedEGL_.read = vgc.eglGetCurrentSurface(vg::kEglRead);
                savedEGL_.draw = vgc.eglGetCurrentSurface(vg::kEglDraw);
                savedEGL_.display = vgc.eglGetCurrentDisplay();
                savedEGL_.restore = true;
            }
            vgc.eglMakeCurrent(display_, surface_, surface_, context_);
        }
        // These five parameters are saved here and written back unconditionally by endDraw.
        savedVG_.cap = vgc.vgGeti(vg::kStrokeCapStyle);
        savedVG_.join = vgc.vgGeti(vg::kStrokeJoinStyle);
        savedVG_.imageMode = vgc.vgGeti(vg::kImageMode);
        savedVG_.lineWidth = vgc.vgGetf(vg::kStrokeLineWidth);
        vgc.vgGetfv(vg::kGlyphOrigin, 2, savedVG_.glyphOrigin);
        // Round caps and joins and stencil image mode are the defaults for the whole draw, which
        // fillOutline and drawPathGlyph may override only inside their guards.
        vgc.vgSeti(vg::kStrokeCapStyle, vg::kCapRound);
        vgc.vgSeti(vg::kStrokeJoinStyle, vg::kJoinRound);
        vgc.vgSeti(vg::kImageMode, vg::kDrawImageStencil);
    }
    // Any glyphs left queued from earlier are dropped, not drawn.
    batch_.count = 0;
    return result;
}

TError COpenVGGraphicsContext::endDraw(TError& result) {
    result.set(0);
    if (!inDraw_) return result.set(OrvBase::kErrInvalid), result;
    inDraw_ = 0;
    // Queued glyphs are drawn before the parameters are restored, so they still use this draw's
    // state.
    flush();
    if (gCalls) {
        const TOpenVGCalls& vgc = *gCalls;
        vgc.vgSeti(vg::kStrokeCapStyle, savedVG_.cap);
        vgc.vgSeti(vg::kStrokeJoinStyle, savedVG_.join);
        vgc.vgSeti(vg::kImageMode, savedVG_.imageMode);
        vgc.vgSetf(vg::kStrokeLineWidth, savedVG_.lineWidth);
        vgc.vgSetfv(vg::kGlyphOrigin, 2, savedVG_.glyphOrigin);
        if (savedEGL_.restore)
            vgc.eglMakeCurrent(savedEGL_.display, savedEGL_.draw, savedEGL_.read, savedEGL_.context);
    }
    // Cleared so that a later beginDraw with no current context does not restore this draw's
    // binding.
    savedEGL_ = SavedEGL{};
    return result;
}

TError COpenVGGraphicsContext::drawLine(TError& result, int style, TPoint from, TPoint to) {
    if (!gCalls) return result.set(OrvBase::kErrOpenVG), result;
    // Loads the glyph matrix into the path matrix for the base class's drawing and restores it
    // afterwards.
    TMatrixGuard matrix(*gCalls, vg::kPathUserToSurface, true);
    return CGraphicsContext::drawLine(result, style, from, to);
}

}  // namespace OrvRender
