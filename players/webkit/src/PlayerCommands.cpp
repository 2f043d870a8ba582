// Commands from the Java side: each logs where the system logs and calls the engine page.
#include <cwchar>

#include "platform/Crash.h"
#include "players/Player.h"
#include "players/TouchTranslator.h"
#include "players/ZephrinBridge.h"
#include "quemo/log.h"
#include "services/Graphics.h"

namespace Zephrin::Runtime {

namespace {

using Bridge::Text16;

// The system's formatter prints nothing for a null string; the log shows it as "(null)".
const char* shown(const char* s) { return s == nullptr ? "(null)" : s; }
// Spells a bool for the log format.
const char* yesNo(bool b) { return b ? "true" : "false"; }

// Drops the bridge call's result and does nothing when no bridge exists.
template <typename F>
void postIf(F f) {
    if (Bridge::ZephrinBridge* b = Bridge::commandBridge()) f(*b);
}

}  // namespace

// shown() keeps null strings out of %s.
void Player::load(const char* url, const char* second, bool flag) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player load %s %s", shown(url), shown(second));
    if (page_ != nullptr) page_->load(url, second, flag);
}

// Unlike load, this forwards without logging.
void Player::loadExtended(const char* s1, const char* s2, const char* s3, int n, const std::uint8_t* bytes,
                          int byteCount, const char* const* list, int listCount, bool flag) {
    if (page_ != nullptr) page_->loadExtended(s1, s2, s3, n, bytes, byteCount, list, listCount, flag);
}

void Player::stopLoading() {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player stopLoading");
    if (page_ != nullptr) page_->stopLoading();
}

void Player::onDisplay() {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player onDisplay");
    if (page_ != nullptr) page_->setVisible(true);
}

void Player::onUndisplay() {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player onUndisplay");
    if (page_ != nullptr) page_->setVisible(false);
}

void Player::onMouseMove(int x, int y, int x2, int y2) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player onMouseMove %d,%d", x, y);
    // In this file mouseEvent receives 0 for move, 1 for press, 2 for release and 3 for abort. The
    // second point is passed as given.
    if (page_ != nullptr) page_->mouseEvent(0, {x, y}, {x2, y2});
}

void Player::onMousePressed(int x, int y, int x2, int y2) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player onMousePressed %d,%d", x, y);
    if (page_ != nullptr) page_->mouseEvent(1, {x, y}, {x2, y2});
}

void Player::onMouseReleased(int x, int y, int x2, int y2) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player onMouseReleased %d,%d", x, y);
    if (page_ != nullptr) page_->mouseEvent(2, {x, y}, {x2, y2});
}

void Player::onNavigationMoveEvent(unsigned short character, bool shift, bool alt) {
    // %lc takes a wint_t, hence the cast.
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player onNavigationMoveEvent %lc shiftDown %s altDown %s",
                           static_cast<wint_t>(character), yesNo(shift), yesNo(alt));
    if (page_ != nullptr) page_->navigationMoveEvent(character, shift, alt);
}

bool Player::onKeyboardEvent(int type, unsigned short character, bool flag) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player onKeyboardEvent %lc, type %d", static_cast<wint_t>(character),
                           type);
    // The final argument to keyboardEvent is always 0, and a missing page gives false.
    return page_ != nullptr && page_->keyboardEvent(type, character, flag, 0);
}

void Player::onMouseAborted() {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player onMouseAborted");
    if (page_ != nullptr) page_->mouseEvent(3, {0, 0}, {0, 0});
}

bool Player::onTouchEvent(const std::int32_t (&values)[10]) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player onTouchEvent");
    // Touch goes through the touch translator rather than the page; a missing translator gives
    // false.
    return touch_ != nullptr && touch_->handleTouchEvent(values);
}

void Player::onTouchCancel() {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player onTouchCancel");
    if (touch_ != nullptr) touch_->cancel();
}

void Player::onTouchCancelAndClearFocusedNode() {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player onTouchCancelAndClearFocusedNode");
    if (touch_ != nullptr) touch_->cancelAndClearFocusedNode();
}

void Player::onInputLocaleChanged(bool value) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player onInputLocaleChanged");
    if (page_ != nullptr) page_->inputLocaleChanged(value);
}

