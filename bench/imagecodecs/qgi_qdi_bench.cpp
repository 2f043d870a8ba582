// QDI and QGI decoding of a 1024 x 1024 photo-like picture against their anchors, measured in the
// same run:
// - QDI (quality 85, 4:2:0) against libjpeg-turbo decoding the same coefficients written as an
//   arithmetic-coded JPEG (the like-for-like coder) and as a Huffman-coded one; accurate integer
//   IDCT and no fancy upsampling on both sides.
// - QGI (128 colours in 4 levels, 16 colours in 1 level) against the bare adaptive decisions
//   that its decode takes (the floor), and against giflib and libpng decoding the same indices.
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "encoders/jpegadapter.h"
#include "encoders/benchpictures.h"
#include "encoders/qgiencoder.h"
#include "encoders/rangeencoder.h"
#include "engine/MemReader.h"
#include "imagecodecs/codec.h"
#include "imagecodecs/qgi.h"
#include "imagecodecs/rangecoder.h"
#include "ratio_reporter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qovbench::Indexed;
using qovbench::kSide;

// Picture kind 0: photo-like; 1: screenshot-like.
const Bytes& pictureRgb(int kind) {
    // Both pictures are built together on the first call for either kind. The kind indexes the
    // array directly, so it must be 0 or 1.
    static const Bytes rgb[2] = {qovbench::photo(), qovbench::screenshot()};
    return rgb[kind];
}

// ---- QDI ----

const Bytes& baselineJpeg(int kind) {
    // Each JPEG is the source both for the QDI file and for the two libjpeg-turbo rewrites, so all
    // three decoders see the same coefficients.
    static const Bytes jpeg[2] = {qovenc::jpegFromRgb(pictureRgb(0), kSide, kSide, 85, qovenc::QdiSampling::S420),
                                  qovenc::jpegFromRgb(pictureRgb(1), kSide, kSide, 85, qovenc::QdiSampling::S420)};
    return jpeg[kind];
}

void decodeJpeg(benchmark::State& state, const Bytes& jpeg) {
    for (auto _ : state) {
        // An empty result is how rgbFromJpeg signals failure.
        Bytes rgb = qovenc::rgbFromJpeg(jpeg);
        if (rgb.empty()) state.SkipWithError("libjpeg failed");
        benchmark::DoNotOptimize(rgb.data());
    }
    // The compressed size is reported next to the time, so each ratio can be read against file
    // size.
    state.counters["bytes"] = static_cast<double>(jpeg.size());
}

