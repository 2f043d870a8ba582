// orvsheet as a person runs it: exit code, one stderr line, and what is left at the output path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tool_cases.h"
#include "sandbox.h"

namespace {

TEST(Orvsheet, DrawsAFontAndRefusesWhatItCannotUse) {
    const std::string dir = ztest::sandboxRoot();
    const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    ASSERT_EQ(::mkfifo((dir + "/device").c_str(), 0600), 0);
    ztest::writeFile("/old.png", "old contents");
    ztest::writeFile("/text.ttf", "not a font");
    ztest::checkToolCases(ORVSHEET_PATH, {
        {{font, dir + "/sheet.png"}, 0, ""},
        {{dir, dir + "/o.png"}, 1, "orvsheet: " + dir + ": not a regular file"},
        {{dir + "/device", dir + "/o.png"}, 1, "orvsheet: " + dir + "/device: not a regular file"},
        {{dir + "/text.ttf", dir + "/o.png"}, 1, "orvsheet: " + dir + "/text.ttf: not a font the renderer can load"},
        {{font, dir + "/device"}, 1, "orvsheet: cannot write " + dir + "/device: not a regular file"},
        {{font, dir + "/none/o.png"}, 1, "orvsheet: cannot write " + dir + "/none/o.png: No such file or directory"},
        {{font, dir + "/old.png"}, 1, "orvsheet: cannot write " + dir + "/old.png: File too large", 100},
        {{font}, 2, "orvsheet: give FONT and OUT.png (orvsheet --help says more)"},
        {{"--help"}, 0, ""},
    });
    EXPECT_EQ(ztest::readFile("/sheet.png").substr(1, 3), "PNG");
    EXPECT_EQ(ztest::readFile("/old.png"), "old contents");
    struct stat st;
    ASSERT_EQ(::lstat((dir + "/device").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// What orvfont writes from DejaVu Sans, orvsheet draws: SFF4, and CBTF at the colour depths
// (32 bits packed, 16 and 24) and packed 1-bit; a 32-bit file past what the format addresses and
// a palette with colour images are refused by orvfont, leaving no file.
TEST(Orvsheet, DrawsWhatOrvfontWrites) {
    const std::string dir = ztest::sandboxRoot();
    const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    struct Case {
        std::string format, name;
        std::vector<std::string> more;  // after encode FORMAT IN OUT
    } cases[] = {{"sff4", "f.sff4", {}}, {"cbtf", "p32.cbtf", {"16", "32", "packed"}}, {"cbtf", "c16.cbtf", {"12", "16"}},
                 {"cbtf", "c24.cbtf", {"12", "24"}}, {"cbtf", "p1.cbtf", {"12,32", "1", "packed"}}};
    for (const Case& c : cases) {
        std::vector<std::string> args{ORVFONT_PATH, "encode", c.format, font, dir + "/" + c.name};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const ztest::ProgramRun encoded = ztest::runProgram(args);
        ASSERT_EQ(encoded.exitCode, 0) << c.name << ": " << encoded.err;
        const ztest::ProgramRun drawn = ztest::runProgram({ORVSHEET_PATH, dir + "/" + c.name, dir + "/s.png"});
        EXPECT_EQ(drawn.exitCode, 0) << c.name << ": " << drawn.err;
    }
    // Cut short, the file still loads but its 32-pixel strike's glyphs lie past its end: a sheet
    // it cannot draw is one line and exit 1, no PNG.
    ztest::writeFile("/cut.cbtf", ztest::readFile("/p1.cbtf").substr(0, 100000));
    const ztest::ProgramRun cut = ztest::runProgram({ORVSHEET_PATH, dir + "/cut.cbtf", dir + "/cut.png"});
    EXPECT_EQ(cut.exitCode, 1);
    EXPECT_EQ(cut.err, "orvsheet: " + dir +
                           "/cut.cbtf: cannot draw 'A' (plain): its data lies past the end of the file (cut short?) "
                           "(result 0x14)\n");
    const ztest::ProgramRun big = ztest::runProgram({ORVFONT_PATH, "encode", "cbtf", font, dir + "/big.cbtf", "12,16,24", "32"});
    EXPECT_EQ(big.exitCode, 1);
    EXPECT_EQ(big.firstErrLine().rfind("orvfont: " + dir + "/big.cbtf: the glyph images need ", 0), 0u) << big.err;
    const ztest::ProgramRun palette =
        ztest::runProgram({ORVFONT_PATH, "encode", "cbtf", font, dir + "/p.cbtf", "12", "24", "palette"});
    EXPECT_EQ(palette.exitCode, 2);
    EXPECT_EQ(palette.err, "orvfont: palette: needs BITS 8 (orvfont --help says more)\n");
    struct stat st;
    EXPECT_NE(::stat((dir + "/big.cbtf").c_str(), &st), 0);
    EXPECT_NE(::stat((dir + "/p.cbtf").c_str(), &st), 0);
    EXPECT_NE(::stat((dir + "/cut.png").c_str(), &st), 0);
}

}  // namespace
