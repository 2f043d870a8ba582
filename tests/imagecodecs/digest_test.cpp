// The decoders' output must not move: every seed of the codec fuzz corpus and every benchmark
// picture is decoded through the exports, and a digest of what came out (the size and pixel
// results, the size, the pixels, and for a failed decode what the buffer held by then) is compared
// with the digest recorded in decode_digests.txt.
//
// ZEPHRIN_WRITE_DIGESTS=path writes the digests of this build to path instead of comparing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "encoders/benchpictures.h"
#include "encoders/jpegadapter.h"
#include "encoders/qdiencoder.h"
#include "encoders/qgiencoder.h"
#include "engine/MemReader.h"
#include "imagecodecs/codec.h"
#include "system_stderr.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Digest {
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    void add(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
    }
    void add(std::uint32_t v) { add(&v, sizeof v); }
};

// What the caller's buffer holds before a decode: a fixed pattern, so that bytes a decoder leaves
// alone count as well.
void fill(std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 7));
}

constexpr std::uint64_t kMaxOutput = std::uint64_t{64} << 20;

enum class Format { Qpi, Qgi, Qdi, Qwi };

std::uint64_t digestOf(Format format, const Bytes& file) {
    MemReader reader(file.data(), static_cast<int>(file.size()));
    reader.Seek(8);
    Digest d;
    unsigned w = 0, h = 0;
    switch (format) {
        case Format::Qpi:
        case Format::Qgi: {
            const bool qpi = format == Format::Qpi;
            void* handle = qpi ? QpiBirth(MemoryManager::S(true), &reader) : QgiBirth(MemoryManager::S(true), &reader);
            const bool sized = qpi ? QpiGetWH(handle, &w, &h) : QgiGetWH(handle, &w, &h);
            d.add(sized), d.add(w), d.add(h);
            const std::uint64_t bytes = std::uint64_t{w} * h * (qpi ? 4 : 3);
            if (sized && bytes <= kMaxOutput) {
                Bytes out(static_cast<std::size_t>(bytes));
                fill(out.data(), out.size());
                d.add(qpi ? QpiGetRGB(handle, out.data()) : QgiGetRGB(handle, out.data()));
                d.add(out.data(), out.size());
            }
            qpi ? QpiDeath(handle) : QgiDeath(handle);
            break;
        }
        case Format::Qdi:
        case Format::Qwi: {
            const bool qdi = format == Format::Qdi;
            void* handle = qdi ? QdiBirth(MemoryManager::S(true), &reader) : QwiBirth(MemoryManager::S(false), &reader);
            const bool sized = qdi ? QdiGetWH(handle, &w, &h) : QwiGetWH(handle, &w, &h);
            d.add(sized), d.add(w), d.add(h);
            const std::uint64_t bytes = std::uint64_t{w} * h * 3;
            if (sized && bytes <= kMaxOutput) {
                MemWriter writer(static_cast<int>(bytes));
                Bytes pattern(static_cast<std::size_t>(bytes));
                fill(pattern.data(), pattern.size());
                writer.WriteAt(pattern.data(), static_cast<int>(pattern.size()), 0);
                d.add(qdi ? QdiGetRGB(handle, &writer) : QwiGetRGB(handle, &writer));
                d.add(static_cast<std::uint32_t>(writer.length));
                d.add(writer.data, static_cast<std::size_t>(writer.length));
            }
            qdi ? QdiDeath(handle) : QwiDeath(handle);
            break;
        }
    }
    return d.h;
}

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The fuzz corpus's seeds, written by the seed program into a fresh directory.
std::map<std::string, std::uint64_t> corpusDigests() {
    const fs::path dir = fs::temp_directory_path() / ("zephrin_digest_" + std::to_string(getpid()));
    fs::remove_all(dir);
    const std::string command = std::string(SEEDS_PATH) + " " + dir.string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const std::pair<const char*, Format> formats[] = {
        {"qpi_fuzz", Format::Qpi}, {"qgi_fuzz", Format::Qgi}, {"qdi_fuzz", Format::Qdi}, {"qwi_fuzz", Format::Qwi}};
    std::map<std::string, std::uint64_t> out;
    for (const auto& [name, format] : formats)
        for (const auto& entry : fs::directory_iterator(dir / name))
            out["corpus/" + std::string(name) + "/" + entry.path().filename().string()] = digestOf(format, readFile(entry.path()));
    fs::remove_all(dir);
    return out;
}

using Digests = std::map<std::string, std::uint64_t>;

Digests qpiQgiDigests() {
    using namespace qovbench;
    Digests out;
    for (int colours : {8, 64}) out["bench/palette/qpi" + std::to_string(colours)] = digestOf(Format::Qpi, qpiFile(qpiIndices(colours), colours));
    const Bytes photoRgb = photo(), screen = screenshot();
    for (int colours : {128, 16}) {
        out["bench/palette/qgi" + std::to_string(colours)] =
            digestOf(Format::Qgi, qovenc::encodeQgi(indexed(photoRgb, colours).rgb, kSide, kSide));
        const Indexed cut = indexed(screen, colours);
        out["bench/palette/qgi" + std::to_string(colours) + "_screen"] = digestOf(Format::Qgi, qovenc::encodeQgi(cut.rgb, kSide, kSide));
        out["bench/palette/qpi" + std::to_string(colours) + "_screen"] = digestOf(Format::Qpi, qpiFile(cut.indices, colours));
    }
    return out;
}

