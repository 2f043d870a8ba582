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

}  // namespace
