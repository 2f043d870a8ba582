// The system's number formatting and streams against glibc and std::to_chars. Every case sets up
// what it reads itself, so each runs alone and in any order. Prints the time ratios after the run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_sandbox.h"
#include "ratio_reporter.h"
#include "simhost/host.h"
#include "zlibc/dtoa.h"
#include "zlibc/stdio.h"

namespace {

// Each call copies all 20 characters of this string into a 64-byte buffer, so neither side
// truncates.
const char* volatile gName = "/sys/sem/canvas12-34";  // not a constant the compiler can fold
// Every double case cycles through these six values with i++ % 6; they include a very small and a
// very large magnitude, and two values (0.1 and 2/3) that binary cannot hold exactly.
constexpr double kDoubles[] = {3.141592653589793, 1e-300, 123456.789, 0.1, 6.02214076e23, 2.0 / 3};

// A value that changes every iteration and never overflows.
int nextInt(unsigned& i) {
    // The unsigned multiply wraps modulo 2^32, and the mask keeps the low 31 bits, so the result
    // always fits a non-negative int; for example, i = 3 gives 3 * 7919 = 23757.
    return static_cast<int>((i++ * 7919u) & 0x7fffffffu);
}

// Both integer cases start i at 0, so zlibc and glibc format the same values in the same order.
void SnprintfIntZlibc(benchmark::State& state) {
    char buf[64];
    unsigned i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(zlibc::snprintf(buf, sizeof buf, "%d", nextInt(i)));
}
void SnprintfIntGlibc(benchmark::State& state) {
    char buf[64];
    unsigned i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, "%d", nextInt(i)));
}
void SnprintfStringZlibc(benchmark::State& state) {
    char buf[64];
    for (auto _ : state) benchmark::DoNotOptimize(zlibc::snprintf(buf, sizeof buf, "%s", gName));
}
void SnprintfStringGlibc(benchmark::State& state) {
    char buf[64];
    for (auto _ : state) benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, "%s", gName));
}

// One double conversion: the format is the benchmark's argument index into kFormats.
const char* const kFormats[] = {"%.17g", "%f", "%e", "%g"};
void SnprintfDoubleZlibc(benchmark::State& state) {
    // DenseRange(0, 3) supplies 0 to 3 here, and the "/k" suffix of the case's name is the same
    // index that main uses to pair the two sides.
    const char* format = kFormats[state.range(0)];
    char buf[400];
    std::size_t i = 0;
    for (auto _ : state) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        benchmark::DoNotOptimize(zlibc::snprintf(buf, sizeof buf, format, kDoubles[i++ % 6]));
#pragma GCC diagnostic pop
    }
}
void SnprintfDoubleGlibc(benchmark::State& state) {
    const char* format = kFormats[state.range(0)];
    char buf[400];
    std::size_t i = 0;
    for (auto _ : state) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, format, kDoubles[i++ % 6]));
#pragma GCC diagnostic pop
    }
}

// dtoa in mode 0 (shortest), 2 (17 significant digits) and 3 (6 digits after the point), with
// std::to_chars giving the same digits.
void Dtoa(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    // Mode 0 gives the shortest digits and does not use ndigits; mode 2 asks for 17 significant
    // digits and mode 3 for 6 after the point, which are the same digits that ToChars produces for
    // those modes.
    const int ndigits = mode == 0 ? 0 : mode == 2 ? 17 : 6;
    std::size_t i = 0;
    int decpt, sign;
    for (auto _ : state) {
        // Each result is released with freedtoa in the same pass, so the measured time includes
        // that release.
        char* s = zlibc::dtoa(kDoubles[i++ % 6], mode, ndigits, &decpt, &sign, nullptr);
        benchmark::DoNotOptimize(s);
        zlibc::freedtoa(s);
    }
}
// The same into a caller's block, as the printf family asks for them.
void DtoaBuffered(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const int ndigits = mode == 0 ? 0 : mode == 2 ? 17 : 6;
    char buf[64];
    std::size_t i = 0;
    int decpt, sign;
    for (auto _ : state) {
        // The 64-byte block holds the digit strings these modes produce for the six values.
        char* s = zlibc::dtoaBuffered(kDoubles[i++ % 6], mode, ndigits, &decpt, &sign, nullptr, buf, sizeof buf);
        benchmark::DoNotOptimize(s);
        // A result placed in buf needs no release; only a result elsewhere is handed back to
        // freedtoa.
        if (s != buf) zlibc::freedtoa(s);
    }
}
void ToChars(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    char buf[400];
    std::size_t i = 0;
    for (auto _ : state) {
        const double v = kDoubles[i++ % 6];
        // Mode 0 uses to_chars' shortest form; in mode 2, scientific with precision 16 writes one
        // digit before the point and 16 after, giving 17 significant digits to match dtoa mode 2.
        if (mode == 0)
            benchmark::DoNotOptimize(std::to_chars(buf, buf + sizeof buf, v));
        else if (mode == 2)
            benchmark::DoNotOptimize(std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 16));
        else
            benchmark::DoNotOptimize(std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6));
    }
}

