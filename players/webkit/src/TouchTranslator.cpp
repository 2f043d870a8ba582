/*
 * Turns the two raw touch slots of an event into a WebKit touch event for the player's page, and
 * falls back to a mouse event when the page does not take it. makePoint maps each slot's kind to a
 * point state, keeps the ids that are down in active_ and records the highest id seen;
 * handleTouchEvent uses that state to choose the event type. reset and both cancel calls clear the
 * state.
 */
#include "players/TouchTranslator.h"

#include <algorithm>

#include "players/Player.h"

namespace Zephrin::Runtime {

WebKit::TouchPoint TouchTranslator::makePoint(std::int32_t id, std::int32_t kind, std::int32_t x, std::int32_t y,
                                              std::int32_t rx, std::int32_t ry) {
    std::int32_t state = 0;
    // Kind 0 adds the id to active_, kind 1 removes every copy of it, and kind 2 changes nothing.
    switch (kind) {
    case 0:
        state = 2;
        active_.push_back(id);
        break;
    case 1:
        state = 0;
        active_.erase(std::remove(active_.begin(), active_.end(), id), active_.end());
        break;
    case 2:
        state = 1;
        break;
    default:  // 6
        state = 3;
        break;
    }
    if (id > highestId_) highestId_ = id;
    return {id, state, {rx, ry}, {x, y}};
}

bool TouchTranslator::handleTouchEvent(const std::int32_t (&v)[10]) {
    WebKit::WebPage* page = player_ != nullptr ? player_->webPage() : nullptr;
    const std::int32_t kind0 = v[0], x0 = v[1], y0 = v[2], rx = v[3], ry = v[4], kind1 = v[5], x1 = v[6], y1 = v[7];
    // Both slots of kind 3 means there is nothing to send.
    if (page == nullptr || (kind0 == 3 && kind1 == 3)) return false;
    WebKit::TouchEvent event;
    // Type 0 starts a sequence and type 1 continues one, since highestId_ is -1 before the first
    // point.
    event.type = highestId_ >= 0 ? 1 : 0;
    if (isPointKind(kind0)) event.points.push_back(makePoint(0, kind0, x0, y0, rx, ry));
    if (isPointKind(kind1)) event.points.push_back(makePoint(1, kind1, x1, y1, rx, ry));
    // Once no id is down the sequence ends: type 2, and the next event starts at type 0. For a
    // single touch, kind 0 sends type 0 with active_ as {0}, and a later kind 1 empties active_
    // and sends type 2.
    if (active_.empty() && !event.points.empty()) {
        highestId_ = -1;
        event.type = 2;
    }
    if (!event.points.empty() && page->touchEvent(event)) return true;
    // No mouse fallback once slot 1 has been seen or more than one id is down.
    if (highestId_ > 0 || active_.size() > 1) return false;
    return mouseFallback(kind0, x0, y0, rx, ry);
}

bool TouchTranslator::mouseFallback(std::int32_t kind, std::int32_t x, std::int32_t y, std::int32_t rx,
                                    std::int32_t ry) {
    std::int32_t type;
    // Only kinds 0, 2 and 5 have a mouse equivalent.
    switch (kind) {
    case 0: type = 0; break;
    case 2: type = 2; break;
    case 5: type = 1; break;
    default: return false;
    }
    return player_->webPage()->mouseEventFromTouch({type, {rx, ry}, {x, y}});
}

void TouchTranslator::reset() {
    highestId_ = -1;
    active_.clear();
}

void TouchTranslator::sendCancel(std::int32_t type) {
    WebKit::TouchEvent event;
    event.type = type;
    // State is cleared before the page check, so it resets even without a page.
    reset();
    WebKit::WebPage* page = player_ != nullptr ? player_->webPage() : nullptr;
    if (page == nullptr) return;
    // An empty event of the cancel type goes first, then the matching cancel call.
    page->touchEvent(event);
    if (type == 3)
        page->touchCancel(event);
    else
        page->touchCancelAndClearFocusedNode(event);
}

void TouchTranslator::cancel() { sendCancel(3); }
void TouchTranslator::cancelAndClearFocusedNode() { sendCancel(4); }

}  // namespace Zephrin::Runtime