void BM_QdiDecode420(benchmark::State& state) {
    // The QDI file is built from the baseline JPEG's coefficients once per run, before the timed
    // loop.
    const Bytes file = qovenc::encodeQdi(*qovenc::qdiFromJpeg(baselineJpeg(static_cast<int>(state.range(0)))));
    // Sends stderr to /dev/null for the rest of the process, so decoder diagnostics are not
    // written during timing.
    std::FILE* quiet = std::freopen("/dev/null", "w", stderr);  // the exports' diagnostics
    (void)quiet;
    for (auto _ : state) {
        MemReader reader(file.data(), static_cast<int>(file.size()));
        // The reader is positioned 8 bytes into the file before QdiBirth sees it.
        reader.Seek(8);
        void* handle = QdiBirth(MemoryManager::S(true), &reader);
        unsigned w, h;
        // The writer is sized for a full kSide x kSide frame at 3 bytes per pixel.
        MemWriter writer(static_cast<int>(kSide * kSide * 3));
        if (!QdiGetWH(handle, &w, &h) || !QdiGetRGB(handle, &writer)) state.SkipWithError("decode failed");
        // Death runs even after a failed decode, so each iteration releases its handle.
        QdiDeath(handle);
        benchmark::DoNotOptimize(writer.data);
    }
    state.counters["bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_QdiDecode420)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Passing true asks rewriteJpeg for arithmetic coding. The rewrite happens once, before
// decodeJpeg's loop starts.
void BM_JpegArithmeticDecode420(benchmark::State& state) { decodeJpeg(state, qovenc::rewriteJpeg(baselineJpeg(static_cast<int>(state.range(0))), true)); }
BENCHMARK(BM_JpegArithmeticDecode420)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Passing false gives the Huffman-coded rewrite of the same coefficients.
void BM_JpegHuffmanDecode420(benchmark::State& state) { decodeJpeg(state, qovenc::rewriteJpeg(baselineJpeg(static_cast<int>(state.range(0))), false)); }
BENCHMARK(BM_JpegHuffmanDecode420)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- QGI ----

const Indexed& indexed(int colours, int kind) {
    static const Indexed cache[2][2] = {{qovbench::indexed(pictureRgb(0), 128), qovbench::indexed(pictureRgb(0), 16)},
                                        {qovbench::indexed(pictureRgb(1), 128), qovbench::indexed(pictureRgb(1), 16)}};
    // Any colour count other than 128 selects the 16-colour entry.
    return cache[kind][colours == 128 ? 0 : 1];
}

struct QgiFile {
    Bytes file;
    // Holds one byte per decision the encoder took: the low 7 bits are the model index and the top
    // bit is the decided bit, or the byte is the split marker.
    std::vector<std::uint8_t> trace;
};

const QgiFile& qgiFile(int colours, int kind) {
    static QgiFile cache[2][2];
    QgiFile& out = cache[kind][colours == 128 ? 0 : 1];
    // An empty file marks an entry that has not been built yet. The encoder fills trace through
    // the options pointer while it writes file.
    if (out.file.empty()) {
        qovenc::QgiOptions options;
        options.decisionTrace = &out.trace;
        out.file = qovenc::encodeQgi(indexed(colours, kind).rgb, kSide, kSide, options);
    }
    return out;
}

void BM_QgiDecode(benchmark::State& state) {
    const int colours = static_cast<int>(state.range(0));
    const int kind = static_cast<int>(state.range(1));
    const QgiFile& qgi = qgiFile(colours, kind);
    // The output buffer is allocated once, and QgiGetRGB writes straight into it on every
    // iteration.
    Bytes rgb(std::size_t{kSide} * kSide * 3);
    std::FILE* quiet = std::freopen("/dev/null", "w", stderr);
    (void)quiet;
    for (auto _ : state) {
        // Unlike the QDI benchmark, the reader starts at byte 0.
        MemReader reader(qgi.file.data(), static_cast<int>(qgi.file.size()));
        void* handle = QgiBirth(MemoryManager::S(true), &reader);
        unsigned w, h;
        if (!QgiGetWH(handle, &w, &h) || !QgiGetRGB(handle, rgb.data())) state.SkipWithError("decode failed");
        QgiDeath(handle);
        benchmark::DoNotOptimize(rgb.data());
    }
    // Compares the last iteration's output with the source pixels, so a decode that is fast but
    // wrong is reported.
    if (rgb != indexed(colours, kind).rgb) state.SkipWithError("wrong pixels");
    state.counters["bytes"] = static_cast<double>(qgi.file.size());
    // Counts every traced byte, split markers included.
    state.counters["decisions"] = static_cast<double>(qgi.trace.size());
}
BENCHMARK(BM_QgiDecode)->Args({128, 0})->Args({16, 0})->Args({128, 1})->Args({16, 1})->Unit(benchmark::kMillisecond);

// The floor: the same decisions in the same models (reset at every split), from one stream,
// without the grid, the lists or the contexts.
void BM_QgiBareDecisions(benchmark::State& state) {
    // The stream is built before timing by re-encoding the trace with the same adaptive models, so
    // the timed loop replays exactly those decisions.
    const QgiFile& qgi = qgiFile(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    qovenc::RangeEncoder encoder;
    std::uint16_t models[66][2];
    std::vector<std::uint8_t> contexts;
    for (std::uint8_t t : qgi.trace) {
        if (t == qovenc::kQgiTraceSplit) {
            // At each split every model is reset to counts 1 and 1. The marker itself is kept in
            // contexts, so the decode pass resets at the same points.
            for (auto& m : models) m[0] = m[1] = 1;
            contexts.push_back(t);
            continue;
        }
        // For example, trace byte 0x85 codes bit 1 in model 5, and byte 0x05 codes bit 0 in the
        // same model.
        encoder.encodeBinaryAdaptive(models[t & 0x7F], t >> 7);
        contexts.push_back(t & 0x7F);
    }
    const Bytes stream = encoder.finish();
    for (auto _ : state) {
        qov::RangeDecoder rc{};
        // Only starting the decoder and the decisions are timed. The decoded bits are summed into
        // ones so that the work is used.
        qov::rcDecodeStart(stream.data(), static_cast<int>(stream.size()), qov::kRcNewStream, &rc);
        std::uint32_t ones = 0;
        for (std::uint8_t c : contexts) {
            if (c == qovenc::kQgiTraceSplit) {
                for (auto& m : models) m[0] = m[1] = 1;
                continue;
            }
            ones += qov::rcDecodeBinaryAdaptive(models[c], &rc);
        }
        benchmark::DoNotOptimize(ones);
    }
    state.counters["decisions"] = static_cast<double>(qgi.trace.size());
}
BENCHMARK(BM_QgiBareDecisions)->Args({128, 0})->Args({16, 0})->Args({128, 1})->Args({16, 1})->Unit(benchmark::kMillisecond);

// giflib: the same indices, LZW-coded, decoded and expanded to RGB.
int gifWrite(GifFileType* gif, const GifByteType* data, int n) {
    // UserData is the output vector given to EGifOpen. Every write is appended whole and reported
    // as fully written.
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + n);
    return n;
}

struct GifInput {
    const Bytes* data;
    std::size_t position;
};

int gifRead(GifFileType* gif, GifByteType* data, int n) {
    auto* in = static_cast<GifInput*>(gif->UserData);
    // Copies at most what remains, so it returns fewer bytes than asked near the end. Position
    // only advances by count, so it never passes size and the subtraction cannot wrap.
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), in->data->size() - in->position);
    std::memcpy(data, in->data->data() + in->position, count);
    in->position += count;
    return static_cast<int>(count);
}

