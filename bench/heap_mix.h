// The heap benchmarks' common parts: the malloc/free mix (sizes 8..4096 from a fixed table, 512
// live slots, each iteration freeing one slot and refilling it) and a reporter that prints time
// ratios of two runs after the benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace heapmix {

inline const std::vector<std::size_t>& sizes() {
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

// Keeps each run's time per iteration to print ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    // Prints "<label>: <time of ours / time of theirs>" when both ran.
    void printRatio(const std::string& label, const std::string& ours, const std::string& theirs) const {
        const auto o = times_.find(ours);
        const auto t = times_.find(theirs);
        if (o != times_.end() && t != times_.end() && t->second > 0)
            std::printf("%s: %.2f\n", label.c_str(), o->second / t->second);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace heapmix
