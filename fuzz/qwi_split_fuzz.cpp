// Encodes a small layout-1 QWI picture chosen by the input, cuts its data stream into chunks at
// the positions the input names, and traps unless the cut file decodes to the same picture as
// the uncut one (or fails where a chunk is too short for the range decoder).
#include <algorithm>
#include <cstdlib>

#include "encoders/qwiencoder.h"
#include "fuzz_common.h"

namespace {

qovenc::Bytes decodeRgb(const qovenc::Bytes& file) {
    MemReader reader(file.data(), static_cast<int>(file.size()));
    reader.Seek(8);
    void* handle = QwiBirth(MemoryManager::S(false), &reader);
    unsigned w = 0, h = 0;
    MemWriter writer;
    qovenc::Bytes out;
    if (QwiGetWH(handle, &w, &h) && QwiGetRGB(handle, &writer) && writer.data) out.assign(writer.data, writer.data + writer.length);
    QwiDeath(handle);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    qovenc::QwiPicture picture;
    picture.width = 8 + data[0] % 16;
    picture.height = 8 + data[1] % 16;
    picture.channels = data[2] & 1 ? 3 : 1;
    qovenc::QwiOptions options;
    options.levels = (data[2] >> 1) % 5;
    options.ycbcr = picture.channels == 3 && (data[2] & 0x10);
    options.subsample = options.ycbcr && (data[2] & 0x20);
    options.overlap = data[2] & 0x40;
    options.tileExponentW = data[2] & 0x80 ? 6 : 0;
    options.quantiser = data[3];
    // Samples: a gradient stirred by the input's bytes.
    picture.samples.resize(std::size_t{picture.width} * picture.height * static_cast<unsigned>(picture.channels));
    for (std::size_t i = 0; i < picture.samples.size(); ++i)
        picture.samples[i] = static_cast<std::uint8_t>(i * 7 + data[i % size]);
    const qovenc::QwiEncoded encoded = qovenc::encodeQwi(picture, options);
    const qovenc::Bytes whole = decodeRgb(encoded.file);
    const std::size_t streamSize = encoded.stream.size();
    if (whole.empty() || streamSize < 2) std::abort();
    // Cut positions from two bytes each, below the stream's size (a chunk after the one that
    // completes the stream is refused, so every chunk must hold at least one byte of it).
    std::size_t cut1 = (std::size_t{data[4]} << 8 | data[5]) % streamSize;
    options.cuts = {cut1};
    for (std::size_t i = 6; i + 1 < size && options.cuts.size() < 12; i += 2) {
        std::size_t c = (std::size_t{data[i]} << 8 | data[i + 1]) % streamSize;
        if (c >= options.cuts.back()) options.cuts.push_back(c);
    }
    // A first chunk of fewer than 4 bytes cannot start the range decoder: the decode fails. A later
    // chunk of fewer than 3 may fail to complete an open renormalisation: then the decode fails,
    // but never differs. Every other split decodes as the whole.
    std::size_t from = cut1, shortest = streamSize - from;
    for (std::size_t i = 1; i < options.cuts.size(); ++i) {
        shortest = std::min(shortest, options.cuts[i] - from);
        from = options.cuts[i];
    }
    shortest = std::min(shortest, streamSize - from);
    const qovenc::Bytes split = decodeRgb(qovenc::encodeQwi(picture, options).file);
    if (cut1 < 4) {
        if (!split.empty()) std::abort();
    } else if (split != whole && (shortest >= 3 || !split.empty())) {
        std::abort();
    }
    return 0;
}
