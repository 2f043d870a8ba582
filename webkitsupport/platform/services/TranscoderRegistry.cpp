/*
 * Converts text between named charsets and UTF-16 units for the engine. Each call first resolves
 * the name. It is normalised and matched against a few built-in charsets, otherwise read as a
 * code-table file, and the resulting id selects either a converter in this file or the
 * table-driven CodeTable one. A ConverterState passed by the caller keeps the resolved id, name
 * and table between calls and owns that table; without one, every call loads the table again and
 * frees it. The member current_ carries the table from resolve to the converter and is cleared by
 * finish, so each public method calls resolve first and finish last.
 */
#include "services/TranscoderRegistry.h"

#include <climits>
#include <cstring>
#include <new>

#include "base/sl_file.h"
#include "services/CodeTable.h"
#include "zlibc/stdio.h"
#include "zlibc/stdlib.h"
#include "zlibc/syscalls.h"

namespace Zephrin::Platform {

namespace {

// Ids that resolve returns and the built-in switches test; kIso2022Jp is not in kBuiltIns, so that
// id only arrives from a loaded table's header.
enum : int { kAscii = 0, kLatin1 = 1, kWindows1252 = 18, kUtf8 = 27, kUcs2 = 28, kUtf16Le = 39, kIso2022Jp = 41 };

// Units of windows-1252's bytes 0x80-0x9F; the five bytes it leaves undefined keep their value.
constexpr std::uint16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Candidate names for listEncodings; each is reported only if it resolves, which for names outside
// kBuiltIns means its table file loads.
constexpr const char* kListed[43] = {
    "ASCII", "US-ASCII", "UTF-16LE", "UTF-8", "UTF-16BE", "UCS2", "Big5", "Big5_HKSCS", "EUC_JP",
    "EUC_KR", "GB2312", "GBK", "ISO8859-1", "ISO8859-2", "ISO8859-3", "ISO8859-4", "ISO8859-5",
    "ISO8859-6", "ISO8859-7", "ISO8859-8", "ISO8859-9", "ISO8859-10", "ISO8859-11", "ISO8859-13",
    "ISO8859-14", "ISO8859-15", "ISO8859-16", "JOHAB", "KOI8_R", "KOI8_U", "KSC5601", "Shift_JIS",
    "TIS620", "windows-874", "windows-949", "windows-1250", "windows-1251", "windows-1252",
    "windows-1253", "windows-1254", "windows-1255", "windows-1256", "windows-1258"};

// Maps a normalised spelling to the canonical name that resolve writes back into normalized_, e.g.
// "UTF-16" normalises to "utf16" and becomes "UCS2" with big-endian id 28.
struct BuiltIn {
    const char* normalised;
    const char* canonical;
    int id;
};
constexpr BuiltIn kBuiltIns[] = {
    {"ascii", "ASCII", kAscii},        {"usascii", "ASCII", kAscii},     {"iso88591", "ISO8859-1", kLatin1},
    {"windows1252", "windows-1252", kWindows1252}, {"utf8", "UTF-8", kUtf8}, {"ucs2", "UCS2", kUcs2},
    {"utf16", "UCS2", kUcs2},          {"utf16be", "UCS2", kUcs2},       {"utf16le", "UTF-16LE", kUtf16Le},
};

// One UTF-8 sequence at `p` (of `n` bytes): its length and code point, 0 when the input ends
// inside it, -1 when it is ill-formed.
inline int decodeUtf8Char(const std::uint8_t* p, int n, std::uint32_t& c) {
    const std::uint8_t b = p[0];
    if (b < 0x80) {
        c = b;
        return 1;
    }
    int length;
    std::uint32_t minimum;
    if (b <= 0xDF) length = 2, c = b & 0x1F, minimum = 0x80;  // 0x80-0xBF are taken as leads too
    else if (b <= 0xEF) length = 3, c = b & 0x0F, minimum = 0x800;
    else if (b <= 0xF7) length = 4, c = b & 0x07, minimum = 0x10000;
    else return -1;
    for (int k = 1; k < length; ++k) {
        // A sequence cut off by the end of input returns 0, so the caller stops before it and
        // leaves those bytes unconsumed for a later call.
        if (k >= n) return 0;
        if ((p[k] & 0xC0) != 0x80) return -1;
        c = (c << 6) | (p[k] & 0x3F);
    }
    // Rejects overlong forms and values past U+10FFFF, e.g. C0 80 assembles to 0, which is below
    // the 0x80 minimum, so the result is -1.
    if (c < minimum || c > 0x10FFFF) return -1;
    return length;
}

// With a null out it only counts units and k is never tested; it stops at the first ill-formed or
// truncated sequence, and consumed shows where.
void decodeUtf8(const std::uint8_t* in, int n, std::uint16_t* out, int k, int* consumed, int* produced) {
    int at = 0, made = 0;
    while (at < n) {
        if (out != nullptr) {
            // Runs of ASCII while room lasts.
            while (at < n && in[at] < 0x80 && made < k) out[made++] = in[at++];
            if (at >= n) break;
        }
        std::uint32_t c;
        const int length = decodeUtf8Char(in + at, n - at, c);
        if (length <= 0) break;
        // Code points above U+FFFF need a surrogate pair, e.g. U+1F600: 0xF600 >> 10 = 0x3D gives
        // D83D and 0xF600 & 0x3FF = 0x200 gives DE00.
        const int units = c > 0xFFFF ? 2 : 1;
        if (out != nullptr) {
            // A pair is never split across calls: with one slot left it stops and the sequence
            // stays unconsumed.
            if (k - made < units) break;
            if (units == 1) {
                out[made] = static_cast<std::uint16_t>(c);
            } else {
                out[made] = static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10));
                out[made + 1] = static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF));
            }
        }
        made += units;
        at += length;
    }
    *consumed = at;
    *produced = made;
}

