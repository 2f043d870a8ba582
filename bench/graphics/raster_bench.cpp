// Raster operations on RGB565 images of 480 x 800 and 1280 x 720, log level 0, each beside its
// anchor measured in the same run: memset (fills), memcpy of the rows (copies), pixman's bilinear
// r5g6b5 composite (stretches) and pixman's OVER of a solid through an a4 mask (masked blend).
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../ratio_reporter.h"
#include "graphics/Raster.h"

namespace {

// The destination image's dimensions in pixels; every benchmark here takes its size from this,
// chosen by the benchmark's argument.
struct Size {
    int width, height;
};
// Argument 0 selects 480 x 800 and argument 1 selects 1280 x 720; main relies on this order when
// it turns the "/0" and "/1" name suffixes into labels.
constexpr Size kSizes[] = {{480, 800}, {1280, 720}};
// Inset runs start at column kMargin / 2 = 8 and span width - 16 pixels, e.g. 464 of 480 or 1264
// of 1280.
constexpr int kMargin = 16;  // the narrower rectangle leaves 8 pixels on each side

// state.range(0) is used directly as the index, so only the arguments 0 and 1 registered by sizes
// are meaningful.
Size sizeOf(const benchmark::State& state) { return kSizes[state.range(0)]; }

// Throughput is bytes per iteration times the iteration count, so a benchmark and its anchor must
// pass the same byte count for their ratio to compare like with like; call it after the loop, when
// iterations() is final.
void setBytes(benchmark::State& state, std::size_t bytesPerIteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesPerIteration));
    state.SetLabel(std::to_string(sizeOf(state).width) + "x" + std::to_string(sizeOf(state).height));
}

// ---- Fill ----------------------------------------------------------------------------------------
void FillFull(benchmark::State& state) {
    const Size s = sizeOf(state);
    std::vector<std::uint16_t> img(static_cast<std::size_t>(s.width) * s.height);
    for (auto _ : state) {
        // The whole image, so the byte count below is width x height x 2, e.g. 480 x 800 x 2 =
        // 768000.
        RasterFillC16(img.data(), s.width, 0, s.width, s.height, 0x1234);
        benchmark::ClobberMemory();
    }
    setBytes(state, img.size() * 2);
}
void MemsetFull(benchmark::State& state) {
    const Size s = sizeOf(state);
    std::vector<std::uint16_t> img(static_cast<std::size_t>(s.width) * s.height);
    for (auto _ : state) {
        // memset can only repeat one byte, so the anchor writes the same number of bytes but the
        // pixel 0x1212 rather than 0x1234.
        std::memset(img.data(), 0x12, img.size() * 2);
        benchmark::ClobberMemory();
    }
    setBytes(state, img.size() * 2);
}
void FillInset(benchmark::State& state) {
    const Size s = sizeOf(state);
    std::vector<std::uint16_t> img(static_cast<std::size_t>(s.width) * s.height);
    for (auto _ : state) {
        // Same image, but the rectangle starts at column 8 and is 16 pixels narrower, so each row
        // has an untouched strip on both sides.
        RasterFillC16(img.data(), s.width, kMargin / 2, s.width - kMargin, s.height, 0x1234);
        benchmark::ClobberMemory();
    }
    // Only the inset span is counted: for 1280 x 720 that is 1264 x 720 x 2 = 1820160 bytes.
    setBytes(state, static_cast<std::size_t>(s.width - kMargin) * s.height * 2);
}
void MemsetInset(benchmark::State& state) {
    const Size s = sizeOf(state);
    std::vector<std::uint16_t> img(static_cast<std::size_t>(s.width) * s.height);
    for (auto _ : state) {
        // The inset rows are not contiguous, so the anchor needs one memset per row, each starting
        // 8 pixels in.
        for (int r = 0; r < s.height; ++r)
            std::memset(img.data() + static_cast<std::size_t>(r) * s.width + kMargin / 2, 0x12,
                        static_cast<std::size_t>(s.width - kMargin) * 2);
        benchmark::ClobberMemory();
    }
    setBytes(state, static_cast<std::size_t>(s.width - kMargin) * s.height * 2);
}