void Player::enterDebuggerLayout() {
    // Cleared before anything else, so later viewport, screen-size, layout-size and view-size
    // commands from Java are ignored until post0601 sets the flag again. The page then gets a
    // fixed 800×600 layout.
    layoutCommandsEnabled_ = false;
    if (page_ == nullptr) return;
    page_->setDefaultLayoutSize(800, 600);
    page_->command0600();
}

void Player::onViewportChanged(int x, int y, int width, int height, bool flag) {
    const int contentsWidth = page_ != nullptr ? page_->contentsWidth() : 0;
    const int contentsHeight = page_ != nullptr ? page_->contentsHeight() : 0;
    // A size is valid when it is non-negative and within the page contents. Without a page the
    // contents are 0×0, so any positive size is invalid. Invalid requests are logged at level 0
    // with the contents size and email mode.
    const bool valid = width >= 0 && height >= 0 && width <= contentsWidth && height <= contentsHeight;
    hollowreed::quemo::log(valid ? 2 : 0, "Zephrin::Runtime::Player::onViewportChanged(%d,%d,%d,%d)", x, y, width,
                           height);
    if (!valid) {
        hollowreed::quemo::log(0, "Zephrin::Runtime::Player::onViewportChanged() webpage size (%d,%d)", contentsWidth,
                               contentsHeight);
        if (page_ != nullptr)
            if (WebKit::WebSettings* settings = page_->settings())
                hollowreed::quemo::log(0, "Zephrin::Runtime::Player::onViewportChanged() isEmailMode = %d",
                                       settings->isEmailMode() ? 1 : 0);
    }
    // The size is clamped, not rejected: with contents 980×1200, a request of 1000×-5 becomes
    // 980×0.
    if (layoutCommandsEnabled_ && page_ != nullptr) {
        page_->setViewportPosition({x, y});
        if (width > contentsWidth) width = contentsWidth;
        if (width < 0) width = 0;
        if (height > contentsHeight) height = contentsHeight;
        if (height < 0) height = 0;
        page_->setViewportSize(width, height);
    }
    // Sent even when layout commands are disabled or there is no page.
    postIf([&](auto& b) { b.post0902(id_, flag); });
}

void Player::command0908(int a, int b, int c, int d) {
    if (page_ != nullptr) page_->command0908(a, b, c, d);
}

void Player::setInputCaretPosition(int a, int b, int position) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player setInputCaretPosition %d", position);
    if (page_ != nullptr) page_->setInputCaretPosition(a, b, position);
}

bool Player::command090D(int value) { return page_ != nullptr && page_->command090D(value); }
void Player::command090EOn() {
    if (page_ != nullptr) page_->command090EOn();
}
void Player::command090EOff() {
    if (page_ != nullptr) page_->command090EOff();
}

void Player::selectionCopyRequest() {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player selectionCopyRequest");
    if (page_ == nullptr) return;
    WebKit::WebString text = page_->selectedText();
    // The selected text stays alive until the lambda has posted it.
    postIf([&](auto& b) { b.post0910(id_, Text16(text.characters(), text.length())); });
}

void Player::selectionCancelled() {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player selectionCancelled");
    if (page_ != nullptr) page_->cancelSelection();
}

void Player::zoom(int x, int y, double scale, bool finished) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player zoom %lf from (%d,%d)", scale, x, y);
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player zoom gestureFinished=%d", finished ? 1 : 0);
    if (page_ == nullptr) return;
    // A negative scale takes a separate path and skips the 0913 report.
    if (scale < 0) {
        page_->negativeScaleZoom();
        return;
    }
    page_->zoom(x, y, scale, finished);
    // Only an unfinished gesture reports the page's zoom state back.
    if (!finished) post0913(page_->zoomFlag1(), page_->zoomFlag2(), page_->zoomFlag3(), page_->currentScale());
}

void Player::blockZoom(int x, int y) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player blockZoom (%d,%d)", x, y);
    if (page_ == nullptr) return;
    // When the page declines, this zooms by the reciprocal of the current scale as a finished
    // gesture: 0.5 at scale 2.0.
    if (!page_->blockZoom(x, y)) zoom(x, y, 1.0 / page_->currentScale(), true);
}

void Player::clickZoom(int x, int y) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player clickZoom (%d,%d)", x, y);
    // Behaves exactly as blockZoom.
    blockZoom(x, y);
}

