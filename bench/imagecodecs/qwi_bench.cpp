// QWI decoding of photo-like 1024 x 1024 and 2048 x 2048 pictures (YCbCr, chroma subsampled,
// 4 levels; tiles of 256 or one tile; layouts 1 and 2) against OpenJPEG on one thread (its main
// thread, no workers) decoding a JPEG 2000 codestream of the same picture (9/7, 4 levels, same
// tiling, Y at full size and the chroma at half size, rate set to the QWI file's size). OpenJPEG stops at the component planes;
// QWI's figure includes its colour conversion to RGB. Each benchmark also reports the peak
// resident memory one decode adds (peak_MiB) and the file size (bytes).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openjpeg.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "encoders/benchpictures.h"
#include "engine/MemReader.h"
#include "imagecodecs/codec.h"
#include "ratio_reporter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Picture kind 0: photo-like; 1: screenshot-like.
const qovenc::QwiPicture& pictureOf(unsigned side, int kind) {
    // A std::map keeps references to its elements valid across later insertions, so callers can
    // hold a returned picture while others are built. A nonzero kind selects the screenshot.
    static std::map<std::pair<unsigned, int>, qovenc::QwiPicture> cache;
    auto it = cache.find({side, kind});
    if (it == cache.end())
        it = cache.emplace(std::pair{side, kind}, kind ? qovbench::qwiScreenshot(side) : qovbench::qwiPhoto(side)).first;
    return it->second;
}

// Cached per side, tile exponent, layout and kind, so QwiDecode and OpenJpegDecode's size target
// use the same file.
const Bytes& qwiFile(unsigned side, int tileExponent, int layout, int kind) {
    static std::map<std::tuple<unsigned, int, int, int>, Bytes> cache;
    auto key = std::make_tuple(side, tileExponent, layout, kind);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, qovbench::qwiFile(pictureOf(side, kind), tileExponent, layout)).first;
    return it->second;
}

// Peak resident memory: reset the high-water mark, run, read it back.
long residentKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return 0;
}

template <typename F>
double peakMiB(F run) {
    malloc_trim(0);  // give back what earlier runs left in the heap, so the delta is this run's
    // On Linux, writing 5 to clear_refs resets VmHWM to the current resident size, so the mark
    // read afterwards covers only run().
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = residentKiB("VmRSS:");
    run();
    // For example, a VmRSS of 40960 KiB before and a VmHWM of 81920 KiB after give 40 MiB.
    return static_cast<double>(residentKiB("VmHWM:") - before) / 1024.0;
}

bool decodeQwi(const Bytes& file, MemWriter* writer) {
    MemReader reader(file.data(), static_cast<int>(file.size()));
    // Decoding begins 8 bytes into the file.
    reader.Seek(8);
    void* handle = QwiBirth(MemoryManager::S(true), &reader);
    unsigned w = 0, h = 0;
    bool ok = QwiGetWH(handle, &w, &h) && QwiGetRGB(handle, writer);
    // The handle is released whether or not the decode succeeded.
    QwiDeath(handle);
    return ok;
}

// ---- OpenJPEG over memory ----

struct MemoryStream {
    const Bytes* in = nullptr;
    Bytes* out = nullptr;
    std::size_t position = 0;
};

OPJ_SIZE_T readMemory(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* m = static_cast<MemoryStream*>(user);
    std::size_t left = m->in->size() - m->position;
    // OpenJPEG treats (OPJ_SIZE_T)-1 as the end of the stream.
    if (left == 0) return static_cast<OPJ_SIZE_T>(-1);
    std::size_t take = std::min<std::size_t>(n, left);
    std::memcpy(buffer, m->in->data() + m->position, take);
    m->position += take;
    return take;
}

OPJ_SIZE_T writeMemory(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* m = static_cast<MemoryStream*>(user);
    // Grows the output to cover each write. Writes after a backward seek overwrite in place, and
    // writes past the end extend the vector.
    if (m->out->size() < m->position + n) m->out->resize(m->position + n);
    std::memcpy(m->out->data() + m->position, buffer, n);
    m->position += n;
    return n;
}

OPJ_OFF_T skipMemory(OPJ_OFF_T n, void* user) {
    auto* m = static_cast<MemoryStream*>(user);
    m->position += static_cast<std::size_t>(n);
    return n;
}

OPJ_BOOL seekMemory(OPJ_OFF_T n, void* user) {
    // The offset is absolute, counted from the start of the buffer.
    static_cast<MemoryStream*>(user)->position = static_cast<std::size_t>(n);
    return OPJ_TRUE;
}

