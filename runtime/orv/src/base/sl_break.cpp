/*
 * Finds character, word, line and sentence boundaries in UTF-16 text. TTextIterator holds the text
 * span and a cursor, and it bumps a generation counter on each setText; every cache in
 * TBreakIterator compares against that counter. TBreakIterator gives each code point a class for
 * its kind, caching Basic Multilingual Plane pages, and groups a code point with up to eleven
 * following class-3 code points into a unit. Pair rules test the classes on either side of a
 * position against break and no-break masks, skipping class-5 units as spaces. Word and sentence
 * kinds also run a state machine from the last pair break; forward steps keep its queue between
 * calls, and backward steps keep a bit trail. The exported functions wrap one static iterator per
 * kind.
 */
#include "base/sl_break.h"

#include "base/sl_break_data.h"
#include "base/sl_globals.h"
#include "base/sl_unicode.h"

#include <algorithm>
#include <initializer_list>

namespace OrvBase {

// ---------------------------------------------------------------------------------------------
// Text iterator

void TTextIterator::setText(const char16_t* text, int length) {
    // A null text gets this one-unit buffer, so start_ and end_ always point into real storage.
    static const char16_t kEmpty[1] = {0};
    if (!text) {
        text = kEmpty;
        length = 0;
    }
    // A negative length means the text is zero-terminated; its units are counted up to the first
    // zero.
    if (length < 0) {
        length = 0;
        while (text[length]) ++length;
    }
    start_ = position_ = text;
    end_ = text + length;
    // Any setText, even with the same pointer, discards the break iterator's cached windows,
    // machine state, trails and mark runs.
    ++generation_;
}

// A high surrogate followed by a low one is combined, e.g. D83D DE00 gives 0x10000 + (0x3D << 10)
// + 0x200 = 0x1F600. A lone surrogate is returned as its own value.
TError TTextIterator::next(TError& result, int& value) {
    // At the end the result is kErrEnd and value is left unchanged.
    if (position_ >= end_) return result.set(kErrEnd);
    char16_t u = *position_++;
    value = u;
    if (u >= 0xD800 && u < 0xDC00 && position_ < end_ && *position_ >= 0xDC00 && *position_ < 0xE000)
        value = 0x10000 + ((u - 0xD800) << 10) + (*position_++ - 0xDC00);
    return result.set(0);
}

// Mirrors next: a low surrogate preceded by a high surrogate steps back over both units.
TError TTextIterator::previous(TError& result, int& value) {
    if (position_ <= start_) return result.set(kErrEnd);
    char16_t u = *--position_;
    value = u;
    if (u >= 0xDC00 && u < 0xE000 && position_ > start_ && position_[-1] >= 0xD800 && position_[-1] < 0xDC00) {
        --position_;
        value = 0x10000 + ((*position_ - 0xD800) << 10) + (u - 0xDC00);
    }
    return result.set(0);
}

// Peeks by calling next and then restoring the cursor; at the end it returns kErrEnd and leaves
// value unchanged.
TError TTextIterator::current(TError& result, int& value) {
    const char16_t* saved = position_;
    next(result, value);
    position_ = saved;
    return result;
}

// Length itself is a valid position. The position is not moved to a code point start, so it can
// land between surrogate halves; unitStart handles that case.
TError TTextIterator::seek(TError& result, int position) {
    if (position < 0 || position > length()) return result.set(kErrRange);
    position_ = start_ + position;
    return result.set(0);
}

// ---------------------------------------------------------------------------------------------
// Kind descriptors

struct TStateEntry {
    // Only states 0 to 15 reach the transition table.
    int state;
    std::uint32_t classes;  // bit c for class c; all ones for any
    int next;
    int action;             // 1 boundary, 2 tentative boundary, 4 cancel the tentative one
};

struct TBreakDescriptor {
    // Used for every code point above the Basic Multilingual Plane.
    int defaultClass;
    // Indexed by the class before a boundary, with one bit for each class after it; see isBreak.
    const std::uint32_t* breakMask;
    const std::uint32_t* noBreakMask;
    // Bounds the class-before row, so sentinel or out-of-range classes never match a mask.
    int rows;
    // Null for the kinds that use pair rules only (character and line).
    const TStateEntry* states;
    int stateCount;
};

namespace {

// Matches every class, so an entry with it acts as its state's default and must come after that
// state's specific entries, because the first match wins.
constexpr std::uint32_t kAny = 0xFFFFFFFF;
// Classes must be 0 to 31 to fit the 32-bit set.
constexpr std::uint32_t set(std::initializer_list<int> classes) {
    std::uint32_t bits = 0;
    for (int c : classes) bits |= 1u << c;
    return bits;
}

// A set bit in a break row allows a break between those classes; a set bit in the matching
// no-break row forbids one and takes precedence.
constexpr std::uint32_t kCharacterBreak[16] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0,          0xFFFFFF7F, 0xFFFFFFFF,
    0xFFFFFFFF, 0xFFFFB9FF, 0xFFFFF9FF, 0xFFFFC1FF, 0xFFFFC9FF, 0xFFFFD9FF, 0xFFFFF9FF, 0xFFFFF9FF};
constexpr std::uint32_t kCharacterNoBreak[16] = {};

constexpr std::uint32_t kWordBreak[18] = {
    0,          0xFFFFFFFF, 0xFFFFD7FB, 0,          0,          0,          0xFFFFFF7F, 0xFFFFFFFF, 0xFFFFFFFF,
    0xFFFF7DFF, 0xFFFF13FF, 0xFFFFFBFF, 0xFFFFBFFF, 0xFFFFBBFF, 0xFFFF0BFF, 0xFFFF39FF, 0xFFFFFFFF, 0};
constexpr std::uint32_t kWordNoBreak[18] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

constexpr std::uint32_t kLineBreak[30] = {
    2,          0xFFFFFFFF, 0x1062C052, 0x1060C052, 0x30634056, 2,          2,          0x30674056,
    2,          2,          0x3067C056, 2,          0x3066C056, 0x3064C056, 0x1064C006, 0x3067C056,
    0x10604056, 0x1060C056, 0x3063C056, 0x3067C056, 0x3067C056, 2,          0x3067C056, 0xFF7FFFFF,
    0xFFFFFFFF, 0xFFFFFFFF, 2,          2,          0x3067C056, 0x3067C056};
constexpr std::uint32_t kLineNoBreak[30] = {
    0,        0,        0x803880, 0x803880, 0x803880, 0,        0xFFFFFFF7, 0x803C80, 0x8038C0, 0x803880,
    0x803880, 0x803880, 0x803880, 0x803880, 0x803880, 0x803880, 0x803880,   0x803880, 0x803880, 0x803880,
    0x803880, 0x803880, 0xC03880, 0x800000, 0,        0,        0,          0,        0,        0x803880};

constexpr std::uint32_t kSentenceBreak[20] = {0, 0xFFFFFFFF, 0, 0, 0, 0, 0xFFFFFF7F, 0xFFFFFFFF, 0xFFFFFFFF, 0,
                                              0, 0,          0, 0, 0, 0, 0,          0,          0,          2};
constexpr std::uint32_t kSentenceNoBreak[20] = {};

// Trace of a tentative boundary: in state 2, class 11 goes to state 4 and marks one (action 2). In
// state 4, class 10 returns to state 2 and cancels it (action 4), while any other class goes to
// state 0 with action 1, which first pushes the tentative boundary.
const TStateEntry kWordStates[] = {
    {0, set({9}), 1, 1},      {0, set({10}), 2, 1},     {0, set({14}), 3, 1},     {0, set({15}), 6, 1},
    {0, set({6}), 7, 1},      {0, kAny, 0, 1},          {1, set({3, 9}), 1, 0},   {1, set({15}), 6, 0},
    {1, kAny, 0, 1},          {2, set({3, 10}), 2, 0},  {2, set({15}), 6, 0},     {2, set({11, 13}), 4, 2},
    {2, set({14}), 3, 0},     {2, kAny, 0, 1},          {3, set({3, 14}), 3, 0},  {3, set({15}), 6, 0},
    {3, set({12, 13}), 5, 2}, {3, set({10}), 2, 0},     {3, kAny, 0, 1},          {4, set({10}), 2, 4},
    {4, set({3}), 4, 0},      {4, kAny, 0, 1},          {5, set({14}), 3, 4},     {5, set({3}), 5, 0},
    {5, kAny, 0, 1},          {6, set({3, 15}), 6, 0},  {6, set({10}), 2, 4},     {6, set({14}), 3, 4},
    {6, kAny, 0, 1},          {7, set({7}), 8, 0},      {7, kAny, 0, 1},          {8, kAny, 0, 1},
};

// No entries name state 4, so every cell for it is zero: no action and state 0. The machine then
// reprocesses the same unit from state 0.
const TStateEntry kSentenceStates[] = {
    {0, set({14}), 1, 0},
    {0, set({16}), 7, 0},
    {0, set({11}), 12, 0},
    {0, kAny, 0, 0},
    {1, set({17}), 2, 0},
    {1, set({9}), 3, 0},
    {1, set({9, 13, 15, 17, 18}), 5, 0},
    {1, set({14, 16}), 4, 0},
    {1, set({6, 7, 8}), 11, 0},
    {1, set({10}), 6, 0},
    {1, set({11}), 12, 0},
    {1, kAny, 0, 1},
    {2, set({17}), 2, 0},
    {2, set({9}), 3, 0},
    {2, set({9, 13, 15, 17, 18}), 5, 0},
    {2, set({14, 16}), 4, 0},
    {2, set({6, 7, 8}), 11, 0},
    {2, set({10}), 6, 0},
    {2, kAny, 0, 1},
    {3, set({9}), 3, 0},
    {3, set({9, 13, 15, 17, 18}), 5, 0},
    {3, set({14, 16}), 4, 0},
    {3, set({6, 7, 8}), 11, 0},
    {3, set({10}), 6, 0},
    {3, kAny, 0, 1},
    {5, set({10}), 6, 0},
    {5, set({9, 13, 15, 17, 18}), 5, 0},
    {5, kAny, 0, 1},
    {6, kAny, 0, 0},
    {7, set({17}), 8, 0},
    {7, set({9}), 9, 0},
    {7, set({6, 7, 8}), 11, 0},
    {7, kAny, 0, 1},
    {8, set({17}), 8, 0},
    {8, set({9}), 9, 0},
    {8, set({6, 7, 8}), 11, 0},
    {8, kAny, 0, 1},
    {9, set({9}), 9, 0},
    {9, set({14, 15, 16}), 10, 0},
    {9, set({6, 7, 8}), 11, 0},
    {9, kAny, 0, 1},
    {10, kAny, 0, 1},
    {11, kAny, 0, 1},
    {12, set({14}), 1, 0},
    {12, kAny, 0, 0},
};

// Indexed by kind: 0 character, 1 word, 2 line, 3 sentence, matching the switch in lookUpClass and
// the factory slots; rows equals each mask array's length.
const TBreakDescriptor kDescriptors[4] = {
    {15, kCharacterBreak, kCharacterNoBreak, 16, nullptr, 0},
    {16, kWordBreak, kWordNoBreak, 18, kWordStates, static_cast<int>(sizeof(kWordStates) / sizeof(kWordStates[0]))},
    {29, kLineBreak, kLineNoBreak, 30, nullptr, 0},
    {18, kSentenceBreak, kSentenceNoBreak, 20, kSentenceStates,
     static_cast<int>(sizeof(kSentenceStates) / sizeof(kSentenceStates[0]))},
};

// A unit holds its first code point plus at most 11 class-3 code points after it.
constexpr int kMaxUnit = 12;

// Lower-bound search for the first range whose end, which is exclusive, exceeds cp; ranges must be
// sorted by end. Example: with ends 0x30 and 0x3A, cp 0x35 finds index 1, and a cp past the last
// end gets the fallback.
int rangeClass(const BreakData::TClassRange* ranges, std::size_t count, std::uint32_t cp, int fallback) {
    std::size_t low = 0, high = count;
    while (low < high) {
        std::size_t mid = (low + high) / 2;
        if (ranges[mid].end > cp) high = mid;
        else low = mid + 1;
    }
    return low < count ? ranges[low].cls : fallback;
}

int sentenceCategoryClass(std::uint32_t categoryBit) {
    // The tests run in order and the first match wins, so a category bit found in several groups
    // takes the earliest.
    if (categoryBit & (kMn | kMc | kMe | kCf)) return 3;
    if (categoryBit & kLl) return 10;
    if (categoryBit & (kLu | kLt)) return 11;
    if (categoryBit & (kLm | kLo | kNl)) return 12;
    if (categoryBit & kNd) return 13;
    if (categoryBit & (kPe | kInitialPunctuation | kPf | kPo)) return 17;
    return 18;
}

// Called by the factory before it creates each kind's iterator for the first time.
TEnsureEngineHook gEnsureEngine = nullptr;

// The state tables as [state][class] -> next state << 3 | action, built from the entry lists
// (the first entry that matches wins; no entry means state 0 and no action).
using TTransitions = std::uint8_t[16][32];
// Each cell packs next << 3 | action, so next states must fit in 5 bits and actions in 3. For
// example, the word entry {2, {11, 13}, 4, 2} fills cells [2][11] and [2][13] with 34. Kinds
// without states get an all-zero table.
const TTransitions& transitions(int kind) {
    static TTransitions tables[4];
    static bool built[4];
    if (!built[kind]) {
        const TBreakDescriptor& d = kDescriptors[kind];
        for (int state = 0; state < 16; ++state)
            for (int cls = 0; cls < 32; ++cls) {
                std::uint8_t cell = 0;
                for (int i = 0; i < d.stateCount; ++i) {
                    const TStateEntry& e = d.states[i];
                    if (e.state == state && ((e.classes >> cls) & 1u)) {
                        cell = static_cast<std::uint8_t>(e.next << 3 | e.action);
                        break;
                    }
                }
                tables[kind][state][cls] = cell;
            }
        built[kind] = true;
    }
    return tables[kind];
}

}  // namespace

