// Line and word boundaries over 1 MB of mixed text: the engine's break iterator against ICU's.
#include <benchmark/benchmark.h>

#include <unicode/ubrk.h>

#include <random>
#include <string>

#include "base/sl_break.h"

namespace {

const std::u16string& text() {
    static const std::u16string t = [] {
        std::mt19937 rng(1);
        const char16_t* words[] = {u"the", u"engine", u"draws", u"text", u"quickly", u"3.14", u"can't",
                                   u"r\u00E9sum\u00E9", u"\u4E00\u4E8C\u4E09", u"\u05E9\u05DC\u05D5\u05DD",
                                   u"(note)", u"end.", u"yes,", u"well-known"};
        std::u16string s;
        while (s.size() < 512 * 1024) {
            s += words[rng() % (sizeof(words) / sizeof(words[0]))];
            s += rng() % 9 ? u" " : u"\n";
        }
        return s;
    }();
    return t;
}

void engine(benchmark::State& state) {
    const std::u16string& t = text();
    for (auto _ : state) {
        OrvBase::TTextIterator it(t.data(), static_cast<int>(t.size()));
        OrvBase::TBreakIterator breaks(static_cast<int>(state.range(0)), it);
        int n = 0;
        for (int b = breaks.first(); b != OrvBase::kNoBoundary; b = breaks.next()) ++n;
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024 * 1024);
}

void icuBreaks(benchmark::State& state) {
    const std::u16string& t = text();
    UBreakIteratorType type = state.range(0) == 1 ? UBRK_WORD : UBRK_LINE;
    for (auto _ : state) {
        UErrorCode status = U_ZERO_ERROR;
        UBreakIterator* bi = ubrk_open(type, "en", reinterpret_cast<const UChar*>(t.data()),
                                       static_cast<int32_t>(t.size()), &status);
        int n = 0;
        for (int b = ubrk_first(bi); b != UBRK_DONE; b = ubrk_next(bi)) ++n;
        ubrk_close(bi);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024 * 1024);
}

}  // namespace

// Argument: 1 word, 2 line.
BENCHMARK(engine)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(icuBreaks)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
