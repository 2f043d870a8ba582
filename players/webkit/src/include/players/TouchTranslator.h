// Turns the Java side's touch requests (up to two points each) into the engine's touch events,
// keeping the touches in progress; a single-finger touch the page does not take goes to it as a
// mouse event instead.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/WebPage.h"
#include "memorymanagement/ZephrinMalloc.h"

namespace Zephrin::Runtime {

class Player;

class TouchTranslator {
public:
    ZEPHRIN_MAIN_HEAP_OBJECT

    explicit TouchTranslator(Player* player) : player_(player) {}
    // kind 0, x 0, y 0, rx, ry, kind 1, x 1, y 1 and two values not used: true when the page
    // consumed the input.
    bool handleTouchEvent(const std::int32_t (&values)[10]);
    void cancel();
    void cancelAndClearFocusedNode();

    static bool isPointKind(std::int32_t kind) { return kind == 0 || kind == 1 || kind == 2 || kind == 6; }
    std::int32_t highestId() const { return highestId_; }
    const std::vector<std::int32_t>& activeIds() const { return active_; }

private:
    WebKit::TouchPoint makePoint(std::int32_t id, std::int32_t kind, std::int32_t x, std::int32_t y, std::int32_t rx,
                                 std::int32_t ry);
    bool mouseFallback(std::int32_t kind, std::int32_t x, std::int32_t y, std::int32_t rx, std::int32_t ry);
    void reset();
    void sendCancel(std::int32_t type);

    std::int32_t highestId_ = -1;
    std::vector<std::int32_t> active_;
    Player* player_;
};

}  // namespace Zephrin::Runtime