void SetEnsureEngineHook(TEnsureEngineHook hook) { gEnsureEngine = hook; }

// ---------------------------------------------------------------------------------------------
// Break iterator

TBreakIterator::TBreakIterator(int kind, TTextIterator& text)
    : kind_(kind >= 0 && kind <= 3 ? kind : 0), text_(&text), descriptor_(&kDescriptors[kind_]),
      transitions_(transitions(kind_)) {}

// Returns a heap-backed trail to the allocator that provided it.
TBreakIterator::~TBreakIterator() { releaseTrail(); }

namespace {
// Per-thread total of code points decoded by all break iterators; step adds each call's count.
thread_local std::uint64_t gCodePointsRead = 0;
}  // namespace

std::uint64_t BreakCodePointsRead() { return gCodePointsRead; }

// The Basic Multilingual Plane's classes from a direct table per kind, filled a page of 256 code
// points at a time from the look-up when first used; the other planes take the look-up.
namespace {
// Holds one signed byte per class for each kind and code point, so classes must fit in int8; each
// flag covers a page of 256 code points.
std::int8_t gBmpClasses[4][0x10000];
bool gBmpPageBuilt[4][0x100];
}  // namespace

// The hot paths below are inlined into the steps (they are used in this file only).
[[gnu::always_inline]] inline int TBreakIterator::classFast(int codePoint) {
    const auto cp = static_cast<std::uint32_t>(codePoint);
    // Fast path: a code point on a page already filled is a single array read.
    if (cp <= 0xFFFF && gBmpPageBuilt[kind_][cp >> 8]) [[likely]]
        return gBmpClasses[kind_][cp];
    return buildClassPage(codePoint);
}

