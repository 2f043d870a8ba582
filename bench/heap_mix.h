// The heap benchmarks' malloc/free mixes: sizes from a fixed table, a fixed number of live slots
// per thread, each iteration freeing one slot and refilling it. Every block is written when it is
// taken (its first and last words) and read before it is given back, as a program uses its blocks.
// The uniform mix: sizes 8..4096, 512 slots. The mostly-small mix: 5% of the blocks 1..8 KB and
// the rest 8 B..1 KB, 1024 slots.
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

inline const std::vector<std::size_t>& mostlySmallSizes() {
    static const std::vector<std::size_t> table = [] {
        std::mt19937 rng(41);
        std::vector<std::size_t> t(4096);
        for (auto& s : t) s = rng() % 20 == 0 ? 1024 + rng() % (8192 - 1024 + 1) : 8 + rng() % (1024 - 8 + 1);
        return t;
    }();
    return table;
}

template <typename Malloc, typename Free>
void mix(benchmark::State& state, Malloc allocate, Free release, const std::vector<std::size_t>& table = sizes(),
         std::size_t live = 512) {
    struct Slot {
        unsigned char* block;
        std::size_t size;
    };
    std::vector<Slot> slots(live, Slot{nullptr, 0});
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
    std::size_t seen = 0;
    for (auto _ : state) {
        Slot& slot = slots[i % slots.size()];
        if (slot.block != nullptr) seen += slot.block[0] + slot.block[slot.size - 1];
        release(slot.block);
        slot.size = table[i % table.size()];
        slot.block = static_cast<unsigned char*>(allocate(slot.size));
        slot.block[0] = static_cast<unsigned char>(i);
        slot.block[slot.size - 1] = static_cast<unsigned char>(i >> 8);
        ++i;
    }
    for (Slot& s : slots) release(s.block);
    benchmark::DoNotOptimize(seen);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace heapmix
