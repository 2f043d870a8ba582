// The break iterators on arbitrary UTF-16 (up to 1 MiB of input): every kind walked both ways
// finds the same boundaries, and following/preceding/isBoundary agree with them at every offset
// of a short text and at offsets spread over a long one (each such step may cost the whole text).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/sl_break.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    int kind = data[0] & 3;
    std::vector<char16_t> text;
    for (std::size_t i = 1; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    OrvBase::TTextIterator t(text.data(), static_cast<int>(text.size()));
    OrvBase::TBreakIterator it(kind, t);
    int length = static_cast<int>(text.size());
    std::vector<int> forward{it.first()}, backward{it.last()};
    for (int b = it.first(), n = 0; (b = it.next()) != OrvBase::kNoBoundary && n <= length; ++n) {
        if (b <= forward.back() || b > length) std::abort();
        forward.push_back(b);
    }
    it.last();
    for (int b, n = 0; (b = it.previous()) != OrvBase::kNoBoundary && n <= length; ++n) {
        if (b >= backward.back() || b < 0) std::abort();
        backward.push_back(b);
    }
    std::reverse(backward.begin(), backward.end());
    if (forward != backward) std::abort();
    std::vector<int> offsets;
    const int step = length <= 256 ? 1 : length / 8;
    for (int offset = 0; offset < length; offset += step) offsets.push_back(offset);
    for (int offset : {-1, 1, length - 1, length, length + 1}) offsets.push_back(offset);
    for (int offset : offsets) {
        const auto after = std::upper_bound(forward.begin(), forward.end(), offset);
        const auto at = std::lower_bound(forward.begin(), forward.end(), offset);
        const bool inside = offset >= 0 && offset <= length;
        if (it.following(offset) != (inside && after != forward.end() ? *after : OrvBase::kNoBoundary)) std::abort();
        if (it.preceding(offset) != (inside && at != forward.begin() ? *(at - 1) : OrvBase::kNoBoundary)) std::abort();
        if (it.isBoundary(offset) != (inside && at != forward.end() && *at == offset)) std::abort();
    }
    return 0;
}