int TBreakIterator::classOf(int codePoint) { return classFast(codePoint); }

// Fills the whole page holding the code point, e.g. 0x0641 fills 0x0600 to 0x06FF. Code points
// above 0xFFFF are looked up each time and never cached.
int TBreakIterator::buildClassPage(int codePoint) {
    const auto cp = static_cast<std::uint32_t>(codePoint);
    if (cp > 0xFFFF) return lookUpClass(codePoint);
    const std::uint32_t page = cp & ~0xFFu;
    for (std::uint32_t c = page; c < page + 0x100; ++c)
        gBmpClasses[kind_][c] = static_cast<std::int8_t>(lookUpClass(static_cast<int>(c)));
    gBmpPageBuilt[kind_][cp >> 8] = true;
    return gBmpClasses[kind_][cp];
}

int TBreakIterator::lookUpClass(int codePoint) const {
    int cls;
    auto cp = static_cast<std::uint32_t>(codePoint);
    if (cp > 0xFFFF) {
        cls = descriptor_->defaultClass;
    } else {
        switch (kind_) {
            case kBreakCharacter:
                cls = rangeClass(BreakData::kCharacterClasses, BreakData::kCharacterClassCount, cp, 15);
                break;
            case kBreakWord: cls = rangeClass(BreakData::kWordClasses, BreakData::kWordClassCount, cp, 16); break;
            // Two-level table: kLineIndex gives the offset of the page's row in kLineClasses, and
            // the low byte picks the entry.
            case kBreakLine: cls = BreakData::kLineClasses[BreakData::kLineIndex[cp >> 8] + (cp & 0xFF)]; break;
            default: {
                // Exact per-code-point overrides come first, searched as a lower bound over pairs
                // sorted by codePoint; any other code point is classed by its general category.
                std::size_t low = 0, high = BreakData::kSentencePairCount;
                while (low < high) {
                    std::size_t mid = (low + high) / 2;
                    if (BreakData::kSentencePairs[mid].codePoint < cp) low = mid + 1;
                    else high = mid;
                }
                if (low < BreakData::kSentencePairCount && BreakData::kSentencePairs[low].codePoint == cp)
                    cls = BreakData::kSentencePairs[low].cls;
                else
                    cls = sentenceCategoryClass(TChar(cp).categoryMask());
                break;
            }
        }
    }
    return cls;
}

