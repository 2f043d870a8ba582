// Zephrin::Platform's log (with its debugger copy, no debugger attached) against the utilities'
// log for the same line: one the level filter drops, and one that is written to the host.
#include <benchmark/benchmark.h>

#include "platform/Platform.h"
#include "quemo/log.h"
#include "ratio_reporter.h"
#include "simhost/host.h"

namespace {

using Zephrin::Platform::ErrorLevel;
using Zephrin::Platform::VerboseLevel;

void BM_PlatformLogDropped(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) Zephrin::Platform::log(VerboseLevel, "value %d of %s", i++, "seven");
}

void BM_QuemoLogDropped(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) hollowreed::quemo::log(VerboseLevel, "value %d of %s", i++, "seven");
}

void BM_PlatformLogWritten(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) Zephrin::Platform::log(ErrorLevel, "value %d of %s", i++, "seven");
}

void BM_QuemoLogWritten(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) hollowreed::quemo::log(ErrorLevel, "value %d of %s", i++, "seven");
}

BENCHMARK(BM_PlatformLogDropped);
BENCHMARK(BM_QuemoLogDropped);
BENCHMARK(BM_PlatformLogWritten);
BENCHMARK(BM_QuemoLogWritten);

}  // namespace

int main(int argc, char** argv) {
    simhost::setDebugQuiet(true);  // written lines are kept by the host, not echoed
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("Platform::log / quemo::log time ratio, dropped line", "BM_PlatformLogDropped",
                        "BM_QuemoLogDropped");
    reporter.printRatio("Platform::log / quemo::log time ratio, written line", "BM_PlatformLogWritten",
                        "BM_QuemoLogWritten");
    benchmark::Shutdown();
    return 0;
}
