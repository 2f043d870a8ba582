// Writes the seed corpus of the codec fuzz targets: encoder output for each format.
#include <filesystem>
#include <fstream>
#include <string>

#include "encoders/qpiencoder.h"
#include "encoders/qwiencoder.h"
#include "encoders/rangeencoder.h"

namespace fs = std::filesystem;
using qovenc::Bytes;

namespace {

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void write(const fs::path& dir, int n, const Bytes& bytes) {
    fs::create_directories(dir);
    std::ofstream out(dir / ("seed" + std::to_string(n)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

qovenc::QpiImage qpiImage(unsigned w, unsigned h, int entries, bool transparency) {
    qovenc::QpiImage image;
    image.palette = Bytes(3 * static_cast<std::size_t>(entries));
    for (std::size_t i = 0; i < image.palette->size(); ++i) (*image.palette)[i] = static_cast<std::uint8_t>(i * 7);
    if (transparency) image.transparency = Bytes{0, 128};
    qovenc::QpiFrame frame;
    frame.width = w;
    frame.height = h;
    for (unsigned i = 0; i < w * h; ++i) frame.indices.push_back(static_cast<std::uint8_t>((i / 3 + i % 5) % entries));
    image.frames.push_back(frame);
    return image;
}

// QWI: encoder output in both layouts, and the split target's parameter bytes.
void writeQwiSeeds(const fs::path& root) {
    qovenc::QwiPicture picture;
    picture.width = 20;
    picture.height = 13;
    picture.channels = 3;
    for (unsigned i = 0; i < 20 * 13 * 3; ++i) picture.samples.push_back(static_cast<std::uint8_t>(i * 5 % 251));
    int n = 1;
    for (int layout : {1, 2})
        for (int levels : {0, 2}) {
            qovenc::QwiOptions options;
            options.layout = layout;
            options.order = levels ? 2 : 1;
            options.levels = levels;
            options.quantiser = 3 * levels;
            options.ycbcr = options.subsample = levels != 0;
            options.tileExponentW = layout == 2 ? 6 : 0;
            options.cuts = {7, 30};
            if (layout == 2 && levels) options.stopMarkers = {{0, 15}, {3, 15}};
            write(root / "qwi_fuzz", n++, qovenc::encodeQwi(picture, options).file);
        }
    write(root / "qwi_split_fuzz", 0, Bytes{12, 5, 0x35, 4, 0, 40, 0, 90, 1, 2});
    write(root / "qwi_split_fuzz", 1, Bytes{0, 30, 0xC4, 0, 0, 3});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const fs::path root = argv[1];
    int n = 0;
    for (int entries : {4, 8, 16, 128})
        for (unsigned w : {1u, 13u}) write(root / "qpi_fuzz", n++, qovenc::encodeQpi(qpiImage(w, 9, entries, w == 1)));
    qovenc::QpiImage two = qpiImage(6, 6, 8, false);
    two.frames.push_back(two.frames[0]);
    two.frames[1].palette = Bytes(48, 9);
    write(root / "qpi_fuzz", n++, qovenc::encodeQpi(two));

    qovenc::ChunkWriter qgi(qov::Format::Qgi);
    qgi.add(0, {0x13});
    qgi.add(2, {0, 16, 0, 16, 3, 0, 0, 0, 0});
    qgi.add(1, Bytes(20, 'm'));
    qgi.add(4, Bytes(40, 0x5A));
    write(root / "qgi_fuzz", 0, qgi.bytes());

    qovenc::ChunkWriter qwi(qov::Format::Qwi);
    qwi.add(0, {0x21, 0x00});
    qwi.add(2, Bytes(14, 1));
    qwi.add(4, Bytes(52, 2), true);
    qwi.add(6, Bytes(8, 3));
    qwi.add(21, Bytes(64, 0xA5));
    write(root / "qwi_fuzz", 0, qwi.bytes());
    writeQwiSeeds(root);

    qovenc::ChunkWriter qdi(qov::Format::Qdi);
    qdi.add(0, Bytes(14, 1));
    qdi.add(1, Bytes(65, 2));
    qdi.add(2, Bytes(12, 0));
    qdi.add(3, Bytes(64, 0x3C));
    write(root / "qdi_fuzz", 0, qdi.bytes());

    // Range decoder: block byte, 64 decision bytes, an encoded stream of mixed decisions.
    qovenc::RangeEncoder rc;
    for (int i = 0; i < 500; ++i) rc.encodeRawBit(i % 3 == 0);
    Bytes seed(65);
    for (int i = 0; i < 65; ++i) seed[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 13 + 3);
    Bytes stream = rc.finish();
    seed.insert(seed.end(), stream.begin(), stream.end());
    write(root / "rangecoder_fuzz", 0, seed);

    // Player answers: row, waiting flag, then a well-formed payload of that row (handle first).
    const Bytes handle = {1, 0, 0, 0};
    auto answer = [&](std::uint8_t row, Bytes fields) {
        Bytes b = {row, 1};
        b.insert(b.end(), handle.begin(), handle.end());
        b.insert(b.end(), fields.begin(), fields.end());
        return b;
    };
    const Bytes ab = {2, 2, 0, 0, 0, 'a', 0, 'b', 0};
    int p = 0;
    write(root / "player_answers_fuzz", p++, answer(0, ab));                                        // 0x309
    write(root / "player_answers_fuzz", p++, answer(1, {7, 0, 0, 0}));                              // 0xa01
    write(root / "player_answers_fuzz", p++, answer(4, Bytes{1} + ab));                             // 0xa08
    write(root / "player_answers_fuzz", p++, answer(6, {1, 2, 0, 0, 0, 'k', 'v'}));                 // 0xa0c
    write(root / "player_answers_fuzz", p++, answer(7, Bytes{1, 2, 0, 0, 0} + ab + Bytes{0}));     // 0xa0f
    write(root / "player_answers_fuzz", p++, answer(9, {100, 0, 0, 0, 16, 0, 0, 0, 1, 2, 3, 4}));  // 0x102

    // Data bridge: message pick, aimed at the live stream (bit 0) and the event that deletes.
    write(root / "data_bridge_fuzz", 0, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 200, 0, 0, 0, 1, 2, 0, 0, 0, 'O', 'K'});
    write(root / "data_bridge_fuzz", 1, Bytes{1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0} +
                                            Bytes{1, 1, 0, 0, 0, 'A', 1, 1, 0, 0, 0, '1', 1, 1, 0, 0, 0, 'B'});
    write(root / "data_bridge_fuzz", 2, {2, 5, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 'b'});
    write(root / "data_bridge_fuzz", 3, {3, 7, 0, 0, 0, 0, 0, 0, 0, 0});
    // Response operations: append, append, body, cut, set, cut.
    write(root / "network_response_fuzz", 0, {0, 3, 'a', 0, 'b', 0, 2, 'c', 'd', 2, 3, 1, 5, 0, 'x', 0, 0, 'y', 3});
    // Open messages: the empty request (0xf00) and a multi-part one (0xf01).
    const Bytes ids = {1, 0, 0, 0, 2, 0, 0, 0};
    const Bytes middle = Bytes{1, 1, 0, 0, 0, 'u', 1, 3, 0, 0, 0, 'G', 'E', 'T', 0, 0, 0, 0, 1, 0, 0, 0} +
                         Bytes{0, 0, 0, 0, 0, 0, 0xf0, 0x3f} + Bytes{1, 1, 0, 0, 0, 'A', 1, 1, 0, 0, 0, 'b', 0};
    write(root / "java_request_fuzz", 0, Bytes{0} + ids + middle + Bytes{0xff, 0xff, 0xff, 0xff});
    write(root / "java_request_fuzz", 1, Bytes{1} + ids + middle + Bytes{1, 0, 0, 0, 1, 0, 0, 0, 'x'} +
                                             Bytes{2, 0, 0, 0, 2, 1, 0, 0, 0, 'f', 0, 0, 0, 0, 0});
    return 0;
}