// The position must be below the length. next is set past the code point, so it advances by 2 for
// a surrogate pair; each call adds to read_.
[[gnu::always_inline]] inline int TBreakIterator::codePointAt(int position, int& next) {
    ++read_;
    const char16_t* t = text_->text();
    int length = text_->length();
    char16_t u = t[position];
    next = position + 1;
    if (u >= 0xD800 && u < 0xDC00 && next < length && t[next] >= 0xDC00 && t[next] < 0xE000) {
        ++next;
        return 0x10000 + ((u - 0xD800) << 10) + (t[position + 1] - 0xDC00);
    }
    return u;
}

// The position must be above 0; previous is set to the start of the code point that ends there.
int TBreakIterator::codePointBefore(int position, int& previous) {
    ++read_;
    const char16_t* t = text_->text();
    char16_t u = t[position - 1];
    previous = position - 1;
    if (u >= 0xDC00 && u < 0xE000 && previous > 0 && t[previous - 1] >= 0xD800 && t[previous - 1] < 0xDC00) {
        --previous;
        return 0x10000 + ((t[previous] - 0xD800) << 10) + (u - 0xDC00);
    }
    return u;
}

// At or past the end, returns a zero-width unit of class 1, which advance treats as the end.
// Example: a class-5 code point followed by two class-3 code points is a three-code-point unit of
// class 4.
[[gnu::always_inline]] inline TBreakIterator::Unit TBreakIterator::unitForward(int position) {
    int length = text_->length();
    if (position >= length) return {position, position, 1};
    int end;
    int cls = classFast(codePointAt(position, end));
    int n = 1;
    while (end < length && n < kMaxUnit) {
        int after;
        if (classFast(codePointAt(end, after)) != 3) break;
        end = after;
        ++n;
    }
    if (cls == 5 && n > 1) cls = 4;
    return {position, end, cls};
}

// Works like unitForward, but keeps the code point read just past the unit in peek, so the next
// call at that position does not decode it again. peek is cleared before the loop, so an old value
// is never used twice. When 12 code points are taken, the next class-3 one is peeked and starts
// its own unit.
[[gnu::always_inline]] inline TBreakIterator::Unit TBreakIterator::unitAhead(int position, Peek& peek) {
    int length = text_->length();
    int end = 0, cls;
    if (peek.at == position) {
        cls = peek.cls;
        end = peek.end;
    } else {
        cls = classFast(codePointAt(position, end));
    }
    peek.at = -1;
    int n = 1;
    while (end < length) {
        int after;
        const int following = classFast(codePointAt(end, after));
        if (following != 3 || n == kMaxUnit) {
            peek = Peek{end, following, after};
            break;
        }
        end = after;
        ++n;
    }
    if (cls == 5 && n > 1) cls = 4;
    return {position, end, cls};
}

TBreakIterator::Unit TBreakIterator::unitBackward(int position) {
    // Before the start, returns the zero-width start sentinel, class 0.
    if (position <= 0) return {0, 0, 0};
    // Units are read forward from a code point that does not extend another (or the start), so
    // a run of extending code points longer than a unit is cut at the same places both ways.
    int previous, after;
    int cls = classFast(codePointBefore(position, previous));
    if (cls != 3 && (position >= text_->length() || classFast(codePointAt(position, after)) != 3))
        return {previous, position, cls};  // a code point on its own: the usual case
    // The code point that the run extends (or the start): walked back to once a run, then known.
    // Extending code points are single units (none lies outside the Basic Multilingual Plane).
    MarkRun& run = markRun_;
    // markRun_ remembers a run's base (the code point before it), the run's first extending
    // position (marks) and the furthest position checked (known). Any position from marks to known
    // reuses it without walking back.
    const bool known = run.valid && run.generation == text_->generation();
    int at = position, base, marks;  // [at, position) extends
    for (;;) {
        if (known && run.marks <= at && at <= run.known) {
            base = run.base;
            marks = run.marks;
            break;
        }
        cls = classFast(codePointBefore(at, previous));
        if (cls != 3 || previous == 0) {
            base = previous;
            marks = at;
            break;
        }
        at = previous;
    }
    const bool same = known && run.base == base;
    // known grows only when the run found has the same base, so a stale range is never stretched
    // across a different run.
    run = MarkRun{true, text_->generation(), base, marks, same && run.known > position ? run.known : position};
    // Read forward from the base, the first unit takes it and 11 extending code points, each later
    // one 12: the unit that reaches the position.
    const int first = marks + kMaxUnit - 1;
    // Example: base 10 and marks 11 give first = 22, and unitForward(10) covers [10, 22).
    // Positions up to 22 use that unit; 23 to 34 read from 22, covering [22, 34); 35 reads from
    // 34. The unit chosen always ends at or after the position.
    return unitForward(position <= first ? base : first + (position - first - 1) / kMaxUnit * kMaxUnit);
}

// A class-3 unit past the start is a continuation past a full unit; it takes its base's class,
// with class 5 turned into 4 as in unitForward.
TBreakIterator::Unit TBreakIterator::unitBeforeBoundary(int position) {
    Unit unit = unitBackward(position);
    if (unit.cls == 3 && unit.start > 0) {
        // Marks past a unit's 12 code points go on with the character before them (the run's
        // base, which reading the unit backward has just found): the unit takes its class.
        int end;
        const int cls = classFast(codePointAt(markRun_.base, end));
        unit.cls = cls == 5 ? 4 : cls;
    }
    return unit;
}

