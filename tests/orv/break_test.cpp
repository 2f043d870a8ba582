// Break iteration: the Part's cases, the class tables, next against previous, the exports, and
// ICU's break iterators as the oracle where the two rule sets agree.
#include <gtest/gtest.h>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <random>
#include <string>
#include <vector>

#include "base/sl_break.h"
#include "base/sl_globals.h"

using OrvBase::kNoBoundary;
using OrvBase::TBreakIterator;
using OrvBase::TTextIterator;

namespace {

std::vector<int> forward(int kind, const std::u16string& text) {
    TTextIterator t(text.data(), static_cast<int>(text.size()));
    TBreakIterator it(kind, t);
    std::vector<int> out{it.first()};
    for (int b = it.next(); b != kNoBoundary; b = it.next()) out.push_back(b);
    return out;
}

std::vector<int> backward(int kind, const std::u16string& text) {
    TTextIterator t(text.data(), static_cast<int>(text.size()));
    TBreakIterator it(kind, t);
    std::vector<int> out{it.last()};
    for (int b = it.previous(); b != kNoBoundary; b = it.previous()) out.insert(out.begin(), b);
    return out;
}

std::vector<int> icuBoundaries(UBreakIteratorType type, const std::u16string& text) {
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* bi = ubrk_open(type, "en", reinterpret_cast<const UChar*>(text.data()),
                                   static_cast<int32_t>(text.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status));
    std::vector<int> out{ubrk_first(bi)};
    for (int b = ubrk_next(bi); b != UBRK_DONE; b = ubrk_next(bi)) out.push_back(b);
    ubrk_close(bi);
    return out;
}

// A text's boundaries, found forward and backward.
struct BoundaryCase {
    int kind;
    std::u16string text;
    std::vector<int> boundaries;
};

void expectBoundaries(const BoundaryCase& c) {
    EXPECT_EQ(forward(c.kind, c.text), c.boundaries) << c.kind;
    EXPECT_EQ(backward(c.kind, c.text), c.boundaries) << c.kind;
}

}  // namespace

TEST(BreakIterator, PartCases) {
    const BoundaryCase cases[] = {
        {0, u"", {0}},
        {0, u"e\u0301x", {0, 2, 3}},
        {0, u"\u1100\u1161", {0, 2}},
        {0, u"\u1100\uAC00", {0, 1, 2}},
        {0, u"\u0915\u094D\u0937", {0, 3}},
        {0, u"\r\n", {0, 1, 2}},  // CR is a control: it breaks before LF here
        {2, u"a b", {0, 2, 3}},
        {2, u"a (b", {0, 2, 4}},
        {2, u"a)", {0, 2}},
        {2, u"\u4E00\u4E01", {0, 1, 2}},
        {1, u"can't stop", {0, 5, 6, 10}},
        {1, u"3.14", {0, 4}},
        {1, u"a.b", {0, 3}},
        {1, u"a. b", {0, 1, 2, 3, 4}},
        {3, u"Hi. There", {0, 4, 9}},
        {3, u"e.g. the", {0, 8}},
    };
    for (const auto& c : cases) expectBoundaries(c);
    TTextIterator empty(u"", 0);
    TBreakIterator it(2, empty);
    EXPECT_EQ(it.first(), 0);
    EXPECT_EQ(it.last(), 0);
    EXPECT_EQ(it.next(), kNoBoundary);
}

// The word and sentence state machines read units: a character and the marks that extend it (up to
// 12 code points) take no boundary between them, whatever the state (longer runs below).
TEST(BreakIterator, MarksStayWithTheCharacterTheyExtend) {
    const BoundaryCase cases[] = {
        {1, u"\u0E01\u0E48\u0E01\u0E49\u0E32", {0, 2, 4, 5}},  // Thai letters each a word, tone marks on them
        {1, u"!\u0301x", {0, 2, 3}},
        {1, u"\r\u0301\u0301x", {0, 3, 4}},
        {3, u"Hi.\u0301 There", {0, 5, 10}},
        {3, u"Go!\u0301\u0301 Now", {0, 6, 9}},
    };
    for (const auto& c : cases) expectBoundaries(c);
}

