// Internationalised host names to their ASCII form: each label that holds a character above
// 0x7F becomes "xn--" followed by its Punycode (RFC 3492); other labels are copied.
#pragma once

#include <cstdint>

namespace Zephrin::Platform {

// The most characters the Punycode of one label may take (basic characters and the delimiter
// included); a longer encoding fails the label.
constexpr unsigned kPunycodeLabelLimit = 64;

// Writes the ASCII form of `count` UTF-16 units to `output`, cut to `capacity` bytes and not
// terminated; the result is the number of bytes written. A label runs up to the next '.', which
// is looked for from the label's second unit on (a leading dot belongs to the first label). A
// surrogate pair is one character. A label whose encoding fails (an unpaired surrogate, more
// than kPunycodeLabelLimit characters) leaves only its "xn--".
unsigned idnToAscii(const std::uint16_t* text, unsigned count, char* output, unsigned capacity);

// The Punycode of `count` code points (RFC 3492: base 36, tmin 1, tmax 26, skew 38, damp 700,
// initial bias 72, initial n 128, delimiter '-', lower-case digits, no case flags) into at most
// `capacity` characters. The number of characters written, or -1 when the encoding does not fit
// or a counter would overflow 32 bits.
int punycodeEncode(const std::uint32_t* codePoints, unsigned count, char* output, unsigned capacity);
// The bias adaptation of RFC 3492.
std::uint32_t punycodeAdapt(std::uint32_t delta, std::uint32_t points, bool firstTime);

}  // namespace Zephrin::Platform
