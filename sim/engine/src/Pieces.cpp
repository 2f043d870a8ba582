// The three pieces a loaded page paints over its document: a panel through the drawing surface, a
// sprite copied from a buffer and a mark blended through a mask.
#include "pieces.h"

#include <algorithm>

#include "gfxkit/Kit.h"
#include "graphics/EglFrontEnd.h"
#include "services/Graphics.h"
#include "simengine/control.h"

namespace simengine {

Piece surfacePanel(int pageWidth, int pageHeight) {
    return {8, pageHeight - 56, std::min(pageWidth - 16, 200), 32};
}

Piece spritePiece(int pageWidth, int /*pageHeight*/) { return {pageWidth - 32, 8, 24, 24}; }

Piece markPiece(int /*pageWidth*/, int /*pageHeight*/) { return {8, 8, 32, 16}; }

namespace {

namespace G = Zephrin::Platform::Graphics;
using Zephrin::WebKit::IntPoint;
using Zephrin::WebKit::IntRect;

// An OpenVG context current on the drawing surface, made once; false without a surface.
bool drawingSurfaceCurrent() {
    static bool tried = false;
    static EGLContext context = EGL_NO_CONTEXT;
    if (!tried) {
        tried = true;
        // Without a display (graphics not started) there is no surface to make.
        if (G::display() == nullptr && eglGetDisplay(0xFF) == EGL_NO_DISPLAY) return false;
        G::initialize();
        EGLDisplay display = G::display();
        if (display == EGL_NO_DISPLAY || G::drawingSurface() == EGL_NO_SURFACE) return false;
        const EGLint attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENVG_BIT,
                                     EGL_RED_SIZE,     8,               EGL_ALPHA_SIZE,      8,
                                     EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        if (eglChooseConfig(display, attributes, &config, 1, &count) != EGL_TRUE || count != 1) return false;
        context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
        if (context == EGL_NO_CONTEXT) return false;
    }
    if (context == EGL_NO_CONTEXT) return false;
    return eglMakeCurrent(G::display(), G::drawingSurface(), G::drawingSurface(), context) == EGL_TRUE;
}

}  // namespace

void paintPieces(Zephrin::WebKit::WebPageClient* client, int width, int height) {
    const Piece panel = surfacePanel(width, height);
    if (panel.width > 0 && panel.height > 0) {
        if (drawingSurfaceCurrent()) {
            const Colour c = kSurfacePanelColour;
            const VGfloat colour[4] = {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f};
            vgSetfv(VG_CLEAR_COLOR, 4, colour);
            vgClear(0, 0, panel.width, panel.height);
        }
        client->blitToBufferFromDrawingSurface(IntPoint{panel.x, panel.y}, IntRect{{0, 0}, {panel.width, panel.height}});
    }

    const Piece sprite = spritePiece(width, height);
    if (G::Buffer* b = G::createBuffer({sprite.width, sprite.height}, 0)) {
        for (int j = 0; j * kSpriteCell < sprite.height; ++j)
            for (int i = 0; i * kSpriteCell < sprite.width; ++i) {
                const Colour c = kSpriteColours[(i + j) % 2];
                G::clearBuffer(b, {{i * kSpriteCell, j * kSpriteCell}, {kSpriteCell, kSpriteCell}},
                               static_cast<unsigned char>(c.r), static_cast<unsigned char>(c.g),
                               static_cast<unsigned char>(c.b));
            }
        client->blitToBuffer(IntPoint{sprite.x, sprite.y}, b, IntRect{{0, 0}, {sprite.width, sprite.height}});

        const Piece mark = markPiece(width, height);
        if (G::Buffer* mask = G::createBuffer({mark.width, mark.height}, 2)) {
            for (int y = 0; y < mark.height; ++y) {
                std::uint8_t* row = mask->pixels + static_cast<std::size_t>(y) * mask->stride;
                for (int x = 0; x < mark.width; x += 2)
                    row[x / 2] = static_cast<std::uint8_t>(markWeight(x, y) | markWeight(x + 1, y) << 4);
            }
            // The sprite stands in as the source: the blend reads only the mask.
            client->alphaBlendToBuffer(IntPoint{mark.x, mark.y}, b, mask, IntRect{{0, 0}, {mark.width, mark.height}},
                                       false);
            G::destroyBuffer(mask);
        }
        G::destroyBuffer(b);
    }
}

}  // namespace simengine
