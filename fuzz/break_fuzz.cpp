// The break iterators on arbitrary UTF-16: every kind walked both ways finds the same
// boundaries, and following/preceding/isBoundary at every offset stay within the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/sl_break.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    int kind = data[0] & 3;
    std::vector<char16_t> text;
    for (std::size_t i = 1; i + 1 < size && text.size() < 256; i += 2)
        text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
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
        if (b >= backward.front() || b < 0) std::abort();
        backward.insert(backward.begin(), b);
    }
    if (forward != backward) std::abort();
    for (int offset = -1; offset <= length + 1; ++offset) {
        int f = it.following(offset), p = it.preceding(offset);
        if (f != OrvBase::kNoBoundary && (f <= offset || f > length)) std::abort();
        if (p != OrvBase::kNoBoundary && (p >= offset || p < 0)) std::abort();
        (void)it.isBoundary(offset);
    }
    return 0;
}
