// qovtool's header check (a regular file opened and checked, the PNG header read with
// png_read_info under libpng's size limits, the size checked against the decoder's limit) against libpng's own png_read_info of the same
// file, in the same run.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "imagecodecs/qpi.h"
#include "pnginput.h"
#include "ratio_reporter.h"

namespace {

// Creates the test PNG once, on the first call, and returns its path. The string is never freed,
// so the returned reference stays valid until main removes the file.
const std::string& pngFile() {
    static const std::string* path = [] {
        auto* p = new std::string(std::filesystem::temp_directory_path() / "zephrin-png-header-bench.png");
        png_image png{};
        png.version = PNG_IMAGE_VERSION;
        png.width = 640;
        png.height = 480;
        png.format = PNG_FORMAT_RGB;
        std::vector<std::uint8_t> rgb(640 * 480 * 3);
        // Each byte is i * 7 / 3 truncated to 8 bits. For example, byte 3 gets 7 and byte 110 gets
        // 256, which wraps to 0.
        for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7 / 3);
        // A row stride of 0 lets libpng derive the stride from width and format. A failed write
        // aborts, since both benchmarks read this file.
        if (!png_image_write_to_file(&png, p->c_str(), 0, rgb.data(), 0, nullptr)) std::abort();
        return p;
    }();
    return *path;
}

void BM_QovtoolHeaderCheck(benchmark::State& state) {
    const std::string& path = pngFile();
    for (auto _ : state) {
        qovtool::PngInput in;
        std::string error;
        // The check passes only if the file opens and its header reads, and the decoder accepts
        // 640 x 480. The && skips qpiFrameFits when open fails.
        const bool ok = in.open(path.c_str(), &error) && qov::qpiFrameFits(in.width(), in.height());
        if (!ok) state.SkipWithError("header check failed");
        benchmark::DoNotOptimize(in.width());
    }
}
BENCHMARK(BM_QovtoolHeaderCheck);

void BM_LibpngReadInfo(benchmark::State& state) {
    const std::string& path = pngFile();
    for (auto _ : state) {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        // On error libpng jumps back here with a nonzero value, so the else branch reports the
        // failure and the cleanup below still runs.
        if (setjmp(png_jmpbuf(png)) == 0) {
            png_init_io(png, file);
            png_read_info(png, info);
            benchmark::DoNotOptimize(png_get_image_width(png, info));
        } else {
            state.SkipWithError("png_read_info failed");
        }
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
    }
}
BENCHMARK(BM_LibpngReadInfo);

}  // namespace

int main(int argc, char** argv) {
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("qovtool header check / png_read_info time ratio (goal <= 1.1)", "BM_QovtoolHeaderCheck",
                        "BM_LibpngReadInfo");
    // The file is removed only after every benchmark has run, because each one reopens it on every
    // iteration.
    std::filesystem::remove(pngFile());
    return 0;
}