// Inverse of decodeUtf8 with the same counting mode for a null out.
void encodeUtf8(const std::uint16_t* in, int n, std::uint8_t* out, int m, int* consumed, int* produced) {
    int at = 0, made = 0;
    while (at < n) {
        if (out != nullptr) {
            while (at < n && in[at] < 0x80 && made < m) out[made++] = static_cast<std::uint8_t>(in[at++]);
            if (at >= n) break;
        }
        std::uint32_t c = in[at];
        int units = 1;
        // Only a high surrogate followed by a low one is joined; a lone surrogate is written as
        // the 3-byte form of its own value.
        if (c >= 0xD800 && c <= 0xDBFF && at + 1 < n && in[at + 1] >= 0xDC00 && in[at + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (in[at + 1] - 0xDC00);
            units = 2;
        }
        // Byte count from the code point, e.g. U+20AC is below 0x10000 and takes 3 bytes, E2 82
        // AC.
        const int length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (out != nullptr) {
            // A sequence that does not fit whole is not started, so consumed stays at the unit
            // before it.
            if (m - made < length) break;
            std::uint8_t* o = out + made;
            switch (length) {
            case 1: o[0] = static_cast<std::uint8_t>(c); break;
            case 2:
                o[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
                o[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
                break;
            case 3:
                o[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
                o[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
                o[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
                break;
            default:
                o[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
                o[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
                o[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
                o[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
            }
        }
        made += length;
        at += units;
    }
    *consumed = at;
    *produced = made;
}

class TranscoderRegistryImpl final : public TranscoderRegistry {
public:
    // Returns 0 when all input was consumed, 1 when input remains with output room left (bad or
    // truncated input), 2 when the output filled, and 3 for an unknown name or a table error.
    int decode(const char* encoding, const std::uint8_t* source, int sourceOffset, int sourceLength,
               std::uint16_t* output, int outputOffset, int outputCount, int* consumed, int* produced,
               ConverterState* state) override {
        *consumed = 0;
        *produced = 0;
        const int id = resolve(encoding, state);
        // No finish is needed here: resolve only gives a negative id when current_ is null.
        if (id < 0) return 3;
        CodeTableSections sections;
        const CodeTableSections* s = currentSections(sections);
        int c = 0, p = 0;
        const std::uint8_t* in = source + sourceOffset;
        // A null output passes through, so the converters only count.
        std::uint16_t* out = output == nullptr ? nullptr : output + outputOffset;
        if (!decodeBuiltIn(id, in, sourceLength, out, outputCount, &c, &p, s))
            p = CodeTable::decode(id, in, sourceLength, out, outputCount, &c, s);
        // Runs before the result checks, so a table loaded without a state is freed even when the
        // converter failed.
        finish(state);
        *consumed = c;
        *produced = p;
        if (p < 0) return 3;
        // Compares produced with outputCount to tell a full buffer from input that stopped early.
        if (c < sourceLength) return p < outputCount ? 1 : 2;
        return 0;
    }
    int decode(const char* encoding, const std::uint8_t* source, int sourceOffset, int sourceLength,
               std::uint16_t* output, int outputOffset, int outputCount, int* consumed, int* produced) override {
        return decode(encoding, source, sourceOffset, sourceLength, output, outputOffset, outputCount, consumed,
                      produced, nullptr);
    }
    int encode(const char* encoding, const std::uint16_t* source, int sourceOffset, int sourceCount,
               std::uint8_t* output, int outputOffset, int outputLength, int* consumed, int* produced,
               ConverterState* state) override {
        *consumed = 0;
        *produced = 0;
        const int id = resolve(encoding, state);
        if (id < 0) return 3;
        CodeTableSections sections;
        const CodeTableSections* s = currentSections(sections);
        int c = 0, p = 0;
        const std::uint16_t* in = source + sourceOffset;
        std::uint8_t* out = output == nullptr ? nullptr : output + outputOffset;
        if (!encodeBuiltIn(id, in, sourceCount, out, outputLength, &c, &p, s))
            p = CodeTable::encode(1, in, sourceCount, out, outputLength, &c, s);
        finish(state);
        *consumed = c;
        *produced = p;
        if (p < 0) return 3;
        if (c < sourceCount) return p < outputLength ? 1 : 2;
        return 0;
    }
    int encode(const char* encoding, const std::uint16_t* source, int sourceOffset, int sourceCount,
               std::uint8_t* output, int outputOffset, int outputLength, int* consumed, int* produced) override {
        return encode(encoding, source, sourceOffset, sourceCount, output, outputOffset, outputLength, consumed,
                      produced, nullptr);
    }
    // Measures by converting into no buffer with an unbounded count; an unknown name or a table
    // error reads as 0.
    int decodedLength(const char* encoding, const std::uint8_t* source, int sourceOffset, int sourceLength,
                      ConverterState* state) override {
        const int id = resolve(encoding, state);
        if (id < 0) return 0;
        CodeTableSections sections;
        const CodeTableSections* s = currentSections(sections);
        int c = 0, p = 0;
        if (!decodeBuiltIn(id, source + sourceOffset, sourceLength, nullptr, INT_MAX, &c, &p, s))
            p = CodeTable::decode(1, source + sourceOffset, sourceLength, nullptr, INT_MAX, &c, s);
        finish(state);
        return p < 0 ? 0 : p;
    }
    int decodedLength(const char* encoding, const std::uint8_t* source, int sourceOffset, int sourceLength) override {
        return decodedLength(encoding, source, sourceOffset, sourceLength, nullptr);
    }
    int encodedLength(const char* encoding, const std::uint16_t* source, int sourceOffset, int sourceCount,
                      ConverterState* state) override {
        const int id = resolve(encoding, state);
        if (id < 0) return 0;
        CodeTableSections sections;
        const CodeTableSections* s = currentSections(sections);
        int c = 0, p = 0;
        // No output bound: a multi-byte charset may write more than two bytes per unit.
        if (!encodeBuiltIn(id, source + sourceOffset, sourceCount, nullptr, INT_MAX, &c, &p, s))
            p = CodeTable::encode(1, source + sourceOffset, sourceCount, nullptr, INT_MAX, &c, s);
        finish(state);
        return p < 0 ? 0 : p;
    }
    int encodedLength(const char* encoding, const std::uint16_t* source, int sourceOffset, int sourceCount) override {
        return encodedLength(encoding, source, sourceOffset, sourceCount, nullptr);
    }
    bool isSupported(const char* encoding, ConverterState* state) override {
        const int id = resolve(encoding, state);
        finish(state);
        return id >= 0;
    }
    bool isSupported(const char* encoding) override { return isSupported(encoding, nullptr); }
    // total counts every resolvable name even past capacity, so a call with capacity 0 gives the
    // size a names array needs.
    void listEncodings(int* total, const char** names, int capacity) override {
        int count = 0;
        for (const char* name : kListed) {
            if (resolve(name, nullptr) >= 0) {
                if (count < capacity && names != nullptr) names[count] = name;
                ++count;
            }
            // Frees the table that resolve may have loaded just to test the name.
            finish(nullptr);
        }
        if (total != nullptr) *total = count;
    }

    // Sets current_ for the conversion that follows. A state that already holds an id is used as
    // is, and the name is then ignored.
    int resolve(const char* name, ConverterState* state) {
        if (name == nullptr) return -1;
        if (state != nullptr && state->id >= 0) {
            current_ = state->table;
            return state->id;
        }
        current_ = nullptr;
        // A name that normalises to over 15 characters resolves to nothing, not to a truncated
        // name.
        if (!normalizeName(name)) return -1;
        int id = lookupBuiltIn();
        if (id < 0) {
            loadCodeTable();
            if (current_ != nullptr) {
                id = codeTableId(current_);
                // The table's own canonical name replaces the normalised request name.
                codeTableName(current_, normalized_);
            }
        }
        if (state != nullptr && id >= 0) {
            state->id = id;
            std::memcpy(state->name, normalized_, sizeof state->name);
            // The state takes over the table, and finish will then leave it alone.
            state->table = current_;
        }
        return id;
    }

private:
    // Keeps 0-9 and a-z (A-Z lowered); false when the result is longer than 15 characters,
    // which would not fit the path and could alias another table if cut.
    bool normalizeName(const char* name) {
        std::size_t n = 0;
        for (const char* p = name; *p != '\0'; ++p) {
            char c = *p;
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) continue;
            // Allows at most 15 characters so the terminator fits in normalized_; "ISO-8859-1"
            // becomes "iso88591".
            if (n == 15) return false;
            normalized_[n++] = c;
        }
        normalized_[n] = '\0';
        normalizedLength_ = static_cast<std::uint8_t>(n);
        return true;
    }
    int lookupBuiltIn() {
        for (const BuiltIn& b : kBuiltIns)
            if (std::strcmp(b.normalised, normalized_) == 0) {
                // On a match the buffer holds the canonical name from here on.
                std::strcpy(normalized_, b.canonical);
                normalizedLength_ = static_cast<std::uint8_t>(std::strlen(b.canonical));
                return b.id;
            }
        return -1;
    }
    void loadCodeTable() {
        // The longest path is 5 + 15 + 4 characters plus a terminator, the 25 bytes of path_.
        std::strcpy(path_, "/sys/");
        std::strcat(path_, normalized_);
        std::strcat(path_, ".enc");
        // Regular files only, opened without waiting: a FIFO at a table's path must not hold up
        // every conversion (all tables load on first use).
        const int fd = OrvBase::OpenRegularFile(path_);
        if (fd < 0) return;
        zlibc::FILE* file = zlibc::fdopen(fd, "rb");
        if (file == nullptr) {
            zlibc::close(fd);
            return;
        }
        std::uint8_t* block = nullptr;
        long size = -1;
        // Finds the size by seeking to the end and reading the position, then rewinds; an empty
        // file or a failed seek leaves block null and loads nothing.
        if (zlibc::fseek(file, 0, 2) == 0) size = zlibc::ftell(file);
        if (size > 0 && zlibc::fseek(file, 0, 0) == 0) {
            block = static_cast<std::uint8_t*>(zlibc::malloc(static_cast<std::size_t>(size)));
            if (block != nullptr &&
                zlibc::fread(block, 1, static_cast<std::size_t>(size), file) != static_cast<std::size_t>(size)) {
                zlibc::free(block);
                block = nullptr;
            }
        }
        zlibc::fclose(file);
        if (block == nullptr) return;
        // On success the table owns block; when adoptCodeTable refuses it, the block is freed
        // here.
        current_ = adoptCodeTable(block, static_cast<std::size_t>(size));
        if (current_ == nullptr) zlibc::free(block);
    }
    // Fills the caller's local sections, so the pointer it returns is valid only for the current
    // call; null when no table is loaded.
    const CodeTableSections* currentSections(CodeTableSections& sections) {
        if (current_ == nullptr) return nullptr;
        readSections(current_, sections);
        return &sections;
    }
    // Frees the current table of a call without state (a state owns its table), forgets it.
    void finish(ConverterState* state) {
        if (state == nullptr || state->table != current_) freeCodeTable(current_);
        current_ = nullptr;
    }

    static bool decodeBuiltIn(int id, const std::uint8_t* in, int n, std::uint16_t* out, int k, int* consumed,
                              int* produced, const CodeTableSections* sections) {
        switch (id) {
        case kAscii:
        case kLatin1:
        case kWindows1252: {
            // One unit per byte up to the smaller of n and k; with a null out and k = INT_MAX that
            // is n.
            const int count = n < k ? n : k;
            if (out != nullptr)
                for (int i = 0; i < count; ++i) {
                    const std::uint8_t b = in[i];
                    // Only windows-1252 remaps 0x80-0x9F, e.g. 0x80 becomes 0x20AC; other bytes,
                    // including ASCII's bytes above 0x7F, pass through as their own value.
                    out[i] = id == kWindows1252 && b >= 0x80 && b <= 0x9F ? kWindows1252High[b - 0x80] : b;
                }
            *consumed = *produced = count;
            return true;
        }
        case kUtf8: decodeUtf8(in, n, out, k, consumed, produced); return true;
        case kUcs2:
        case kUtf16Le: {
            // An odd final byte is left unconsumed. UCS2 reads big-endian (00 41 becomes 0x0041)
            // and UTF-16LE reads little-endian.
            int count = n / 2;
            if (count > k) count = k;
            if (out != nullptr)
                for (int i = 0; i < count; ++i)
                    out[i] = id == kUcs2 ? static_cast<std::uint16_t>((in[2 * i] << 8) | in[2 * i + 1])
                                         : static_cast<std::uint16_t>(in[2 * i] | (in[2 * i + 1] << 8));
            *consumed = 2 * count;
            *produced = count;
            return true;
        }
        // The ISO-2022-JP routine returns the units it produced and sets consumed itself.
        case kIso2022Jp: *produced = decodeIso2022Jp(in, n, out, k, consumed, sections); return true;
        default: return false;
        }
    }
    static bool encodeBuiltIn(int id, const std::uint16_t* in, int n, std::uint8_t* out, int m, int* consumed,
                              int* produced, const CodeTableSections* sections) {
        // ASCII has no case here, so encoding it falls through to CodeTable::encode.
        switch (id) {
        case kLatin1:
        case kWindows1252: {
            int at = 0, made = 0;
            // Stops once m bytes are written; a unit that has no byte does not use output room.
            for (; at < n && made < m; ++at) {
                const std::uint16_t u = in[at];
                int byte = -1;
                if (u <= 0xFF) {
                    byte = u;
                } else if (id == kWindows1252) {
                    for (int b = 0; b < 32; ++b)
                        if (kWindows1252High[b] == u) byte = 0x80 + b;
                }
                // The skipped unit still counts as consumed, so output can be shorter than input
                // with a 0 result.
                if (byte < 0) continue;  // dropped
                if (out != nullptr) out[made] = static_cast<std::uint8_t>(byte);
                ++made;
            }
            *consumed = at;
            *produced = made;
            return true;
        }
        case kUtf8: encodeUtf8(in, n, out, m, consumed, produced); return true;
        case kUcs2:
        case kUtf16Le: {
            // Units limited by both output room (two bytes each) and input; a null out with m =
            // INT_MAX gives all n units.
            int count = m / 2;
            if (count > n) count = n;
            if (out != nullptr)
                for (int i = 0; i < count; ++i) {
                    const std::uint16_t u = in[i];
                    out[2 * i] = static_cast<std::uint8_t>(id == kUcs2 ? u >> 8 : u);
                    out[2 * i + 1] = static_cast<std::uint8_t>(id == kUcs2 ? u : u >> 8);
                }
            *consumed = count;
            *produced = 2 * count;
            return true;
        }
        case kIso2022Jp: *produced = encodeIso2022Jp(in, n, out, m, consumed, sections); return true;
        default: return false;
        }
    }

    // Table for the current call, set by resolve and cleared by finish.
    LoadedCodeTable* current_ = nullptr;
    char path_[25] = {};
    // Holds the normalised request name, then the canonical name once resolve finds one.
    char normalized_[16] = {};
    std::uint8_t normalizedLength_ = 0;
};

}  // namespace

// Returns the state to unresolved and frees the table it owns, so the next call resolves by name
// again.
void TranscoderRegistry::ConverterState::reset() {
    id = -1;
    name[0] = '\0';
    freeCodeTable(table);
    table = nullptr;
}

TranscoderRegistry* TranscoderRegistry::getInstance() {
    // Created once on first use in zlibc::malloc storage and never destroyed; null when that
    // allocation fails.
    static TranscoderRegistryImpl* instance = [] {
        void* block = zlibc::malloc(sizeof(TranscoderRegistryImpl));
        return block == nullptr ? nullptr : new (block) TranscoderRegistryImpl();
    }();
    return instance;
}

}  // namespace Zephrin::Platform
