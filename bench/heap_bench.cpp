// The heap against glibc's malloc on a malloc/free mix of sizes 8..4096, with one, two and four
// threads on one heap. Prints the time ratio heap / glibc per thread count after the run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "heap_mix.h"
#include "memorymanagement/DlmallocWrapper.h"
#include "memorymanagement/WindowsServices.h"

namespace {

namespace win = Zephrin::Platform::WindowsServices;

// One gigabyte of address space, reserved once; benchMoreCore commits and decommits inside it.
constexpr std::size_t kSpace = std::size_t{1} << 30;
char* gBase = nullptr;
std::size_t gUsed = 0;

// Behaves like sbrk over gBase: zero returns the current top, a positive n commits n bytes and
// returns the old top, and a negative n shrinks by at most gUsed, e.g. gUsed 4096 and n = -8192
// leave gUsed 0.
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
    // The static initializer reserves the space before the heap is created, on first use only, and
    // aborts if reservation fails.
    static DlmallocWrapper h = [] {
        gBase = static_cast<char*>(win::reserve(kSpace));
        if (gBase == nullptr) std::abort();
        return DlmallocWrapper(DlmallocWrapperImpl::create(benchMoreCore));
    }();
    return h;
}

void BM_Heap(benchmark::State& state) {
    DlmallocWrapper& h = heap();
    heapmix::mix(state, [&h](std::size_t n) { return h.malloc(n); }, [&h](void* p) { h.free(p); });
}

void BM_Glibc(benchmark::State& state) {
    heapmix::mix(state, [](std::size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
}

// Real time, since per-thread CPU time would hide contention on the shared heap.
BENCHMARK(BM_Heap)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_Glibc)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Builds names such as "BM_Heap/real_time/threads:2", the form the registrations above
    // produce.
    for (const std::string threads : {"threads:1", "threads:2", "threads:4"})
        reporter.printRatio("heap / glibc time ratio, " + threads, "BM_Heap/real_time/" + threads,
                            "BM_Glibc/real_time/" + threads);
    benchmark::Shutdown();
    return 0;
}