// A unit stops after 12 code points; the marks that go on past it continue the character all the
// same: no word or sentence boundary anywhere in the run, however long, stepping either way or
// jumping into it, and the boundaries around it (lines too) are those of the same text with one
// mark, which for words and sentences are ICU's.
TEST(BreakIterator, NoBoundaryInsideALongRunOfMarks) {
    const struct {
        const char* name;
        char16_t base, mark;
    } bases[] = {
        {"Thai KO, MAI EK", u'\u0E01', u'\u0E48'}, {"Latin a, acute", u'a', u'\u0301'},
        {"Hebrew alef, qamats", u'\u05D0', u'\u05B8'}, {"digit 1, acute", u'1', u'\u0301'},
        {"full stop, acute", u'.', u'\u0301'}, {"Han, acute", u'\u4E00', u'\u0301'},
        {"Devanagari KA, sign I", u'\u0915', u'\u093F'}, {"text start, acute", 0, u'\u0301'},
    };
    std::vector<int> counts;
    for (int marks = 1; marks <= 40; ++marks) counts.push_back(marks);
    counts.push_back(4099);
    for (const auto& b : bases)
        for (const std::u16string tail : {u" y.", u"a1"})
            for (int kind : {1, 2, 3}) {
                const std::u16string head = b.base ? std::u16string(u"x ") + b.base : std::u16string();
                const int runStart = static_cast<int>(head.size());
                const std::vector<int> one = forward(kind, head + b.mark + tail);
                for (int marks : counts) {
                    const std::u16string text = head + std::u16string(marks, b.mark) + tail;
                    const int length = static_cast<int>(text.size()), runEnd = runStart + marks;
                    std::vector<int> expected;
                    for (int at : one) expected.push_back(at > runStart ? at + marks - 1 : at);
                    const std::string what = std::string(b.name) + ", kind " + std::to_string(kind) + ", " +
                                             std::to_string(marks) + " marks" + (tail[0] == u' ' ? "" : ", a1");
                    if (kind != 2 && tail[0] == u' ') {
                        ASSERT_EQ(icuBoundaries(kind == 1 ? UBRK_WORD : UBRK_SENTENCE, text), expected) << what;
                    }
                    ASSERT_EQ(forward(kind, text), expected) << what;
                    ASSERT_EQ(backward(kind, text), expected) << what;
                    TTextIterator t(text.data(), length);
                    TBreakIterator it(kind, t);
                    for (int offset = 0; offset <= length; ++offset) {
                        if (marks > 40 && offset > runStart + 13 && offset < runEnd - 13 && offset % 509 != 0) continue;
                        const auto at = std::lower_bound(expected.begin(), expected.end(), offset);
                        const auto after = std::upper_bound(expected.begin(), expected.end(), offset);
                        ASSERT_EQ(it.following(offset), after == expected.end() ? kNoBoundary : *after) << what << " at " << offset;
                        ASSERT_EQ(it.preceding(offset), at == expected.begin() ? kNoBoundary : *(at - 1)) << what << " at " << offset;
                        ASSERT_EQ(it.isBoundary(offset), at != expected.end() && *at == offset) << what << " at " << offset;
                    }
                }
            }
}

// Backward word and sentence steps keep the boundaries of their last run in bits from the engine's
// allocator; when it gives none, the bits of the run's last 2,048 positions do, and the steps
// before those run again: the same boundaries.
TEST(BreakIterator, BackwardStepsWithoutRoomForTheirRunFindTheSameBoundaries) {
    struct Refusing : OrvBase::MAllocator {
        void* alloc(int) override { return nullptr; }
        void free(void*) override {}
    } refusing;
    std::u16string numbers;
    while (numbers.size() < 9000) numbers += u"a.1.";
    const std::u16string texts[] = {u"\u0E01" + std::u16string(8191, u'\u0E48'), numbers};
    for (const auto& text : texts)
        for (int kind : {1, 3}) {
            const std::vector<int> expected = forward(kind, text);
            OrvBase::MAllocator* previous = OrvBase::SetAllocator(&refusing);
            const std::vector<int> found = backward(kind, text);
            OrvBase::SetAllocator(previous);
            EXPECT_EQ(found, expected) << kind;
        }
}