Bytes gifFile(int colours, int kind) {
    const Indexed& picture = indexed(colours, kind);
    Bytes out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, gifWrite, &error);
    // Makes one map entry per palette colour. Both 128 and 16 are powers of two, as a GIF colour
    // table needs.
    ColorMapObject* map = GifMakeMapObject(colours, nullptr);
    for (int k = 0; k < colours; ++k)
        map->Colors[k] = GifColorType{picture.palette[3 * k], picture.palette[3 * k + 1], picture.palette[3 * k + 2]};
    // Writes a global colour map with 8-bit colour resolution and background index 0. The image
    // descriptor below has no local map, so decoding uses this one.
    EGifPutScreenDesc(gif, kSide, kSide, 8, 0, map);
    EGifPutImageDesc(gif, 0, 0, kSide, kSide, false, nullptr);
    for (unsigned y = 0; y < kSide; ++y)
        EGifPutLine(gif, const_cast<GifPixelType*>(picture.indices.data() + std::size_t{y} * kSide), kSide);
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

void BM_GifDecode(benchmark::State& state) {
    const Bytes file = gifFile(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    Bytes rgb(std::size_t{kSide} * kSide * 3);
    for (auto _ : state) {
        GifInput input{&file, 0};
        int error = 0;
        GifFileType* gif = DGifOpen(&input, gifRead, &error);
        if (gif == nullptr || DGifSlurp(gif) != GIF_OK) {
            state.SkipWithError("giflib failed");
            // Leaves the loop so that SavedImages is never read after a failed open or slurp.
            break;
        }
        const GifColorType* colours = gif->SColorMap->Colors;
        const GifByteType* bits = gif->SavedImages[0].RasterBits;
        // Each index is looked up in the global map and written as three bytes, so the timing
        // includes expansion to RGB, as QGI's does.
        for (std::size_t i = 0; i < std::size_t{kSide} * kSide; ++i) {
            const GifColorType& c = colours[bits[i]];
            rgb[3 * i] = c.Red, rgb[3 * i + 1] = c.Green, rgb[3 * i + 2] = c.Blue;
        }
        DGifCloseFile(gif, &error);
        benchmark::DoNotOptimize(rgb.data());
    }
    if (rgb != indexed(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))).rgb) state.SkipWithError("wrong pixels");
    state.counters["bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_GifDecode)->Args({128, 0})->Args({16, 0})->Args({128, 1})->Args({16, 1})->Unit(benchmark::kMillisecond);

// libpng: the same indices as a palette PNG, decoded to RGB.
void BM_PngDecode(benchmark::State& state) {
    const Indexed& picture = indexed(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = png.height = kSide;
    png.format = PNG_FORMAT_RGB_COLORMAP;
    png.colormap_entries = static_cast<png_uint_32>(state.range(0));
    png_alloc_size_t size = 0;
    // With a null buffer, this call only reports the size needed in size.
    png_image_write_to_memory(&png, nullptr, &size, 0, picture.indices.data(), 0, picture.palette.data());
    Bytes file(size);
    // The second call writes into a buffer of that size, and the vector is then trimmed to the
    // bytes actually written.
    if (!png_image_write_to_memory(&png, file.data(), &size, 0, picture.indices.data(), 0, picture.palette.data()))
        std::abort();
    file.resize(size);
    Bytes rgb(std::size_t{kSide} * kSide * 3);
    for (auto _ : state) {
        png_image in;
        std::memset(&in, 0, sizeof in);
        in.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&in, file.data(), file.size())) state.SkipWithError("png");
        // The format is set after begin_read, so that finish_read expands the palette indices to
        // RGB.
        in.format = PNG_FORMAT_RGB;
        if (!png_image_finish_read(&in, nullptr, rgb.data(), 0, nullptr)) state.SkipWithError("png");
        benchmark::DoNotOptimize(rgb.data());
    }
    if (rgb != picture.rgb) state.SkipWithError("wrong pixels");
    state.counters["bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_PngDecode)->Args({128, 0})->Args({16, 0})->Args({128, 1})->Args({16, 1})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The suffixes match the names Google Benchmark gives Arg and Args runs, such as
    // "BM_QdiDecode420/0" or "BM_QgiDecode/128/0".
    for (const char* kind : {"0", "1"}) {
        const std::string picture = kind[0] == '0' ? "photo" : "screenshot";
        reporter.printRatio("QDI / libjpeg-turbo arithmetic, " + picture, std::string("BM_QdiDecode420/") + kind,
                            std::string("BM_JpegArithmeticDecode420/") + kind);
        reporter.printRatio("QDI / libjpeg-turbo Huffman, " + picture, std::string("BM_QdiDecode420/") + kind,
                            std::string("BM_JpegHuffmanDecode420/") + kind);
        for (const char* colours : {"128", "16"}) {
            const std::string args = std::string(colours) + "/" + kind;
            reporter.printRatio("QGI / its bare decisions, " + std::string(colours) + " colours, " + picture,
                                "BM_QgiDecode/" + args, "BM_QgiBareDecisions/" + args);
            reporter.printRatio("QGI / giflib, " + std::string(colours) + " colours, " + picture, "BM_QgiDecode/" + args,
                                "BM_GifDecode/" + args);
        }
    }
    benchmark::Shutdown();
    return 0;
}
