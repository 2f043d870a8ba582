// The system's number formatting and streams against glibc and std::to_chars.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "simhost/host.h"
#include "zlibc/dtoa.h"
#include "zlibc/stdio.h"

namespace {

const char* volatile gName = "/sys/sem/canvas12-34";  // not a constant the compiler can fold
constexpr double kDoubles[] = {3.141592653589793, 1e-300, 123456.789, 0.1, 6.02214076e23, 2.0 / 3};

void SnprintfIntZlibc(benchmark::State& state) {
    char buf[64];
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(zlibc::snprintf(buf, sizeof buf, "%d", i++ * 7919));
}
void SnprintfIntGlibc(benchmark::State& state) {
    char buf[64];
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, "%d", i++ * 7919));
}
void SnprintfStringZlibc(benchmark::State& state) {
    char buf[64];
    for (auto _ : state) benchmark::DoNotOptimize(zlibc::snprintf(buf, sizeof buf, "%s", gName));
}
void SnprintfStringGlibc(benchmark::State& state) {
    char buf[64];
    for (auto _ : state) benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, "%s", gName));
}
void SnprintfDoubleZlibc(benchmark::State& state) {
    char buf[64];
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(zlibc::snprintf(buf, sizeof buf, "%.17g", kDoubles[i++ % 6]));
}
void SnprintfDoubleGlibc(benchmark::State& state) {
    char buf[64];
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, "%.17g", kDoubles[i++ % 6]));
}
void DtoaShortest(benchmark::State& state) {
    std::size_t i = 0;
    int decpt, sign;
    for (auto _ : state) {
        char* s = zlibc::dtoa(kDoubles[i++ % 6], 0, 0, &decpt, &sign, nullptr);
        benchmark::DoNotOptimize(s);
        zlibc::freedtoa(s);
    }
}
void ToCharsShortest(benchmark::State& state) {
    char buf[64];
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(std::to_chars(buf, buf + sizeof buf, kDoubles[i++ % 6]));
}

constexpr int kStreamBytes = 1 << 20;

void FwriteZlibc(benchmark::State& state) {
    const char chunk[100] = {};
    for (auto _ : state) {
        zlibc::FILE* f = zlibc::fopen("/tmp/bench", "w");
        for (int n = 0; n < kStreamBytes; n += 100) zlibc::fwrite(chunk, 1, 100, f);
        zlibc::fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * kStreamBytes);
}
void FwriteGlibc(benchmark::State& state) {
    const char chunk[100] = {};
    const std::string path = simhost::root() + "/tmp/bench-glibc";
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        for (int n = 0; n < kStreamBytes; n += 100) std::fwrite(chunk, 1, 100, f);
        std::fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * kStreamBytes);
}
void FgetcZlibc(benchmark::State& state) {
    for (auto _ : state) {
        zlibc::FILE* f = zlibc::fopen("/tmp/bench", "r");
        long sum = 0;
        for (int c; (c = zlibc::fgetc(f)) != -1;) sum += c;
        benchmark::DoNotOptimize(sum);
        zlibc::fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * kStreamBytes);
}
void FgetcGlibc(benchmark::State& state) {
    const std::string path = simhost::root() + "/tmp/bench";
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "r");
        long sum = 0;
        for (int c; (c = std::fgetc(f)) != EOF;) sum += c;
        benchmark::DoNotOptimize(sum);
        std::fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * kStreamBytes);
}

BENCHMARK(SnprintfIntZlibc);
BENCHMARK(SnprintfIntGlibc);
BENCHMARK(SnprintfStringZlibc);
BENCHMARK(SnprintfStringGlibc);
BENCHMARK(SnprintfDoubleZlibc);
BENCHMARK(SnprintfDoubleGlibc);
BENCHMARK(DtoaShortest);
BENCHMARK(ToCharsShortest);
BENCHMARK(FwriteZlibc);
BENCHMARK(FwriteGlibc);
BENCHMARK(FgetcZlibc);
BENCHMARK(FgetcGlibc);

}  // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/zephrin-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    std::filesystem::create_directories(std::string(dir) + "/tmp");
    simhost::setRoot(dir);
    simhost::setDebugQuiet(true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
