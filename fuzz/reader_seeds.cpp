// Writes the seed corpus of the bridge, text and number reader fuzz targets: payloads from the
// system's own DataList writer, a freshly made shared block, datagram headers with their ring
// bytes, and well-formed texts.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "seed_file.h"
#include "bridge/DataList.h"
#include "bridge/Datagram.h"
#include "bridge/Fifo.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace hollowreed::bridge;

namespace {

using zseeds::write;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Script length byte, script, payload.
Bytes datalistSeed(const Bytes& script, DataListWriter& writer) {
    Bytes seed{static_cast<std::uint8_t>(script.size())};
    seed.insert(seed.end(), script.begin(), script.end());
    const std::uint8_t* p = writer.data();
    seed.insert(seed.end(), p, p + writer.size());
    return seed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const fs::path root = argv[1];

    // DataList: each operation's code (see datalist_fuzz.cpp) over what the writer makes for it.
    {
        DataListWriter w;
        w.writeUInt8(7);
        w.writeUInt16(0x1234);
        w.writeInt32(-5);
        w.writeInt64(1LL << 40);
        w.writeFloat(1.5f);
        w.writeDouble(-2.25);
        write(root / "datalist_fuzz", 0, datalistSeed({0, 1, 2, 3, 4, 5, 0}, w));
    }
    {
        DataListWriter w;
        const std::uint8_t bytes[] = {1, 2, 3};
        const std::int32_t ints[] = {10, -20};
        w.writeByteArray(3, bytes);
        w.writeInt32Array(2, ints);
        w.writeByteArray(-1, nullptr);
        w.writeStringZ("hello");
        w.writeWideStringZ(u"wide");
        w.writeString(-1, nullptr);
        write(root / "datalist_fuzz", 1, datalistSeed({6, 7, 6, 8, 9, 8, 13, 8}, w));
    }
    {
        DataListWriter w;
        const char16_t* strings[] = {u"a", nullptr, u"bc"};
        w.writeWideStringArray(3, strings);
        w.writeInt32(2);
        w.writeStringZ("x");
        w.writeStringZ("yz");
        // Styled text: flag, two runs, four units of text.
        w.writeUInt8(1);
        w.writeInt32(2);
        for (int i = 0; i < 2; ++i) {
            w.writeInt32(i);
            w.writeInt32(i + 1);
            w.writeInt64(i * 3);
        }
        w.writeInt32(4);
        for (char16_t c : std::u16string(u"text")) w.writeUInt16(c);
        write(root / "datalist_fuzz", 2, datalistSeed({11, 10, 12, 12}, w));
    }
    {
        // A string array of 3,000 elements, each of an unknown width announcing as many
        // characters as the payload holds (none consumed): what the reader allocates for them
        // must stay linear in the payload.
        DataListWriter w;
        w.writeInt32(3000);
        for (int i = 0; i < 3000; ++i) {
            w.writeUInt8(static_cast<std::uint8_t>(3 + i % 5));
            w.writeInt32(15000);
        }
        write(root / "datalist_fuzz", 3, datalistSeed({11, 10, 11}, w));
    }

    // A shared block as the native side makes it (a small segment), with data in ring 0, then a
    // script of reads, peeks and writes.
    {
        constexpr std::size_t kSegment = Fifo::kControlSize + 2 * 64;
        Bytes block(kSegment);
        Fifo fifo;
        fifo.initialize(true, 5, 1, block.data(), kSegment,
                        {.writeSemaphore = reinterpret_cast<zlibc::sem_t*>(1),
                         .readSemaphore = reinterpret_cast<zlibc::sem_t*>(2)});
        int moved = 0;
        const char message[] = "payload bytes in ring zero";
        fifo.write(message, 0, sizeof message, &moved);
        const Bytes script = {4 << 2, (8 << 2) | 2, (20 << 2) | 1, (63 << 2) | 1, 63 << 2, (5 << 2) | 2};
        Bytes seed{static_cast<std::uint8_t>(script.size())};
        seed.insert(seed.end(), block.begin(), block.end());
        seed.insert(seed.end(), script.begin(), script.end());
        write(root / "fifo_fuzz", 0, seed);
    }

    // Datagram headers: inline request, reply, system, and a large one with its payload after.
    {
        const std::uint8_t payload[40] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        int n = 0;
        for (const BridgeDatagram& d :
             {datagramFor(0x0102, payload, 8, 0x85, false), datagramFor(0x0102, payload, 24, 0x85, true),
              datagramFor(0x7F00, nullptr, 0, 0, false), datagramFor(0x0203, payload, sizeof payload, 0x81, false)}) {
            Bytes seed(d.bytes(), d.bytes() + ChannelDatagram::kSize);
            if (d.isLarge()) seed.insert(seed.end(), payload, payload + sizeof payload);
            write(root / "datagram_fuzz", n++, seed);
        }
        BridgeDatagram system;
        system.setSystem(true);
        system.setType(ChannelDatagram::kSystemLogLevel);
        write(root / "datagram_fuzz", n++, Bytes(system.bytes(), system.bytes() + ChannelDatagram::kSize));
    }

    // Data reader: block-size byte, script pairs, data (a font-like big-endian table and UTF-8).
    {
        Bytes seed{0x47};  // blocks of 8 bytes, 28 script bytes
        const Bytes script = {1, 0, 2, 0, 3, 0, 4, 9, 5, 0, 5, 1, 5, 2, 5, 3, 0, 40, 6, 4, 4, 3, 5, 3, 5, 3, 0, 255};
        seed.insert(seed.end(), script.begin(), script.end());
        const Bytes data = text("\x00\x01\x00\x00\x00\x0c" "cmap\x12\x34\x56\x78 h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
        seed.insert(seed.end(), data.begin(), data.end());
        write(root / "datareader_fuzz", 0, seed);
    }

    write(root / "utf8_fuzz", 0, text("plain ascii, caf\xc3\xa9, \xe2\x82\xac, \xf0\x9f\x98\x80, \xed\xa0\x80"));
    write(root / "utf8_fuzz", 1, text("\xc0\x80 \xe0\x80\xaf \xf4\x90\x80\x80 \xff \x80\x80 \xe2\x82"));

    // Script values: mode byte, then tagged values (words 1-3 stand for the page's context, its
    // global object and an object handed out); mode 2 adds a request selector byte.
    {
        auto value = [](std::uint8_t mode, const std::vector<std::uint8_t>& selector, auto&& fill) {
            DataListWriter w;
            fill(w);
            Bytes seed{mode};
            seed.insert(seed.end(), selector.begin(), selector.end());
            seed.insert(seed.end(), w.data(), w.data() + w.size());
            return seed;
        };
        const char16_t name[] = u"a";
        int s = 0;
        write(root / "scriptvalue_fuzz", s++, value(0, {}, [](DataListWriter& w) {
                  w.writeUInt8(8);
                  w.writeInt32(4);
                  w.writeUInt8(4);
                  w.writeInt32(-7);
                  w.writeUInt8(7);
                  w.writeDouble(2.5);
                  w.writeUInt8(3);
                  w.writeWideString(2, u"h\u00e9");
                  w.writeUInt8(13);
                  w.writeInt64(1234);
              }));
        write(root / "scriptvalue_fuzz", s++, value(0, {}, [](DataListWriter& w) {
                  w.writeUInt8(15);
                  w.writeUInt8(9);
                  w.writeInt32(3);
              }));
        write(root / "scriptvalue_fuzz", s++, value(0, {}, [](DataListWriter& w) {
                  w.writeUInt8(12);
                  w.writeInt32(77);
                  w.writeInt32(2);
              }));
        write(root / "scriptvalue_fuzz", s++, value(1, {}, [](DataListWriter& w) {
                  w.writeUInt8(15);
                  w.writeUInt8(14);
                  w.writeInt32(2);
                  w.writeInt32(5);
                  w.writeUInt16(0x8106);
              }));
        write(root / "scriptvalue_fuzz", s++, value(2, {4}, [&](DataListWriter& w) {  // 0x8086 on the object
                  w.writeInt32(3);
                  w.writeWideString(1, name);
                  w.writeUInt8(10);
                  w.writeInt32(5);
                  w.writeInt32(2);
              }));
        write(root / "scriptvalue_fuzz", s++, value(2, {0}, [&](DataListWriter& w) {  // 0x8081 a.b through it
                  w.writeInt32(2);
                  w.writeWideString(5, u"a.b.c");
                  w.writeUInt8(5);
              }));
        write(root / "scriptvalue_fuzz", s++, value(2, {8}, [](DataListWriter& w) {  // 0x808A
                  w.writeInt32(3);
                  w.writeUInt8(1);
                  w.writeInt32(1);
                  w.writeUInt8(2);
              }));
    }

    int n = 0;
    for (const char* hex : {"\x01" "1.8p1", "\x01" "1.fffffffffffff8p1023", "\x01" "1p-1074", "\x01" ".8", "\x05" "ffp3",
                            "\x02" "1.00000000000018p0", "\x03" "0.0000p9", "\x01" "1p-99999999999"})
        write(root / "gethex_fuzz", n++, text(hex));
    return 0;
}
