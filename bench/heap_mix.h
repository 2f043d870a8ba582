// The heap benchmarks' malloc/free mix: sizes 8..4096 from a fixed table, 512 live slots, each
// iteration freeing one slot and refilling it.
#pragma once

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "ratio_reporter.h"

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

}  // namespace heapmix