TEST(BreakIterator, RepresentativeClasses) {
    struct Case {
        int kind;
        int codePoint;
        int cls;
    } cases[] = {
        {0, 0x0000, 8}, {0, 0x007F, 8}, {0, 0x200C, 8}, {0, 0x200F, 8}, {0, 0x202A, 8}, {0, 0x094D, 9},
        {0, 0x17D2, 9}, {0, 0x0301, 10}, {0, 0x093F, 10}, {0, 0x1100, 11}, {0, 0x1160, 12}, {0, 0x11A8, 13},
        {0, 0x0915, 14}, {0, 0x0E01, 14}, {0, 0xAC00, 15}, {0, 0x0041, 15}, {0, 0x10000, 15},
        {1, 0x0E01, 2}, {1, 0x0301, 3}, {1, 0x00AD, 3}, {1, 0x200B, 3}, {1, 0x2060, 3}, {1, 0xFEFF, 3},
        {1, 0x000D, 6}, {1, 0x000A, 7}, {1, 0x000B, 8}, {1, 0x2028, 8}, {1, 0x30A2, 9}, {1, 0x30FC, 9},
        {1, 0x0041, 10}, {1, 0x05D0, 10}, {1, 0x3005, 10}, {1, 0x02C7, 10}, {1, 0x003A, 11}, {1, 0x002C, 12},
        {1, 0x003B, 12}, {1, 0xFF0C, 12}, {1, 0x002E, 13}, {1, 0x0027, 13}, {1, 0x2018, 13}, {1, 0x0031, 14},
        {1, 0x0661, 14}, {1, 0x005F, 15}, {1, 0x0020, 16}, {1, 0x10400, 16},
        {2, 0x0E01, 2}, {2, 0x0301, 3}, {2, 0x000B, 3}, {2, 0x200D, 3}, {2, 0x4E00, 4}, {2, 0xAC00, 4},
        {2, 0x1100, 4}, {2, 0x1160, 3}, {2, 0x0020, 5}, {2, 0x0028, 6}, {2, 0x0029, 7}, {2, 0x3001, 7},
        {2, 0xFF0C, 7}, {2, 0x0022, 8}, {2, 0x00A0, 9}, {2, 0x2060, 9}, {2, 0xFEFF, 9}, {2, 0x3005, 10},
        {2, 0x0021, 11}, {2, 0x002F, 12}, {2, 0x002E, 13}, {2, 0x0024, 14}, {2, 0x20AC, 14}, {2, 0x0025, 15},
        {2, 0x2032, 15}, {2, 0x0030, 16}, {2, 0x0041, 17}, {2, 0x2026, 18}, {2, 0x002D, 19}, {2, 0x0009, 20},
        {2, 0x00AD, 20}, {2, 0x2013, 20}, {2, 0x00B4, 21}, {2, 0x2014, 22}, {2, 0x200B, 23}, {2, 0x000A, 24},
        {2, 0x2028, 25}, {2, 0x0085, 25}, {2, 0x000D, 26}, {2, 0xD800, 27}, {2, 0xE000, 29}, {2, 0x10000, 29},
        {3, 0x0301, 3}, {3, 0x000D, 6}, {3, 0x000A, 7}, {3, 0x2028, 8}, {3, 0x0020, 9}, {3, 0x0009, 9},
        {3, 0x000B, 9}, {3, 0x0061, 10}, {3, 0x0041, 11}, {3, 0x01C5, 11}, {3, 0x05D0, 12}, {3, 0x00A0, 12},
        {3, 0x0030, 13}, {3, 0x002E, 14}, {3, 0x002C, 15}, {3, 0x002D, 15}, {3, 0x003A, 15}, {3, 0x3001, 15},
        {3, 0xFF0C, 15}, {3, 0x2013, 15}, {3, 0x2014, 15}, {3, 0x0021, 16}, {3, 0x003F, 16}, {3, 0x3002, 16},
        {3, 0x0029, 17}, {3, 0x0022, 17}, {3, 0x00BB, 17}, {3, 0x0040, 17}, {3, 0x0024, 18},
    };
    for (const auto& c : cases) {
        TTextIterator t(u"", 0);
        TBreakIterator it(c.kind, t);
        EXPECT_EQ(it.classOf(c.codePoint), c.cls) << c.kind << " U+" << std::hex << c.codePoint;
    }
}

