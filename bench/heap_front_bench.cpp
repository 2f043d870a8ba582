// The main heap's front end (zephrinMalloc/zephrinFree) against glibc's malloc on the heap
// benchmark's mix (sizes 8..4096, 512 live slots), and allocateAlignedMemory(65536) from the
// 64 KB pool against aligned_alloc. Prints the time ratios front end / glibc after the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "memorymanagement/Memory.h"
#include "memorymanagement/ZephrinMalloc.h"

namespace {

const std::vector<std::size_t>& sizes() {
    static const std::vector<std::size_t> table = [] {
        std::mt19937 rng(42);
        std::vector<std::size_t> t(4096);
        for (auto& s : t) s = 8 + rng() % (4096 - 8 + 1);
        return t;
    }();
    return table;
}

template <typename Malloc, typename Free>
void mix(benchmark::State& state, Malloc allocate, Free release) {
    const auto& table = sizes();
    std::vector<void*> slots(512, nullptr);
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
    for (auto _ : state) {
        void*& slot = slots[i % slots.size()];
        release(slot);
        slot = allocate(table[i % table.size()]);
        benchmark::DoNotOptimize(slot);
        ++i;
    }
    for (void* p : slots) release(p);
    state.SetItemsProcessed(state.iterations());
}

void BM_FrontEnd(benchmark::State& state) {
    mix(state, [](std::size_t n) { return zephrinMalloc(n); }, [](void* p) { zephrinFree(p); });
}

void BM_Glibc(benchmark::State& state) {
    mix(state, [](std::size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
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

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void printRatio(const char* label, const std::string& ours, const std::string& theirs) const {
        const auto o = times_.find(ours);
        const auto t = times_.find(theirs);
        if (o != times_.end() && t != times_.end() && t->second > 0)
            std::printf("%s: %.2f\n", label, o->second / t->second);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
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
