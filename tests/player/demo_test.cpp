// The demo as two processes: the Java side drives a page of the stand-in's page format in the
// simulator, and the PNG it writes equals the picture computed here from the same page and the
// pieces the stand-in paints over it (one of them read back from the drawing surface).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"
#include "sandbox.h"
#include "simengine/pageformat.h"
#include "simjava/player.h"

extern char** environ;

namespace {

const char kPage[] =
    "<html><head><title>Demo</title></head><body bgcolor=\"#102030\">"
    "<div bgcolor=\"#ff8000\" height=\"20\">a</div><div bgcolor=\"#00c0ff\" height=\"300\">b</div>"
    "<div bgcolor=\"#123456\" height=\"0\">ignored</div></body></html>";


bool readPng(const std::string& path, int& width, int& height, std::vector<std::uint8_t>& rgb) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    rgb.resize(PNG_IMAGE_SIZE(image));
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) != 0;
}

std::uint16_t to565(simengine::Colour c) {
    return static_cast<std::uint16_t>(((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3));
}

bool inside(const simengine::Piece& p, int x, int y) {
    return x >= p.x && x < p.x + p.width && y >= p.y && y < p.y + p.height;
}

// The page as the stand-in paints it, in RGB565: the document's fills, the panel from the
// drawing surface, the checkered sprite and the mark's colour blended through its 4-bit weights.
std::uint16_t expectedPixel(const simengine::PageDocument& doc, int width, int height, int x, int y) {
    simengine::Colour colour = doc.background;
    for (const auto& band : doc.bands)
        if (y >= band.top && y < band.top + band.height) colour = band.colour;
    std::uint16_t pixel = to565(colour);
    if (inside(simengine::surfacePanel(width, height), x, y)) pixel = to565(simengine::kSurfacePanelColour);
    const simengine::Piece sprite = simengine::spritePiece(width, height);
    if (inside(sprite, x, y)) {
        const int i = (x - sprite.x) / simengine::kSpriteCell, j = (y - sprite.y) / simengine::kSpriteCell;
        pixel = to565(simengine::kSpriteColours[(i + j) % 2]);
    }
    const simengine::Piece mark = simengine::markPiece(width, height);
    if (inside(mark, x, y)) {
        const int a = simengine::markWeight(x - mark.x, y - mark.y);
        const int markColour = 0xAD96;
        auto mix = [a](int c, int p) { return (c * a + p * (16 - a)) >> 4; };
        if (a != 0)
            pixel = static_cast<std::uint16_t>(mix(markColour >> 11, pixel >> 11) << 11 |
                                               mix((markColour >> 5) & 0x3F, (pixel >> 5) & 0x3F) << 5 |
                                               mix(markColour & 0x1F, pixel & 0x1F));
    }
    return pixel;
}

TEST(Demo, ThePngIsThePageAndItsPiecesPaintedByTheStandIn) {
    const std::string root = ztest::sandboxRoot();
    std::filesystem::create_directories(root + "/demo");
    std::ofstream(root + "/demo/index.html") << kPage;
    const std::string png = root + ".page.png", javaLog = root + ".java.log", simLog = root + ".sim.log";
    const int width = 120, height = 200;

    const pid_t java = ztest::spawnLogged({ZEPHRIN_JAVA_PROGRAM, "--root", root, "--demo", "file:///demo/index.html", "--size",
                              std::to_string(width) + "x" + std::to_string(height), "--png", png},
                             javaLog);
    ASSERT_GT(java, 0);
    while (!std::filesystem::exists(root + "/services/jvm")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t sim = ztest::spawnLogged({ZEPHRIN_SIM_PROGRAM, "--root", root}, simLog);
    ASSERT_GT(sim, 0);
    int status = 0;
    ASSERT_EQ(waitpid(java, &status, 0), java);
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    std::ifstream log(javaLog);
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;

    int w = 0, h = 0;
    std::vector<std::uint8_t> rgb;
    ASSERT_TRUE(readPng(png, w, h, rgb));
    ASSERT_EQ(w, width);
    ASSERT_EQ(h, height);
    const simengine::PageDocument doc = simengine::parsePage(kPage);
    ASSERT_EQ(doc.bands.size(), 2u);
    int mismatches = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t want[3];
            simjava::widen565(expectedPixel(doc, width, height, x, y), want);
            const std::uint8_t* got = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
            if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) {
                if (mismatches == 0) ADD_FAILURE() << "first mismatch at " << x << "," << y;
                ++mismatches;
            }
        }
    EXPECT_EQ(mismatches, 0);
    std::filesystem::remove(png);
    std::filesystem::remove(javaLog);
    std::filesystem::remove(simLog);
}

}  // namespace
