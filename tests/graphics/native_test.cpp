/*
 * Tests the native window layer and the simulated host display calls: window handles and their
 * generations, argument refusals with their log lines, clipping, surface, display and pixmap info,
 * the per-thread display-mode record and the host's update path. The fixture fixes the log level,
 * empties every window slot and drops earlier log lines before each test, so handles start again
 * from the first slot and each test sees only its own lines. create() makes a window on display 0
 * and expects success.
 */
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "graphics/Display.h"
#include "graphics/Native.h"
#include "graphics/Verbosity.h"
#include "lines.h"
#include "quemo/log.h"
#include "zlibc/errno.h"
#include "zlibc/syscalls.h"

namespace {

class Native : public ::testing::Test {
protected:
    void SetUp() override {
        hollowreed::quemo::setLogLevel(2);
        NativeClearWindowSlots();
        gtestlines::take();
    }
    std::uint32_t create() {
        std::uint32_t handle = 0;
        const NativeCreateParams params{0};
        EXPECT_EQ(NativeCreateWindow(&handle, &params), NATIVE_SUCCESS);
        return handle;
    }
};

}  // namespace

TEST_F(Native, HandlesAndGenerations) {
    const std::uint32_t first = create();
    // A handle packs a generation in the top byte, a display field from bit 16 and a slot in the
    // low bits: the first window is generation 1, slot 0, display 0.
    EXPECT_EQ(first, 0x01000000u);
    EXPECT_EQ(NativeTranslateHandleInt(first)->slot, 0);
    // Setting the display field to 1 turns the same slot and generation into an unknown handle.
    EXPECT_EQ(NativeTranslateHandleInt(first | 0x00010000u), nullptr);  // display field 1
    EXPECT_EQ(NativeDestroyWindow(first), NATIVE_SUCCESS);
    const std::uint32_t second = create();
    EXPECT_EQ(second, 0x02000000u);                     // same slot, next generation
    EXPECT_EQ(NativeTranslateHandleInt(first), nullptr);  // stale
    EXPECT_EQ(NativeDestroyWindow(first), NATIVE_BAD_HANDLE);
    NativeDestroyWindow(second);
    // After generation 2 this loop uses generations 3 through 255 in slot 0, so the next create
    // wraps past 0 to generation 1.
    for (int i = 3; i <= 255; ++i) NativeDestroyWindow(create());
    EXPECT_EQ(create(), 0x01000000u);  // the generation skips 0
}

TEST_F(Native, RefusalsAnswerTheirCodesAndLines) {
    const std::uint32_t window = create();
    const std::uint8_t display0 = 0, display1 = 1;
    const NativeCreateParams onDisplay1{1}, onDisplay0{0};
    std::uint32_t handle = 0;
    std::int32_t value = 0;
    struct Case {
        const char* what;
        std::uint32_t got;
        std::uint32_t code;
        const char* line;  // null: none expected
    };
    // Empties the log, makes the call and returns its code together with exactly the lines it
    // wrote.
    auto run = [&](auto call) {
        gtestlines::take();
        const std::uint32_t code = call();
        return std::pair{code, gtestlines::take()};
    };
    // The expected line need only appear somewhere among the call's lines; a null line skips that
    // check, and the last line written is shown on failure.
    auto check = [&](const char* what, auto call, std::uint32_t code, const char* line) {
        auto [got, lines] = run(call);
        EXPECT_EQ(got, code) << what;
        if (line) {
            EXPECT_TRUE(gtestlines::contains(lines, line)) << what << ": " << (lines.empty() ? "" : lines.back());
        }
    };
    check("display 1", [&] { return NativeCreateWindow(&handle, &onDisplay1); }, NATIVE_BAD_DISPLAY, "Invalid display: 1");
    check("null out", [&] { return NativeCreateWindow(nullptr, &onDisplay1); }, NATIVE_BAD_PARAMETER, nullptr);
    check("null params", [&] { return NativeCreateWindow(&handle, nullptr); }, NATIVE_BAD_PARAMETER, nullptr);
    check("check null display", [&] { return NativeCheckWindowInt(window, nullptr, 0); }, NATIVE_BAD_PARAMETER, nullptr);
    check("check unknown", [&] { return NativeCheckWindowInt(0x05000007, &display0, 0); }, NATIVE_BAD_HANDLE,
          "Invalid window handle: 0x05000007");
    // Only level 0 and the window's own display pass; each refusal names the window in hex.
    check("check level 1", [&] { return NativeCheckWindowInt(window, &display0, 1); }, NATIVE_BAD_PARAMETER,
          "Level 1 is invalid for window 0x01000000");
    check("check other display", [&] { return NativeCheckWindowInt(window, &display1, 0); }, NATIVE_BAD_PARAMETER,
          "Display 1 is invalid for window 0x01000000");
    check("check free", [&] { return NativeCheckWindowInt(window, &display0, 0); }, NATIVE_SUCCESS, nullptr);
    // Sets the EGL-use flag directly on the window record, which makes both the check and the
    // destroy refuse; the flag is cleared again before the clip cases.
    NativeTranslateHandleInt(window)->inUseByEgl = 1;
    check("check used", [&] { return NativeCheckWindowInt(window, &display0, 0); }, NATIVE_BAD_PARAMETER,
          "Window 0x01000000 is already used by EGL");
    check("destroy used", [&] { return NativeDestroyWindow(window); }, NATIVE_WINDOW_IN_USE,
          "Window 0x01000000 in use by EGL");
    NativeTranslateHandleInt(window)->inUseByEgl = 0;
    check("clip null", [&] { return NativeSetClipRect(window, nullptr); }, NATIVE_BAD_PARAMETER,
          "Invalid clipRect parameter");
    // With an unknown handle and a null rectangle the handle is what is reported, so the handle is
    // checked before the rectangle.
    check("clip unknown", [&] { return NativeSetClipRect(0x01000009, nullptr); }, NATIVE_BAD_HANDLE,
          "Invalid window handle 0x01000009");
    check("attribute 0x5050", [&] { return NativeGetAttrib(0x5050, &value); }, NATIVE_SUCCESS, nullptr);
    EXPECT_EQ(value, 1);
    check("attribute other", [&] { return NativeGetAttrib(0x5051, &value); }, NATIVE_BAD_ATTRIBUTE,
          "Invalid attribute: 0x5051");
    check("attribute null", [&] { return NativeGetAttrib(0x5050, nullptr); }, NATIVE_BAD_PARAMETER, nullptr);
    // One window already exists, so this fills every remaining slot and the next create finds
    // none.
    for (std::uint32_t i = 1; i < kNativeWindowSlots; ++i) create();
    check("65th window", [&] { return NativeCreateWindow(&handle, &onDisplay0); }, NATIVE_NO_WINDOW_SLOT,
          "No window handles: display 0");
}

