// The shared UTF-8 conversions over arbitrary bytes. Decoding: each step consumes what it says
// (at least one byte, none at a cut-off end), gives a code point that encodes back to exactly the
// consumed bytes, or 0xFFFF for an ill-formed sequence. Encoding the same bytes read as UTF-16
// units: counting, writing with room, and writing with too little room (a whole-character
// prefix) agree, and decoding the output gives the units back. Nothing is touched outside the
// buffers (ASan: all of them are exact-size heap copies).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "utf8/utf8.h"

using namespace OrvBase;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Standard UTF-8 of a code point (surrogates included).
std::vector<std::uint8_t> encode(std::uint32_t c) {
    if (c < 0x80) return {static_cast<std::uint8_t>(c)};
    if (c < 0x800) return {static_cast<std::uint8_t>(0xC0 | c >> 6), static_cast<std::uint8_t>(0x80 | (c & 0x3F))};
    if (c < 0x10000)
        return {static_cast<std::uint8_t>(0xE0 | c >> 12), static_cast<std::uint8_t>(0x80 | (c >> 6 & 0x3F)),
                static_cast<std::uint8_t>(0x80 | (c & 0x3F))};
    return {static_cast<std::uint8_t>(0xF0 | c >> 18), static_cast<std::uint8_t>(0x80 | (c >> 12 & 0x3F)),
            static_cast<std::uint8_t>(0x80 | (c >> 6 & 0x3F)), static_cast<std::uint8_t>(0x80 | (c & 0x3F))};
}

template <typename T>
T* heapCopy(const T* from, std::size_t n) {
    T* copy = static_cast<T*>(std::malloc(n == 0 ? 1 : n * sizeof(T)));
    if (n != 0) std::memcpy(copy, from, n * sizeof(T));
    return copy;
}

void decodeAll(const std::uint8_t* data, std::size_t size) {
    std::uint8_t* bytes = heapCopy(data, size);
    const std::uint8_t* end = bytes + size;
    const std::uint8_t* cursor = bytes;
    for (;;) {
        const std::uint8_t* before = cursor;
        std::int32_t cp = 12345;
        const int r = DecodeUtf8Char(cursor, end, cp);
        if (r == kUtf8End) {
            check(cursor == before);
            if (before == end) {
                check(cp == -1);
            } else {
                // Cut off by the end: a lead that wants more bytes than remain, then continuations.
                check(cp == 12345 && *before >= 0x80 && *before <= 0xF7);
                const std::size_t wanted = *before <= 0xDF ? 2 : *before <= 0xEF ? 3 : 4;
                check(static_cast<std::size_t>(end - before) < wanted);
                for (const std::uint8_t* p = before + 1; p < end; ++p) check((*p & 0xC0) == 0x80);
            }
            break;
        }
        check(cursor > before && cursor <= end);
        if (r == kUtf8Invalid) {
            check(cp == 0xFFFF);
            continue;
        }
        check(r == kUtf8Ok && cp >= 0 && cp <= 0x10FFFF);
        // Leads 0x80-0xBF stand in for 0xC0-0xDF; every other sequence is the standard one.
        if (*before < 0x80 || *before >= 0xC0) {
            const std::vector<std::uint8_t> again = encode(static_cast<std::uint32_t>(cp));
            check(again.size() == static_cast<std::size_t>(cursor - before) &&
                  std::memcmp(again.data(), before, again.size()) == 0);
        }
    }
    std::free(bytes);
}

void encodeUnits(const std::uint8_t* data, std::size_t size) {
    const std::size_t count = size / 2;
    std::vector<std::uint16_t> staged(count);
    for (std::size_t i = 0; i < count; ++i) staged[i] = static_cast<std::uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
    std::uint16_t* units = heapCopy(staged.data(), count);
    std::size_t consumed = 99;
    const std::size_t needed = Utf16ToUtf8(units, count, nullptr, 0, &consumed);
    check(consumed == count && needed <= 3 * count);
    std::uint8_t* full = static_cast<std::uint8_t*>(std::malloc(needed == 0 ? 1 : needed));
    check(Utf16ToUtf8(units, count, full, needed, &consumed) == needed && consumed == count);
    // Decoding gives every unit back, a joined pair as its supplementary code point.
    const std::uint8_t* cursor = full;
    for (std::size_t i = 0; i < count; ++i) {
        std::int32_t cp = 0;
        check(DecodeUtf8Char(cursor, full + needed, cp) == kUtf8Ok);
        std::uint32_t want = units[i];
        if (want >= 0xD800 && want <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            want = 0x10000 + ((want - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        check(static_cast<std::uint32_t>(cp) == want);
    }
    check(cursor == full + needed);
    // Too little room: a prefix of whole characters, and the next one would not have fitted.
    if (needed > 0) {
        const std::size_t room = data[0] % needed;
        std::uint8_t* part = static_cast<std::uint8_t*>(std::malloc(room == 0 ? 1 : room));
        const std::size_t written = Utf16ToUtf8(units, count, part, room, &consumed);
        check(written <= room && consumed < count && std::memcmp(part, full, written) == 0);
        check(Utf16ToUtf8(units, consumed, nullptr, 0, nullptr) == written);
        const std::uint16_t u = units[consumed];
        const bool pair = u >= 0xD800 && u <= 0xDBFF && consumed + 1 < count && units[consumed + 1] >= 0xDC00 &&
                          units[consumed + 1] <= 0xDFFF;
        check(written + Utf16ToUtf8(units + consumed, pair ? 2 : 1, nullptr, 0, nullptr) > room);
        std::free(part);
    }
    // The length of a terminated copy stops at its first 0 unit.
    std::vector<std::uint16_t> terminated(staged);
    terminated.push_back(0);
    std::uint16_t* text = heapCopy(terminated.data(), terminated.size());
    std::size_t zero = 0;
    while (text[zero] != 0) ++zero;
    check(Utf16Length(text) == zero && Utf16Length(nullptr) == 0);
    std::free(text);
    std::free(full);
    std::free(units);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    decodeAll(data, size);
    encodeUnits(data, size);
    return 0;
}