// ---- Copy: one allocation, the source before the destination (rows copied last to first) or
// after it (first to last) -----------------------------------------------------------------------
template <bool kSourceFirst, bool kRaster>
void Copy(benchmark::State& state) {
    const Size s = sizeOf(state);
    const std::size_t n = static_cast<std::size_t>(s.width) * s.height;
    // Source and destination share one vector of 2n pixels, so they are adjacent in memory; the
    // fill value also touches every page before timing.
    std::vector<std::uint16_t> both(2 * n, 0x5555);
    std::uint16_t* src = kSourceFirst ? both.data() : both.data() + n;
    std::uint16_t* dst = kSourceFirst ? both.data() + n : both.data();
    const int w = s.width - kMargin;
    for (auto _ : state) {
        if (kRaster) {
            // The raster copy receives the same rectangle in both layouts; the template flag only
            // changes which half is the source.
            RasterCopyC16(src, s.width, kMargin / 2, dst, s.width, kMargin / 2, w, s.height);
        } else if (kSourceFirst) {
            // r-- > 0 visits rows height - 1 down to 0, the last-to-first order used when the
            // source lies below the destination.
            for (int r = s.height; r-- > 0;)
                std::memcpy(dst + static_cast<std::size_t>(r) * s.width + kMargin / 2,
                            src + static_cast<std::size_t>(r) * s.width + kMargin / 2, static_cast<std::size_t>(w) * 2);
        } else {
            for (int r = 0; r < s.height; ++r)
                std::memcpy(dst + static_cast<std::size_t>(r) * s.width + kMargin / 2,
                            src + static_cast<std::size_t>(r) * s.width + kMargin / 2, static_cast<std::size_t>(w) * 2);
        }
        benchmark::ClobberMemory();
    }
    // For 480 x 800: 464 x 800 x 2 = 742400 bytes per iteration.
    setBytes(state, static_cast<std::size_t>(w) * s.height * 2);
}

// ---- Stretch --------------------------------------------------------------------------------------
// Factor 2: the source is half the destination (up); factor -2: twice the destination (down).
template <int kFactor>
Size sourceOf(Size d) {
    // Factor 2 halves the destination (480 x 800 from 240 x 400); factor -2 doubles it (from 960 x
    // 1600). Both listed sizes are even, so the halving is exact.
    return kFactor > 0 ? Size{d.width / 2, d.height / 2} : Size{d.width * 2, d.height * 2};
}

template <int kFactor>
void Stretch(benchmark::State& state) {
    const Size d = sizeOf(state), s = sourceOf<kFactor>(d);
    std::vector<std::uint16_t> src(static_cast<std::size_t>(s.width) * s.height);
    // An index-derived pattern, so neighbouring source pixels differ and the stretch works on
    // varied data rather than one constant colour.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint16_t>(i * 2654435761u >> 7);
    std::vector<std::uint16_t> dst(static_cast<std::size_t>(d.width) * d.height);
    for (auto _ : state) {
        // The whole source rectangle is stretched onto the whole destination; only destination
        // bytes are counted, so up and down share one byte count.
        RasterStretchBltC16(src.data(), s.width, 0, s.width, s.height, dst.data(), d.width, 0, d.width, d.height);
        benchmark::ClobberMemory();
    }
    setBytes(state, dst.size() * 2);
}

