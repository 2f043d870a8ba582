// Character properties: the documented spot values and the hand-made tables.
#include <gtest/gtest.h>

#include <vector>

#include "base/sl_fixed.h"  // both headers in one file: no name of one hides the other
#include "base/sl_unicode.h"

namespace {

using namespace OrvBase;
namespace U = Zephrin::Platform::Unicode;

// Decomposes into an 18-slot buffer and returns only the first count values written; the returned
// kind goes to *kind when a pointer is given.
std::vector<std::uint32_t> decomposition(std::uint32_t cp, bool compatibility, int* kind = nullptr) {
    std::uint32_t out[18];
    int count = 0;
    int k = TChar(cp).decompose(out, 18, count, compatibility);
    if (kind) *kind = k;
    return std::vector<std::uint32_t>(out, out + count);
}

// Same shape for fullDecompose, whose flags select which foldings apply; its return value is not
// kept.
std::vector<std::uint32_t> folded(std::uint32_t cp, int flags) {
    std::uint32_t out[18];
    int count = 0;
    TChar(cp).fullDecompose(flags, out, 18, count);
    return std::vector<std::uint32_t>(out, out + count);
}

TEST(OrvUnicode, SpotValues) {
    EXPECT_EQ(U::category('A'), 1u);
    EXPECT_EQ(U::category('a'), 2u);
    EXPECT_EQ(U::category('0'), 0x100u);
    // 0x110000 lies past the last code point and still gets a category value of its own.
    EXPECT_EQ(U::category(0x110000), 0x40000u);
    EXPECT_EQ(U::direction(0x05D0), 3);
    EXPECT_EQ(U::direction(0x0660), 11);
    EXPECT_EQ(U::direction(0x0020), 17);
    EXPECT_EQ(U::direction(0xFFE8), 18);
    EXPECT_EQ(U::direction(0x10400), 18);
    EXPECT_EQ(U::toUpper(0x00FF), 0x0178u);
    EXPECT_EQ(U::toLower(0x212A), 0x006Bu);
    EXPECT_EQ(U::toTitleCase(0x01C6), 0x01C5u);
    EXPECT_EQ(U::foldCase(0x00DF), 0x0073u);
    EXPECT_EQ(U::foldCase(0x03A3), 0x03C3u);
    EXPECT_TRUE(U::isPrintableChar(0x7F));
    EXPECT_FALSE(U::isPrintableChar(0xAD));
    EXPECT_FALSE(U::isPrintableChar(0x85));
    EXPECT_EQ(TChar(0xF700).script(), 18);
    EXPECT_EQ(TChar(0xF8E7).script(), 32);
    EXPECT_EQ(TChar(0xE01F0).script(), 31);
    EXPECT_EQ(TChar(0x0E01).scriptBit(), 1u << 18);
    // An unassigned code point gets the top bit rather than a bit of the form 1 << script, as
    // 0x0E01 does above.
    EXPECT_EQ(TChar(0x0378).scriptBit(), 0x80000000u);
    EXPECT_EQ(U::mirroredChar('('), static_cast<std::uint32_t>(')'));
    EXPECT_EQ(U::mirroredChar(0x00BB), 0x00ABu);
    EXPECT_EQ(U::mirroredChar(0x2208), 0x220Bu);
    EXPECT_EQ(U::mirroredChar(0x27E6), 0x27E6u);  // outside the searched ranges
    EXPECT_EQ(TextAPI::Char::toLower('Q'), 'q');
    EXPECT_TRUE(U::isDigit('7'));
    EXPECT_TRUE(U::isPunct('!'));
    EXPECT_TRUE(U::isLetter(0x4E00));
    EXPECT_TRUE(U::isSpace(0x85));
    EXPECT_TRUE(U::isSpace(0x3000));
    EXPECT_TRUE(U::isUpper(0x0410));
    EXPECT_TRUE(U::isLower(0x00FF));
    EXPECT_EQ(U::combiningClass(0x0301), 230);
    EXPECT_EQ(U::combiningClass(0x0041), 0);
}

// Each pair is checked from both ends, so a mapping added in one direction alone fails.
TEST(OrvUnicode, AddedCasePairsMapBothWays) {
    const std::uint32_t pairs[][2] = {{0x2C6D, 0x0251}, {0x2C6E, 0x0271}, {0x2C6F, 0x0250}, {0xA77D, 0x1D79}};
    for (const auto& p : pairs) {
        EXPECT_EQ(U::toLower(p[0]), p[1]);
        EXPECT_EQ(U::toUpper(p[1]), p[0]);
    }
    // Two more checks on a run whose lower and upper forms differ by 0x10, one from its start and
    // one from its end.
    EXPECT_EQ(U::toLower(0x2160), 0x2170u);
    EXPECT_EQ(U::toUpper(0x217F), 0x216Fu);
}

TEST(OrvUnicode, DecomposeAndCompose) {
    int kind = -1;
    // 0xAC01 splits into three jamo; 0xAC00 below gives only two, with no trailing one.
    EXPECT_EQ(decomposition(0xAC01, false, &kind), (std::vector<std::uint32_t>{0x1100, 0x1161, 0x11A8}));
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(decomposition(0xAC00, false), (std::vector<std::uint32_t>{0x1100, 0x1161}));
    EXPECT_EQ(decomposition(0x00C5, false, &kind), (std::vector<std::uint32_t>{0x0041, 0x030A}));
    EXPECT_EQ(kind, 1);
    // With compatibility off, 0x00A0 comes back as itself with kind 0; with it on, it becomes a
    // space with kind 2.
    EXPECT_EQ(decomposition(0x00A0, false, &kind), (std::vector<std::uint32_t>{0x00A0}));
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(decomposition(0x00A0, true, &kind), (std::vector<std::uint32_t>{0x0020}));
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(decomposition(0x4E00, true, &kind).size(), 1u);
    // 0xFDFA fills exactly the 18 slots the helper passes.
    EXPECT_EQ(decomposition(0xFDFA, true).size(), 18u);
    EXPECT_EQ(U::decompositionType(0x00BD), 2);
    EXPECT_EQ(U::decompositionType(0x00E9), 1);
    EXPECT_EQ(U::decompositionType(0x0041), 0);

    std::uint32_t out = 0;
    int consumed = 0;
    const std::uint32_t a[] = {0x0041, 0x030A};
    EXPECT_TRUE(Compose(out, a, 2, consumed));
    EXPECT_EQ(out, 0x00C5u);
    EXPECT_EQ(consumed, 2);
    const std::uint32_t h[] = {0x1100, 0x1161};
    EXPECT_TRUE(Compose(out, h, 2, consumed));
    EXPECT_EQ(out, 0xAC00u);
    EXPECT_EQ(consumed, 2);
    const std::uint32_t h3[] = {0x1100, 0x1161, 0x11A8};
    EXPECT_TRUE(Compose(out, h3, 3, consumed));
    EXPECT_EQ(out, 0xAC01u);
    EXPECT_EQ(consumed, 3);
    const std::uint32_t none[] = {0x0041, 0x0042};
    // When nothing composes, Compose returns false yet still puts the first value in out and
    // reports one consumed.
    EXPECT_FALSE(Compose(out, none, 2, consumed));
    EXPECT_EQ(out, 0x41u);
    EXPECT_EQ(consumed, 1);
    const std::uint32_t single[] = {0x03A9};  // U+2126 OHM decomposes to it
    // Compose succeeds on a lone value; only the category of the result is checked, as an
    // uppercase letter.
    EXPECT_TRUE(Compose(out, single, 1, consumed));
    EXPECT_EQ(TChar(out).lookup().categoryBit, kLu);
    // A count of zero fails and reports nothing consumed.
    EXPECT_FALSE(Compose(out, single, 0, consumed));
    EXPECT_EQ(consumed, 0);
}

// Uses a name from each header in one test: the category constant from the Unicode header and kPi
// from the fixed-point one.
TEST(OrvUnicode, InitialPunctuationBesideTheFixedPointPi) {
    EXPECT_EQ(TChar(0xAB).lookup().categoryBit, kInitialPunctuation);  // LEFT-POINTING DOUBLE ANGLE QUOTATION MARK
    EXPECT_EQ(kPi, 205887);
}

TEST(OrvUnicode, FullDecomposeFlags) {
    // With no flags 0x01FA decomposes fully into three values; stripping marks keeps only the base
    // letter, and adding case folding lowercases it.
    EXPECT_EQ(folded(0x01FA, 0), (std::vector<std::uint32_t>{0x41, 0x30A, 0x301}));
    EXPECT_EQ(folded(0x01FA, kFoldStripMarks), (std::vector<std::uint32_t>{0x41}));
    EXPECT_EQ(folded(0x01FA, kFoldStripMarks | kFoldCase), (std::vector<std::uint32_t>{0x61}));
    // 0xFF21 needs the width and compatibility flags together to reach plain 'A', while 0xFFE6
    // under width folding alone maps to 0x20A9.
    EXPECT_EQ(folded(0xFF21, kFoldWidth | kFoldCompatibility), (std::vector<std::uint32_t>{0x41}));
    EXPECT_EQ(folded(0xFFE6, kFoldWidth), (std::vector<std::uint32_t>{0x20A9}));
    // kFoldLetters maps 0x0141 to a bare 'L', and kFoldCase then lowers it.
    EXPECT_EQ(folded(0x0141, kFoldLetters), (std::vector<std::uint32_t>{'L'}));
    EXPECT_EQ(folded(0x0141, kFoldLetters | kFoldCase), (std::vector<std::uint32_t>{'l'}));
    // Case folding can lengthen the result: 0x00DF and 0x0149 each become two values.
    EXPECT_EQ(folded(0x00DF, kFoldCase), (std::vector<std::uint32_t>{'s', 's'}));
    EXPECT_EQ(folded(0x0149, kFoldCase), (std::vector<std::uint32_t>{0x2BC, 'n'}));
    EXPECT_EQ(folded(0x017F, kFoldCase), (std::vector<std::uint32_t>{'s'}));
    // A lone mark with marks stripped yields an empty result.
    EXPECT_EQ(folded(0x0301, kFoldStripMarks), (std::vector<std::uint32_t>{}));
    EXPECT_EQ(folded(0x0041, kFoldCase), (std::vector<std::uint32_t>{'a'}));
    EXPECT_EQ(folded(0x4E00, kFoldCase), (std::vector<std::uint32_t>{0x4E00}));
    EXPECT_EQ(folded(0xFDFA, kFoldCompatibility).size(), 18u);
    // Indic canonical decompositions only when asked.
    EXPECT_EQ(folded(0x0929, 0), (std::vector<std::uint32_t>{0x0929}));
    EXPECT_EQ(folded(0x0929, kFoldCanonicalIndic), (std::vector<std::uint32_t>{0x0928, 0x093C}));
}

// caseClass and finalSigmaClass are checked against fixed expectations for each code point;
// SCOPED_TRACE names the one that fails.
TEST(OrvUnicode, ClassesAndForms) {
    struct Case { std::uint32_t cp; int caseClass, sigma; };
    const Case cases[] = {
        {'A', 3, 0}, {'z', 1, 0}, {0xD7, 0, 0}, {0xDF, 1, 0}, {0xFF, 1, 0}, {0x2160, 0, 0},
        {0x391, 3, 3}, {0x3C2, 1, 3}, {0x3AC, 1, 3}, {0x01C5, 2, 0}, {0x0027, 0, 1},
        {0x2019, 0, 1}, {0x0374, 0, 2}, {0x037E, 0, 2}, {0x037A, 0, 3}, {0x0384, 0, 1},
        {0x0386, 3, 3}, {0x0380, 0, 0}, {0x1F00, 1, 3}, {0x1FBD, 0, 1}, {0x1FC3, 1, 3},
        {0x1FFE, 0, 1}, {0x0430, 1, 0}, {0xFF21, 3, 0}, {0x3042, 0, 0}, {0x10400, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cp);
        EXPECT_EQ(TChar(c.cp).caseClass(), c.caseClass);
        EXPECT_EQ(TChar(c.cp).finalSigmaClass(), c.sigma);
    }
    // spacingForm and combiningForm map between a mark and its spacing partner in both directions,
    // and return the input unchanged when there is no partner, as for 0x0311 and 0x0041.
    EXPECT_EQ(TChar(0x0301).spacingForm(), 0x00B4u);
    EXPECT_EQ(TChar(0x0311).spacingForm(), 0x0311u);
    EXPECT_EQ(TChar(0x0652).spacingForm(), 0xFE7Eu);
    EXPECT_EQ(TChar(0x00AF).combiningForm(), 0x0304u);
    EXPECT_EQ(TChar(0xFE7E).combiningForm(), 0x0652u);
    EXPECT_EQ(TChar(0x0041).combiningForm(), 0x0041u);

    EXPECT_EQ(TChar::joinFlags(0x0640, 0), 0);  // Common: no joining script
    // The second argument is a script bit mask; the same 0x0640 gives 0 without bit 5 and 7 with
    // it.
    EXPECT_EQ(TChar::joinFlags(0x0640, 1u << 5), 7);
    EXPECT_EQ(TChar::joinFlags(0x0905, 0), 5);  // set 2 only
    EXPECT_EQ(TChar::joinFlags(0x093F, 0), 3);  // set 1 only
    // Adjacent presentation forms give different flag values under the same mask: 5 and 1 here,
    // then 5, 3 and 7 below.
    EXPECT_EQ(TChar::joinFlags(0xFB51, 1u << 5), 5);
    EXPECT_EQ(TChar::joinFlags(0xFB52, 1u << 5), 1);
    EXPECT_EQ(TChar::joinFlags(0xFE82, 1u << 5), 5);
    EXPECT_EQ(TChar::joinFlags(0xFE8B, 1u << 5), 3);
    EXPECT_EQ(TChar::joinFlags(0xFE8C, 1u << 5), 7);
    EXPECT_EQ(TChar::joinFlags(0x0041, 0), 0);
    EXPECT_EQ(TChar::joinFlags(0x0627, 0), 1);  // Arabic outside the ranges
}

}  // namespace
