// The heap against glibc's malloc on a malloc/free mix of sizes 8..4096, with one and two
// threads on one heap. Prints the time ratio heap / glibc per thread count after the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "memorymanagement/DlmallocWrapper.h"
#include "memorymanagement/WindowsServices.h"

namespace {

namespace win = Zephrin::Platform::WindowsServices;

constexpr std::size_t kSpace = std::size_t{1} << 30;
char* gBase = nullptr;
std::size_t gUsed = 0;

void* benchMoreCore(std::ptrdiff_t n) {
    if (n == 0) return gBase + gUsed;
    if (n > 0) {
        if (gUsed + static_cast<std::size_t>(n) > kSpace || !win::commit(gBase + gUsed, static_cast<std::size_t>(n)))
            return moreCoreFailure();
        char* old = gBase + gUsed;
        gUsed += static_cast<std::size_t>(n);
        return old;
    }
    const std::size_t m = static_cast<std::size_t>(-n) < gUsed ? static_cast<std::size_t>(-n) : gUsed;
    gUsed -= m;
    win::decommit(gBase + gUsed, m);
    return gBase + gUsed;
}

DlmallocWrapper& heap() {
    static DlmallocWrapper h = [] {
        gBase = static_cast<char*>(win::reserve(kSpace));
        if (gBase == nullptr) std::abort();
        return DlmallocWrapper(DlmallocWrapperImpl::create(benchMoreCore));
    }();
    return h;
}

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

void BM_Heap(benchmark::State& state) {
    DlmallocWrapper& h = heap();
    mix(state, [&h](std::size_t n) { return h.malloc(n); }, [&h](void* p) { h.free(p); });
}

void BM_Glibc(benchmark::State& state) {
    mix(state, [](std::size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
}

BENCHMARK(BM_Heap)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Glibc)->Threads(1)->Threads(2)->UseRealTime();

// Keeps each run's time per iteration to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void printRatios() const {
        for (const char* threads : {"threads:1", "threads:2"}) {
            const auto h = times_.find(std::string("BM_Heap/real_time/") + threads);
            const auto g = times_.find(std::string("BM_Glibc/real_time/") + threads);
            if (h != times_.end() && g != times_.end() && g->second > 0)
                std::printf("heap / glibc time ratio, %s: %.2f\n", threads, h->second / g->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