// next and previous find the same boundaries; following and preceding agree with them.
TEST(BreakIterator, ForwardAndBackwardAgree) {
    // A run of extending code points longer than a unit (12) is cut at the same places both ways.
    std::u16string longRun = {0x3000, 0, 0x6E00, 0x2700, 0x7400, u'b', 0x10, 0, 0, 0x100, u' '};
    longRun += std::u16string(12, u'\0') + std::u16string({0xFC00, 0xFF, 0, 0, 0, 7, 0x612E, 0xCA, 0x6E00});
    for (int kind = 0; kind < 4; ++kind) EXPECT_EQ(backward(kind, longRun), forward(kind, longRun)) << kind;
    std::mt19937 rng(17);
    const std::u16string alphabet =
        u"ab AZ09.,;:'\"!?()-\u00A0\u0301\u093F\u0915\u094D\u1100\u1161\u11A8\uAC00\u4E00\u3001\u3002\u30A2"
        u"\u0E01\u0E31\r\n\t\u2028\u200B\u2060\u00AD$%\u2026\U0001F600";
    for (int kind = 0; kind < 4; ++kind)
        for (int round = 0; round < 400; ++round) {
            std::u16string text;
            for (int i = 0, n = static_cast<int>(rng() % 24); i < n; ++i) text += alphabet[rng() % alphabet.size()];
            auto f = forward(kind, text);
            ASSERT_EQ(backward(kind, text), f) << kind << " round " << round;
            TTextIterator t(text.data(), static_cast<int>(text.size()));
            TBreakIterator it(kind, t);
            for (int offset = 0; offset <= static_cast<int>(text.size()); ++offset) {
                bool isB = std::find(f.begin(), f.end(), offset) != f.end();
                std::string shown;
                for (char16_t u : text) shown += u < 0x7F && u >= 0x20 ? std::string(1, static_cast<char>(u)) : "<" + std::to_string(u) + ">";
                ASSERT_EQ(it.isBoundary(offset), isB) << kind << " " << round << " " << offset << " [" << shown << "]";
                auto after = std::upper_bound(f.begin(), f.end(), offset);
                ASSERT_EQ(it.following(offset), after == f.end() ? kNoBoundary : *after);
            }
        }
}

// ICU 72 on random strings of characters whose classes and rules agree in both rule sets.
// Left out (each differs by a rule): line: parentheses (ICU joins letters and digits to them,
// LB30), '!' and '?' (this row breaks after them only at the end), '-' (ICU keeps a hyphen
// after a space with the letter that follows), '/' (never broken before a digit here), '.'
// and ',' (ICU breaks after a space before them when a digit follows), quotation marks (ICU's LB19 for quotation marks
// and LB15 opening quotes), CR (here CR does not break before a following character), the
// ambiguous and complex classes; word: spaces (ICU keeps a run of horizontal white space
// together, WB3d), Katakana, CR LF; sentence: a full stop followed at once by a capital
// (here an abbreviation such as "U.S" never breaks), a terminator, space and terminator (here
// a break after the second), Hangul and CJK letters: terminators are followed by a space and
// a letter.
TEST(BreakIterator, MatchesIcuWhereTheRulesAgree) {
    struct Kind {
        int kind;
        UBreakIteratorType type;
        std::u16string alphabet;
        std::vector<std::u16string> tokens = {};  // used instead of the alphabet when given
    } kinds[] = {
        {0, UBRK_CHARACTER, u"abAZ09 .,\u0301\u0308\uAC00\u4E00\u05D0\n"},
        {1, UBRK_WORD, u"abcXYZ0129!.,_\u05D0\u05D1\u0301"},
        {2, UBRK_LINE, u"abcXYZ0129  \u4E00\u4E8C\u3042\uAC00"},
        {3, UBRK_SENTENCE, u"", {u"a", u"b", u"X", u" ", u". X", u"! a", u"? b", u", ", u"ab", u"Xy", u"\u0301"}},
    };
    std::mt19937 rng(23);
    for (const auto& k : kinds) {
        int same = 0;
        for (int round = 0; round < 2000; ++round) {
            std::u16string text;
            for (int i = 0, n = 1 + static_cast<int>(rng() % 20); i < n; ++i) {
                if (k.tokens.empty()) text += k.alphabet[rng() % k.alphabet.size()];
                else text += k.tokens[rng() % k.tokens.size()];
            }
            auto ours = forward(k.kind, text), theirs = icuBoundaries(k.type, text);
            std::string shown;
            for (char16_t u : text) shown += u < 0x7F && u >= 0x20 ? std::string(1, static_cast<char>(u)) : "<" + std::to_string(u) + ">";
            ASSERT_EQ(ours, theirs) << "kind " << k.kind << " text [" << shown << "]";
            ++same;
        }
        EXPECT_EQ(same, 2000);
    }
}

