// The simulated display (calls 0x15e, 0x165, 0x167, 0x168): one display whose RGB565 frame buffer
// stand-ins draw into, and a screen that changes only when the library pushes a rectangle of the
// frame buffer to it. Both are top-down images of the mode's size.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "internal.h"

namespace simhost {
namespace h = zlibc::host;
using namespace detail;

namespace {

struct Display {
    std::mutex lock;
    DisplayModeSetting mode{240, 320, 160, 160};
    std::uint8_t primaryId = 0;
    bool present = true;
    std::vector<std::uint16_t> frame = std::vector<std::uint16_t>(240 * 320);
    std::vector<std::uint16_t> screen = std::vector<std::uint16_t>(240 * 320);
    std::vector<DisplayUpdate> updates;
};

Display& display() {
    static Display* d = new Display;  // never destroyed: threads may call during exit
    return *d;
}

bool known(const Display& d, int id) { return d.present && id == d.primaryId; }

std::intptr_t lookup(const Args& a) {
    Display& d = display();
    std::lock_guard g(d.lock);
    const int index = i32(a.a[0]);
    if (!d.present || (index != -1 && index != 0)) return 0;
    if (auto* id = ptr<std::uint8_t>(a.a[1])) *id = d.primaryId;
    return 1;
}

void put16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
void put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

std::intptr_t mode(const Args& a) {
    Display& d = display();
    std::lock_guard g(d.lock);
    auto* record = ptr<std::uint8_t>(a.a[1]);
    if (!known(d, i32(a.a[0])) || record == nullptr) return fail(h::kEINVAL);
    std::memset(record, 0, 28);
    put16(record + 4, d.mode.width);
    put16(record + 6, d.mode.height);
    put32(record + 16, d.mode.horizontal);
    put32(record + 20, d.mode.vertical);
    return 0;
}

// y counts rows from the bottom of the display.
std::intptr_t update(const Args& a) {
    Display& d = display();
    std::lock_guard g(d.lock);
    const int id = i32(a.a[0]);
    const int x = i32(a.a[1]), y = i32(a.a[2]), w = i32(a.a[3]);
    const int hgt = a.extra != nullptr ? i32(a.extra[0]) : 0;
    d.updates.push_back({id, x, y, w, hgt});
    if (!known(d, id)) return fail(h::kEINVAL);
    const int width = d.mode.width, height = d.mode.height;
    const long left = std::max(0, x), right = std::min<long>(width, static_cast<long>(x) + w);
    const long top = std::max<long>(0, static_cast<long>(height) - y - hgt), bottom = std::min<long>(height, static_cast<long>(height) - y);
    for (long row = top; row < bottom; ++row)
        if (left < right)
            std::memcpy(&d.screen[row * width + left], &d.frame[row * width + left],
                        static_cast<std::size_t>(right - left) * 2);
    return 0;
}

std::intptr_t query(const Args& a) { return a.a[0] == 0x1C00 ? 32 : 16; }

}  // namespace

namespace detail {
void registerDisplayCalls(Table& t) {
    t[h::kDisplayLookup] = lookup;
    t[h::kDisplayMode] = mode;
    t[h::kDisplayUpdate] = update;
    t[h::kDisplayQuery] = query;
}
}  // namespace detail

void setDisplayMode(const DisplayModeSetting& setting) {
    Display& d = display();
    std::lock_guard g(d.lock);
    d.mode = setting;
    d.frame.assign(static_cast<std::size_t>(setting.width) * setting.height, 0);
    d.screen.assign(d.frame.size(), 0);
}

DisplayModeSetting displayMode() {
    Display& d = display();
    std::lock_guard g(d.lock);
    return d.mode;
}

void setPrimaryDisplay(std::uint8_t id) {
    Display& d = display();
    std::lock_guard g(d.lock);
    d.primaryId = id;
}

void setDisplayPresent(bool present) {
    Display& d = display();
    std::lock_guard g(d.lock);
    d.present = present;
}

std::uint16_t* displayFrameBuffer() { return display().frame.data(); }

std::vector<std::uint16_t> displayScreen() {
    Display& d = display();
    std::lock_guard g(d.lock);
    return d.screen;
}

std::vector<DisplayUpdate> displayUpdates() {
    Display& d = display();
    std::lock_guard g(d.lock);
    return d.updates;
}

}  // namespace simhost

// Found by name (dlsym) by stand-ins that draw into the display without linking the host.
extern "C" std::uint16_t* SimHostDisplayFrameBuffer(int id, int* width, int* height) {
    simhost::Display& d = simhost::display();
    std::lock_guard g(d.lock);
    if (!simhost::known(d, id)) return nullptr;
    if (width) *width = d.mode.width;
    if (height) *height = d.mode.height;
    return d.frame.data();
}
