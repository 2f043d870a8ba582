// The demo as two processes: the Java side drives a page of the stand-in's page format in the
// simulator, and the PNG it writes equals the picture computed here from the same page and the
// pieces the stand-in paints over it (one of them read back from the drawing surface); the
// page's pictures equal the demo's PNGs stretched as the raster stretch does (exactly for the
// lossless formats, within a PSNR bound for QDI and QWI), and the text's glyphs those the layout set.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <cmath>
#include <map>
#include <utility>

#include "encoders/qpiencoder.h"
#include "platformtext/Text.h"
#include "render/or_textapi.h"
#include "graphics/Raster.h"
#include "run_program.h"
#include "sandbox.h"
#include "simengine/bandtext.h"
#include "simengine/pageformat.h"
#include "simengine/pictures.h"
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
    int simStatus = -1;
    std::string simOutput;  // where the simulator's standard output goes; empty: into its log
};

// Starts a program with its standard output at `out` and its standard error at `log`.
pid_t spawnWithOutput(const std::vector<std::string>& args, const std::string& out, const std::string& log) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Files put beside the page: a path under "/demo" and its bytes.
using Files = std::vector<std::pair<std::string, std::string>>;

void runDemo(const std::string& name, const std::string& page, int width, int height, bool fonts, DemoRun& run,
             const Files& files = {}) {
    const std::string root = ztest::sandboxRoot() + "/" + name;
    std::filesystem::create_directories(root + "/demo");
    std::ofstream(root + "/demo/index.html") << page;
    for (const auto& [path, bytes] : files) {
        std::filesystem::create_directories(std::filesystem::path(root + "/demo/" + path).parent_path());
        std::ofstream(root + "/demo/" + path, std::ios::binary) << bytes;
    }
    if (fonts) {
        ASSERT_EQ(std::system((std::string(ZEPHRIN_FONTS_SCRIPT) + " '" + root + "'").c_str()), 0);
    }
    const std::string png = root + ".page.png", javaLog = root + ".java.log", simLog = root + ".sim.log";

    const pid_t java = ztest::spawnLogged({ZEPHRIN_JAVA_PROGRAM, "--root", root, "--demo", "file:///demo/index.html", "--size",
                              std::to_string(width) + "x" + std::to_string(height), "--png", png},
                             javaLog);
    ASSERT_GT(java, 0);
    while (!std::filesystem::exists(root + "/services/jvm")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t sim = run.simOutput.empty()
                          ? ztest::spawnLogged({ZEPHRIN_SIM_PROGRAM, "--root", root}, simLog)
                          : spawnWithOutput({ZEPHRIN_SIM_PROGRAM, "--root", root}, run.simOutput, simLog);
    ASSERT_GT(sim, 0);
    int status = 0;
    ASSERT_EQ(waitpid(java, &status, 0), java);
    kill(sim, SIGTERM);
    waitpid(sim, &run.simStatus, 0);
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

// The text box widened by the band's side margins, into which a line's end may ink.
bool inBox(const simengine::TextBox& b, int x, int y) {
    return x >= b.x - simengine::kTextMargin && x < b.x + b.width + simengine::kTextMargin && y >= b.y &&
           y < b.y + b.height;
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

// The largest page the Java side takes (1304 x 1306: its canvas fills what the library's shared
// graphics heap gives one) is made and painted whole.
TEST(Demo, TheLargestPageIsPaintedWhole) {
    const int width = 1304, height = 1306;
    ASSERT_LE(simjava::canvasBlockBytes(width, height), simjava::kLargestCanvasBlock);
    ASSERT_GT(simjava::canvasBlockBytes(width, height + 1), simjava::kLargestCanvasBlock);
    DemoRun run;
    ASSERT_NO_FATAL_FAILURE(runDemo("largest", kPage, width, height, false, run));
    const simengine::PageDocument doc = simengine::parsePage(kPage);
    int mismatches = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) mismatches += !same(run, x, y, expectedPixel(doc, width, height, x, y));
    EXPECT_EQ(mismatches, 0);
}

// Text in several scripts, styles and sizes: ink inside each band's text box (and its side
// margins) and the page exact outside them; a band whose family is missing is set in the engine's fallback face, and a malformed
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

namespace {

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string demoPicture(const std::string& name) { return fileBytes(std::string(ZEPHRIN_DEMO_PICTURES) + "/" + name); }

bool coveredByPieces(int width, int height, int x, int y) {
    return inside(simengine::surfacePanel(width, height), x, y) || inside(simengine::spritePiece(width, height), x, y) ||
           inside(simengine::markPiece(width, height), x, y);
}

// A PNG's pixels in RGB565 stretched to width x height by the raster stretch (the stretch itself is
// checked in the raster operations' tests).
std::vector<std::uint16_t> stretchedPng(const std::string& path, int width, int height) {
    int w = 0, h = 0;
    std::vector<std::uint8_t> rgb;
    if (!readPng(path, w, h, rgb)) return {};
    std::vector<std::uint16_t> source(static_cast<std::size_t>(w) * h), out(static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = to565({rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]});
    RasterStretchBltC16(source.data(), static_cast<std::uint32_t>(w), 0, static_cast<std::uint32_t>(w),
                        static_cast<std::uint32_t>(h), out.data(), static_cast<std::uint32_t>(width), 0,
                        static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    return out;
}

// A QPI of 4096 x 1100 pixels in one colour: small as a file, more pixels than a page's picture takes.
std::string oversizeQpi() {
    qovenc::QpiImage image;
    image.palette = qovenc::Bytes{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
    qovenc::QpiFrame frame;
    frame.width = 4096;
    frame.height = 1100;
    frame.indices.assign(std::size_t{4096} * 1100, 0);
    image.frames.push_back(std::move(frame));
    const qovenc::Bytes bytes = qovenc::encodeQpi(image);
    return std::string(bytes.begin(), bytes.end());
}

// The four demo pictures stretched into a band (one partly outside it and the page, one reached by
// an absolute path and one by a whole URL); a band of pictures that cannot be shown: a cut-off QGI,
// bytes of no known format, a QPI larger than a page's picture may be and a missing file, each a
// grey box with one line in the log.
TEST(Demo, PicturesAreTheDecodersOutputStretchedOrGreyBoxes) {
    const int width = 440, height = 300;
    const std::string page =
        "<html><body bgcolor=\"#102030\">"
        "<div bgcolor=\"#ffffff\" height=\"104\"><img src=\"pictures/shapes.qpi\" width=\"64\" height=\"48\">"
        "<img src=\"pictures/gradient.qgi\" width=\"50\" height=\"90\">"
        "<img src=\"/demo/pictures/noise.qdi\" width=\"128\" height=\"96\">"
        "<img src=\"file:///demo/pictures/rings.qwi\" width=\"150\" height=\"60\"></div>"
        "<div bgcolor=\"#e0e0e0\" height=\"36\"><img src=\"pictures/broken.qgi\" width=\"20\" height=\"20\">"
        "<img src=\"pictures/unknown.qpi\" width=\"20\" height=\"20\"><img src=\"pictures/huge.qpi\" width=\"20\" "
        "height=\"20\"><img src=\"pictures/missing.qwi\" width=\"20\" height=\"20\"></div>"
        "<div bgcolor=\"#a0a0ff\" height=\"24\"><img src=\"pictures/gradient.qgi\" width=\"500\" height=\"40\"></div>"
        "</body></html>";
    const std::string gradient = demoPicture("gradient.qgi");
    ASSERT_GT(gradient.size(), 200u);
    const Files files = {{"pictures/shapes.qpi", demoPicture("shapes.qpi")},
                         {"pictures/gradient.qgi", gradient},
                         {"pictures/noise.qdi", demoPicture("noise.qdi")},
                         {"pictures/rings.qwi", demoPicture("rings.qwi")},
                         {"pictures/broken.qgi", gradient.substr(0, gradient.size() / 3)},
                         {"pictures/unknown.qpi", "GIF89a and then nothing a decoder here reads"},
                         {"pictures/huge.qpi", oversizeQpi()}};
    DemoRun run;
    unsetenv("ZEPHRIN_HOST_QUIET");  // the simulator's log lines reach its log file
    ASSERT_NO_FATAL_FAILURE(runDemo("pictures", page, width, height, false, run, files));
    const simengine::PageDocument doc = simengine::parsePage(page);
    ASSERT_EQ(doc.pictures.size(), 9u);

    // Each shown picture against its PNG stretched to its place (pixels under the pieces left out).
    const char* sources[] = {"shapes.png", "gradient.png", "noise.png", "rings.png"};
    const std::size_t shown[] = {0, 1, 2, 3, 8};
    // Measured: QDI (quality 90) 32.1 dB, QWI (3 levels, quantiser 6) 40.5 dB.
    const double psnrBound[] = {INFINITY, INFINITY, 30.0, 38.0, INFINITY};
    std::vector<bool> picturePixel(static_cast<std::size_t>(width) * height, false);
    for (int k = 0; k < 5; ++k) {
        const simengine::Picture& p = doc.pictures[shown[k]];
        const std::vector<std::uint16_t> stretched =
            stretchedPng(std::string(ZEPHRIN_DEMO_PICTURES) + "/" + sources[k == 4 ? 1 : k], p.width, p.height);
        ASSERT_FALSE(stretched.empty());
        const simengine::Band& band = doc.bands[p.band];
        double squares = 0;
        int count = 0, differing = 0;
        for (int y = p.y; y < std::min({p.y + p.height, band.top + band.height, height}); ++y)
            for (int x = p.x; x < std::min(p.x + p.width, width); ++x) {
                picturePixel[static_cast<std::size_t>(y) * width + x] = true;
                if (coveredByPieces(width, height, x, y)) continue;
                const std::uint16_t want = stretched[static_cast<std::size_t>(y - p.y) * p.width + (x - p.x)];
                std::uint8_t wanted[3];
                simjava::widen565(want, wanted);
                const std::uint8_t* got = &run.rgb[(static_cast<std::size_t>(y) * width + x) * 3];
                for (int c = 0; c < 3; ++c) squares += (got[c] - wanted[c]) * (got[c] - wanted[c]);
                count += 3;
                differing += !same(run, x, y, want);
            }
        ASSERT_GT(count, 0) << sources[k];
        if (std::isinf(psnrBound[k])) {
            EXPECT_EQ(differing, 0) << sources[k] << " is not its PNG stretched";
        } else {
            const double psnr = squares == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 * count / squares);
            EXPECT_GE(psnr, psnrBound[k]) << sources[k];
            std::printf("%s on the page: PSNR %.1f dB\n", sources[k], psnr);
        }
    }
    // The grey boxes, and the page exact everywhere else.
    const std::uint16_t grey = to565(simengine::kPictureFailedColour);
    int mismatches = 0;
    for (std::size_t i = 4; i < 8; ++i) {
        const simengine::Picture& p = doc.pictures[i];
        for (int y = p.y; y < p.y + p.height; ++y)
            for (int x = p.x; x < p.x + p.width; ++x) {
                picturePixel[static_cast<std::size_t>(y) * width + x] = true;
                if (!coveredByPieces(width, height, x, y)) mismatches += !same(run, x, y, grey);
            }
    }
    EXPECT_EQ(mismatches, 0) << "grey boxes";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (!picturePixel[static_cast<std::size_t>(y) * width + x] &&
                !same(run, x, y, expectedPixel(doc, width, height, x, y))) {
                if (mismatches == 0) ADD_FAILURE() << "first mismatch outside the pictures at " << x << "," << y;
                ++mismatches;
            }
    EXPECT_EQ(mismatches, 0);

    // The decoders' lines (the library's standard error, which holds 25 bytes at a time) are whole,
    // none cut where the simulator ended nor run into another, and the simulator's own line, saying
    // why it ended, is the last.
    std::istringstream whole(run.simLog);
    std::string last;
    for (std::string line; std::getline(whole, line); last = line) {
        if (line.find(" returned ") != std::string::npos) {
            EXPECT_TRUE(line.size() > 13 && line.substr(line.size() - 13) == "bytes of data") << line;
        }
        if (line.find("compressed") != std::string::npos) {
            EXPECT_EQ(line.rfind("compressed Data Bytes Remaining = ", 0), 0u) << line;
            EXPECT_EQ(line.find_first_not_of("0123456789", 34), std::string::npos) << line;
        }
    }
    EXPECT_EQ(run.simLog.back(), '\n');
    EXPECT_EQ(last.rfind("zephrin-sim: ", 0), 0u) << run.simLog;
    EXPECT_NE(run.simLog.find("compressed Data Bytes Remaining = "), std::string::npos) << run.simLog;

    // One line for each picture not shown, saying why.
    const std::pair<const char*, const char*> reasons[] = {
        {"broken.qgi", "QGI"}, {"unknown.qpi", "not a picture format"}, {"huge.qpi", "4096 x 1100 is too large"},
        {"missing.qwi", "HTTP 404"}};
    std::istringstream lines(run.simLog);
    std::vector<std::string> logged;
    for (std::string line; std::getline(lines, line);)
        if (line.find("page picture: ") != std::string::npos) logged.push_back(line);
    EXPECT_EQ(logged.size(), 4u) << run.simLog;
    for (const auto& entry : reasons) {
        const char* file = entry.first;
        const char* reason = entry.second;
        const auto n = std::count_if(logged.begin(), logged.end(), [&](const std::string& l) {
            return l.find(std::string("file:///demo/pictures/") + file + ": ") != std::string::npos &&
                   l.find(reason) != std::string::npos;
        });
        EXPECT_EQ(n, 1) << file << " in\n" << run.simLog;
    }
}

// The simulator's standard output on a full device: the library's lines written there are lost,
// and the simulator says so on its standard error, last, and ends with 1.
TEST(Demo, ALostStandardOutputIsSaidAndEndsTheSimulatorWith1) {
    const std::string page =
        "<html><body><div bgcolor=\"#ffffff\" height=\"50\"><img src=\"pictures/shapes.qpi\" width=\"64\" "
        "height=\"48\"></div></body></html>";
    DemoRun run;
    run.simOutput = "/dev/full";
    ASSERT_NO_FATAL_FAILURE(runDemo("full", page, 80, 60, false, run, {{"pictures/shapes.qpi", demoPicture("shapes.qpi")}}));
    EXPECT_TRUE(WIFEXITED(run.simStatus) && WEXITSTATUS(run.simStatus) == 1) << run.simStatus << "\n" << run.simLog;
    const std::string said = "zephrin-sim: cannot write standard output: No space left on device\n";
    EXPECT_EQ(run.simLog.size() >= said.size() ? run.simLog.substr(run.simLog.size() - said.size()) : run.simLog, said);
}

// The text's glyphs: a line of letters that each ink columns of their own shows as many runs of
// inked columns as the layout set glyphs; a bold heading's tallest ink (accented capitals) stays
// inside its box, below the margin.
TEST(Demo, ALineShowsTheGlyphsItsLayoutSet) {
    const int width = 320, height = 160;
    const std::string page =
        "<html><body bgcolor=\"#ffffff\">"
        "<div bgcolor=\"#ffffff\" height=\"44\" size=\"24\">HIHI NINE MINI</div>"
        "<div bgcolor=\"#ffffff\" height=\"52\" size=\"28\" style=\"bold\">\xc3\x85ngstr\xc3\xb6m \xc3\x89" "clair</div>"
        "</body></html>";
    DemoRun run;
    ASSERT_NO_FATAL_FAILURE(runDemo("glyphs", page, width, height, true, run));
    // The layout here, with the same fonts.
    ASSERT_EQ(std::system((std::string(ZEPHRIN_FONTS_SCRIPT) + " '" + ztest::sandboxRoot() + "'").c_str()), 0);
    const simengine::PageDocument doc = simengine::parsePage(page);
    ASSERT_EQ(doc.bands.size(), 2u);
    const std::vector<simengine::TextLine> lines = simengine::layoutBand(doc.bands[0], width);
    ASSERT_EQ(lines.size(), 1u);
    int glyphs = 0;
    for (const simengine::TextPiece& piece : lines[0].pieces)
        for (int i = piece.start; i < piece.start + piece.length; ++i) glyphs += doc.bands[0].text[i] != ' ';
    EXPECT_EQ(glyphs, 12);
    // The process's text engine lives as long as the process; it goes here, with its delegate,
    // so that what it holds is released and sanitized runs see no leak.
    {
        auto* made = static_cast<OrvRender::EngineImp*>(Zephrin::Platform::Text::engine());
        delete static_cast<Zephrin::Platform::Text::FontLoaderDelegateImp*>(made->textDelegate);
        delete made;
    }

    const std::uint16_t white = to565({255, 255, 255});
    auto inkedColumnRuns = [&](const simengine::TextBox& box) {
        int runs = 0;
        bool before = false;
        for (int x = box.x; x < box.x + box.width; ++x) {
            bool ink = false;
            for (int y = box.y; y < box.y + box.height && !ink; ++y)
                ink = !coveredByPieces(width, height, x, y) && !same(run, x, y, white);
            runs += ink && !before;
            before = ink;
        }
        return runs;
    };
    EXPECT_EQ(inkedColumnRuns(simengine::textBox(doc.bands[0], width)), glyphs);

    const simengine::TextBox heading = simengine::textBox(doc.bands[1], width);
    int topInk = -1;
    for (int y = heading.y; y < heading.y + heading.height && topInk < 0; ++y)
        for (int x = heading.x; x < heading.x + heading.width; ++x)
            if (!coveredByPieces(width, height, x, y) && !same(run, x, y, white)) {
                topInk = y;
                break;
            }
    ASSERT_GE(topInk, 0);
    EXPECT_GE(topInk - heading.y, simengine::kTextMargin - 1) << "the heading's ink is cut at its box's top";
}

}  // namespace
