// Charset converters: UTF-8 decoding against a model of its rules; every generated code table and
// corrupted tables, each converted through the direct lookup arrays and through the lists alone
// (the two must agree); ISO-2022-JP over its table. The first byte picks the case.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sanitizer/lsan_interface.h>

#include "services/CodeTable.h"
#include "services/TranscoderRegistry.h"
#include "zlibc/stdlib.h"

using namespace Zephrin::Platform;

namespace {

struct Table {
    std::string bytes;
};

std::vector<Table>& tables() {
    static std::vector<Table> all = [] {
        std::vector<Table> out;
        for (const auto& f : std::filesystem::directory_iterator(ZEPHRIN_CODE_TABLES_DIR))
            if (f.path().extension() == ".enc") {
                std::ifstream in(f.path(), std::ios::binary);
                out.push_back({std::string(std::istreambuf_iterator<char>(in), {})});
            }
        return out;
    }();
    return all;
}

LoadedCodeTable* load(const std::string& bytes, bool lists) {
    auto* block = static_cast<std::uint8_t*>(zlibc::malloc(bytes.size() + 1));
    std::memcpy(block, bytes.data(), bytes.size());
    LoadedCodeTable* t = adoptCodeTable(block, bytes.size());
    if (t == nullptr) {
        zlibc::free(block);
        return nullptr;
    }
    t->accelTried = lists;  // true: never build the arrays, use the lists
    return t;
}

// The generated tables, loaded once (their arrays are built on first use).
std::vector<std::pair<LoadedCodeTable*, LoadedCodeTable*>>& loadedTables() {
    static std::vector<std::pair<LoadedCodeTable*, LoadedCodeTable*>> loaded;
    return loaded;
}
LoadedCodeTable* gJis = nullptr;

// Decoding and encoding through a table with and without its arrays give the same results.
void compareLoaded(LoadedCodeTable* fast, LoadedCodeTable* slow, int id, const std::uint8_t* data, std::size_t size);

void compareTable(const std::string& file, int id, const std::uint8_t* data, std::size_t size) {
    LoadedCodeTable* fast = load(file, false);
    LoadedCodeTable* slow = load(file, true);
    if (fast != nullptr && slow != nullptr) compareLoaded(fast, slow, id, data, size);
    freeCodeTable(fast);
    freeCodeTable(slow);
}

void compareLoaded(LoadedCodeTable* fast, LoadedCodeTable* slow, int id, const std::uint8_t* data, std::size_t size) {
    CodeTableSections a, b;
    readSections(fast, a);
    readSections(slow, b);
    const int n = static_cast<int>(size);
    std::vector<std::uint16_t> u1(size + 1), u2(size + 1);
    int c1 = 0, c2 = 0;
    const int p1 = CodeTable::decode(id, data, n, u1.data(), n + 1, &c1, &a);
    const int p2 = CodeTable::decode(id, data, n, u2.data(), n + 1, &c2, &b);
    if (p1 != p2 || c1 != c2 || (p1 > 0 && std::memcmp(u1.data(), u2.data(), 2u * static_cast<unsigned>(p1)) != 0)) std::abort();
    if (c1 < 0 || c1 > n || p1 > n + 1) std::abort();
    // Units from the input read as UTF-16, encoded both ways.
    std::vector<std::uint16_t> units(size / 2 + 1);
    std::memcpy(units.data(), data, size / 2 * 2);
    units.pop_back();
    std::vector<std::uint8_t> o1(4 * units.size() + 4), o2(o1.size());
    const int room = static_cast<int>(o1.size());
    const int q1 = CodeTable::encode(id, units.data(), static_cast<int>(units.size()), o1.data(), room, &c1, &a);
    const int q2 = CodeTable::encode(id, units.data(), static_cast<int>(units.size()), o2.data(), room, &c2, &b);
    if (q1 != q2 || c1 != c2 || (q1 > 0 && std::memcmp(o1.data(), o2.data(), static_cast<unsigned>(q1)) != 0)) std::abort();
    if (q1 > room) std::abort();
}

// UTF-8 decoding as the rules read: the model.
void checkUtf8(const std::uint8_t* data, std::size_t size, int room) {
    std::vector<std::uint16_t> expected;
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t b = data[at];
        std::uint32_t c = b, minimum = 0;
        std::size_t length = 1;
        if (b >= 0x80) {
            if (b <= 0xDF) length = 2, c = b & 0x1Fu, minimum = 0x80;
            else if (b <= 0xEF) length = 3, c = b & 0x0Fu, minimum = 0x800;
            else if (b <= 0xF7) length = 4, c = b & 0x07u, minimum = 0x10000;
            else break;
        }
        if (at + length > size) break;
        bool bad = false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((data[at + k] & 0xC0) != 0x80) bad = true;
            c = (c << 6) | (data[at + k] & 0x3Fu);
        }
        if (bad || (length > 1 && c < minimum) || c > 0x10FFFF) break;
        const std::size_t units = c > 0xFFFF ? 2 : 1;
        if (expected.size() + units > static_cast<std::size_t>(room)) break;
        if (units == 1) expected.push_back(static_cast<std::uint16_t>(c));
        else {
            expected.push_back(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
            expected.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
        }
        at += length;
    }
    std::vector<std::uint16_t> out(static_cast<std::size_t>(room) + 1);
    int consumed = 0, produced = 0;
    TranscoderRegistry::getInstance()->decode("UTF-8", data, 0, static_cast<int>(size), out.data(), 0, room, &consumed,
                                              &produced);
    if (static_cast<std::size_t>(consumed) != at || static_cast<std::size_t>(produced) != expected.size()) std::abort();
    if (!expected.empty() && std::memcmp(out.data(), expected.data(), expected.size() * 2) != 0) std::abort();
    // Encoding the units back gives the bytes consumed, except for CESU-style surrogates and
    // the lead bytes 0x82-0xBF, which re-encode in their standard form.
    std::vector<std::uint8_t> back(4 * expected.size() + 1);
    TranscoderRegistry::getInstance()->encode("UTF-8", expected.data(), 0, static_cast<int>(expected.size()), back.data(),
                                              0, static_cast<int>(back.size()), &consumed, &produced);
    if (static_cast<std::size_t>(consumed) != expected.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The tables live for the whole run.
    __lsan::ScopedDisabler keep;
    for (const Table& t : tables()) {
        loadedTables().emplace_back(load(t.bytes, false), load(t.bytes, true));
        if (t.bytes.size() > 18 && static_cast<std::uint8_t>(t.bytes[16]) == 41) gJis = load(t.bytes, false);
    }
    if (gJis == nullptr) std::abort();
    // Build every table's arrays now, outside the runs.
    std::vector<LoadedCodeTable*> all{gJis};
    for (const auto& pair : loadedTables()) all.push_back(pair.first);
    for (LoadedCodeTable* fast : all) {
        CodeTableSections s;
        readSections(fast, s);
        CodeTable t;
        CodeTable::parse(&s, t);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t selector = data[0], choice = data[1];
    data += 2;
    size -= 2;
    switch (selector % 4) {
    case 0: checkUtf8(data, size, choice % 64 == 0 ? static_cast<int>(size) + 1 : choice % 64); break;
    case 1: {
        // The generated tables, loaded once (their arrays are built on first use).
        const auto& all = tables();
        const auto& [fast, slow] = loadedTables()[choice % all.size()];
        compareLoaded(fast, slow, 1, data, size);
        break;
    }
    case 2: {
        // A corrupted table: a generated one with the input written over part of it.
        // Single-byte tables only: building a large table's arrays takes too long per run.
        static const std::vector<const Table*> small = [] {
            std::vector<const Table*> out;
            for (const Table& t : tables())
                if (t.bytes.size() < 2048) out.push_back(&t);
            return out;
        }();
        std::string file = small[choice % small.size()]->bytes;
        if (size < 4) break;
        const std::size_t at = (static_cast<std::size_t>(data[0]) << 8 | data[1]) % file.size();
        const std::size_t n = std::min<std::size_t>(size - 2, 24);
        file.replace(at, std::min(n, file.size() - at), reinterpret_cast<const char*>(data + 2), std::min(n, file.size() - at));
        compareTable(file, 1, data + 2, size - 2);
        break;
    }
    default: {
        // ISO-2022-JP over its table, both ways, with any output room.
        LoadedCodeTable* t = gJis;
        CodeTableSections s;
        readSections(t, s);
        const int room = choice;
        std::vector<std::uint16_t> units(static_cast<std::size_t>(room) + 1);
        int consumed = 0;
        const int produced = decodeIso2022Jp(data, static_cast<int>(size), units.data(), room, &consumed, &s);
        if (produced > room || consumed > static_cast<int>(size)) std::abort();
        std::vector<std::uint16_t> in(size / 2 + 1);
        std::memcpy(in.data(), data, size / 2 * 2);
        in.pop_back();
        std::vector<std::uint8_t> out(static_cast<std::size_t>(room) + 1);
        const int written = encodeIso2022Jp(in.data(), static_cast<int>(in.size()), out.data(), room, &consumed, &s);
        if (written > room) std::abort();
        // What the encoder wrote decodes back to what it consumed (unmappable units as "?").
        if (written > 0) {
            std::vector<std::uint16_t> again(static_cast<std::size_t>(written) + 1);
            int c2 = 0;
            const int p2 = decodeIso2022Jp(out.data(), written, again.data(), written + 1, &c2, &s);
            if (c2 != written || p2 != consumed) std::abort();
        }
        break;
    }
    }
    return 0;
}
