// UTF-8 to UTF-16 with the shared converter against ICU's u_strFromUTF8, on ASCII text and on
// mixed text (Latin, Cyrillic, CJK). Prints the time ratios after the run.
#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "utf8/utf8.h"

namespace {

std::string text(bool ascii) {
    const std::string words[] = {"The quick brown fox ", "jumps over the lazy dog. ", "Zephrin renders pages, ",
                                 ascii ? "plain text; " : "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 ",
                                 ascii ? "more words " : "\xe6\x96\x87\xe5\xad\x97 "};
    std::string s;
    for (std::size_t i = 0; s.size() < 64 * 1024; ++i) s += words[(i * 7) % 5];
    return s;
}

void BM_Utf8ToUtf16(benchmark::State& state) {
    const std::string s = text(state.range(0) == 0);
    std::vector<std::uint16_t> out(s.size());
    for (auto _ : state) {
        std::size_t consumed = 0;
        benchmark::DoNotOptimize(OrvBase::Utf8ToUtf16(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(),
                                                      out.data(), out.size(), &consumed));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.size()));
}

void BM_IcuFromUtf8(benchmark::State& state) {
    const std::string s = text(state.range(0) == 0);
    std::vector<UChar> out(s.size());
    for (auto _ : state) {
        std::int32_t length = 0;
        UErrorCode status = U_ZERO_ERROR;
        benchmark::DoNotOptimize(u_strFromUTF8(out.data(), static_cast<std::int32_t>(out.size()), &length, s.data(),
                                               static_cast<std::int32_t>(s.size()), &status));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.size()));
}

BENCHMARK(BM_Utf8ToUtf16)->Arg(0)->Arg(1);
BENCHMARK(BM_IcuFromUtf8)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("Utf8ToUtf16 / u_strFromUTF8 time ratio, ASCII text", "BM_Utf8ToUtf16/0", "BM_IcuFromUtf8/0");
    reporter.printRatio("Utf8ToUtf16 / u_strFromUTF8 time ratio, mixed text", "BM_Utf8ToUtf16/1", "BM_IcuFromUtf8/1");
    benchmark::Shutdown();
    return 0;
}