TEST_F(Native, ClipRectanglesAndSurfaceInfo) {
    const std::uint32_t window = create();
    // On the 240 x 320 window: x 300 clamps to 240 with width 0; 200 + 100 is cut to 240 - 200 =
    // 40 and 300 + 100 to 320 - 300 = 20.
    struct {
        NativeRect16 in;
        NativeRect16 out;
    } cases[] = {
        {{10, 20, 100, 50}, {10, 20, 100, 50}},
        {{300, 0, 10, 10}, {240, 0, 0, 10}},         // x beyond the width
        {{200, 300, 100, 100}, {200, 300, 40, 20}},  // cut to the window
        {{0, 0, 65535, 65535}, {0, 0, 240, 320}},    // sums do not wrap
    };
    // Each case is applied to the same window in turn, and the stored clip is read back from the
    // window record.
    for (const auto& c : cases) {
        ASSERT_EQ(NativeSetClipRect(window, &c.in), NATIVE_SUCCESS);
        const NativeWindow* w = NativeTranslateHandleInt(window);
        EXPECT_EQ((std::array<int, 4>{w->clipX, w->clipY, w->clipWidth, w->clipHeight}),
                  (std::array<int, 4>{c.out.x, c.out.y, c.out.width, c.out.height}));
        std::int32_t rect[4] = {}, flag = 0;
        // The reported rectangle holds the right edge, x + width, in rect[2] rather than the
        // width, and the flag is set to 1.
        EXPECT_EQ(nativeGetWinClipRect(window, nullptr, rect, nullptr, &flag), 1);
        EXPECT_EQ(rect[2], c.out.x + c.out.width);
        EXPECT_EQ(flag, 1);
    }
    NativeWinSurfaceInfo info{};
    ASSERT_EQ(nativeGetWinSurfaceInfo(window, &info), 1);
    EXPECT_EQ(info.format, NATIVE_PIXFMT_RGB565);
    EXPECT_EQ(info.width, 240);
    EXPECT_EQ(info.height, 320);
    EXPECT_EQ(info.xStride, 2);
    // Rows are 240 x 2 = 480 bytes apart, negative because the window surface is stored bottom-up.
    EXPECT_EQ(info.yStride, -480);
    // An unknown handle answers 0 instead of 1.
    EXPECT_EQ(nativeGetWinSurfaceInfo(0x01000005, &info), 0);
    gtestlines::take();
    EXPECT_EQ(nativeLockWinSurface(window, nullptr), 0);  // never lockable
    EXPECT_TRUE(gtestlines::contains(gtestlines::take(), "nativeLockWinSurface not supported in user mode"));

    // The display info follows the host mode set here rather than the default 240 x 320.
    simhost::setDisplayMode({480, 800, 3, 2});
    NativeDisplayInfo display{};
    EXPECT_EQ(nativeGetDisplayInfo(0, &display), 1);
    EXPECT_EQ(display.width, 480);
    EXPECT_EQ(display.height, 800);
    EXPECT_EQ(display.horizontal, 3000);
    EXPECT_EQ(display.ratio, 1);

    std::uint16_t pixels[4];
    // pixels + 2 with stride -4 describes a 2 x 2 bottom-up pixmap whose first row is the second
    // row in memory.
    const KitPixmap pixmap{NATIVE_PIXFMT_RGB565, 2, 2, -4, pixels + 2};
    NativePixmapInfo pinfo{};
    NativePixmapLock lock{};
    EXPECT_EQ(nativeGetPixmapInfo(&pixmap, &pinfo), 1);
    EXPECT_EQ(pinfo.stride, -4);
    EXPECT_EQ(nativeLockPixmap(&pixmap, nullptr, &lock), 1);
    // Locking hands back the first-row pointer as given, not the start of the memory, and the info
    // keeps the negative stride.
    EXPECT_EQ(lock.pixels, pixels + 2);
    EXPECT_EQ(nativeGetPixmapInfo(nullptr, &pinfo), 0);
}

