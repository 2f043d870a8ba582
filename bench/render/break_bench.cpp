// Character, word and line boundaries over 1 MB of text, the engine's break iterator against
// ICU's: mixed Latin, Hebrew and CJK words; Thai runs (no spaces between words); CJK runs with
// ideographic punctuation. Forward (next) and backward (previous).
#include <benchmark/benchmark.h>

#include <unicode/ubrk.h>

#include <random>
#include <string>

#include "base/sl_break.h"
#include "ratio_reporter.h"

namespace {

// The generator's fixed seed of 1 builds the same text on every run, so the engine and ICU always
// walk identical input.
std::u16string build(const char16_t* const* words, std::size_t n, const char16_t* separators) {
    std::mt19937 rng(1);
    std::u16string s;
    const std::u16string seps = separators;
    // Words and separators are appended in pairs until there are at least 512 * 1024 UTF-16 units,
    // which is about 1 MB at two bytes each; the last pair can go slightly over.
    while (s.size() < 512 * 1024) {
        s += words[rng() % n];
        s += seps[rng() % seps.size()];
    }
    return s;
}

// Argument 1: 0 mixed, 1 Thai, 2 CJK.
const std::u16string& text(int which) {
    // All three static texts sit in one function, so the first call to text() builds all three,
    // whichever text it asks for.
    static const std::u16string mixed = [] {
        const char16_t* words[] = {u"the", u"engine", u"draws", u"text", u"quickly", u"3.14", u"can't",
                                   u"r\u00E9sum\u00E9", u"\u4E00\u4E8C\u4E09", u"\u05E9\u05DC\u05D5\u05DD",
                                   u"(note)", u"end.", u"yes,", u"well-known"};
        // The separators are eight spaces and one newline, so eight in nine picks join words with
        // a space.
        return build(words, sizeof words / sizeof words[0], u"        \n");
    }();
    static const std::u16string thai = [] {
        const char16_t* words[] = {u"\u0E20\u0E32\u0E29\u0E32", u"\u0E44\u0E17\u0E22", u"\u0E01\u0E32\u0E23",
                                   u"\u0E40\u0E02\u0E35\u0E22\u0E19", u"\u0E2B\u0E19\u0E31\u0E07\u0E2A\u0E37\u0E2D",
                                   u"\u0E17\u0E35\u0E48", u"\u0E19\u0E35\u0E49", u"\u0E04\u0E19"};
        // Only one of these five separator units is a space, so most joins leave the words
        // unspaced.
        return build(words, sizeof words / sizeof words[0], u"\u0E01\u0E32\u0E23\u0E04 ");
    }();
    static const std::u16string cjk = [] {
        const char16_t* words[] = {u"\u4E2D\u6587", u"\u6587\u5B57", u"\u6E32\u67D3", u"\u5F15\u64CE",
                                   u"\u3072\u3089\u304C\u306A", u"\u30AB\u30BF\u30AB\u30CA", u"\uD55C\uAD6D\uC5B4"};
        // No separator here is a space, so word and line boundaries have to come from the
        // characters themselves.
        return build(words, sizeof words / sizeof words[0], u"\u3001\u3002\u4E00\u4E8C\u4E09");
    }();
    // Any value other than 0 or 1 selects the CJK text.
    return which == 0 ? mixed : which == 1 ? thai : cjk;
}

// Arguments: break kind (0 character, 1 word, 2 line), text. Every boundary, forward from the
// start (next) or backward from the end (previous).
void walkEngine(benchmark::State& state, bool backward) {
    const std::u16string& t = text(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        // Both iterators are built inside the timed loop, so their setup counts on each pass, just
        // as ubrk_open does on ICU's side.
        OrvBase::TTextIterator it(t.data(), static_cast<int>(t.size()));
        OrvBase::TBreakIterator breaks(static_cast<int>(state.range(0)), it);
        int n = 0;
        // A backward walk starts from last() and counts it, and a forward walk counts first();
        // either way n counts every boundary, both ends included.
        if (backward)
            for (int b = breaks.last(); b != OrvBase::kNoBoundary; b = breaks.previous()) ++n;
        else
            for (int b = breaks.first(); b != OrvBase::kNoBoundary; b = breaks.next()) ++n;
        benchmark::DoNotOptimize(n);
    }
    // This reports a nominal 1 MB per pass, which the text slightly exceeds.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024 * 1024);
}

void walkIcu(benchmark::State& state, bool backward) {
    const std::u16string& t = text(static_cast<int>(state.range(1)));
    // A kind of 0 maps to character, 1 to word, and any other value to line.
    UBreakIteratorType type = state.range(0) == 0 ? UBRK_CHARACTER : state.range(0) == 1 ? UBRK_WORD : UBRK_LINE;
    for (auto _ : state) {
        UErrorCode status = U_ZERO_ERROR;
        // The "en" locale is used for all three texts, including the Thai and CJK ones.
        UBreakIterator* bi = ubrk_open(type, "en", reinterpret_cast<const UChar*>(t.data()),
                                       static_cast<int32_t>(t.size()), &status);
        int n = 0;
        if (backward)
            for (int b = ubrk_last(bi); b != UBRK_DONE; b = ubrk_previous(bi)) ++n;
        else
            for (int b = ubrk_first(bi); b != UBRK_DONE; b = ubrk_next(bi)) ++n;
        // The iterator is closed on each pass, so both its opening and closing are timed.
        ubrk_close(bi);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024 * 1024);
}

void engine(benchmark::State& state) { walkEngine(state, false); }
void icuBreaks(benchmark::State& state) { walkIcu(state, false); }
void engineBackward(benchmark::State& state) { walkEngine(state, true); }
void icuBackward(benchmark::State& state) { walkIcu(state, true); }

// This registers nine {kind, text} pairs, named like "engine/1/2" for word breaks in CJK; main
// builds the same names.
void Arguments(benchmark::internal::Benchmark* b) {
    for (int text = 0; text < 3; ++text)
        for (int kind = 0; kind < 3; ++kind) b->Args({kind, text});
    b->Unit(benchmark::kMillisecond);
}

// Backward without line breaks in Thai: ICU takes seconds a pass there (over a hundred times ours).
void BackwardArguments(benchmark::internal::Benchmark* b) {
    for (int text = 0; text < 3; ++text)
        for (int kind = 0; kind < 3; ++kind)
            if (kind != 2 || text != 1) b->Args({kind, text});
    b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(engine)->Apply(Arguments);
BENCHMARK(icuBreaks)->Apply(Arguments);
BENCHMARK(engineBackward)->Apply(BackwardArguments);
BENCHMARK(icuBackward)->Apply(BackwardArguments);

int main(int argc, char** argv) {
    // This gives five repetitions unless a count is named, so each printed ratio is a median over
    // the repetitions.
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Time ratios, ours over ICU's (goal: at most 1.0).
    const char* kinds[] = {"character", "word", "line"};
    const char* texts[] = {"mixed", "Thai", "CJK"};
    for (int text = 0; text < 3; ++text)
        for (int kind = 0; kind < 3; ++kind) {
            // The suffix puts kind before text, in the same order as the Args pairs.
            const std::string args = "/" + std::to_string(kind) + "/" + std::to_string(text);
            reporter.printRatio(std::string(kinds[kind]) + " breaks, " + texts[text] + " / ICU time ratio",
                                "engine" + args, "icuBreaks" + args);
        }
    for (int text = 0; text < 3; ++text)
        for (int kind = 0; kind < 3; ++kind) {
            // This skips the pair that BackwardArguments never registers; printRatio would print
            // nothing for it anyway.
            if (kind == 2 && text == 1) continue;
            const std::string args = "/" + std::to_string(kind) + "/" + std::to_string(text);
            reporter.printRatio(std::string(kinds[kind]) + " breaks backward, " + texts[text] + " / ICU time ratio",
                                "engineBackward" + args, "icuBackward" + args);
        }
    benchmark::Shutdown();
    return 0;
}