// Class-5 units on either side are skipped. The boundary moves to the end of the spaces after the
// position, so a break lands after the spaces, and spaces records that some were skipped. Example:
// x, space, space, y with the spaces at positions 1 and 2 gives before from x, boundary 3 and
// after from y.
TBreakIterator::Window TBreakIterator::windowAt(int position) {
    Window w{};
    Unit before = unitBeforeBoundary(position);
    while (before.cls == 5) {
        w.spaces = true;
        before = unitBeforeBoundary(before.start);
    }
    w.before = before.cls;
    w.boundary = position;
    Unit after = unitForward(position);
    while (after.cls == 5) {
        w.spaces = true;
        w.boundary = after.end;
        after = unitForward(after.end);
    }
    w.after = after.cls;
    w.afterEnd = after.end;
    // A class-3 unit after anything but the start sentinel continues the unit before: it takes
    // that class and marks the window merged, and isBreak then never breaks there.
    if (w.after == 3 && w.before != 0) {
        w.merged = true;
        w.after = w.before;
    }
    return w;
}

bool TBreakIterator::advance(Window& w) {
    // False at the end sentinel.
    if (w.after == 1) return false;
    if (w.merged) {
        // A merged window is rebuilt from where its unit ends, because its stored after class is
        // the borrowed one.
        w = windowAt(w.afterEnd);
        return true;
    }
    w.before = w.after;
    w.boundary = w.afterEnd;
    w.spaces = false;
    Unit after = unitForward(w.boundary);
    while (after.cls == 5) {
        w.spaces = true;
        w.boundary = after.end;
        after = unitForward(after.end);
    }
    w.after = after.cls;
    w.afterEnd = after.end;
    w.merged = false;
    if (w.after == 3 && w.before != 0) {
        w.merged = true;
        w.after = w.before;
    }
    return true;
}

bool TBreakIterator::retreat(Window& w) {
    // False once the unit before is the start sentinel.
    if (w.before == 0) return false;
    // The new boundary is the start of the unit before, found by skipping back over class-5 units;
    // the scan for before then repeats the space skip.
    Unit unit = unitBackward(w.boundary);
    while (unit.cls == 5) unit = unitBackward(unit.start);
    w.boundary = unit.start;
    w.after = unit.cls;
    w.afterEnd = unit.end;
    w.spaces = false;
    Unit before = unitBeforeBoundary(unit.start);
    while (before.cls == 5) {
        w.spaces = true;
        before = unitBeforeBoundary(before.start);
    }
    w.before = before.cls;
    w.merged = false;
    if (w.after == 3 && w.before != 0) {
        w.merged = true;
        w.after = w.before;
    }
    return true;
}

// A merged window never breaks, and a no-break bit wins over everything. Otherwise, skipped spaces
// or a break bit give a break.
[[gnu::always_inline]] inline bool TBreakIterator::isBreak(const Window& w) const {
    auto holds = [this](const std::uint32_t* masks, int row, int cls) {
        return row >= 0 && row < descriptor_->rows && cls >= 0 && cls < 32 && ((masks[row] >> cls) & 1u) != 0;
    };
    if (w.merged) return false;
    if (holds(descriptor_->noBreakMask, w.before, w.after)) return false;
    return w.spaces || holds(descriptor_->breakMask, w.before, w.after);
}

int TBreakIterator::unitStart(int position) {
    // A position inside a unit (on a code point that extends the one before, or between the
    // halves of a surrogate pair) belongs to the unit that starts before it.
    int length = text_->length();
    if (position <= 0 || position >= length) return position;
    const char16_t* t = text_->text();
    if (t[position] >= 0xDC00 && t[position] < 0xE000 && t[position - 1] >= 0xD800 && t[position - 1] < 0xDC00)
        return position - 1;  // no code point outside the Basic Multilingual Plane extends another
    int after;
    if (classFast(codePointAt(position, after)) != 3) return position;
    // Reading back from just past this code point finds the unit that contains it.
    return unitBackward(after).start;
}

int TBreakIterator::pairForward(int position) {
    // Finds the first boundary after the position using pair rules only.
    Window w = windowAt(unitStart(position));
    if (w.boundary > position && isBreak(w)) return w.boundary;
    while (advance(w))
        if (isBreak(w)) return w.boundary;
    return kNoBoundary;
}

// Finds the last pair-rule boundary before the position. The machines restart there in state 0,
// because nothing before a pair break affects them.
int TBreakIterator::pairBackward(int position) {
    Window w = windowAt(unitStart(position));
    if (w.boundary < position && isBreak(w)) return w.boundary;
    while (retreat(w))
        if (w.boundary < position && isBreak(w)) return w.boundary;
    return kNoBoundary;
}

