// The main heap's front end (zephrinMalloc/zephrinFree) against glibc's malloc on the heap
// benchmark's mix (sizes 8..4096, 512 live slots), and allocateAlignedMemory(65536) from the
// 64 KB pool against aligned_alloc. Prints the time ratios front end / glibc after the run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "heap_mix.h"
#include "memorymanagement/Memory.h"
#include "memorymanagement/ZephrinMalloc.h"

namespace {

void BM_FrontEnd(benchmark::State& state) {
    heapmix::mix(state, [](std::size_t n) { return zephrinMalloc(n); }, [](void* p) { zephrinFree(p); });
}

void BM_Glibc(benchmark::State& state) {
    heapmix::mix(state, [](std::size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
}

// One 64 KB zero-filled block taken and given back per iteration, with one byte written so the
// block is really used.
void BM_Aligned64K(benchmark::State& state) {
    for (auto _ : state) {
        auto* block = static_cast<char*>(Zephrin::Platform::allocateAlignedMemory(65536, 65536));
        block[0] = 1;
        benchmark::DoNotOptimize(block);
        Zephrin::Platform::freeAlignedMemory(block);
    }
    state.SetItemsProcessed(state.iterations());
}

// The same with glibc: aligned_alloc and a memset for the zero fill the pool guarantees.
void BM_AlignedAlloc64K(benchmark::State& state) {
    for (auto _ : state) {
        auto* block = static_cast<char*>(std::aligned_alloc(65536, 65536));
        std::memset(block, 0, 65536);
        block[0] = 1;
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FrontEnd)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Glibc)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Aligned64K)->UseRealTime();
BENCHMARK(BM_AlignedAlloc64K)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("zephrinMalloc / glibc time ratio, threads:1", "BM_FrontEnd/real_time/threads:1",
                        "BM_Glibc/real_time/threads:1");
    reporter.printRatio("zephrinMalloc / glibc time ratio, threads:2", "BM_FrontEnd/real_time/threads:2",
                        "BM_Glibc/real_time/threads:2");
    reporter.printRatio("allocateAlignedMemory(65536) / aligned_alloc time ratio", "BM_Aligned64K/real_time",
                        "BM_AlignedAlloc64K/real_time");
    benchmark::Shutdown();
    return 0;
}