TEST(BreakIterator, ExportsAndFacade) {
    using namespace Zephrin::Platform;
    const unsigned short text[] = {'a', ' ', 'b', 0};
    TextBreakIterator* line = lineBreakIterator(text, 3);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(textBreakFirst(line), 0);
    EXPECT_EQ(textBreakNext(line), 2);
    EXPECT_EQ(textBreakNext(line), 3);
    EXPECT_EQ(textBreakNext(line), -1);
    EXPECT_EQ(textBreakPreceding(line, -1), -1);
    EXPECT_EQ(textBreakFollowing(line, -1), -1);
    EXPECT_EQ(textBreakPreceding(line, 3), 2);
    EXPECT_TRUE(isTextBreak(line, 0));
    EXPECT_TRUE(isTextBreak(line, 3));
    EXPECT_FALSE(isTextBreak(line, 1));
    EXPECT_FALSE(isTextBreak(line, -1));
    EXPECT_FALSE(isTextBreak(line, 4));
    // One static iterator per factory, re-targeted by each call; NUL-terminated with -1.
    EXPECT_EQ(lineBreakIterator(text, -1), line);
    EXPECT_EQ(textBreakLast(line), 3);
    EXPECT_NE(wordBreakIterator(text, 3), line);
    EXPECT_EQ(characterBreakIterator(nullptr, 5), characterBreakIterator(text, 0));
    TextBreakIterator* chars = characterBreakIterator(nullptr, 5);
    EXPECT_EQ(textBreakLast(chars), 0);
    EXPECT_EQ(textBreakPrevious(chars), -1);

    int result = -1;
    TextAPI::BreakIterator* it = TextAPI::createBreakIterator(result, 1, u"one two", -1);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(it->following(0), 3);
    EXPECT_EQ(it->current(), 3);
    EXPECT_EQ(it->setPosition(8), 20);
    EXPECT_EQ(it->setPosition(7), 0);
    EXPECT_EQ(it->previous(), 4);
    it->setText(u"x", 1);
    EXPECT_EQ(it->last(), 1);
    delete it;
}

// An offset between the halves of a surrogate pair belongs to the pair's code point: stepping from
// it finds the boundaries a walk finds (a line break before an ideograph outside the Basic
// Multilingual Plane was missed from there, and isBoundary said no to it).
TEST(BreakIterator, StepsFromInsideASurrogatePairAgreeWithTheWalk) {
    for (const std::u16string text : {u"\uFFFF\U0001F600x", u"\u4E00\U00020000\u4E00"})
        for (int kind = 0; kind < 4; ++kind) {
            const std::vector<int> walk = forward(kind, text);
            TTextIterator t(text.data(), static_cast<int>(text.size()));
            TBreakIterator it(kind, t);
            for (int offset = 0; offset <= static_cast<int>(text.size()); ++offset) {
                const auto at = std::lower_bound(walk.begin(), walk.end(), offset);
                EXPECT_EQ(it.preceding(offset), at == walk.begin() ? kNoBoundary : *(at - 1)) << kind << " " << offset;
                EXPECT_EQ(it.isBoundary(offset), *at == offset) << kind << " " << offset;
            }
        }
}

