/*
 * Converts a UTF-16 host name to its ASCII form one label at a time. Labels made only of ASCII
 * units are copied as they are, and any other label becomes "xn--" followed by its Punycode
 * encoding. idnToAscii splits the name at '.', and codePointsOf joins surrogate pairs into code
 * points. punycodeEncode writes the digits and calls punycodeAdapt after each encoded code point
 * to move the bias. When the result does not fit, it is cut off at the caller's capacity rather
 * than failing, and no terminator is written.
 */
#include "services/Idn.h"

#include <cstring>

namespace Zephrin::Platform {

namespace {

constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;
constexpr std::uint32_t kMaxInt = 0xFFFFFFFFu;
constexpr char kDelimiter = '-';

// Maps a digit value 0..25 to 'a'..'z' and 26..35 to '0'..'9', so digit(27) is '1'.
char digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// The code points of one label's units, a surrogate pair joined; -1 for an unpaired surrogate
// or more than `room` code points.
int codePointsOf(const std::uint16_t* units, unsigned count, std::uint32_t* out, unsigned room) {
    unsigned n = 0;
    for (unsigned i = 0; i < count; ++i) {
        std::uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (c > 0xDBFF || i + 1 == count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return -1;
            // For 0xD83D 0xDE00 this gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the ++i
            // consumes the low unit.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00u);
        }
        if (n == room) return -1;
        out[n++] = c;
    }
    return static_cast<int>(n);
}

}  // namespace

// Worked example: a first call with delta 700 and 1 point gives 700/700 = 1, plus 1/1 makes 2.
// That is under the 455 threshold, so the loop never runs and the result is 0 + 36*2/(2+38) = 1.
std::uint32_t punycodeAdapt(std::uint32_t delta, std::uint32_t points, bool firstTime) {
    delta = firstTime ? delta / kDamp : delta >> 1;
    delta += delta / points;
    std::uint32_t k = 0;
    for (; delta > ((kBase - kTmin) * kTmax) / 2; k += kBase) delta /= kBase - kTmin;
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

int punycodeEncode(const std::uint32_t* input, unsigned count, char* output, unsigned capacity) {
    unsigned out = 0;
    for (unsigned j = 0; j < count; ++j) {
        if (input[j] < 0x80) {
            // Each basic character demands two free bytes, so the delimiter written after the
            // basic characters always fits.
            if (capacity - out < 2) return -1;
            output[out++] = static_cast<char>(input[j]);
        }
    }
    const std::uint32_t b = out;
    std::uint32_t h = b;
    if (b > 0) output[out++] = kDelimiter;
    std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
    while (h < count) {
        std::uint32_t m = kMaxInt;
        for (unsigned j = 0; j < count; ++j)
            if (input[j] >= n && input[j] < m) m = input[j];
        // Refuses the step when adding (m - n) * (h + 1) to delta would pass 32 bits.
        if (m - n > (kMaxInt - delta) / (h + 1)) return -1;
        delta += (m - n) * (h + 1);
        n = m;
        for (unsigned j = 0; j < count; ++j) {
            // Each smaller code point passed over counts as one step of delta, and a wrap to zero
            // is reported as overflow.
            if (input[j] < n && ++delta == 0) return -1;
            if (input[j] != n) continue;
            std::uint32_t q = delta;
            for (std::uint32_t k = kBase;; k += kBase) {
                // This check runs before the break as well, so the final digit written after the
                // loop always has room.
                if (out >= capacity) return -1;
                const std::uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
                if (q < t) break;
                output[out++] = digit(t + (q - t) % (kBase - t));
                q = (q - t) / (kBase - t);
            }
            output[out++] = digit(q);
            // The first adaptation after the basic characters (h == b) uses the larger damping.
            bias = punycodeAdapt(delta, h + 1, h == b);
            delta = 0;
            ++h;
        }
        if (++delta == 0) return -1;
        ++n;
    }
    return static_cast<int>(out);
}

unsigned idnToAscii(const std::uint16_t* text, unsigned count, char* output, unsigned capacity) {
    unsigned written = 0;
    auto put = [&](const char* bytes, unsigned n) {
        // Clamps instead of failing, so when the result does not fit the output holds its leading
        // part.
        if (n > capacity - written) n = capacity - written;
        if (n == 0) return;
        std::memcpy(output + written, bytes, n);
        written += n;
    };
    unsigned start = 0;
    while (start < count) {
        bool ascii = text[start] < 0x80;
        unsigned end = start + 1;
        for (; end < count && text[end] != '.'; ++end) ascii = ascii && text[end] < 0x80;
        if (ascii) {
            // ASCII labels are copied unit by unit and truncated to the space left.
            const unsigned n = end - start < capacity - written ? end - start : capacity - written;
            for (unsigned i = 0; i < n; ++i) output[written + i] = static_cast<char>(text[start + i]);
            written += n;
        } else {
            put("xn--", 4);
            // The encoding has at least one character per code point, so a label of more code
            // points than the limit fails anyway.
            std::uint32_t points[kPunycodeLabelLimit];
            char encoded[kPunycodeLabelLimit];
            const int n = codePointsOf(text + start, end - start, points, kPunycodeLabelLimit);
            const int length = n < 0 ? -1 : punycodeEncode(points, static_cast<unsigned>(n), encoded, kPunycodeLabelLimit);
            if (length > 0) put(encoded, static_cast<unsigned>(length));
        }
        // Stops after the last label or when the output is full, so no '.' is written past the
        // end.
        if (end >= count || written == capacity) break;
        output[written++] = '.';
        if (written == capacity) break;
        start = end + 1;
    }
    return written;
}

}  // namespace Zephrin::Platform
