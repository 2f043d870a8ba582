/*
 * Converts text between UTF-8 and UTF-16 and counts the length of zero-terminated UTF-16 strings.
 * DecodeUtf8Char reads one UTF-8 sequence and returns kUtf8Ok, kUtf8Invalid or kUtf8End.
 * Utf8ToUtf16 uses it for every form its own fast paths do not handle. Both converters treat a
 * null output buffer as a request to measure only: they return the number of units the output
 * would take and report how much input was read through consumed.
 */
#include "utf8/utf8.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace OrvBase {

namespace {

bool isContinuation(std::uint8_t byte) { return (byte & 0xC0u) == 0x80u; }

// Skips any continuation bytes after a bad lead or bad byte, so one ill-formed sequence is
// consumed as a single error rather than as one error per byte.
int invalid(const std::uint8_t*& cursor, const std::uint8_t* end, std::int32_t& codePoint) {
    while (cursor < end && isContinuation(*cursor)) ++cursor;
    codePoint = 0xFFFF;
    return kUtf8Invalid;
}

}  // namespace

int DecodeUtf8Char(const std::uint8_t*& cursor, const std::uint8_t* end, std::int32_t& codePoint) {
    if (cursor >= end) {
        codePoint = -1;
        return kUtf8End;
    }
    const std::uint8_t* start = cursor;
    // The lead is consumed before validation; start keeps the original position so a sequence cut
    // short by end can be left unread.
    const std::uint8_t lead = *cursor++;
    if (lead < 0x80u) {
        codePoint = lead;
        return kUtf8Ok;
    }
    int following;
    std::uint32_t value;
    std::uint32_t minimum;
    // The lead selects how many continuation bytes follow, the payload bits it carries, and the
    // smallest value that length may encode; anything below minimum is an overlong form.
    if (lead <= 0xDFu) {
        following = 1;
        value = lead & 0x1Fu;
        minimum = 0x80;
    } else if (lead <= 0xEFu) {
        following = 2;
        value = lead & 0x0Fu;
        minimum = 0x800;
    } else if (lead <= 0xF7u) {
        following = 3;
        value = lead & 0x07u;
        minimum = 0x10000;
    } else {
        return invalid(cursor, end, codePoint);
    }
    for (int i = 0; i < following; ++i) {
        if (cursor >= end) {
            // A sequence cut short by end is left unread and reported as end rather than invalid,
            // so a caller can retry once more bytes arrive.
            cursor = start;
            return kUtf8End;
        }
        if (!isContinuation(*cursor)) return invalid(cursor, end, codePoint);
        value = (value << 6) | (*cursor++ & 0x3Fu);
    }
    // Rejects overlong encodings, such as 0xC0 0x80 giving 0 with minimum 0x80, and values beyond
    // the Unicode maximum.
    if (value < minimum || value > 0x10FFFFu) {
        codePoint = 0xFFFF;
        return kUtf8Invalid;
    }
    codePoint = static_cast<std::int32_t>(value);
    return kUtf8Ok;
}

std::size_t Utf16ToUtf8(const std::uint16_t* units, std::size_t count, std::uint8_t* out,
                        std::size_t capacity, std::size_t* consumed) {
    std::size_t written = 0;
    std::size_t i = 0;
    while (i < count) {
        std::uint32_t c = units[i];
        std::size_t taken = 1;
        // Only a high surrogate followed by a low one is combined; a lone surrogate is encoded by
        // itself as a three-byte form.
        if (c >= 0xD800u && c <= 0xDBFFu && i + 1 < count && units[i + 1] >= 0xDC00u &&
            units[i + 1] <= 0xDFFFu) {
            // For example, 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which
            // needs four bytes.
            c = 0x10000u + ((c - 0xD800u) << 10) + (units[i + 1] - 0xDC00u);
            taken = 2;
        }
        std::size_t size = c < 0x80u ? 1 : c < 0x800u ? 2 : c < 0x10000u ? 3 : 4;
        if (out) {
            // Stops before a character that would not fit whole, so the output never holds a
            // partial sequence; with no buffer the sizes are only summed.
            if (capacity - written < size) break;
            std::uint8_t* p = out + written;
            switch (size) {
                case 1: p[0] = static_cast<std::uint8_t>(c); break;
                case 2:
                    p[0] = static_cast<std::uint8_t>(0xC0u | (c >> 6));
                    p[1] = static_cast<std::uint8_t>(0x80u | (c & 0x3Fu));
                    break;
                case 3:
                    p[0] = static_cast<std::uint8_t>(0xE0u | (c >> 12));
                    p[1] = static_cast<std::uint8_t>(0x80u | ((c >> 6) & 0x3Fu));
                    p[2] = static_cast<std::uint8_t>(0x80u | (c & 0x3Fu));
                    break;
                default:
                    p[0] = static_cast<std::uint8_t>(0xF0u | (c >> 18));
                    p[1] = static_cast<std::uint8_t>(0x80u | ((c >> 12) & 0x3Fu));
                    p[2] = static_cast<std::uint8_t>(0x80u | ((c >> 6) & 0x3Fu));
                    p[3] = static_cast<std::uint8_t>(0x80u | (c & 0x3Fu));
                    break;
            }
        }
        written += size;
        i += taken;
    }
    // consumed counts UTF-16 units, so a stopped call can resume at units[*consumed].
    if (consumed) *consumed = i;
    return written;
}