int TBreakIterator::machineBackward(int position, bool continuing) {
    // The boundaries that the last backward run found from its restart point: a position among
    // them (past the restart point, so no pair break lies between the two) has its predecessor
    // there, as the same run would find it again.
    Trail& trail = trail_;
    if (continuing && trail.valid && trail.generation == text_->generation() && position > trail.restart &&
        position >= trail.covered && position <= trail.end) {
        // Fast path: find the highest set bit below i. Example: covered 100 and i 70 start with j
        // 69, word 1 masked to bits 0 to 5. If bit 3 is set, the result is 100 + 64 + 63 - clz(8)
        // = 167. An empty word moves j to the end of the word below.
        const std::uint64_t* bits = trailBits((trail.end - trail.covered) / 64 + 1);
        const int i = position - trail.covered;
        if ((bits[i >> 6] >> (i & 63)) & 1u)
            for (int j = i - 1; j >= 0; j = (j & ~63) - 1) {
                const std::uint64_t below = bits[j >> 6] & (~0ull >> (63 - (j & 63)));
                if (below) {
                    const int before = trail.covered + (j & ~63) + 63 - __builtin_clzll(below);
                    // Position 0 is never returned as a predecessor; step turns kNoBoundary into 0
                    // anyway.
                    return before >= 1 ? before : kNoBoundary;
                }
            }
    }
    int restart = pairBackward(position);
    if (restart == kNoBoundary) restart = 0;
    int earlier = restart, later = restart, tentative = -1;
    const int target = position;
    // The run's boundaries up to the target, one bit each (the last ones only when the heap is short).
    int covered = restart;
    std::uint64_t* bits = trailBits((target - restart) / 64 + 1);
    // trailBits is null only when the heap allocation fails. In that case only the last
    // kTrailInlineWords * 64 positions up to the target are kept, so the inline words suffice; a
    // later lookup below covered falls through to a fresh run.
    if (!bits) {
        covered = std::max(restart, target + 1 - kTrailInlineWords * 64);
        bits = trailBits((target - covered) / 64 + 1);
    }
    std::fill(bits, bits + (target - covered) / 64 + 1, 0);
    trail = Trail{false, text_->generation(), restart, covered, target};
    auto record = [bits, covered, target](int b) {
        if (b >= covered && b <= target) bits[(b - covered) >> 6] |= 1ull << ((b - covered) & 63);
    };
    record(restart);
    // Keeps only strictly rising boundaries. earlier holds the one before later, so when later
    // reaches the target, earlier is the answer. Example: 5, 9 and 14 with target 14 return 9.
    auto push = [&](int b) {
        if (b <= later) return;
        earlier = later;
        later = b;
        record(b);
    };
    int length = text_->length();
    int state = 0, at = restart, next = restart, cls = 0;
    Peek peek{-1, 0, 0};
    // Where the pair rules break (after a line or paragraph separator), the machine starts
    // again from state 0, as it does from a restart point.
    int unitBefore = unitBeforeBoundary(restart).cls;
    bool again = false;
    while (later < target) {
        if (!again) {
            // At the end of text, a pending tentative boundary is flushed, then the length.
            if (at >= length) {
                if (tentative >= 0) push(tentative);
                if (later < target) push(length);
                break;
            }
            const Unit unit = unitAhead(at, peek);
            cls = unit.cls;
            next = unit.end;
            // A class-3 unit past the start follows a unit cut at 12 code points; it is skipped,
            // so the machine never sees it.
            if (cls == 3 && at > 0) {
                at = next;  // marks past a unit's 12 code points go on with the character before
                continue;
            }
            // At each unit start after the restart, a pair-rule break forces a boundary and resets
            // the machine to state 0.
            if (cls != 3) {
                if (at > restart) {
                    Window w{unitBefore, at, cls, next, false, false};
                    if (isBreak(w)) {
                        if (tentative >= 0) push(tentative);
                        tentative = -1;
                        if (later >= target) break;
                        push(at);
                        state = 0;
                        if (later >= target) break;
                    }
                }
                unitBefore = cls;
            }
        }
        again = false;
        // Class-5 units bypass the machine entirely.
        if (cls == 5) {
            at = next;
            continue;
        }
        // The masks keep the indices inside the 16-by-32 table.
        std::uint8_t cell = transitions_[state & 15][cls & 31];
        int nextState = cell >> 3, action = cell & 7;
        if (action == 4) tentative = -1;
        if ((action == 1 || action == 2) && tentative >= 0) {
            push(tentative);
            tentative = -1;
            if (later >= target) break;
        }
        if (action == 1) push(at);
        if (action == 2) tentative = at;
        // A return to state 0 from another state reprocesses the same unit from state 0. again
        // skips the re-read and the pair check.
        if (state != 0 && nextState == 0) {
            state = 0;
            again = true;
            continue;
        }
        state = nextState;
        at = next;
    }
    trail.valid = true;
    // The trail becomes usable for later calls only here, after the run has finished.
    return earlier >= 1 && earlier < target ? earlier : kNoBoundary;
}

// Small requests use the inline words. The heap buffer only grows and is reused otherwise; the old
// one is freed first. A failed allocation leaves zero heap words and returns null.
std::uint64_t* TBreakIterator::trailBits(int words) {
    if (words <= kTrailInlineWords) return trailInline_;
    if (words > trailHeapWords_) {
        releaseTrail();
        // Bits for the positions of a text of at most 2^31 units: under 2^28 bytes.
        trailAllocator_ = CurrentAllocator();
        trailHeap_ = trailAllocator_ ? static_cast<std::uint64_t*>(trailAllocator_->alloc(words * 8)) : nullptr;
        trailHeapWords_ = trailHeap_ ? words : 0;
    }
    return trailHeap_;
}

void TBreakIterator::releaseTrail() {
    if (trailHeap_) trailAllocator_->free(trailHeap_);
    trailHeap_ = nullptr;
    trailHeapWords_ = 0;
}

void TBreakIterator::machineStart(int restart, const Window* atRestart) {
    Machine& m = machine_;
    // Resets the queue, state, tentative boundary and flags; nextPair -1 means the next pair break
    // is not yet known.
    m = Machine{};
    m.valid = true;
    m.generation = text_->generation();
    m.restart = m.later = m.at = m.next = m.lastReturned = restart;
    m.nextPair = -1;
    m.tentative = -1;
    m.peek.at = -1;
    // Where the pair rules break (after a line or paragraph separator), the machine starts
    // again from state 0, as it does from a restart point.
    // The pair window that broke there already holds that unit's class.
    m.unitBefore = atRestart && atRestart->boundary == restart && !atRestart->spaces && !atRestart->merged
                       ? atRestart->before
                       : unitBeforeBoundary(restart).cls;
}

