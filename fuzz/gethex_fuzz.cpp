// The hexadecimal floating-point reader over arbitrary text after a "0x" prefix, in the double
// format and in a small one with every rounding mode. The end pointer stays inside the text, the
// big integer holds no more bits than the format allows, and in the double format with rounding
// to nearest the value and the end agree with glibc's reader. Nothing is read outside the
// text (ASan: an exact-size heap copy, 0-terminated).
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "zlibc/dtoa.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

int bitLength(const zlibc::Bigint* b) {
    if (b == nullptr || b->wds == 0) return 0;
    return 32 * (b->wds - 1) + 32 - std::countl_zero(b->x[b->wds - 1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int rounding = data[0] & 3;
    const bool smallFormat = (data[0] & 4) != 0;
    const std::size_t textLength = size - 1 + 2;
    char* text = static_cast<char*>(std::malloc(textLength + 1));
    text[0] = '0';
    text[1] = (data[0] & 8) != 0 ? 'X' : 'x';
    std::memcpy(text + 2, data + 1, size - 1);
    text[textLength] = '\0';

    zlibc::FPI format = zlibc::kDoubleFormat;
    if (smallFormat) format = {11, -24, 15, rounding, 0};
    else format.rounding = rounding;
    const char* end = text;
    std::int32_t exp = 0;
    zlibc::Bigint* b = nullptr;
    const int status = zlibc::gethex(&end, &format, &exp, &b, (data[0] & 16) != 0);
    check(end >= text + 1 && end <= text + textLength);
    const int kind = status & zlibc::STRTOG_Retmask;
    check(kind <= zlibc::STRTOG_NoNumber);
    if (kind == zlibc::STRTOG_Normal || kind == zlibc::STRTOG_Denormal) {
        check(b != nullptr && bitLength(b) <= format.nbits && exp >= format.emin && exp <= format.emax);
        if (kind == zlibc::STRTOG_Normal) check(bitLength(b) == format.nbits);
    }
    // With no digit after the prefix nothing is read (the end stays at the 'x').
    if (end == text + 1) check(kind == zlibc::STRTOG_Zero || kind == zlibc::STRTOG_NoNumber);
    if (!smallFormat && rounding == zlibc::kRoundNear && (data[0] & 16) == 0 && end > text + 1) {
        // glibc's strtod, except where it rounds some subnormals wrongly: libstdc++'s reader is
        // taken where it stops at the same place (it alone accepts "p+-9" as an exponent).
        char* referenceEnd = nullptr;
        double value = std::strtod(text, &referenceEnd);
        double exact = 0;
        const auto r = std::from_chars(text + 2, text + textLength, exact, std::chars_format::hex);
        if (r.ec == std::errc{} && r.ptr == referenceEnd) value = exact;
        double got = 0;
        if (kind == zlibc::STRTOG_Infinite) {
            got = std::numeric_limits<double>::infinity();
        } else if (b != nullptr) {
            double m = 0;
            for (int i = b->wds - 1; i >= 0; --i) m = m * 4294967296.0 + b->x[i];
            got = std::ldexp(m, exp);
        }
        check(std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(value));
        check(end == referenceEnd);
    }
    zlibc::bigintFree(b);
    std::free(text);
    return 0;
}
