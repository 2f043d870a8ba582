// Writes the seed corpus of the codec fuzz targets: encoder output for each format.
#include <filesystem>
#include <random>
#include <string>

#include "seed_file.h"
#include "encoders/qdiencoder.h"
#include "encoders/qgiencoder.h"
#include "encoders/qpiencoder.h"
#include "encoders/qwiencoder.h"
#include "encoders/rangeencoder.h"
#include "player_command_rows.h"

namespace fs = std::filesystem;
using qovenc::Bytes;

namespace {

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

using zseeds::write;
using zseeds::writeBytes;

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

// w x h RGB pixels of `colours` colours.
Bytes picture(unsigned w, unsigned h, unsigned colours) {
    Bytes rgb(std::size_t{w} * h * 3);
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
        const unsigned k = static_cast<unsigned>((i % w) / 3 + (i / w) * 5 + i * i % 7) % colours;
        rgb[3 * i] = static_cast<std::uint8_t>(k * 2);
        rgb[3 * i + 1] = static_cast<std::uint8_t>(255 - k);
        rgb[3 * i + 2] = static_cast<std::uint8_t>(k * 37);
    }
    return rgb;
}

// A QDI picture of small random coefficients; factors as (h, v) per plane.
qovenc::QdiPicture qdiPicture(unsigned w, unsigned h, std::vector<std::pair<unsigned, unsigned>> factors,
                              std::vector<unsigned> restarts, bool tables) {
    std::mt19937 random(w * 131 + h);
    qovenc::QdiPicture p;
    p.width = w;
    p.height = h;
    p.indexMcuRows = std::move(restarts);
    for (auto [fh, fv] : factors) {
        qovenc::QdiPlane plane;
        plane.h = fh;
        plane.v = fv;
        if (tables) {
            plane.table.emplace();
            for (std::size_t i = 0; i < 64; ++i) (*plane.table)[i] = static_cast<std::uint8_t>(2 + i / 2);
        }
        p.planes.push_back(plane);
    }
    for (int c = 0; c < static_cast<int>(p.planes.size()); ++c) {
        unsigned cols, rows;
        qovenc::qdiPlaneBlockCounts(p, c, &cols, &rows);
        auto& coefficients = p.planes[static_cast<std::size_t>(c)].coefficients;
        coefficients.assign(std::size_t{cols} * rows * 64, 0);
        for (std::size_t i = 0; i < coefficients.size(); ++i)
            if (i % 64 < 12 || random() % 9 == 0) coefficients[i] = static_cast<std::int16_t>(static_cast<int>(random() % 41) - 20);
    }
    return p;
}