void Player::onScreenRotated(int width, int height, int a, int b, int rx, int ry, int rw, int rh) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player onScreenRotated %d,%d", width, height);
    if (canvas_ != nullptr) {
        // The needed size is stride times height, computed in 64 bits. A negative dimension makes
        // need the maximum value, which always exceeds the capacity.
        const std::uint64_t need = width < 0 || height < 0
                                       ? ~std::uint64_t{0}
                                       : std::uint64_t{Platform::Graphics::bufferStride(width, canvas_->format)} *
                                             static_cast<std::uint64_t>(height);
        // The check runs before the page hears of the new size.
        if (need > canvas_->capacity) webkitCrash("players/webkit/src/Player", 382, "Zephrin::Runtime::Player::onScreenRotated");
    }
    if (page_ != nullptr) page_->screenRotated({width, height}, {a, b}, {{rx, ry}, {rw, rh}});
}

void Player::setScreenOrientation(int orientation) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player setScreenOrientation %d", orientation);
    if (page_ != nullptr) page_->setScreenOrientation(orientation);
}

void Player::onZoomToFitWidthChanged(int value) {
    // Only logs.
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player onZoomToFitWidthChanged %d", value);
}

void Player::selectAtPoint(int x, int y) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player selectAtPoint (%d, %d)", x, y);
    if (page_ != nullptr) page_->selectAtPoint({x, y});
}

void Player::command0924(int x1, int y1, int x2, int y2) {
    if (page_ != nullptr) page_->command0924({x1, y1}, {x2, y2});
}

bool Player::command0928(int kind, int value) {
    // Kinds outside 0–3 are refused before being narrowed to a byte.
    if (kind < 0 || kind > 3 || page_ == nullptr) return false;
    return page_->command0928(static_cast<std::uint8_t>(kind), value);
}

void Player::getCaretRenderLocation(int p1, int p2) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player getCaretRenderLocation %d, %d", p1, p2);
    if (page_ == nullptr) return;
    // Both caret rectangles go out in one message as flat x, y, width, height.
    WebKit::IntRect r1 = page_->caretRect(p1), r2 = page_->caretRect(p2);
    postIf([&](auto& b) {
        b.post092B(id_, {r1.location.x, r1.location.y, r1.size.width, r1.size.height},
                   {r2.location.x, r2.location.y, r2.size.width, r2.size.height});
    });
}

void Player::setVirtualViewportSize(int width, int height) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player setVirtualViewportSize %d,%d", width, height);
    if (page_ != nullptr) page_->setVirtualViewportSize(width, height);
}

void Player::setResetVirtualViewportSizeOnCommitted(bool value) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player setResetVirtualViewportSizeOnCommitted %s", yesNo(value));
    if (page_ != nullptr) page_->setResetVirtualViewportSizeOnCommitted(value);
}

// This text search is distinct from the id lookup Player::find(int) used in PlayerCallbacks.
bool Player::find(const char* text) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player find %s", shown(text));
    return page_ != nullptr && page_->find(text);
}

void Player::setPlatformScreenSize(int width, int height) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player setPlatformScreenSize %d,%d", width, height);
    // The next three size setters are dropped while layout commands are disabled.
    if (layoutCommandsEnabled_ && page_ != nullptr) page_->setPlatformScreenSize(width, height);
}

void Player::setDefaultLayoutSize(int width, int height) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player setDefaultLayoutSize %d,%d", width, height);
    if (layoutCommandsEnabled_ && page_ != nullptr) page_->setDefaultLayoutSize(width, height);
}

void Player::command0937(bool flag) {
    if (page_ != nullptr) page_->command0937(flag);
}

void Player::setApplicationViewSize(int width, int height) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player setApplicationViewSize %d,%d", width, height);
    if (layoutCommandsEnabled_ && page_ != nullptr) page_->setApplicationViewSize(width, height);
}

void Player::command0939() {
    if (page_ != nullptr) page_->command0939();
}
void Player::command093C(int value) {
    if (page_ != nullptr) page_->command093C(value);
}
void Player::command0D07(int value) {
    if (page_ != nullptr) page_->command0D07(value);
}
void Player::command0D08() {
    if (page_ != nullptr) page_->command0D08();
}
void Player::command0D0D(int a, int b) {
    if (page_ != nullptr) page_->command0D0D(a, b);
}

}  // namespace Zephrin::Runtime