template <int kFactor>
void PixmanStretch(benchmark::State& state) {
    const Size d = sizeOf(state), s = sourceOf<kFactor>(d);
    std::vector<std::uint16_t> src(static_cast<std::size_t>(s.width) * s.height);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint16_t>(i * 2654435761u >> 7);
    std::vector<std::uint16_t> dst(static_cast<std::size_t>(d.width) * d.height);
    // pixman wraps the vectors' storage with strides in bytes (width x 2); the vectors must
    // outlive both images.
    pixman_image_t* si = pixman_image_create_bits(PIXMAN_r5g6b5, s.width, s.height,
                                                  reinterpret_cast<std::uint32_t*>(src.data()), s.width * 2);
    pixman_image_t* di = pixman_image_create_bits(PIXMAN_r5g6b5, d.width, d.height,
                                                  reinterpret_cast<std::uint32_t*>(dst.data()), d.width * 2);
    pixman_transform_t t;
    // pixman's transform maps destination coordinates to source ones, so the scale is source over
    // destination: 0.5 for up, 2 for down.
    pixman_transform_init_scale(&t, pixman_double_to_fixed(static_cast<double>(s.width) / d.width),
                                pixman_double_to_fixed(static_cast<double>(s.height) / d.height));
    pixman_image_set_transform(si, &t);
    pixman_image_set_filter(si, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    // PAD repeat clamps samples that fall past the edge to the edge pixels instead of reading
    // outside the image.
    pixman_image_set_repeat(si, PIXMAN_REPEAT_PAD);
    for (auto _ : state) {
        // SRC overwrites the destination without blending, matching a plain stretch copy.
        pixman_image_composite32(PIXMAN_OP_SRC, si, nullptr, di, 0, 0, 0, 0, 0, 0, d.width, d.height);
        benchmark::ClobberMemory();
    }
    pixman_image_unref(si);
    pixman_image_unref(di);
    setBytes(state, dst.size() * 2);
}

// ---- Masked blend ------------------------------------------------------------------------------------
std::vector<std::uint32_t> coverage(Size s, int& wordsPerRow) {
    // An a4 mask packs eight 4-bit pixels per 32-bit word, so each row needs ceil(width / 8)
    // words: 60 for 480, 160 for 1280.
    wordsPerRow = (s.width + 7) / 8;
    std::vector<std::uint32_t> mask(static_cast<std::size_t>(wordsPerRow) * s.height);
    // Hashed words give each mask pixel a varied coverage, so the blend path is not dominated by
    // fully clear or fully opaque runs.
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<std::uint32_t>(i * 2654435761u);
    return mask;
}

void Blend(benchmark::State& state) {
    const Size s = sizeOf(state);
    int words = 0;
    const auto mask = coverage(s, words);
    std::vector<std::uint16_t> dst(static_cast<std::size_t>(s.width) * s.height, 0x4208);
    for (auto _ : state) {
        RasterAlphaBlendC16(dst.data(), s.width, 0, mask.data(), words, 0, s.width, s.height, 0xFC00, 0);
        benchmark::ClobberMemory();
    }
    setBytes(state, dst.size() * 2);
}

void PixmanBlend(benchmark::State& state) {
    const Size s = sizeOf(state);
    int words = 0;
    auto mask = coverage(s, words);
    std::vector<std::uint16_t> dst(static_cast<std::size_t>(s.width) * s.height, 0x4208);
    // The stride is words x 4 bytes, the same row layout the raster blend reads from mask.
    pixman_image_t* m = pixman_image_create_bits(PIXMAN_a4, s.width, s.height, mask.data(), words * 4);
    pixman_image_t* di = pixman_image_create_bits(PIXMAN_r5g6b5, s.width, s.height,
                                                  reinterpret_cast<std::uint32_t*>(dst.data()), s.width * 2);
    // Alpha is 0xFFFF, so the solid is opaque and the blended result depends only on the mask's
    // coverage.
    const pixman_color_t colour{0xFFFF, 0x8000, 0, 0xFFFF};
    pixman_image_t* solid = pixman_image_create_solid_fill(&colour);
    for (auto _ : state) {
        pixman_image_composite32(PIXMAN_OP_OVER, solid, m, di, 0, 0, 0, 0, 0, 0, s.width, s.height);
        benchmark::ClobberMemory();
    }
    pixman_image_unref(solid);
    pixman_image_unref(m);
    pixman_image_unref(di);
    setBytes(state, dst.size() * 2);
}

// Registers both sizes; the benchmarks then appear as "Name/0" and "Name/1".
void sizes(benchmark::internal::Benchmark* b) { b->Arg(0)->Arg(1); }

}  // namespace

BENCHMARK(FillFull)->Apply(sizes);
BENCHMARK(MemsetFull)->Apply(sizes);
BENCHMARK(FillInset)->Apply(sizes);
BENCHMARK(MemsetInset)->Apply(sizes);
// Name replaces the template's spelling, so main can look results up as "CopyBottomUp/0" and the
// like.
BENCHMARK(Copy<true, true>)->Name("CopyBottomUp")->Apply(sizes);
BENCHMARK(Copy<true, false>)->Name("MemcpyBottomUp")->Apply(sizes);
BENCHMARK(Copy<false, true>)->Name("CopyTopDown")->Apply(sizes);
BENCHMARK(Copy<false, false>)->Name("MemcpyTopDown")->Apply(sizes);
BENCHMARK(Stretch<2>)->Name("StretchUp2x")->Apply(sizes);
BENCHMARK(PixmanStretch<2>)->Name("PixmanStretchUp2x")->Apply(sizes);
BENCHMARK(Stretch<-2>)->Name("StretchDown2x")->Apply(sizes);
BENCHMARK(PixmanStretch<-2>)->Name("PixmanStretchDown2x")->Apply(sizes);
BENCHMARK(Blend)->Apply(sizes);
BENCHMARK(PixmanBlend)->Apply(sizes);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Time ratios, ours over the anchor's (goals as throughput: fill 0.9 full width and 0.8 inset,
    // copy 0.9, stretch and blend 1.0, that is time ratios of at most 1.11, 1.25, 1.11 and 1.0).
    const std::pair<const char*, const char*> pairs[] = {
        {"FillFull", "MemsetFull"},          {"FillInset", "MemsetInset"},
        {"CopyBottomUp", "MemcpyBottomUp"},  {"CopyTopDown", "MemcpyTopDown"},
        {"StretchUp2x", "PixmanStretchUp2x"}, {"StretchDown2x", "PixmanStretchDown2x"},
        {"Blend", "PixmanBlend"},
    };
    // size[1] is the digit after the slash, e.g. "/1" gives the label 1280x720 and the names
    // "Blend/1" and "PixmanBlend/1".
    for (const auto& [ours, theirs] : pairs)
        for (const char* size : {"/0", "/1"})
            reporter.printRatio(std::string(ours) + " / " + theirs + " time ratio, " +
                                    (size[1] == '0' ? "480x800" : "1280x720"),
                                std::string(ours) + size, std::string(theirs) + size);
    benchmark::Shutdown();
    return 0;
}