// A letter followed by a long run of marks (every kind, both ways, through the platform's iterators):
// the iterators read each code point a few times, however long the run; ordinary text alongside.
TEST(BreakIterator, WorkGrowsWithTheTextOnly) {
    using namespace Zephrin::Platform;
    const struct {
        const char* name;
        char16_t base;
        std::u16string marks;
    } texts[] = {
        {"a and acute accents", u'a', u"\u0301"},
        {"alef and points", u'\u05D0', u"\u05B8\u05BC\u05B7"},
        {"Thai KO and tone marks", u'\u0E01', u"\u0E48"},
        {"ordinary text", u'a', u"n e\u0301, \u0E01\u0E48 \u05D0\u05B8. "},
    };
    TextBreakIterator* (*const factories[4])(const unsigned short*, int) = {
        characterBreakIterator, wordBreakIterator, lineBreakIterator, sentenceBreakIterator};
    for (const auto& t : texts)
        for (int kind = 0; kind < 4; ++kind)
            for (const bool backward : {false, true}) {
                std::uint64_t work[2];
                const std::size_t units[2] = {4096, 65536};
                for (int k = 0; k < 2; ++k) {
                    std::u16string text(1, t.base);
                    while (text.size() < units[k]) text += t.marks;
                    text.resize(units[k]);
                    TextBreakIterator* it =
                        factories[kind](reinterpret_cast<const unsigned short*>(text.data()), static_cast<int>(text.size()));
                    const std::uint64_t before = OrvBase::BreakCodePointsRead();
                    if (backward)
                        for (int b = textBreakLast(it); b != -1; b = textBreakPrevious(it)) continue;
                    else
                        for (int b = textBreakFirst(it); b != -1; b = textBreakNext(it)) continue;
                    work[k] = OrvBase::BreakCodePointsRead() - before;
                    // Stops at the smaller text: a walk whose work is not linear would run for minutes.
                    ASSERT_LE(work[k], 16 * units[k]) << t.name << ", kind " << kind << (backward ? " backward" : "");
                }
                EXPECT_LE(work[1], 17 * work[0]) << t.name << ", kind " << kind << (backward ? " backward" : "");
            }
}

// Boundaries of long random texts in both directions, and after jumps, pinned by a digest taken
// from the iterator before it kept its state between steps: the same boundaries, step by step
// (words and sentences since their state machines read whole units, marks with their character,
// and since marks past a unit's 12 code points go on with it; lines since a step from between the
// halves of a surrogate pair starts at the pair).
TEST(BreakIterator, BoundariesOfRandomTextsAsBefore) {
    const std::u16string alphabet =
        u"ab AZ09.,;:'\"!?()-/\u00A0\u0301\u093F\u0915\u094D\u1100\u1161\u11A8\uAC00\u4E00\u3001\u3002\u30A2"
        u"\u0E01\u0E31\u0E40\u0E32\u0E48\u0E19\r\n\t\u2028\u200B\u2060\u00AD$%\u2026\U0001F600\U00020000\u05D0\u0627";
    const std::uint64_t expected[4] = {0x656b177d29d0e8caull, 0xdbd7e751cb16a6edull, 0xe74d6916c7e860b1ull,
                                       0x4b182726f366e00full};
    for (int kind = 0; kind < 4; ++kind) {
        std::mt19937 rng(39 + kind);
        std::uint64_t h = 0xcbf29ce484222325ull;
        auto mix = [&h](int v) {
            for (int i = 0; i < 4; ++i) {
                h ^= static_cast<std::uint8_t>(v >> (8 * i));
                h *= 0x100000001b3ull;
            }
        };
        for (int round = 0; round < 60; ++round) {
            std::u16string text;
            for (int i = 0, n = static_cast<int>(rng() % 3000); i < n; ++i) {
                // Runs of one script, as real text has them.
                std::size_t base = rng() % alphabet.size();
                for (int k = 0, run = static_cast<int>(rng() % 6); k <= run; ++k)
                    text += alphabet[(base + rng() % 3) % alphabet.size()];
            }
            TTextIterator t(text.data(), static_cast<int>(text.size()));
            TBreakIterator it(kind, t);
            for (int b = it.first(); b != kNoBoundary; b = it.next()) mix(b);
            for (int b = it.last(); b != kNoBoundary; b = it.previous()) mix(b);
            for (int jump = 0; jump < 40; ++jump) {
                int offset = static_cast<int>(rng() % (text.size() + 1));
                mix(it.following(offset));
                mix(it.next());
                mix(it.preceding(offset));
                mix(it.previous());
                mix(it.isBoundary(offset));
                mix(it.next());
            }
        }
        EXPECT_EQ(h, expected[kind]) << "kind " << kind << ": 0x" << std::hex << h;
    }
}

