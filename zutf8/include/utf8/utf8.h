// The shared UTF-8 conversions: one UTF-8 sequence in, a run of UTF-16 units out, and the length
// of a 0-terminated UTF-16 string. The text engine and the system library's multibyte functions
// both use these, so both accept and produce exactly the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace OrvBase {

inline constexpr int kUtf8Ok = 0;       // a code point was decoded
inline constexpr int kUtf8End = 8;      // no byte left, or the sequence runs past the end
inline constexpr int kUtf8Invalid = 27; // ill-formed sequence; the code point is 0xFFFF

// Decodes one sequence from [cursor, end). Answers kUtf8Ok, kUtf8End or kUtf8Invalid.
// - At the end: codePoint -1, kUtf8End.
// - A sequence cut short by the end: kUtf8End; codePoint and cursor are left as they were.
// - A lead byte 0x80-0xBF opens a two-byte sequence like 0xC0-0xDF (5 payload bits); 0xF8-0xFF
//   are ill-formed. A following byte outside 0x80-0xBF makes the sequence ill-formed and is not
//   consumed; after an ill-formed lead or following byte, further bytes 0x80-0xBF are skipped.
// - Over-long forms and values above 0x10FFFF are ill-formed; encoded surrogates are accepted.
// Ill-formed: codePoint 0xFFFF, kUtf8Invalid; the cursor is past what was consumed.
int DecodeUtf8Char(const std::uint8_t*& cursor, const std::uint8_t* end, std::int32_t& codePoint);

// Encodes count UTF-16 units as UTF-8. A high surrogate followed (within count) by a low one is
// joined; every other unit, lone surrogates included, is encoded by itself (1 to 3 bytes).
// With out null nothing is written and the answer is the number of bytes needed. With out given,
// encoding stops before the first character whose bytes do not all fit in capacity. Answers the
// bytes written (or needed); consumed (when not null) receives the units consumed.
std::size_t Utf16ToUtf8(const std::uint16_t* units, std::size_t count, std::uint8_t* out,
                        std::size_t capacity, std::size_t* consumed);

// Decodes count bytes of UTF-8 into UTF-16 exactly as DecodeUtf8Char called in a loop would:
// each code point one unit (surrogates as themselves) or a surrogate pair above 0xFFFF, each
// ill-formed sequence one unit 0xFFFF, and a sequence cut by the end left unconsumed. Runs of
// ASCII go eight bytes at a time. With out null nothing is written and the answer is the number of
// units needed; with out given, decoding stops before the first character whose units do not all
// fit in capacity. Answers the units written (or needed); consumed (when not null) receives the
// bytes consumed.
std::size_t Utf8ToUtf16(const std::uint8_t* bytes, std::size_t count, std::uint16_t* out, std::size_t capacity,
                        std::size_t* consumed);

// Units before the first 0 unit; 0 for null.
std::size_t Utf16Length(const std::uint16_t* text);

}  // namespace OrvBase
