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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"
#include "sandbox.h"
#include "simengine/bandtext.h"
#include "simengine/pageformat.h"
#include "simjava/player.h"

extern char** environ;

namespace {

const char kPage[] =
    "<html><head><title>Demo</title></head><body bgcolor=\"#102030\">"
    "<div bgcolor=\"#ff8000\" height=\"20\"></div><div bgcolor=\"#00c0ff\" height=\"300\"> </div>"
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

// Runs the demo on `page` in a fresh sandbox (with the text demo's fonts when `fonts`), reads the
// PNG and the simulator's log.
struct DemoRun {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    std::string simLog;
};

void runDemo(const std::string& name, const std::string& page, int width, int height, bool fonts, DemoRun& run) {
    const std::string root = ztest::sandboxRoot() + "/" + name;
    std::filesystem::create_directories(root + "/demo");
    std::ofstream(root + "/demo/index.html") << page;
    if (fonts) {
        ASSERT_EQ(std::system((std::string(ZEPHRIN_FONTS_SCRIPT) + " '" + root + "'").c_str()), 0);
    }
    const std::string png = root + ".page.png", javaLog = root + ".java.log", simLog = root + ".sim.log";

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
    std::ifstream simText(simLog);
    run.simLog.assign((std::istreambuf_iterator<char>(simText)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(readPng(png, run.width, run.height, run.rgb));
    ASSERT_EQ(run.width, width);
    ASSERT_EQ(run.height, height);
    std::filesystem::remove(png);
    std::filesystem::remove(javaLog);
    std::filesystem::remove(simLog);
}

bool same(const DemoRun& run, int x, int y, std::uint16_t pixel) {
    std::uint8_t want[3];
    simjava::widen565(pixel, want);
    const std::uint8_t* got = &run.rgb[(static_cast<std::size_t>(y) * run.width + x) * 3];
    return got[0] == want[0] && got[1] == want[1] && got[2] == want[2];
}

bool inBox(const simengine::TextBox& b, int x, int y) {
    return x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height;
}

TEST(Demo, ThePngIsThePageAndItsPiecesPaintedByTheStandIn) {
    const int width = 120, height = 200;
    DemoRun run;
    // Bands without text: the page is its fills and the pieces, exactly.
    ASSERT_NO_FATAL_FAILURE(runDemo("plain", kPage, width, height, false, run));
    const simengine::PageDocument doc = simengine::parsePage(kPage);
    ASSERT_EQ(doc.bands.size(), 2u);
    int mismatches = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (!same(run, x, y, expectedPixel(doc, width, height, x, y))) {
                if (mismatches == 0) ADD_FAILURE() << "first mismatch at " << x << "," << y;
                ++mismatches;
            }
    EXPECT_EQ(mismatches, 0);
}

// Text in several scripts, styles and sizes: ink inside each band's text box and the page exact
// outside them; a band whose family is missing is set in the engine's fallback face, and a malformed
// tag hides the rest of its band's text.
TEST(Demo, BandTextIsInkedInsideItsBoxOnly) {
    const std::string page =
        "<html><body bgcolor=\"#102030\">"
        "<div bgcolor=\"#ffffff\" height=\"40\" size=\"20\" style=\"bold|underline\">Tea &amp; cake</div>"
        "<div bgcolor=\"#202020\" height=\"60\" color=\"#ffff00\">Greek \xce\xb1\xce\xb2\xce\xb3 Cyrillic "
        "\xd0\xb4\xd0\xb0 and a line long enough to wrap at the box</div>"
        "<div bgcolor=\"#e0e0ff\" height=\"30\" font=\"Droid Sans Fallback\">\xed\x95\x9c \xe4\xb8\xad</div>"
        "<div bgcolor=\"#ffe0e0\" height=\"30\" font=\"No Such Family\">missing</div>"
        "<div bgcolor=\"#e0ffe0\" height=\"30\"><b unclosed</div>"
        "</body></html>";
    const int width = 200, height = 260;
    DemoRun run;
    ASSERT_NO_FATAL_FAILURE(runDemo("text", page, width, height, true, run));
    const simengine::PageDocument doc = simengine::parsePage(page);
    ASSERT_EQ(doc.bands.size(), 5u);
    EXPECT_EQ(doc.bands[0].text, "Tea & cake");
    const simengine::Piece pieces[] = {simengine::surfacePanel(width, height), simengine::spritePiece(width, height),
                                       simengine::markPiece(width, height)};
    std::vector<int> ink(doc.bands.size(), 0);
    int mismatches = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            bool covered = false;
            for (const auto& p : pieces) covered = covered || inside(p, x, y);
            const std::uint16_t want = expectedPixel(doc, width, height, x, y);
            bool boxed = false;
            for (std::size_t i = 0; i < doc.bands.size(); ++i)
                if (inBox(simengine::textBox(doc.bands[i], width), x, y)) {
                    boxed = true;
                    if (!covered && !same(run, x, y, want)) ++ink[i];
                }
            if (!boxed && !same(run, x, y, want)) {
                if (mismatches == 0) ADD_FAILURE() << "first mismatch outside the text boxes at " << x << "," << y;
                ++mismatches;
            }
        }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(ink[0], 20);
    EXPECT_GT(ink[1], 20);
    EXPECT_GT(ink[2], 20);
    EXPECT_GT(ink[3], 20);
    EXPECT_EQ(ink[4], 0);
    // The wrapped band has ink on two lines.
    const simengine::TextBox wrapped = simengine::textBox(doc.bands[1], width);
    const std::uint16_t dark = to565(doc.bands[1].colour);
    int inkedRows = 0;
    for (int y = wrapped.y; y < wrapped.y + wrapped.height; ++y) {
        bool any = false;
        for (int x = wrapped.x; x < wrapped.x + wrapped.width; ++x) any = any || !same(run, x, y, dark);
        inkedRows += any;
    }
    EXPECT_GT(inkedRows, 24);
}

}  // namespace