// 1 << 20 = 1048576. Every stream case reports this byte count per iteration.
constexpr int kStreamBytes = 1 << 20;

// The file a reading case reads: 1 MB of 64-byte lines, written once per process with glibc.
const std::string& readFile() {
    // The lambda runs on the first call only; later calls return the same path without writing
    // again.
    static const std::string path = [] {
        std::string p = simhost::root() + "/tmp/bench-read";
        std::FILE* f = std::fopen(p.c_str(), "w");
        if (f == nullptr) std::abort();
        // n steps by 64 while below 1048576, so the file gets 16384 lines, each holding n
        // zero-padded to 62 digits followed by a newline.
        for (int n = 0; n < kStreamBytes; n += 64) std::fprintf(f, "%062d\n", n);
        std::fclose(f);
        return p;
    }();
    return path;
}
constexpr const char* kReadPath = "/tmp/bench-read";  // the same file inside the sandbox

void FwriteZlibc(benchmark::State& state) {
    const char chunk[100] = {};
    for (auto _ : state) {
        // Mode "w" truncates the file on each pass, so the file never grows between passes, and
        // the open and close are timed together with the writes.
        zlibc::FILE* f = zlibc::fopen("/tmp/bench-write", "w");
        // n runs 0, 100, …, 1048500, so each pass makes 10486 calls of 100 bytes.
        for (int n = 0; n < kStreamBytes; n += 100) zlibc::fwrite(chunk, 1, 100, f);
        zlibc::fclose(f);
    }
    // Both sides report the same byte count, so their bytes-per-second figures compare directly.
    state.SetBytesProcessed(state.iterations() * kStreamBytes);
}
void FwriteGlibc(benchmark::State& state) {
    const char chunk[100] = {};
    const std::string path = simhost::root() + "/tmp/bench-write-glibc";
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        for (int n = 0; n < kStreamBytes; n += 100) std::fwrite(chunk, 1, 100, f);
        std::fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * kStreamBytes);
}
void FgetcZlibc(benchmark::State& state) {
    // Called only so that the file exists; the zlibc side opens it through kReadPath, not through
    // the host path returned here.
    readFile();
    for (auto _ : state) {
        zlibc::FILE* f = zlibc::fopen(kReadPath, "r");
        // SkipWithError returns void, so this return ends the case; RatioReporter drops errored
        // runs, so no ratio is printed for the pair.
        if (f == nullptr) return state.SkipWithError("fopen");
        long sum = 0;
        // The end of input shows here as -1; summing the bytes keeps the compiler from discarding
        // the reads.
        for (int c; (c = zlibc::fgetc(f)) != -1;) sum += c;
        benchmark::DoNotOptimize(sum);
        zlibc::fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * kStreamBytes);
}
void FgetcGlibc(benchmark::State& state) {
    const std::string& path = readFile();
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) return state.SkipWithError("fopen");
        long sum = 0;
        for (int c; (c = std::fgetc(f)) != EOF;) sum += c;
        benchmark::DoNotOptimize(sum);
        std::fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * kStreamBytes);
}
void FgetsZlibc(benchmark::State& state) {
    readFile();
    // 128 bytes holds one 63-byte line plus its terminator, so each fgets returns one whole line,
    // which is 16384 per pass.
    char line[128];
    for (auto _ : state) {
        zlibc::FILE* f = zlibc::fopen(kReadPath, "r");
        if (f == nullptr) return state.SkipWithError("fopen");
        long lines = 0;
        while (zlibc::fgets(line, sizeof line, f) != nullptr) ++lines;
        benchmark::DoNotOptimize(lines);
        zlibc::fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * kStreamBytes);
}
void FgetsGlibc(benchmark::State& state) {
    const std::string& path = readFile();
    char line[128];
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) return state.SkipWithError("fopen");
        long lines = 0;
        while (std::fgets(line, sizeof line, f) != nullptr) ++lines;
        benchmark::DoNotOptimize(lines);
        std::fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * kStreamBytes);
}
void FreadZlibc(benchmark::State& state) {
    readFile();
    char block[1000];
    for (auto _ : state) {
        zlibc::FILE* f = zlibc::fopen(kReadPath, "r");
        if (f == nullptr) return state.SkipWithError("fopen");
        std::size_t total = 0;
        // The loop stops at the first fread that returns zero; the last nonzero read can be
        // shorter than the 1000-byte block.
        for (std::size_t n; (n = zlibc::fread(block, 1, sizeof block, f)) > 0;) total += n;
        benchmark::DoNotOptimize(total);
        zlibc::fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * kStreamBytes);
}
void FreadGlibc(benchmark::State& state) {
    const std::string& path = readFile();
    char block[1000];
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) return state.SkipWithError("fopen");
        std::size_t total = 0;
        for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) total += n;
        benchmark::DoNotOptimize(total);
        std::fclose(f);
    }
    state.SetBytesProcessed(state.iterations() * kStreamBytes);
}