opj_stream_t* memoryStream(MemoryStream* m, bool input) {
    // Uses a 64 KiB internal buffer. The flag tells OpenJPEG whether the stream is read or
    // written.
    opj_stream_t* s = opj_stream_create(1 << 16, input ? OPJ_TRUE : OPJ_FALSE);
    if (input) {
        opj_stream_set_read_function(s, readMemory);
        // Gives OpenJPEG the total input length up front.
        opj_stream_set_user_data_length(s, m->in->size());
    } else {
        opj_stream_set_write_function(s, writeMemory);
    }
    opj_stream_set_skip_function(s, skipMemory);
    opj_stream_set_seek_function(s, seekMemory);
    // No free function is passed, so m stays owned by the caller and must outlive the stream.
    opj_stream_set_user_data(s, m, nullptr);
    return s;
}

// The same picture as Y, Cb, Cr with the chroma at half size, coded at the QWI file's size.
Bytes j2kFile(unsigned side, int tileExponent, std::size_t targetBytes, int kind) {
    // Returns a copy of the cached file. An empty vector, which is also cached, means encoding
    // failed.
    static std::map<std::tuple<unsigned, int, std::size_t, int>, Bytes> cache;
    auto key = std::make_tuple(side, tileExponent, targetBytes, kind);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    const qovenc::QwiPicture& p = pictureOf(side, kind);
    opj_image_cmptparm_t params[3];
    std::memset(params, 0, sizeof params);
    for (int c = 0; c < 3; ++c) {
        unsigned d = c == 0 ? 1 : 2;
        params[c].dx = params[c].dy = d;
        // The size rounds up: side 1024 gives 1024 for Y and 512 for each chroma plane.
        params[c].w = params[c].h = (side + d - 1) / d;
        params[c].prec = 8;
        params[c].sgnd = 0;
    }
    opj_image_t* image = opj_image_create(3, params, OPJ_CLRSPC_SYCC);
    image->x0 = image->y0 = 0;
    image->x1 = image->y1 = side;
    for (unsigned y = 0; y < side; ++y)
        for (unsigned x = 0; x < side; ++x) {
            const std::uint8_t* px = &p.samples[(std::size_t{y} * side + x) * 3];
            // Y is computed at every pixel of the full grid with BT.601 weights and then rounded.
            // The weights sum to 1, so the result stays in 0..255 without an offset.
            double Y = 0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2];
            image->comps[0].data[y * side + x] = static_cast<int>(std::lround(Y));
        }
    const unsigned half = (side + 1) / 2;
    for (unsigned y = 0; y < half; ++y)
        for (unsigned x = 0; x < half; ++x) {
            double cb = 0, cr = 0;
            for (unsigned dy = 0; dy < 2; ++dy)
                for (unsigned dx = 0; dx < 2; ++dx) {
                    // Each chroma sample averages the four pixels of its 2 x 2 block, dividing the
                    // sum by 4 below, and adds 128 to centre it in 0..255.
                    const std::uint8_t* px = &p.samples[(std::size_t{2 * y + dy} * side + 2 * x + dx) * 3];
                    cb += -0.168736 * px[0] - 0.331264 * px[1] + 0.5 * px[2];
                    cr += 0.5 * px[0] - 0.418688 * px[1] - 0.081312 * px[2];
                }
            image->comps[1].data[y * half + x] = static_cast<int>(std::lround(cb / 4 + 128));
            image->comps[2].data[y * half + x] = static_cast<int>(std::lround(cr / 4 + 128));
        }
    opj_cparameters_t cp;
    opj_set_default_encoder_parameters(&cp);
    // irreversible = 1 selects the 9/7 wavelet.
    cp.irreversible = 1;
    // Five resolutions means four decomposition levels, the same count as QWI.
    cp.numresolution = 5;
    cp.tcp_numlayers = 1;
    cp.cp_disto_alloc = 1;
    // OpenJPEG counts the rate against full-size components.
    cp.tcp_rates[0] = static_cast<float>(static_cast<double>(side) * side * 3 / static_cast<double>(targetBytes));
    // No multi-component transform is applied, since the planes already hold Y, Cb and Cr.
    cp.tcp_mct = 0;
    if (tileExponent) {
        cp.tile_size_on = OPJ_TRUE;
        // Exponent 8 gives 256 x 256 tiles. Exponent 0 skips this and leaves a single tile.
        cp.cp_tdx = cp.cp_tdy = 1 << tileExponent;
    }
    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
    Bytes out;
    MemoryStream m;
    m.out = &out;
    opj_stream_t* stream = memoryStream(&m, false);
    bool ok = opj_setup_encoder(codec, &cp, image) && opj_start_compress(codec, image, stream) &&
              opj_encode(codec, stream) && opj_end_compress(codec, stream);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    if (!ok) out.clear();
    // Failed encodes are cached too, as an empty vector, so they are not retried.
    cache.emplace(key, out);
    return out;
}

