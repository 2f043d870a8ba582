/*
 * Exercises the logging calls against the host's recorded debug lines: each test clears the
 * record, logs, then compares the texts or the level and text pairs. The tests pin the level
 * filter, the splitting of long texts into marked pieces, formatting through the system's
 * formatter and the crash report. The log level is process-wide: LevelFilter checks that it starts
 * at 0, and the later tests set level 2 themselves before logging verbose lines.
 */
#include "quemo/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug_lines.h"

namespace {

using hollowreed::quemo::log;
using Lines = std::vector<std::string>;
using Levelled = std::vector<std::pair<int, std::string>>;

// Pairs each recorded line's level with its text, so one comparison checks both.
Levelled levelled() {
    Levelled out;
    for (const auto& l : simhost::debugLines()) out.emplace_back(l.level, l.text);
    return out;
}

TEST(Log, LevelFilter) {
    EXPECT_EQ(hollowreed::quemo::getLogLevel(), 0u);
    simhost::clearDebugLines();
    log(2, "verbose %d", 1);
    log(1, "warning %d", 1);
    log(0, "error %d", 1);
    // At the starting level 0 only the level-0 line passes.
    EXPECT_EQ(ztest::debugTexts(), Lines{"error 1"});

    hollowreed::quemo::setLogLevel(1);
    EXPECT_EQ(hollowreed::quemo::getLogLevel(), 1u);
    log(2, "verbose %d", 2);
    log(1, "warning %d", 2);
    // setLogLevel itself records "Log level set to 1" at level 0; at level 1 the verbose line is
    // dropped and the warning is kept.
    EXPECT_EQ(levelled(), (Levelled{{0, "error 1"}, {0, "Log level set to 1"}, {1, "warning 2"}}));
}

TEST(Log, LongLinesGoOutInPieces) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> pieces;  // characters taken from the text per piece
        std::vector<bool> continued;      // piece ends with "+++"
    };
    // A split piece is 124 text characters plus "+++", so at most 127 characters, while a text of
    // up to 128 goes out whole. At 248 the second piece also ends in "+++", with no empty third
    // line, and 511 = 4 × 124 + 15 is the most that is logged.
    const Case cases[] = {
        {1, {1}, {false}},
        {128, {128}, {false}},
        {129, {124, 5}, {true, false}},
        {248, {124, 124}, {true, true}},
        {252, {124, 124, 4}, {true, true, false}},
        {511, {124, 124, 124, 124, 15}, {true, true, true, true, false}},
        {900, {124, 124, 124, 124, 15}, {true, true, true, true, false}},  // cut at 511
    };
    hollowreed::quemo::setLogLevel(2);
    for (const Case& c : cases) {
        std::string text;
        // Cycling letters make each piece's place in the text checkable.
        for (std::size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
        simhost::clearDebugLines();
        log(2, "%s", text.c_str());
        const auto lines = simhost::debugLines();
        ASSERT_EQ(lines.size(), c.pieces.size()) << c.length;
        std::size_t offset = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string want = text.substr(offset, c.pieces[i]) + (c.continued[i] ? "+++" : "");
            EXPECT_EQ(lines[i].text, want) << c.length << " piece " << i;
            EXPECT_EQ(lines[i].level, 2);
            if (lines.size() > 1) {
                EXPECT_LE(lines[i].text.size(), 127u);
            }
            offset += c.pieces[i];
        }
    }
}

// The system's formatter has no failing conversion: %ls reads an 8-bit string, so a text that
// glibc refuses to format is logged as the formatter reads it.
TEST(Log, TextGlibcCannotFormatIsLoggedAsTheSystemFormatterReadsIt) {
    hollowreed::quemo::setLogLevel(2);
    simhost::clearDebugLines();
    const char narrow[] = "ok";
    log(2, "bad %ls here", reinterpret_cast<const wchar_t*>(narrow));
    EXPECT_EQ(levelled(), (Levelled{{2, "bad ok here"}}));
}

TEST(LogDeathTest, CrashLogsItsLineAndAborts) {
    // EXPECT_DEATH matches the dying child's standard error, so the block first has the debug
    // lines echoed there before crash records its place and ends the process.
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            hollowreed::quemo::crash("util/Somewhere", 77, "hollowreed::quemo::Somewhere::run");
        },
        "0: QUEMO Crashed @ util/Somewhere, 77, hollowreed::quemo::Somewhere::run\n");
}

}  // namespace