TEST_F(Native, DisplayModeRecordIsPerThread) {
    DisplayMode* mine = queryDisplayMode(0);
    EXPECT_EQ(mine->width, 240);
    EXPECT_EQ(mine->height, 320);
    DisplayMode* theirs = nullptr;
    // Another thread gets its own record, even though its query for display 7 fails.
    std::thread([&] { theirs = queryDisplayMode(7); }).join();
    EXPECT_NE(mine, theirs);
    EXPECT_EQ(mine->width, 240);  // not overwritten by the other thread's failed query
    // A failed query on this thread returns a record with width 0.
    EXPECT_EQ(queryDisplayMode(7)->width, 0);
}

TEST(HostDisplay, CallsAndUpdates) {
    std::uint8_t id = 9;
    // Lookup with -1 writes the primary display id into id, replacing the 9, and answers non-zero
    // while a display is present.
    EXPECT_NE(zlibc::sys_display_lookup(-1, &id), 0);
    EXPECT_EQ(id, 0);
    simhost::setPrimaryDisplay(3);
    EXPECT_NE(zlibc::sys_display_lookup(-1, &id), 0);
    EXPECT_EQ(id, 3);
    std::uint8_t mode[28];
    // Display 0 is no longer the primary, so asking its mode fails with -1 and errno 22.
    EXPECT_EQ(zlibc::sys_display_mode(0, mode), -1);
    EXPECT_EQ(zlibc::get_errno(), 22);
    EXPECT_EQ(zlibc::sys_display_mode(3, mode), 0);
    // The mode record holds the width as a little-endian 16-bit value in bytes 4 and 5.
    EXPECT_EQ(mode[4] | mode[5] << 8, 240);
    EXPECT_EQ(zlibc::sys_display_query(0x1C00, 0), 32);
    EXPECT_EQ(zlibc::sys_display_query(0xC5, 0), 16);
    // With no display present lookup answers 0; presence and primary id are restored for the
    // update checks.
    simhost::setDisplayPresent(false);
    EXPECT_EQ(zlibc::sys_display_lookup(-1, &id), 0);
    simhost::setDisplayPresent(true);
    simhost::setPrimaryDisplay(0);

    // A frame drawn in full; only the pushed rectangle reaches the screen.
    std::uint16_t* frame = simhost::displayFrameBuffer();
    for (int i = 0; i < 240 * 320; ++i) frame[i] = 0xFFFF;
    // Updates are given bottom-up: y 250 with height 50 covers rows 250 to 299 from the bottom,
    // which are screen rows 320 - 300 = 20 to 69; x 10 to 109 is taken as given.
    EXPECT_EQ(zlibc::sys_display_update(0, 10, 250, 100, 50), 0);
    const auto screen = simhost::displayScreen();
    for (int row = 0; row < 320; ++row)
        for (int x = 0; x < 240; ++x) {
            const bool inside = row >= 20 && row < 70 && x >= 10 && x < 110;
            ASSERT_EQ(screen[row * 240 + x], inside ? 0xFFFF : 0) << row << "," << x;
        }
    // x 200 + 100 runs past 240 and y -10 starts below the bottom, so the rectangle is cut to x
    // 200 to 239 and screen rows 310 to 319, reaching the bottom-right pixel.
    EXPECT_EQ(zlibc::sys_display_update(0, 200, -10, 100, 20), 0);  // clipped at the edges
    EXPECT_EQ(simhost::displayScreen()[319 * 240 + 239], 0xFFFF);
    // An update to display 1 fails with -1 but is still recorded.
    EXPECT_EQ(zlibc::sys_display_update(1, 0, 0, 1, 1), -1);
    const auto updates = simhost::displayUpdates();
    ASSERT_EQ(updates.size(), 3u);
    // Records keep the arguments as passed, not the converted screen rows.
    EXPECT_EQ(updates[0].y, 250);
    EXPECT_EQ(updates[0].height, 50);
    EXPECT_EQ(updates[2].id, 1);
}