BENCHMARK(SnprintfIntZlibc);
BENCHMARK(SnprintfIntGlibc);
BENCHMARK(SnprintfStringZlibc);
BENCHMARK(SnprintfStringGlibc);
BENCHMARK(SnprintfDoubleZlibc)->DenseRange(0, 3);
BENCHMARK(SnprintfDoubleGlibc)->DenseRange(0, 3);
BENCHMARK(Dtoa)->Arg(0)->Arg(2)->Arg(3);
BENCHMARK(DtoaBuffered)->Arg(0)->Arg(2)->Arg(3);
BENCHMARK(ToChars)->Arg(0)->Arg(2)->Arg(3);
BENCHMARK(FwriteZlibc);
BENCHMARK(FwriteGlibc);
BENCHMARK(FgetcZlibc);
BENCHMARK(FgetcGlibc);
BENCHMARK(FgetsZlibc);
BENCHMARK(FgetsGlibc);
BENCHMARK(FreadZlibc);
BENCHMARK(FreadGlibc);

}  // namespace

int main(int argc, char** argv) {
    // The write cases and readFile put their files under /tmp, so the directory must exist before
    // any case runs.
    std::filesystem::create_directories(zbench::sandboxRoot() + "/tmp");
    simhost::setDebugQuiet(true);
    // This adds five repetitions unless the command line names a count, so each ratio below is the
    // median of five per-repetition ratios.
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("snprintf %d zlibc / glibc", "SnprintfIntZlibc", "SnprintfIntGlibc");
    reporter.printRatio("snprintf %s zlibc / glibc", "SnprintfStringZlibc", "SnprintfStringGlibc");
    // The names built here, such as "SnprintfDoubleZlibc/2", match those that DenseRange
    // registers; printRatio prints nothing for a pair that a filter kept from running.
    for (int k = 0; k < 4; ++k)
        reporter.printRatio(std::string("snprintf ") + kFormats[k] + " zlibc / glibc",
                            "SnprintfDoubleZlibc/" + std::to_string(k), "SnprintfDoubleGlibc/" + std::to_string(k));
    // "0", "2" and "3" are the Arg values registered for Dtoa, DtoaBuffered and ToChars.
    for (const char* mode : {"0", "2", "3"})
        reporter.printRatio(std::string("dtoa mode ") + mode + " / std::to_chars", std::string("Dtoa/") + mode,
                            std::string("ToChars/") + mode);
    for (const char* mode : {"0", "2", "3"})
        reporter.printRatio(std::string("dtoa into a caller's block, mode ") + mode + " / std::to_chars",
                            std::string("DtoaBuffered/") + mode, std::string("ToChars/") + mode);
    // Each op yields both case names, for example "FgetsZlibc" and "FgetsGlibc".
    for (const char* op : {"Fwrite", "Fgetc", "Fgets", "Fread"})
        reporter.printRatio(std::string(op) + " zlibc / glibc", std::string(op) + "Zlibc", std::string(op) + "Glibc");
    benchmark::Shutdown();
    return 0;
}
