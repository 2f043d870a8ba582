// Two small platform services against their anchors, measured in the same run: 10,000 host names
// to ASCII against ICU's UTS #46 nameToASCII, and object pool get/release against glibc's
// malloc/free (batches of 64 objects of 48 bytes).
#include <benchmark/benchmark.h>
#include <unicode/uidna.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_names.h"
#include "ratio_reporter.h"
#include "services/Idn.h"
#include "services/ObjectAllocator.h"

using namespace Zephrin::Platform;

namespace {

// Built once on first use; resize keeps exactly 10,000 names (cutting extras or padding with empty
// names), so the 10,000 items each iteration reports match the names actually converted.
const std::vector<std::u16string>& names() {
    static const std::vector<std::u16string> all = [] {
        std::vector<std::u16string> n = ztest::hostNames(10000, 2024);
        n.resize(10000);
        return n;
    }();
    return all;
}

// Each iteration converts every name into a 512-byte buffer; keeping both the length and the
// buffer from the optimizer keeps the call from being dropped.
void IdnOurs(benchmark::State& state) {
    char out[512];
    for (auto _ : state) {
        for (const std::u16string& name : names()) {
            // char16_t and std::uint16_t have the same size, so the UTF-16 code units pass through
            // unchanged.
            const unsigned n = idnToAscii(reinterpret_cast<const std::uint16_t*>(name.data()),
                                          static_cast<unsigned>(name.size()), out, sizeof out);
            benchmark::DoNotOptimize(n);
            benchmark::DoNotOptimize(out);
        }
    }
    // Items count names: 3 iterations report 30,000.
    state.SetItemsProcessed(state.iterations() * 10000);
}

// The UTS #46 instance is opened before the timed loop and closed after it, so only nameToASCII
// itself is measured.
void IdnIcu(benchmark::State& state) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* icu = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    UChar out[512];
    for (auto _ : state) {
        for (const std::u16string& name : names()) {
            UIDNAInfo info = UIDNA_INFO_INITIALIZER;
            // ICU calls do nothing if the status already holds an error, so it is reset before
            // each name.
            status = U_ZERO_ERROR;
            const int n = uidna_nameToASCII(icu, name.data(), static_cast<int>(name.size()), out, 512, &info, &status);
            benchmark::DoNotOptimize(n);
            benchmark::DoNotOptimize(out);
        }
    }
    uidna_close(icu);
    state.SetItemsProcessed(state.iterations() * 10000);
}

constexpr int kBatch = 64;
constexpr unsigned kObjectSize = 48;

// The pool is made outside the timed loop; each iteration holds all 64 objects at once before
// releasing any, mirroring the malloc anchor below.
void PoolOurs(benchmark::State& state) {
    ObjectAllocator* pool = ObjectAllocator::create(kObjectSize, kBatch);
    void* objects[kBatch];
    for (auto _ : state) {
        for (void*& o : objects) {
            o = pool->getObject();
            benchmark::DoNotOptimize(o);
        }
        for (void* o : objects) pool->releaseObject(o);
        // Forces pending writes to count, so the get and release loops cannot be merged away.
        benchmark::ClobberMemory();
    }
    pool->collect();
    // Items count objects: 2 iterations report 128.
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void PoolMalloc(benchmark::State& state) {
    void* objects[kBatch];
    for (auto _ : state) {
        for (void*& o : objects) {
            o = std::malloc(kObjectSize);
            benchmark::DoNotOptimize(o);
        }
        for (void* o : objects) std::free(o);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

}  // namespace

BENCHMARK(IdnOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(IdnIcu)->Unit(benchmark::kMicrosecond);
BENCHMARK(PoolOurs);
BENCHMARK(PoolMalloc);

// The ratio names must match the registered benchmark names exactly.
int main(int argc, char** argv) {
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios, ours / anchor (IDN goal at most 1; pools goal at most 0.5):\n");
    reporter.printRatio("idnToAscii / uidna_nameToASCII", "IdnOurs", "IdnIcu");
    reporter.printRatio("pool get+release / malloc+free", "PoolOurs", "PoolMalloc");
    benchmark::Shutdown();
    return 0;
}