// One pass of the machine's loop; the boundaries it finds go to the pending queue in order
// (a boundary not past the last one found is dropped).
[[gnu::always_inline]] inline void TBreakIterator::machineIteration() {
    Machine& m = machine_;
    auto push = [&m](int b) {
        if (b <= m.later) return;
        m.later = b;
        m.pending[(m.head + m.count) & 3] = b;
        ++m.count;
    };
    if (!m.again) {
        int length = text_->length();
        if (m.at >= length) {
            if (m.tentative >= 0) push(m.tentative);
            push(length);
            // After done, machinePull returns kNoBoundary once the queue drains.
            m.done = true;
            return;
        }
        const Unit unit = unitAhead(m.at, m.peek);
        m.cls = unit.cls;
        m.next = unit.end;
        if (m.cls == 3 && m.at > 0) {
            m.at = m.next;  // marks past a unit's 12 code points go on with the character before
            return;
        }
        if (m.cls != 3) {
            if (m.at > m.restart) {
                Window w{m.unitBefore, m.at, m.cls, m.next, false, false};
                if (isBreak(w)) {
                    if (m.tentative >= 0) push(m.tentative);
                    m.tentative = -1;
                    push(m.at);
                    m.state = 0;
                }
            }
            m.unitBefore = m.cls;
        }
    }
    m.again = false;
    if (m.cls == 5) {
        m.at = m.next;
        return;
    }
    std::uint8_t cell = transitions_[m.state & 15][m.cls & 31];
    int nextState = cell >> 3, action = cell & 7;
    if (action == 4) m.tentative = -1;
    if ((action == 1 || action == 2) && m.tentative >= 0) {
        push(m.tentative);
        m.tentative = -1;
    }
    if (action == 1) push(m.at);
    if (action == 2) m.tentative = m.at;
    if (m.state != 0 && nextState == 0) {
        m.state = 0;
        m.again = true;
        return;
    }
    m.state = nextState;
    m.at = m.next;
}

int TBreakIterator::machinePull() {
    Machine& m = machine_;
    // Runs passes until a boundary is queued or the text is exhausted.
    while (m.count == 0) {
        if (m.done) return kNoBoundary;
        machineIteration();
    }
    int b = m.pending[m.head];
    m.head = (m.head + 1) & 3;
    --m.count;
    return b;
}

int TBreakIterator::machineForward(int position, bool continuing) {
    Machine& m = machine_;
    // State is kept only when this step starts where the last forward step ended on the same text.
    bool keep = continuing && m.valid && m.generation == text_->generation() && m.lastReturned == position;
    if (keep) {
        // A fresh step would restart from the last pair break before the position: the kept
        // restart point, or the last of the pair breaks found after it that comes before the
        // position (the machine then starts again there).
        if (m.nextPair < 0) {
            m.pairWindow = windowAt(unitStart(m.restart));
            if (m.pairWindow.boundary > m.restart && isBreak(m.pairWindow)) m.nextPair = m.pairWindow.boundary;
            else m.nextPair = pairAdvance(m.pairWindow);
        }
        // When a pair break lies between the kept restart and the position, the machine restarts
        // at the last such break. The window that found that break is passed along, so
        // machineStart need not read back for the class before it.
        if (m.nextPair < position) {
            int restart = m.nextPair;
            Window w = m.pairWindow, atRestart = w;
            int following = pairAdvance(w);
            while (following < position) {
                restart = following;
                atRestart = w;
                following = pairAdvance(w);
            }
            machineStart(restart, &atRestart);
            m.pairWindow = w;
            m.nextPair = following;
        }
    } else {
        int restart = pairBackward(position);
        machineStart(restart == kNoBoundary ? 0 : restart);
    }
    int found;
    do found = machinePull();
    while (found != kNoBoundary && found <= position);
    // An exhausted run is dropped, so the next step starts fresh.
    if (found == kNoBoundary) m.valid = false;
    else m.lastReturned = found;
    return found;
}

int TBreakIterator::pairAdvance(Window& w) {
    while (advance(w))
        if (isBreak(w)) return w.boundary;
    return kNoBoundary;
}

int TBreakIterator::pairPrevious(int position, bool continuing) {
    // The window kept at the boundary found last is the one a fresh step builds there: going
    // back from it depends only on its boundary (and whether anything comes before it).
    Window w;
    if (continuing && windowValid_ && windowGeneration_ == text_->generation() && window_.boundary == position) {
        w = window_;
    } else {
        w = windowAt(unitStart(position));
        // The window at the position itself can already hold the answer.
        if (w.boundary < position && isBreak(w)) return keepWindow(w);
    }
    windowValid_ = false;
    while (retreat(w))
        if (w.boundary < position && isBreak(w)) {
            // Kept only when its unit after is the one read forward from its boundary (not so
            // when the step began inside a surrogate pair or a long run of marks).
            const Unit after = unitForward(w.boundary);
            if (after.end != w.afterEnd || after.cls != w.after) return w.boundary;
            return keepWindow(w);
        }
    return kNoBoundary;
}

// Stores the window with the text's generation so that a continuing step from its boundary can
// start from it.
int TBreakIterator::keepWindow(const Window& w) {
    window_ = w;
    windowValid_ = true;
    windowGeneration_ = text_->generation();
    return w.boundary;
}

int TBreakIterator::pairNext(int position, bool continuing) {
    Window w;
    if (continuing && windowValid_ && windowGeneration_ == text_->generation() && window_.boundary == position) {
        w = window_;
    } else {
        w = windowAt(unitStart(position));
        // Example: from inside a word whose window breaks at its end, that end is returned at
        // once.
        if (w.boundary > position && isBreak(w)) return keepWindow(w);
    }
    windowValid_ = false;
    while (advance(w))
        if (isBreak(w)) return keepWindow(w);
    return kNoBoundary;
}