bool decodeJ2k(const Bytes& file) {
    MemoryStream m;
    m.in = &file;
    opj_stream_t* stream = memoryStream(&m, true);
    opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
    opj_dparameters_t dp;
    opj_set_default_decoder_parameters(&dp);
    opj_image_t* image = nullptr;
    // Zero threads keeps the whole decode on the calling thread. opj_read_header allocates the
    // image that opj_decode then fills.
    bool ok = opj_setup_decoder(codec, &dp) && opj_codec_set_threads(codec, 0) && opj_read_header(stream, codec, &image) &&
              opj_decode(codec, stream, image) && opj_end_decompress(codec, stream);
    // Reads one decoded sample so that the decode is not optimised away.
    if (ok) benchmark::DoNotOptimize(image->comps[0].data[0]);
    opj_image_destroy(image);
    opj_destroy_codec(codec);
    opj_stream_destroy(stream);
    return ok;
}

void QwiDecode(benchmark::State& state) {
    const unsigned side = static_cast<unsigned>(state.range(0));
    const Bytes& file = qwiFile(side, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)),
                               static_cast<int>(state.range(3)));
    for (auto _ : state) {
        MemWriter writer(static_cast<int>(side * side * 3));
        // The writer is built fresh each iteration, so every decode fills a new frame.
        if (!decodeQwi(file, &writer)) state.SkipWithError("QWI decode failed");
        benchmark::DoNotOptimize(writer.data);
    }
    state.counters["bytes"] = static_cast<double>(file.size());
    // Peak memory is measured after the timing loop, with one extra decode of the same file.
    state.counters["peak_MiB"] = peakMiB([&] {
        MemWriter writer(static_cast<int>(side * side * 3));
        decodeQwi(file, &writer);
    });
}

void OpenJpegDecode(benchmark::State& state) {
    const unsigned side = static_cast<unsigned>(state.range(0));
    const int tile = static_cast<int>(state.range(1));
    const int kind = static_cast<int>(state.range(2));
    // The rate target comes from the layout-1 QWI file for this side, tile and picture, since the
    // OpenJPEG benchmark takes no layout argument.
    const Bytes file = j2kFile(side, tile, qwiFile(side, tile, 1, kind).size(), kind);
    if (file.empty()) {
        state.SkipWithError("OpenJPEG encode failed");
        return;
    }
    for (auto _ : state)
        if (!decodeJ2k(file)) state.SkipWithError("OpenJPEG decode failed");
    state.counters["bytes"] = static_cast<double>(file.size());
    state.counters["peak_MiB"] = peakMiB([&] { decodeJ2k(file); });
}

// side, tile exponent (0: one tile), layout, picture (0 photo-like, 1 screenshot-like)
BENCHMARK(QwiDecode)
    ->Args({1024, 8, 1, 0})->Args({1024, 8, 2, 0})->Args({1024, 0, 1, 0})->Args({1024, 0, 2, 0})
    ->Args({2048, 8, 1, 0})->Args({2048, 8, 2, 0})->Args({2048, 0, 1, 0})->Args({2048, 0, 2, 0})
    ->Args({1024, 8, 1, 1})->Args({1024, 8, 2, 1})->Args({1024, 0, 1, 1})->Args({1024, 0, 2, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(OpenJpegDecode)
    ->Args({1024, 8, 0})->Args({1024, 0, 0})->Args({2048, 8, 0})->Args({2048, 0, 0})->Args({1024, 8, 1})->Args({1024, 0, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
int main(int argc, char** argv) {
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* picture : {"1024/%/%/0", "2048/%/%/0", "1024/%/%/1"})
        for (const char* tile : {"8", "0"})
            for (const char* layout : {"1", "2"}) {
                std::string ours = picture;
                // The first % takes the tile exponent and the second takes the layout, giving for
                // example "1024/8/2/0".
                ours.replace(ours.find('%'), 1, tile);
                ours.replace(ours.find('%'), 1, layout);
                std::string anchor = ours;
                // In "1024/8/2/0" the last slash is at index 8, so the two characters "/2"
                // starting at index 6 are removed, giving "1024/8/0". This relies on tile and
                // layout being one character each.
                anchor.erase(anchor.rfind('/') - 2, 2);  // OpenJPEG has no layout
                reporter.printRatio("QWI / OpenJPEG, " + ours + " (side/tile exponent/layout/screenshot)",
                                    "QwiDecode/" + ours, "OpenJpegDecode/" + anchor);
            }
    benchmark::Shutdown();
    return 0;
}