std::size_t Utf8ToUtf16(const std::uint8_t* bytes, std::size_t count, std::uint16_t* out, std::size_t capacity,
                        std::size_t* consumed) {
    const std::uint8_t* cursor = bytes;
    const std::uint8_t* const end = bytes + count;
    std::size_t written = 0;
    for (;;) {
#if defined(__SSE2__)
        // Sixteen ASCII bytes at a time while they and their units fit.
        while (end - cursor >= 16 && (out == nullptr || capacity - written >= 16)) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cursor));
            // A nonzero mask means some byte has its high bit set, so this block is left to the
            // slower paths.
            if (_mm_movemask_epi8(chunk) != 0) break;
            if (out != nullptr) {
                const __m128i zero = _mm_setzero_si128();
                // Interleaving with zero widens each byte into a 16-bit unit, eight units per
                // store.
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + written), _mm_unpacklo_epi8(chunk, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + written + 8), _mm_unpackhi_epi8(chunk, zero));
            }
            cursor += 16;
            written += 16;
        }
#endif
        // Eight ASCII bytes at a time while they and their units fit.
        while (end - cursor >= 8 && (out == nullptr || capacity - written >= 8)) {
            std::uint64_t word;
            std::memcpy(&word, cursor, 8);
            // Any set high bit marks a non-ASCII byte and ends this path.
            if ((word & 0x8080808080808080u) != 0) break;
            if (out != nullptr)
                for (int i = 0; i < 8; ++i) out[written + static_cast<std::size_t>(i)] = cursor[i];
            cursor += 8;
            written += 8;
        }
        if (cursor >= end) break;
        const std::uint8_t* const before = cursor;
        std::int32_t codePoint = 0;
        const std::uint8_t lead = *cursor;
        // Whole two- and three-byte forms here; everything else (and every ill-formed case) as the
        // one-sequence decoder sees it.
        if (lead >= 0xC2u && lead <= 0xDFu && end - cursor >= 2 && isContinuation(cursor[1])) {
            codePoint = static_cast<std::int32_t>(((lead & 0x1Fu) << 6) | (cursor[1] & 0x3Fu));
            cursor += 2;
        } else if (lead >= 0xE0u && lead <= 0xEFu && end - cursor >= 3 && isContinuation(cursor[1]) &&
                   isContinuation(cursor[2]) && (lead != 0xE0u || cursor[1] >= 0xA0u)) {
            codePoint = static_cast<std::int32_t>(((lead & 0x0Fu) << 12) | ((cursor[1] & 0x3Fu) << 6) | (cursor[2] & 0x3Fu));
            cursor += 3;
        } else if (DecodeUtf8Char(cursor, end, codePoint) == kUtf8End) {
            break;  // cut by the end
        }
        const std::size_t units = codePoint > 0xFFFF ? 2 : 1;
        if (out != nullptr) {
            if (capacity - written < units) {
                // Rewinds so that consumed excludes a character whose units did not fit.
                cursor = before;
                break;
            }
            if (units == 1) {
                out[written] = static_cast<std::uint16_t>(codePoint);
            } else {
                // For 0x1F600, v is 0xF600, giving 0xD800 | 0x3D = 0xD83D and 0xDC00 | 0x200 =
                // 0xDE00.
                const auto v = static_cast<std::uint32_t>(codePoint) - 0x10000u;
                out[written] = static_cast<std::uint16_t>(0xD800u | (v >> 10));
                out[written + 1] = static_cast<std::uint16_t>(0xDC00u | (v & 0x3FFu));
            }
        }
        written += units;
    }
    if (consumed) *consumed = static_cast<std::size_t>(cursor - bytes);
    return written;
}

// Counts the units before the first zero unit; a null pointer counts as empty.
std::size_t Utf16Length(const std::uint16_t* text) {
    if (!text) return 0;
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

}  // namespace OrvBase