int TBreakIterator::step(bool forward, bool continuing) {
    int position = text_->position(), length = text_->length();
    // No boundary exists past the end going forward or before 0 going back.
    if (forward ? position >= length : position <= 0) return kNoBoundary;
    int found;
    // Word and sentence kinds have state tables and use the machines; character and line kinds use
    // pair rules only.
    if (descriptor_->states)
        found = forward ? machineForward(position, continuing) : machineBackward(position, continuing);
    else
        found = forward ? pairNext(position, continuing) : pairPrevious(position, continuing);
    // When nothing is found, the text's end or start is returned.
    if (found == kNoBoundary) found = forward ? length : 0;
    gCodePointsRead += read_;
    read_ = 0;
    TError ignored;
    // Moving the cursor to the result lets the next continuing step start where this one stopped.
    text_->seek(ignored, found);
    return found;
}

int TBreakIterator::first() {
    TError ignored;
    // Only moves the cursor. Caches survive, but continuing steps check their stored position
    // against the cursor, so they fall back to a fresh search if it does not match.
    text_->seek(ignored, 0);
    return 0;
}

int TBreakIterator::last() {
    TError ignored;
    text_->seek(ignored, text_->length());
    return text_->length();
}

int TBreakIterator::next() { return step(true, true); }
int TBreakIterator::previous() { return step(false, true); }

int TBreakIterator::following(int offset) {
    TError result;
    // An offset outside 0 to the length fails the seek and returns kNoBoundary. The step that
    // follows does not continue from cached state.
    if (text_->seek(result, offset)) return kNoBoundary;
    return step(true);
}

int TBreakIterator::preceding(int offset) {
    TError result;
    if (text_->seek(result, offset)) return kNoBoundary;
    return step(false);
}

bool TBreakIterator::isBoundary(int offset) {
    int length = text_->length();
    if (offset < 0 || offset > length) return false;
    // Both ends are always boundaries. Otherwise an offset is a boundary exactly when the nearest
    // boundary before offset + 1 is the offset itself, e.g. 3 when preceding(4) returns 3. This
    // moves the cursor as a side effect.
    if (offset == 0 || offset == length) return true;
    return preceding(offset + 1) == offset;
}

// Moves the cursor only; the next continuing step checks its caches against this position.
TError TBreakIterator::setPosition(TError& result, int offset) { return text_->seek(result, offset); }

}  // namespace OrvBase

// ---------------------------------------------------------------------------------------------
// Facade and exports

TextAPI::BreakIterator* TextAPI::createBreakIterator(int& result, int kind, const char16_t* text, int length) {
    // result stays 0 on success.
    result = 0;
    auto* iterator = new OrvBase::TTextIterator(text, length);
    if (!iterator) {
        result = OrvBase::kErrNoMemory;
        return nullptr;
    }
    auto* imp = new BreakIteratorImp(kind, iterator);
    if (!imp) {
        delete iterator;
        result = OrvBase::kErrNoMemory;
        return nullptr;
    }
    return imp;
}

namespace Zephrin::Platform {

// Pairs a kind with an iterator that is created on first use and reused after that.
struct TextBreakIterator {
    int kind;
    TextAPI::BreakIterator* iterator;
};

namespace {

// kNoBoundary and -1 are swapped at the export boundary in both directions.
int exported(int value) { return value == OrvBase::kNoBoundary ? -1 : value; }
int imported(int offset) { return offset == -1 ? OrvBase::kNoBoundary : offset; }

TextBreakIterator* factory(TextBreakIterator& slot, const unsigned short* text, int length) {
    const auto* units = reinterpret_cast<const char16_t*>(text);
    if (!slot.iterator) {
        // The engine hook runs before the first creation for each slot.
        if (OrvBase::gEnsureEngine) OrvBase::gEnsureEngine();
        int result = 0;
        slot.iterator = TextAPI::createBreakIterator(result, slot.kind, units, length);
        // On failure the slot stays empty, so the next call tries again.
        if (!slot.iterator) return nullptr;
    } else {
        // A new text bumps the generation, which discards the iterator's caches.
        slot.iterator->setText(units, length);
    }
    return &slot;
}

}  // namespace

// Each function returns the same static slot every time, so a second call replaces the text the
// first caller was stepping through. Cursor movement uses its own slot of the same kind 0.
TextBreakIterator* characterBreakIterator(const unsigned short* text, int length) {
    static TextBreakIterator slot{0, nullptr};
    return factory(slot, text, length);
}
TextBreakIterator* cursorMovementIterator(const unsigned short* text, int length) {
    static TextBreakIterator slot{0, nullptr};
    return factory(slot, text, length);
}
TextBreakIterator* wordBreakIterator(const unsigned short* text, int length) {
    static TextBreakIterator slot{1, nullptr};
    return factory(slot, text, length);
}
TextBreakIterator* lineBreakIterator(const unsigned short* text, int length) {
    static TextBreakIterator slot{2, nullptr};
    return factory(slot, text, length);
}
TextBreakIterator* sentenceBreakIterator(const unsigned short* text, int length) {
    static TextBreakIterator slot{3, nullptr};
    return factory(slot, text, length);
}

// These wrappers dereference the slot and its iterator without checks, so they need a non-null
// result from one of the factories above.
int textBreakFirst(TextBreakIterator* it) { return exported(it->iterator->first()); }
int textBreakLast(TextBreakIterator* it) { return exported(it->iterator->last()); }
int textBreakNext(TextBreakIterator* it) { return exported(it->iterator->next()); }
int textBreakPrevious(TextBreakIterator* it) { return exported(it->iterator->previous()); }
int textBreakCurrent(TextBreakIterator* it) { return exported(it->iterator->current()); }
int textBreakPreceding(TextBreakIterator* it, int offset) { return exported(it->iterator->preceding(imported(offset))); }
int textBreakFollowing(TextBreakIterator* it, int offset) { return exported(it->iterator->following(imported(offset))); }
bool isTextBreak(TextBreakIterator* it, int offset) { return it->iterator->isBoundary(imported(offset)); }

}  // namespace Zephrin::Platform
