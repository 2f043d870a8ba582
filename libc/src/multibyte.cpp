/*
 * Converts between UTF-8 and 16-bit units over the OrvBase routines. mbtowc decodes one sequence
 * and mblen reuses it with no output; wcstombs converts a whole string, or only measures it when
 * the destination is null, and wctomb encodes one unit.
 */
#include "zlibc/multibyte.h"

#include "utf8/utf8.h"

namespace zlibc {
namespace {

constexpr std::size_t kLongestSequence = 4;

const std::uint16_t* units(const char16_t* s) { return reinterpret_cast<const std::uint16_t*>(s); }
std::uint8_t* bytes(char* s) { return reinterpret_cast<std::uint8_t*>(s); }

}  // namespace

int mbtowc(char16_t* out, const char* s, std::size_t n) {
    if (s == nullptr) return 0;
    const auto* start = reinterpret_cast<const std::uint8_t*>(s);
    const std::uint8_t* cursor = start;
    std::int32_t codePoint = 0;
    // One sequence is at most 4 bytes; a larger count (callers may pass any bound) must not form
    // an end pointer past the address space.
    const std::size_t room = n < kLongestSequence ? n : kLongestSequence;
    if (OrvBase::DecodeUtf8Char(cursor, start + room, codePoint) != OrvBase::kUtf8Ok) return -1;
    // out receives only the low 16 bits of the code point.
    if (out != nullptr) *out = static_cast<char16_t>(codePoint & 0xFFFF);
    // A decoded null gives 0; otherwise the bytes consumed, e.g. 3 for a three-byte sequence.
    return codePoint == 0 ? 0 : static_cast<int>(cursor - start);
}

int mblen(const char* s, std::size_t n) { return mbtowc(nullptr, s, n); }

std::size_t wcstombs(char* destination, const char16_t* source, std::size_t n) {
    const std::size_t length = OrvBase::Utf16Length(units(source));
    if (destination == nullptr) return OrvBase::Utf16ToUtf8(units(source), length, nullptr, 0, nullptr);
    std::size_t consumed = 0;
    const std::size_t written = OrvBase::Utf16ToUtf8(units(source), length, bytes(destination), n, &consumed);
    // The terminator is added only when all units were converted and a byte remains within n.
    if (consumed == length && written < n) destination[written] = '\0';
    return written;
}

int wctomb(char* s, char16_t c) {
    if (s == nullptr) return 0;
    const std::uint16_t unit = c;
    return static_cast<int>(OrvBase::Utf16ToUtf8(&unit, 1, bytes(s), 5, nullptr));
}

}  // namespace zlibc
