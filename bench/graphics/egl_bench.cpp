// The EGL front-end at log level 0, each beside its anchor measured in the same run:
// eglCopyBuffers of a 480 x 800 RGB565 pbuffer against memcpy of the rows; the ARGB8888 copy
// against RasterARGB8888ToRGB565Copy alone; eglGetCurrentContext against glibc's
// pthread_getspecific; the text engine's per-draw switch and restore (two eglMakeCurrent with
// front-end objects) against eight glibc thread-specific calls.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../ratio_reporter.h"
#include "gfxkit/Kit.h"
#include "graphics/EglFrontEnd.h"
#include "graphics/Raster.h"
#include "quemo/log.h"

namespace {

constexpr int kWidth = 480, kHeight = 800;

EGLConfig cfg(int id) { return reinterpret_cast<EGLConfig>(static_cast<std::uintptr_t>(id)); }

EGLDisplay display() {
    static EGLDisplay d = [] {
        hollowreed::quemo::setLogLevel(0);
        simgfxkit::installInFrontEnd();
        const GraphicsOptions options{};
        initializeGraphics(&options);
        EGLDisplay made = eglGetDisplay(0xFF);
        eglInitialize(made, nullptr, nullptr);
        eglBindAPI(EGL_OPENVG_API);  // front-end 16-bit pbuffers are refused under OpenGL
        return made;
    }();
    return d;
}

struct Target {
    std::vector<std::uint16_t> pixels = std::vector<std::uint16_t>(static_cast<std::size_t>(kWidth) * kHeight);
    NativePixmapDescriptor d{};
    Target() {
        d.format = 0xC5;
        d.width = kWidth;
        d.height = kHeight;
        d.pitch = kWidth * 2;
        d.pixels = pixels.data();
    }
};

void setBytes(benchmark::State& state, std::size_t perIteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * perIteration));
}

// eglCopyBuffers of a 480 x 800 front-end pbuffer of the config into an RGB565 pixmap.
void copyBuffers(benchmark::State& state, int config) {
    EGLDisplay d = display();
    const EGLint size[] = {EGL_WIDTH, kWidth, EGL_HEIGHT, kHeight, EGL_NONE};
    EGLSurface s = eglCreatePbufferSurface(d, cfg(config), size);
    Target t;
    for (auto _ : state) {
        eglCopyBuffers(d, s, &t.d);
        benchmark::ClobberMemory();
    }
    eglDestroySurface(d, s);
    setBytes(state, t.pixels.size() * 2);
}

void CopyBuffers565(benchmark::State& state) { copyBuffers(state, 1); }

void MemcpyRows565(benchmark::State& state) {
    std::vector<std::uint16_t> src(static_cast<std::size_t>(kWidth) * kHeight, 0x1234);
    Target t;
    for (auto _ : state) {
        for (int y = 0; y < kHeight; ++y)
            std::memcpy(t.pixels.data() + static_cast<std::size_t>(y) * kWidth,
                        src.data() + static_cast<std::size_t>(y) * kWidth, kWidth * 2);
        benchmark::ClobberMemory();
    }
    setBytes(state, t.pixels.size() * 2);
}

void CopyBuffers8888(benchmark::State& state) { copyBuffers(state, 3); }

void RasterConvert8888(benchmark::State& state) {
    std::vector<std::uint32_t> src(static_cast<std::size_t>(kWidth) * kHeight, 0xFF123456u);
    Target t;
    for (auto _ : state) {
        RasterARGB8888ToRGB565Copy(src.data(), kWidth, 0, t.pixels.data(), kWidth, 0, kWidth, kHeight);
        benchmark::ClobberMemory();
    }
    setBytes(state, t.pixels.size() * 2);
}

// A front-end context current on two front-end pbuffers, as the text engine leaves it.
struct Current {
    EGLSurface page, glyphs;
    EGLContext pageContext, glyphContext;
    Current() {
        EGLDisplay d = display();
        const EGLint size[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
        page = eglCreatePbufferSurface(d, cfg(3), size);
        glyphs = eglCreatePbufferSurface(d, cfg(3), size);
        pageContext = eglCreateContext(d, cfg(3), nullptr, nullptr);
        glyphContext = eglCreateContext(d, cfg(3), nullptr, nullptr);
        eglMakeCurrent(d, page, page, pageContext);
    }
    ~Current() {
        EGLDisplay d = display();
        eglMakeCurrent(d, nullptr, nullptr, nullptr);
        eglDestroyContext(d, pageContext);
        eglDestroyContext(d, glyphContext);
        eglDestroySurface(d, page);
        eglDestroySurface(d, glyphs);
    }
};

void GetCurrentContext(benchmark::State& state) {
    Current current;
    for (auto _ : state) benchmark::DoNotOptimize(eglGetCurrentContext());
}

pthread_key_t anchorKey() {
    static pthread_key_t key = [] {
        pthread_key_t k;
        pthread_key_create(&k, nullptr);
        pthread_setspecific(k, &k);
        return k;
    }();
    return key;
}

void PthreadGetspecific(benchmark::State& state) {
    const pthread_key_t key = anchorKey();
    for (auto _ : state) benchmark::DoNotOptimize(pthread_getspecific(key));
}

// The per-draw switch: the glyph context made current, then the page's state restored.
void SwitchAndRestore(benchmark::State& state) {
    Current current;
    EGLDisplay d = display();
    for (auto _ : state) {
        eglMakeCurrent(d, current.glyphs, current.glyphs, current.glyphContext);
        eglMakeCurrent(d, current.page, current.page, current.pageContext);
    }
}

void EightGetspecific(benchmark::State& state) {
    const pthread_key_t key = anchorKey();
    for (auto _ : state)
        for (int i = 0; i < 8; ++i) benchmark::DoNotOptimize(pthread_getspecific(key));
}

}  // namespace

BENCHMARK(CopyBuffers565);
BENCHMARK(MemcpyRows565);
BENCHMARK(CopyBuffers8888);
BENCHMARK(RasterConvert8888);
BENCHMARK(GetCurrentContext);
BENCHMARK(PthreadGetspecific);
BENCHMARK(SwitchAndRestore);
BENCHMARK(EightGetspecific);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Time ratios, ours over the anchor's. Goals: copies 0.9 and 0.95 of the anchor's throughput
    // (time ratios of at most 1.11 and 1.05); the context calls within 3x the anchor's time.
    reporter.printRatio("eglCopyBuffers RGB565 / memcpy rows time ratio", "CopyBuffers565", "MemcpyRows565");
    reporter.printRatio("eglCopyBuffers ARGB8888 / RasterARGB8888ToRGB565Copy time ratio", "CopyBuffers8888",
                        "RasterConvert8888");
    reporter.printRatio("eglGetCurrentContext / pthread_getspecific time ratio", "GetCurrentContext",
                        "PthreadGetspecific");
    reporter.printRatio("two eglMakeCurrent / eight pthread_getspecific time ratio", "SwitchAndRestore",
                        "EightGetspecific");
    benchmark::Shutdown();
    return 0;
}
