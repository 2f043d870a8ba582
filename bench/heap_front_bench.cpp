// The main heap's front end (zephrinMalloc/zephrinFree) against glibc's malloc on the heap
// benchmark's mix (sizes 8..4096, 512 live slots per thread, blocks written) at one, two and four
// threads, the mostly-small mix (5% of the blocks 1..8 KB, the rest 8 B..1 KB, 1024 live slots)
// against glibc at one, two and four threads, against mimalloc at one thread (loaded with dlopen, so it replaces no one's malloc),
// and allocateAlignedMemory(65536) from the 64 KB pool against aligned_alloc. Prints the time
// ratios after the run.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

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

void BM_FrontEndMostlySmall(benchmark::State& state) {
    heapmix::mix(
        state, [](std::size_t n) { return zephrinMalloc(n); }, [](void* p) { zephrinFree(p); },
        heapmix::mostlySmallSizes(), 1024);
}

void BM_GlibcMostlySmall(benchmark::State& state) {
    heapmix::mix(
        state, [](std::size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); },
        heapmix::mostlySmallSizes(), 1024);
}

// mimalloc's own entry points from its shared library, opened locally: its malloc and free stay
// out of the program's symbol scope, so glibc stays the anchor above.
struct Mimalloc {
    void* (*malloc)(std::size_t) = nullptr;
    void (*free)(void*) = nullptr;
};
const Mimalloc& mimalloc() {
    static const Mimalloc m = [] {
        Mimalloc found;
        if (void* library = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL)) {
            found.malloc = reinterpret_cast<void* (*)(std::size_t)>(dlsym(library, "mi_malloc"));
            found.free = reinterpret_cast<void (*)(void*)>(dlsym(library, "mi_free"));
        }
        return found;
    }();
    return m;
}

void BM_Mimalloc(benchmark::State& state) {
    const Mimalloc& m = mimalloc();
    if (m.malloc == nullptr || m.free == nullptr) {
        state.SkipWithError("libmimalloc.so.2 not found (libmimalloc-dev)");
        for (auto _ : state) {
        }
        return;
    }
    heapmix::mix(state, [&m](std::size_t n) { return m.malloc(n); }, [&m](void* p) { m.free(p); });
}

// 64 KB zero-filled blocks from the pool: eight stay live and each iteration gives back the oldest
// and takes a new one (one byte written), so what is timed is finding an aligned block, not a
// heap growing and trimming around a single one.
void BM_Aligned64K(benchmark::State& state) {
    char* live[8] = {};
    unsigned i = 0;
    for (auto _ : state) {
        char*& slot = live[i++ % 8];
        if (slot != nullptr) Zephrin::Platform::freeAlignedMemory(slot);
        slot = static_cast<char*>(Zephrin::Platform::allocateAlignedMemory(65536, 65536));
        slot[0] = 1;
        benchmark::DoNotOptimize(slot);
    }
    for (char* p : live)
        if (p != nullptr) Zephrin::Platform::freeAlignedMemory(p);
    state.SetItemsProcessed(state.iterations());
}

// The same with glibc: aligned_alloc and a memset for the zero fill the pool guarantees.
void BM_AlignedAlloc64K(benchmark::State& state) {
    char* live[8] = {};
    unsigned i = 0;
    for (auto _ : state) {
        char*& slot = live[i++ % 8];
        std::free(slot);
        slot = static_cast<char*>(std::aligned_alloc(65536, 65536));
        std::memset(slot, 0, 65536);
        slot[0] = 1;
        benchmark::DoNotOptimize(slot);
    }
    for (char* p : live) std::free(p);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FrontEnd)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_Glibc)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_FrontEndMostlySmall)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_GlibcMostlySmall)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_Mimalloc)->Threads(1)->UseRealTime();
BENCHMARK(BM_Aligned64K)->UseRealTime();
BENCHMARK(BM_AlignedAlloc64K)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const std::string threads : {"threads:1", "threads:2", "threads:4"})
        reporter.printRatio("zephrinMalloc / glibc time ratio, " + threads, "BM_FrontEnd/real_time/" + threads,
                            "BM_Glibc/real_time/" + threads);
    for (const std::string threads : {"threads:1", "threads:2", "threads:4"})
        reporter.printRatio("zephrinMalloc / glibc time ratio, mostly small with 5% 1-8 KB, " + threads,
                            "BM_FrontEndMostlySmall/real_time/" + threads, "BM_GlibcMostlySmall/real_time/" + threads);
    reporter.printRatio("zephrinMalloc / mimalloc time ratio, threads:1", "BM_FrontEnd/real_time/threads:1",
                        "BM_Mimalloc/real_time/threads:1");
    reporter.printRatio("allocateAlignedMemory(65536) / aligned_alloc time ratio", "BM_Aligned64K/real_time",
                        "BM_AlignedAlloc64K/real_time");
    benchmark::Shutdown();
    return 0;
}
