/*
 * Checks the scene tool end to end. showRasterScene and showEglScene draw into the simulated host,
 * whose screen is read back as 240-pixel RGB565 rows and checked at chosen pixels plus a hash of
 * every pixel. The gfxscene executable is run through std::system to write PNGs, whose headers are
 * checked, and its refusals are checked by exit code, stderr line and the state left at the output
 * path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tool_cases.h"
#include "sandbox.h"
#include "scene.h"
#include "simhost/host.h"

namespace {

// Packs 8-bit channels into RGB565 by dropping low bits, so rgb(255, 0, 0) is 31 << 11 = 0xF800.
constexpr std::uint16_t rgb(unsigned r, unsigned g, unsigned b) {
    return static_cast<std::uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
}

// Mixes colour c over p per RGB565 channel with a 4-bit weight a out of 16; with a = 15, red 31
// over red 2 gives (31*15 + 2*1) >> 4 = 29.
std::uint16_t blend(std::uint16_t c, std::uint16_t p, unsigned a) {
    const unsigned ia = 16 - a;
    return static_cast<std::uint16_t>((((c >> 11) * a + (p >> 11) * ia) >> 4) << 11 |
                                      ((((c >> 5) & 63) * a + ((p >> 5) & 63) * ia) >> 4) << 5 |
                                      (((c & 31) * a + (p & 31) * ia) >> 4));
}

// Hashes each pixel's low byte then its high byte, so the result depends on pixel order as well as
// on the values.
std::uint64_t fnv1a(const std::vector<std::uint16_t>& pixels) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint16_t p : pixels)
        for (int i = 0; i < 2; ++i) {
            h ^= (p >> (8 * i)) & 0xFF;
            h *= 0x100000001b3ull;
        }
    return h;
}

}  // namespace

TEST(Scene, ReachesTheScreenThroughKitSwapAndHostUpdate) {
    std::string error;
    ASSERT_TRUE(gfxscene::showRasterScene(error)) << error;
    const auto screen = simhost::displayScreen();
    // Screen is row-major with 240 pixels a row, y counted from the top.
    const auto at = [&](int x, int y) { return screen[static_cast<std::size_t>(y) * 240 + x]; };
    const std::uint16_t background = rgb(16, 24, 64);
    EXPECT_EQ(at(0, 0), background);                  // top of the scene is the top of the screen
    EXPECT_EQ(at(16, 14), rgb(255, 0, 0));            // the stretch's first pixel is the source's
    EXPECT_EQ(at(60, 150), rgb(200, 40, 40));         // the red panel
    EXPECT_EQ(at(20, 75), background);                // copied from (0, 60)
    EXPECT_EQ(at(30, 86), rgb(200, 40, 40));          // copied from (10, 71)
    EXPECT_EQ(at(48, 202), blend(rgb(255, 200, 0), background, 15));  // disc centre: 15/16
    EXPECT_EQ(at(192, 202), background);              // inverted disc: the hole keeps the pixel
    EXPECT_EQ(at(160, 170), blend(rgb(255, 255, 255), background, 15));
    EXPECT_EQ(at(12, 244), background);               // key pixels are not copied
    EXPECT_EQ(at(28, 260), rgb(255, 255, 255 - 8 * 16));
    EXPECT_EQ(at(8, 288), rgb(250, 250, 250));        // mono foreground
    EXPECT_EQ(at(12, 288), rgb(60, 60, 90));          // mono background
    // The hash covers the whole screen, so a change at any pixel not probed above still fails; it
    // is printed in hex to show the new value.
    EXPECT_EQ(fnv1a(screen), 0x3e4ea133ca12cd53ull) << std::hex << fnv1a(screen);
}

TEST(Scene, ToolWritesThePng) {
    const std::string out = ztest::hostPath("/scene.png");
    const std::string command = std::string(GFXSCENE_PATH) + " raster " + out;
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(out, std::ios::binary);
    std::string head(24, '\0');
    in.read(head.data(), 24);
    EXPECT_EQ(head.substr(1, 3), "PNG");
    // Bytes 16..19 hold the IHDR width big-endian; only the low byte is checked, which is enough
    // for 240.
    EXPECT_EQ(static_cast<unsigned char>(head[19]), 240);  // IHDR width
    // Bytes 20..23 hold the height; its low two bytes together must give 320.
    EXPECT_EQ(static_cast<unsigned char>(head[22]) << 8 | static_cast<unsigned char>(head[23]), 320);
}

TEST(Scene, EglPathDrawsThroughTheFrontEndIntoTheClip) {
    std::string error;
    ASSERT_TRUE(gfxscene::showEglScene(error)) << error;
    const auto screen = simhost::displayScreen();
    const auto at = [&](int x, int y) { return screen[static_cast<std::size_t>(y) * 240 + x]; };
    // Inside the clip the scene, top side up; outside it nothing reached the screen.
    EXPECT_EQ(at(100, 56), rgb(230, 230, 220));  // the top panel
    EXPECT_EQ(at(60, 150), rgb(200, 40, 40));
    EXPECT_EQ(at(48, 202), blend(rgb(255, 200, 0), rgb(16, 24, 64), 15));
    EXPECT_EQ(at(gfxscene::kEglClipX - 1, 150), 0);
    EXPECT_EQ(at(60, gfxscene::kEglClipY + gfxscene::kEglClipHeight), 0);
    EXPECT_EQ(fnv1a(screen), 0x881ecad2790dfefdull) << std::hex << fnv1a(screen);
}

TEST(Scene, ToolWritesTheEglPng) {
    const std::string out = ztest::hostPath("/egl.png");
    ASSERT_EQ(std::system((std::string(GFXSCENE_PATH) + " egl " + out).c_str()), 0);
    std::ifstream in(out, std::ios::binary);
    std::string head(4, '\0');
    in.read(head.data(), 4);
    EXPECT_EQ(head.substr(1, 3), "PNG");
}

// gfxscene as a person runs it: exit code, one stderr line, and what is left at the output path.
TEST(Scene, ToolRefusalsAndHelp) {
    const std::string dir = ztest::sandboxRoot();
    // A named pipe stands at the output path, so the tool must refuse it as not a regular file
    // rather than open it.
    ASSERT_EQ(::mkfifo((dir + "/device").c_str(), 0600), 0);
    ztest::writeFile("/old.png", "old contents");
    const auto runs = ztest::checkToolCases(GFXSCENE_PATH, {
        {{"raster", dir + "/device"}, 1, "gfxscene: cannot write " + dir + "/device: not a regular file"},
        {{"egl", dir + "/none/o.png"}, 1, "gfxscene: cannot write " + dir + "/none/o.png: No such file or directory"},
        {{"raster", dir + "/old.png"}, 1, "gfxscene: cannot write " + dir + "/old.png: File too large", 100},
        {{"vector", dir + "/o.png"}, 2, "gfxscene: give raster or egl and OUT.png (gfxscene --help says more)"},
        {{"--help"}, 0, ""},
    });
    // The last case is --help, whose stdout must carry the usage line.
    EXPECT_NE(runs.back().out.find("usage: gfxscene raster|egl OUT.png"), std::string::npos);
    struct stat st;
    // lstat confirms the pipe is still a pipe, not replaced by a written file.
    ASSERT_EQ(::lstat((dir + "/device").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // The refused run must leave the existing file's contents untouched.
    EXPECT_EQ(ztest::readFile("/old.png"), "old contents");
}
