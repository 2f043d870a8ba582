// Host names to ASCII over arbitrary UTF-16 and capacities, against a model written from the
// rules (labels split at dots looked for from each label's second unit; ASCII labels copied;
// others "xn--" and RFC 3492 Punycode in 64-bit arithmetic, at most 64 characters, pairs
// joined; the whole cut to the capacity). The output is exactly the model's, ASCII only, and
// nothing is written past the capacity (the output buffer is an exact-size heap block).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "services/Idn.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// RFC 3492's encoder, plainly; false when a unit is an unpaired surrogate.
bool punycode(const std::vector<std::uint16_t>& units, std::string& out) {
    std::vector<std::uint64_t> cps;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::uint16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            cps.push_back(0x10000 + ((u - 0xD800u) << 10) + (units[i + 1] - 0xDC00u));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            return false;
        } else {
            cps.push_back(u);
        }
    }
    out.clear();
    for (std::uint64_t c : cps)
        if (c < 0x80) out += static_cast<char>(c);
    const std::size_t basic = out.size();
    if (basic > 0) out += '-';
    std::uint64_t n = 128, delta = 0, bias = 72, handled = basic;
    auto adapt = [](std::uint64_t d, std::uint64_t points, bool first) {
        d = first ? d / 700 : d / 2;
        d += d / points;
        std::uint64_t k = 0;
        while (d > 455) {
            d /= 35;
            k += 36;
        }
        return k + 36 * d / (d + 38);
    };
    while (handled < cps.size()) {
        std::uint64_t m = UINT64_MAX;
        for (std::uint64_t c : cps)
            if (c >= n && c < m) m = c;
        delta += (m - n) * (handled + 1);
        n = m;
        for (std::uint64_t c : cps) {
            if (c < n) ++delta;
            if (c != n) continue;
            std::uint64_t q = delta;
            for (std::uint64_t k = 36;; k += 36) {
                const std::uint64_t t = k <= bias ? 1 : k >= bias + 26 ? 26 : k - bias;
                if (q < t) break;
                const std::uint64_t d = t + (q - t) % (36 - t);
                out += static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26);
                q = (q - t) / (36 - t);
            }
            out += static_cast<char>(q < 26 ? 'a' + q : '0' + q - 26);
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out.size() <= Zephrin::Platform::kPunycodeLabelLimit;
}

std::string model(const std::vector<std::uint16_t>& text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = start + 1;
        while (end < text.size() && text[end] != '.') ++end;
        const std::vector<std::uint16_t> label(text.begin() + static_cast<long>(start), text.begin() + static_cast<long>(end));
        bool ascii = true;
        for (std::uint16_t u : label) ascii = ascii && u < 0x80;
        if (ascii) {
            for (std::uint16_t u : label) out += static_cast<char>(u);
        } else {
            std::string encoded;
            out += "xn--";
            if (punycode(label, encoded)) out += encoded;
        }
        if (end >= text.size()) break;
        out += '.';
        start = end + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned capacity = data[0] | (data[1] & 0x01) << 8;
    // A byte below 0x80 is its ASCII unit (so dots and ASCII labels are common); any other byte
    // is followed by a unit in two bytes, little-endian.
    std::vector<std::uint16_t> text;
    for (std::size_t i = 2; i < size; ++i) {
        if (data[i] < 0x80) {
            text.push_back(data[i]);
        } else if (i + 2 < size) {
            text.push_back(static_cast<std::uint16_t>(data[i + 1] | data[i + 2] << 8));
            i += 2;
        }
    }
    auto* units = static_cast<std::uint16_t*>(std::malloc(text.empty() ? 1 : text.size() * 2));
    if (!text.empty()) std::memcpy(units, text.data(), text.size() * 2);
    char* output = static_cast<char*>(std::malloc(capacity == 0 ? 1 : capacity));
    const unsigned n = Zephrin::Platform::idnToAscii(units, static_cast<unsigned>(text.size()),
                                                     capacity == 0 ? nullptr : output, capacity);
    const std::string expected = model(text);
    check(n == (expected.size() < capacity ? expected.size() : capacity));
    check(std::memcmp(output, expected.data(), n) == 0);
    for (unsigned i = 0; i < n; ++i) check(static_cast<unsigned char>(output[i]) < 0x80);
    std::free(output);
    std::free(units);
    return 0;
}