// QWI: encoder output in both layouts, and the split target's parameter bytes.
void writeQwiSeeds(const fs::path& root) {
    qovenc::QwiPicture picture;
    picture.width = 20;
    picture.height = 13;
    picture.channels = 3;
    for (unsigned i = 0; i < 20 * 13 * 3; ++i) picture.samples.push_back(static_cast<std::uint8_t>(i * 5 % 251));
    int n = 1;
    // Layout 2 in both orders with overlapping tiles, custom weights after the header, a piece
    // marker per data chunk, and a grey picture.
    for (int order : {1, 2}) {
        qovenc::QwiOptions options;
        options.layout = 2;
        options.order = order;
        options.levels = 1;
        options.overlap = true;
        options.tileExponentW = options.tileExponentH = 6;
        write(root / "qwi_fuzz", 100 + order, qovenc::encodeQwi(picture, options).file);
    }
    qovenc::QwiOptions weights;
    weights.levels = 2;
    weights.customWeights = std::array<std::int32_t, 13>{};
    for (int i = 0; i < 13; ++i) (*weights.customWeights)[static_cast<std::size_t>(i)] = 0x10000 + i * 0x800;
    weights.weightsAfterHeader = true;
    weights.markerPerChunk = true;
    weights.cuts = {5, 11, 40};
    write(root / "qwi_fuzz", 103, qovenc::encodeQwi(picture, weights).file);
    qovenc::QwiPicture grey = picture;
    grey.channels = 1;
    grey.samples.resize(20 * 13);
    write(root / "qwi_fuzz", 104, qovenc::encodeQwi(grey, qovenc::QwiOptions{}).file);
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
    // Every chunk kind and layout: 32 and 64 entries, the escape layout's classes, frame
    // palettes with frame transparency over three frames, a grey ramp, a background colour.
    for (int entries : {32, 64}) {
        qovenc::QpiImage image = qpiImage(21, 7, entries, true);
        image.frames[0].classes = Bytes(static_cast<std::size_t>(entries), 0);
        for (int k = 0; k < entries; ++k) image.frames[0].classes[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(k % 16);
        image.background = 3;
        write(root / "qpi_fuzz", n++, qovenc::encodeQpi(image));
    }
    qovenc::QpiImage frames = qpiImage(5, 4, 16, false);
    frames.palette.reset();
    frames.frames[0].palette = Bytes(48, 7);
    frames.frames[0].transparency = Bytes{0, 50, 100};
    for (int k = 0; k < 2; ++k) frames.frames.push_back(frames.frames[0]);
    write(root / "qpi_fuzz", n++, qovenc::encodeQpi(frames));

    // QGI: both trees over a few levels, a short picture, identity rows.
    n = 0;
    for (unsigned colours : {2u, 16u, 40u, 128u}) {
        qovenc::QgiOptions options;
        options.tree = colours == 40 ? qovenc::QgiOptions::Tree::Star : qovenc::QgiOptions::Tree::MedianCut;
        write(root / "qgi_fuzz", n++, qovenc::encodeQgi(picture(23, 17, colours), 23, 17, options));
    }
    qovenc::QgiOptions identity;
    identity.identity = true;
    write(root / "qgi_fuzz", n++, qovenc::encodeQgi(picture(5, 3, 15), 5, 3, identity));
    qovenc::QgiOptions cut;
    cut.stopLevelAt = {7};
    write(root / "qgi_fuzz", n++, qovenc::encodeQgi(picture(9, 8, 30), 9, 8, cut));
    // Each level count, both trees, and an identity picture over several levels.
    for (int levels : {1, 2, 3, 4}) {
        qovenc::QgiOptions options;
        options.levels = levels;
        options.tree = levels % 2 ? qovenc::QgiOptions::Tree::Star : qovenc::QgiOptions::Tree::MedianCut;
        write(root / "qgi_fuzz", n++, qovenc::encodeQgi(picture(31, 12, 100), 31, 12, options));
    }
    identity.levels = 3;
    write(root / "qgi_fuzz", n++, qovenc::encodeQgi(picture(12, 10, 200), 12, 10, identity));

    qovenc::ChunkWriter qwi(qov::Format::Qwi);
    qwi.add(0, {0x21, 0x00});
    qwi.add(2, Bytes(14, 1));
    qwi.add(4, Bytes(52, 2), true);
    qwi.add(6, Bytes(8, 3));
    qwi.add(21, Bytes(64, 0xA5));
    write(root / "qwi_fuzz", 0, qwi.bytes());
    writeQwiSeeds(root);

    // QDI: grey, 4:2:0 with a restart index and custom tables, 4:4:4.
    n = 0;
    write(root / "qdi_fuzz", n++, qovenc::encodeQdi(qdiPicture(19, 11, {{1, 1}}, {}, false)));
    write(root / "qdi_fuzz", n++, qovenc::encodeQdi(qdiPicture(40, 35, {{2, 2}, {1, 1}, {1, 1}}, {1, 2}, true)));
    write(root / "qdi_fuzz", n++, qovenc::encodeQdi(qdiPicture(17, 9, {{1, 1}, {1, 1}, {1, 1}}, {}, false)));
    // Every sampling layout (4:2:2, 4:4:0, and each with tables and a restart every MCU row),
    // grey with its own table and restarts, and an ancillary chunk the decoder skips.
    const std::vector<std::vector<std::pair<unsigned, unsigned>>> layouts = {
        {{2, 1}, {1, 1}, {1, 1}}, {{1, 2}, {1, 1}, {1, 1}}, {{2, 2}, {1, 1}, {1, 1}}, {{1, 1}}};
    for (const auto& factors : layouts) {
        write(root / "qdi_fuzz", n++, qovenc::encodeQdi(qdiPicture(33, 26, factors, {}, false)));
        write(root / "qdi_fuzz", n++, qovenc::encodeQdi(qdiPicture(48, 40, factors, {1, 2, 3, 4}, true)));
    }
    if (auto chunks = qovenc::qdiChunks(qdiPicture(16, 16, {{1, 1}, {1, 1}, {1, 1}}, {1}, true))) {
        chunks->add(30, Bytes{'n', 'o', 't', 'e'});
        write(root / "qdi_fuzz", n++, chunks->bytes());
    }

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

    // Player rows: row (by id), aimed flag, then the payload after the handle: a load, a key
    // (0x405), a viewport change (0x901), the key request (0x404), styled text (0x926) of kind 1
    // and the list query (0xb01).
    using player_rows::rowOf;
    static_assert(rowOf(0x202) != 0xFF && rowOf(0x405) != 0xFF && rowOf(0x901) != 0xFF && rowOf(0x404) != 0xFF &&
                  rowOf(0x926) != 0xFF && rowOf(0xb01) != 0xFF);
    const Bytes url = {1, 11, 0, 0, 0, 'a', 'b', 'o', 'u', 't', ':', 'b', 'l', 'a', 'n', 'k', 0, 0};
    write(root / "player_commands_fuzz", 0, Bytes{rowOf(0x202), 1} + handle + url);
    write(root / "player_commands_fuzz", 1, Bytes{rowOf(0x405), 1} + handle + Bytes{1, 0, 0, 0, 27, 0, 0, 0, 0, 0, 0, 0});
    write(root / "player_commands_fuzz", 2, Bytes{rowOf(0x901), 1} + handle + Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x13, 0, 0,
                                                                          100, 0, 0, 0, 1});
    write(root / "player_commands_fuzz", 3, Bytes{rowOf(0x404), 1} + handle + Bytes{1, 0, 0, 0, 65, 0, 0, 0, 0, 0, 0, 0});
    write(root / "player_commands_fuzz", 4,
          Bytes{rowOf(0x926), 1} + handle + Bytes{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 1} +
              Bytes{1, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0} + Bytes{2, 2, 0, 0, 0, 'h', 0, 'i', 0} +
              Bytes{9, 0, 0, 0});
    write(root / "player_commands_fuzz", 5, Bytes{rowOf(0xb01), 1} + handle);

    // DOM requests: the page (0 small, 1 form, 2 table), then operations [selector, id - 0x8000
    // (16 bits), payload length, payload]; handles 1-6 are the page's document, four of its
    // nodes and an event (small: body, div, text, attribute; form: form, select, checkbox, option;
    // table: table, body section, row, cell).
    auto op = [](std::uint8_t selector, int id, Bytes payload) {
        Bytes b = {selector, static_cast<std::uint8_t>((id - 0x8000) & 0xFF),
                   static_cast<std::uint8_t>((id - 0x8000) >> 8), static_cast<std::uint8_t>(payload.size())};
        return b + payload;
    };
    int d = 0;
    write(root / "dom_requests_fuzz", d++, Bytes{0} + op(1, 0x810A, {2, 0, 0, 0, 4, 0, 0, 0}) + op(1, 0x8119, {4, 0, 0, 0}));
    write(root / "dom_requests_fuzz", d++, Bytes{0} + op(1, 0x812A, Bytes{2, 0, 0, 0} + ab) + op(1, 0x812B, {1, 0, 0, 0}));
    write(root / "dom_requests_fuzz", d++, Bytes{0} + op(1, 0x811E, {2, 0, 0, 0}) + op(1, 0x8130, {7, 0, 0, 0, 1, 0, 0, 0}));
    write(root / "dom_requests_fuzz", d++, Bytes{0} + op(0, 0, {2, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0}) + op(1, 0x8007, {0, 0, 0, 0, 3, 0, 0, 0, 1}));
    const Bytes minusOne = {0xff, 0xff, 0xff, 0xff};
    write(root / "dom_requests_fuzz", d++,
          Bytes{1} + op(1, 0x83A1, {3, 0, 0, 0, 0x11, 0x27, 0, 0}) + op(1, 0x83C6, {4, 0, 0, 0}) +
              op(1, 0x8389, {2, 0, 0, 0}) + op(1, 0x8398, {3, 0, 0, 0, 5, 0, 0, 0, 4, 0, 0, 0}) +
              op(1, 0x8387, {2, 0, 0, 0}));
    write(root / "dom_requests_fuzz", d++,
          Bytes{2} + op(1, 0x8509, Bytes{2, 0, 0, 0} + minusOne) + op(1, 0x8542, {4, 0, 0, 0, 0, 0, 0, 0}) +
              op(1, 0x850D, {2, 0, 0, 0, 3, 0, 0, 0}) + op(1, 0x8544, {4, 0, 0, 0}) + op(1, 0x850A, Bytes{2, 0, 0, 0} + minusOne));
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
    // Key files: comments, a key for every path and one for a path, a malformed line.
    const std::string keys = "# PATH KEY HEADER\n\n* 000102030405060708090a0b0c0d0e0f 32\n/media/mmc/a.db AbCd 0\n";
    writeBytes(root / "java_keys_fuzz", 0, keys.data(), keys.size());
    const std::string bad = "* 0a0 16\n* 0a0b -1\n* 0a0b\n* 0a0b 16 x\n";
    writeBytes(root / "java_keys_fuzz", 1, bad.data(), bad.size());
    return 0;
}