Digests qdiDigests() {
    using namespace qovbench;
    Digests out;
    const Bytes photoRgb = photo(), screen = screenshot();
    for (const auto& [name, rgb] : {std::pair{"photo", &photoRgb}, std::pair{"screen", &screen}}) {
        const Bytes jpeg = qovenc::jpegFromRgb(*rgb, kSide, kSide, 85, qovenc::QdiSampling::S420);
        out[std::string("bench/qdi/") + name] = digestOf(Format::Qdi, qovenc::encodeQdi(*qovenc::qdiFromJpeg(jpeg)));
    }
    return out;
}

Digests qwiDigests(unsigned side, bool screenLike, int tile) {
    using namespace qovbench;
    Digests out;
    const qovenc::QwiPicture picture = screenLike ? qwiScreenshot(side) : qwiPhoto(side);
    for (int layout : {1, 2}) {
        std::ostringstream name;
        name << "bench/qwi" << side << "/" << (screenLike ? "screen" : "photo") << "_t" << tile << "_l" << layout;
        out[name.str()] = digestOf(Format::Qwi, qwiFile(picture, tile, layout));
    }
    return out;
}

Digests readDigests(const char* path) {
    Digests recorded;
    std::ifstream in(path);
    std::string name, hex;
    while (in >> name >> hex) recorded[name] = std::stoull(hex, nullptr, 16);
    return recorded;
}

// Compares the digests of one group (names starting with prefix) with the recorded ones; with
// ZEPHRIN_WRITE_DIGESTS set, records them instead (the file's other groups stay).
void check(const std::string& prefix, Digests (*compute)()) {
    ztest::captureSystemStderr();  // the exports' diagnostics
    const Digests digests = compute();
    ztest::capturedSystemStderr();
    for (const auto& entry : digests) ASSERT_EQ(entry.first.rfind(prefix, 0), 0u) << entry.first;
    if (const char* path = std::getenv("ZEPHRIN_WRITE_DIGESTS")) {
        Digests all = readDigests(path);
        std::erase_if(all, [&](const auto& e) { return e.first.rfind(prefix, 0) == 0; });
        all.insert(digests.begin(), digests.end());
        std::ofstream out(path);
        for (const auto& [name, digest] : all) {
            char hex[17];
            std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
            out << name << ' ' << hex << '\n';
        }
        GTEST_SKIP() << "digests written to " << path;
    }
    Digests recorded = readDigests(DIGESTS_PATH);
    std::erase_if(recorded, [&](const auto& e) { return e.first.rfind(prefix, 0) != 0; });
    ASSERT_FALSE(recorded.empty()) << DIGESTS_PATH << " has nothing for " << prefix;
    for (const auto& [file, digest] : recorded) {
        auto it = digests.find(file);
        if (it == digests.end()) {
            ADD_FAILURE() << file << ": no longer produced";
            continue;
        }
        EXPECT_EQ(it->second, digest) << file << ": decoded output changed";
    }
    for (const auto& entry : digests) EXPECT_TRUE(recorded.count(entry.first)) << entry.first << ": no recorded digest";
}

TEST(DecodeDigests, CorpusSeeds) { check("corpus/", corpusDigests); }
TEST(DecodeDigests, PaletteBenchmarkPictures) { check("bench/palette/", qpiQgiDigests); }
TEST(DecodeDigests, QdiBenchmarkPictures) { check("bench/qdi/", qdiDigests); }
#ifndef __has_feature
#define __has_feature(x) 0
#endif

// One group per size, picture and tiling (tile exponent 8 or one tile), both layouts. Under the
// address sanitizer the 2048 pictures, whose decoding takes the same paths as the 1024 ones, are
// left to the plain build: encoding and decoding them there takes most of a test's time limit.
class QwiDigests : public testing::TestWithParam<std::tuple<unsigned, bool, int>> {};
TEST_P(QwiDigests, BenchmarkPicture) {
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
    if (std::get<0>(GetParam()) > 1024) GTEST_SKIP() << "the plain build checks this picture";
#endif
    static std::tuple<unsigned, bool, int> param;
    param = GetParam();
    const auto [side, screen, tile] = param;
    check("bench/qwi" + std::to_string(side) + (screen ? "/screen_t" : "/photo_t") + std::to_string(tile) + "_",
          [] { return qwiDigests(std::get<0>(param), std::get<1>(param), std::get<2>(param)); });
}
INSTANTIATE_TEST_SUITE_P(SizesPicturesTilings, QwiDigests,
                         testing::Combine(testing::Values(1024u, 2048u), testing::Bool(), testing::Values(8, 0)));

}  // namespace