// An iterator that goes on from where next() stopped must not carry that over to a new text set
// in the same buffer: after the text changes, next() from the same offset answers for the new text.
TEST(BreakIterator, NextAfterTheTextChangesInTheSameBuffer) {
    std::u16string first = u"\u0E20\u0E32\u0E29\u0E32\u0E44\u0E17\u0E22 word, and more words here";
    std::u16string second = u"one two\u2028three\u0E20\u0E32\u0E29\u0E32 four five six seven..";
    second.resize(first.size(), u'x');
    for (int kind = 0; kind <= 3; ++kind) {
        std::u16string buffer = first;
        TTextIterator t(buffer.data(), static_cast<int>(buffer.size()));
        TBreakIterator it(kind, t);
        it.first();
        int stop = it.next();
        ASSERT_NE(stop, kNoBoundary);
        buffer = second;
        t.setText(buffer.data(), static_cast<int>(buffer.size()));
        OrvBase::TError ignored;
        it.setPosition(ignored, stop);
        std::vector<int> got;
        for (int b = it.next(); b != kNoBoundary; b = it.next()) got.push_back(b);

        std::u16string copy = second;
        TTextIterator fresh(copy.data(), static_cast<int>(copy.size()));
        TBreakIterator reference(kind, fresh);
        std::vector<int> expected;
        for (int b = reference.following(stop); b != kNoBoundary; b = reference.next()) expected.push_back(b);
        EXPECT_EQ(got, expected) << "kind " << kind;
    }
}

// next() and previous() go on from the boundary they returned last; a walk that turns back and
// forth must find what a fresh step from each position finds (following, preceding).
TEST(BreakIterator, ContinuedStepsInBothDirectionsAsFreshSteps) {
    const std::u16string alphabet =
        u"ab AZ09.,;:'\"!?()-/\u00A0\u0301\u093F\u0915\u094D\u1100\u1161\u11A8\uAC00\u4E00\u3001\u3002\u30A2"
        u"\u0E01\u0E31\u0E40\u0E32\u0E48\u0E19\r\n\t\u2028\u200B\u2060\u00AD$%\u2026\U0001F600\U00020000\u05D0\u0627";
    for (int kind = 0; kind < 4; ++kind) {
        std::mt19937 rng(390 + kind);
        for (int round = 0; round < 40; ++round) {
            std::u16string text;
            for (int i = 0, n = static_cast<int>(rng() % 400); i < n; ++i) {
                std::size_t base = rng() % alphabet.size();
                for (int k = 0, run = static_cast<int>(rng() % 6); k <= run; ++k)
                    text += alphabet[(base + rng() % 3) % alphabet.size()];
            }
            TTextIterator t(text.data(), static_cast<int>(text.size())), u(text.data(), static_cast<int>(text.size()));
            TBreakIterator it(kind, t), fresh(kind, u);
            it.first();
            for (int step = 0; step < 300; ++step) {
                if (step % 10 == 0) {
                    // A jump: following, preceding or isBoundary at a random offset.
                    const int offset = static_cast<int>(rng() % (text.size() + 1));
                    const unsigned how = rng() % 3;
                    if (how == 0) {
                        ASSERT_EQ(it.following(offset), fresh.following(offset));
                    }
                    if (how == 1) {
                        ASSERT_EQ(it.preceding(offset), fresh.preceding(offset));
                    }
                    if (how == 2) {
                        ASSERT_EQ(it.isBoundary(offset), fresh.isBoundary(offset));
                    }
                }
                const int from = it.current();
                const bool forward = rng() % 3 != 0;
                const int got = forward ? it.next() : it.previous();
                const int expected = forward ? fresh.following(from) : fresh.preceding(from);
                ASSERT_EQ(got, expected) << "kind " << kind << (forward ? " next" : " previous") << " from " << from;
            }
        }
    }
}
