// QPI decoding of a 1024 x 1024 palette picture against libpng decoding the same picture as an
// 8-bit palette PNG (both to RGBA), and the range decoder's binary decisions per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "encoders/benchpictures.h"
#include "encoders/rangeencoder.h"
#include "engine/MemReader.h"
#include "imagecodecs/codec.h"
#include "imagecodecs/rangecoder.h"
#include "ratio_reporter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using qovbench::kSide;

Bytes picture(int colours) { return qovbench::qpiIndices(colours); }
Bytes palette(int colours) { return qovbench::qpiPalette(colours); }
Bytes qpiFile(int colours) { return qovbench::qpiFile(picture(colours), colours); }

// Takes the first colours RGB triples of the palette as a 3-byte-per-entry colormap, the layout
// PNG_FORMAT_RGB_COLORMAP expects.
Bytes pngFile(int colours) {
    Bytes rgb = palette(colours), colormap;
    for (int k = 0; k < colours; ++k) colormap.insert(colormap.end(), rgb.begin() + 3 * k, rgb.begin() + 3 * k + 3);
    Bytes indices = picture(colours);
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = png.height = kSide;
    png.format = PNG_FORMAT_RGB_COLORMAP;
    png.colormap_entries = static_cast<png_uint_32>(colours);
    png_alloc_size_t size = 0;
    // With a null buffer the call only reports the needed size; the second call writes into a
    // buffer of that size, then out is trimmed to the bytes actually written.
    png_image_write_to_memory(&png, nullptr, &size, 0, indices.data(), 0, colormap.data());
    Bytes out(size);
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, indices.data(), 0, colormap.data())) std::abort();
    out.resize(size);
    return out;
}

// Sends descriptor 2 to /dev/null while it lives (the decoder's diagnostics), then restores it.
class QuietStderr {
public:
    // Flushes first so text already buffered goes to the real stderr; if /dev/null cannot be
    // opened, descriptor 2 is left unchanged.
    QuietStderr() {
        std::fflush(stderr);
        saved_ = dup(2);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 2);
            close(null);
        }
    }
    // Flushes again so text buffered while quiet goes to /dev/null rather than to the restored
    // stream.
    ~QuietStderr() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
        }
    }
    // Copying is deleted so the saved descriptor is restored and closed once.
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_;
};

void BM_QpiDecode1024(benchmark::State& state) {
    const int colours = static_cast<int>(state.range(0));
    Bytes file = qpiFile(colours);
    Bytes rgba(std::size_t{kSide} * kSide * 4);
    const QuietStderr quiet;
    for (auto _ : state) {
        // A fresh reader each iteration so every decode starts from the same position; the first 8
        // bytes are skipped before QpiBirth reads.
        MemReader reader(file.data(), static_cast<int>(file.size()));
        reader.Seek(8);
        void* handle = QpiBirth(MemoryManager::S(true), &reader);
        unsigned w, h;
        if (!QpiGetWH(handle, &w, &h) || !QpiGetRGB(handle, rgba.data())) state.SkipWithError("decode failed");
        QpiDeath(handle);
        benchmark::DoNotOptimize(rgba.data());
    }
    // The encoded size, reported so the two formats' file sizes can be compared beside their
    // speed.
    state.counters["bytes"] = static_cast<double>(file.size());
    // Items are decoded pixels, 1048576 per iteration at 1024 x 1024.
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
// 8 and 64 colours; main pairs each with the PNG run of the same argument.
BENCHMARK(BM_QpiDecode1024)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_PngPaletteDecode1024(benchmark::State& state) {
    const int colours = static_cast<int>(state.range(0));
    Bytes file = pngFile(colours);
    Bytes rgba(std::size_t{kSide} * kSide * 4);
    for (auto _ : state) {
        png_image png;
        std::memset(&png, 0, sizeof png);
        png.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&png, file.data(), file.size())) state.SkipWithError("png");
        // The format is set after begin_read so libpng expands the palette to RGBA, the same
        // output QPI produces.
        png.format = PNG_FORMAT_RGBA;
        if (!png_image_finish_read(&png, nullptr, rgba.data(), 0, nullptr)) state.SkipWithError("png");
        benchmark::DoNotOptimize(rgba.data());
    }
    state.counters["bytes"] = static_cast<double>(file.size());
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
BENCHMARK(BM_PngPaletteDecode1024)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

// Adaptive binary decisions from 16 models, skewed towards 0.
void BM_RangeBinaryDecisions(benchmark::State& state) {
    constexpr int kDecisions = 1 << 20;
    std::mt19937 random(3);
    std::vector<int> bits(kDecisions);
    // A bit is 1 when the draw is divisible by 5, about one decision in five.
    for (auto& b : bits) b = random() % 5 == 0;
    qovenc::RangeEncoder encoder;
    std::uint16_t models[16][2];
    // Models start at 1 and 1 here and again before each decode; the decoder must adapt exactly as
    // the encoder did, or it would read different bits.
    for (auto& m : models) m[0] = m[1] = 1;
    // i & 15 cycles through the 16 models, so each sees every sixteenth decision.
    for (int i = 0; i < kDecisions; ++i) encoder.encodeBinaryAdaptive(models[i & 15], bits[static_cast<std::size_t>(i)]);
    Bytes stream = encoder.finish();
    for (auto _ : state) {
        for (auto& m : models) m[0] = m[1] = 1;
        qov::RangeDecoder rc{};
        qov::rcDecodeStart(stream.data(), static_cast<int>(stream.size()), qov::kRcNewStream, &rc);
        std::uint32_t ones = 0;
        for (int i = 0; i < kDecisions; ++i) ones += qov::rcDecodeBinaryAdaptive(models[i & 15], &rc);
        benchmark::DoNotOptimize(ones);
    }
    state.SetItemsProcessed(state.iterations() * kDecisions);
}
BENCHMARK(BM_RangeBinaryDecisions)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Pairs "BM_QpiDecode1024/8" with "BM_PngPaletteDecode1024/8", then the same for 64.
    for (const char* colours : {"8", "64"})
        reporter.printRatio(std::string("QPI / libpng decode time ratio, ") + colours + " colours",
                            std::string("BM_QpiDecode1024/") + colours,
                            std::string("BM_PngPaletteDecode1024/") + colours);
    benchmark::Shutdown();
    return 0;
}
