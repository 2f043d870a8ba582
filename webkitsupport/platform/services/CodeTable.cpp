/*
 * Converts between byte sequences and 16-bit units through a code table held in a caller-supplied
 * buffer. adoptCodeTable takes over the buffer, readSections finds its numbered sections, and
 * CodeTable::parse checks their bounds and points a CodeTable's fields into the buffer without
 * copying. An entry's value is the base plus its index plus the gaps listed before it, and the
 * ranges give each index a lead byte beside its trail byte. Value-keyed tables turn a byte code,
 * read as a value, into the unit lead << 8 | trail; byte-keyed tables turn trail (and lead) bytes
 * into the entry's value as the unit. The first parse of a loaded table builds CodeTableAccel
 * arrays once and keeps them, or a null pointer, on the LoadedCodeTable; decodeBytes and
 * encodeUnits use them for common shapes and otherwise search the lists.
 */
#include "services/CodeTable.h"

#include <cstring>

#include "base/sl_error.h"
#include "zlibc/stdlib.h"

namespace Zephrin::Platform {

namespace {

// Every multi-byte field of the table is little-endian; read16 of the bytes 0x34 0x12 gives
// 0x1234, and read32 extends the same order to four bytes.
std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t read32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Marks a toUnit slot that no entry fills.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

}  // namespace

// Direct lookups built from the gap and range lists on a table's first conversion. Every entry
// is looked up through the lists as well; a table on which they disagree keeps using the lists.
struct CodeTableAccel {
    // Value-keyed: code value (< 65536) -> unit. Byte-keyed: byte -> unit (first 256 only).
    std::uint32_t toUnit[65536];
    // Value-keyed: unit -> code value (0 = none). Byte-keyed: unit -> 0x10000 | lead << 8 | trail.
    std::uint32_t fromUnit[65536];
    // Single-byte tables: byte -> unit, "?" where no entry has the byte.
    std::uint16_t single[256];
};

struct CodeTableAccelBuilder {
    static CodeTableAccel* build(const CodeTable& t);
};

// Accepts only a buffer holding the 24-byte header and the name whose length byte sits at offset
// 23. That length is capped at 15 so codeTableName's 16-byte buffer keeps room for the terminator.
// On success the wrapper owns data and freeCodeTable releases it; on a nullptr return data stays
// with the caller. The accelerator starts absent and untried.
LoadedCodeTable* adoptCodeTable(std::uint8_t* data, std::size_t size) {
    if (data == nullptr || size < 24 || data[23] > 15 || size < 24u + data[23]) return nullptr;
    auto* table = static_cast<LoadedCodeTable*>(zlibc::malloc(sizeof(LoadedCodeTable)));
    if (table == nullptr) return nullptr;
    *table = LoadedCodeTable{data, size, nullptr, false};
    return table;
}

// Any CodeTable parsed from this table must not be used afterwards, since its pointers point into
// data and accel.
void freeCodeTable(LoadedCodeTable* table) {
    if (table == nullptr) return;
    zlibc::free(table->accel);
    zlibc::free(table->data);
    zlibc::free(table);
}

// The id is the 16-bit field at offset 16, inside the 24 bytes adoptCodeTable requires.
std::uint16_t codeTableId(const LoadedCodeTable* table) { return read16(table->data + 16); }

// The length comes from byte 23, which adoptCodeTable capped at 15, so at most 16 bytes are
// written, terminator included.
void codeTableName(const LoadedCodeTable* table, char name[16]) {
    const std::size_t length = table->data[23];
    std::memcpy(name, table->data + 24, length);
    name[length] = '\0';
}

// The section directory starts at 12 plus the 16-bit value at offset 12. It holds a count below 8,
// then one 4-byte record per section: its number and its offset counted from the end of the
// directory. Numbers 0 to 5 are recorded, a later duplicate replacing an earlier one; number 6
// marks the whole table rejected and higher numbers are ignored. Offsets are not checked against
// the size here; parse checks each section before reading it.
void readSections(LoadedCodeTable* table, CodeTableSections& s) {
    // A value-initialised struct starts with every section absent and the table not rejected.
    s = CodeTableSections{};
    s.table = table;
    const std::uint8_t* data = table->data;
    const std::size_t size = table->size;
    const std::size_t at = 12u + read16(data + 12);
    if (at + 2 > size) {
        s.rejected = true;
        return;
    }
    const unsigned n = read16(data + at);
    if (n >= 8 || at + 2 + 4u * n > size) {
        s.rejected = true;
        return;
    }
    const std::size_t first = at + 2 + 4u * n;
    for (unsigned k = 0; k < n; ++k) {
        const unsigned number = read16(data + at + 2 + 4 * k);
        // Example: a directory at 40 with n = 2 ends at 40 + 2 + 8 = 50, so a stored offset of 4
        // points at 54.
        const std::size_t offset = first + read16(data + at + 4 + 4 * k);
        if (number == 6) s.rejected = true;
        if (number >= 6) continue;
        s.at[number] = static_cast<std::uint32_t>(offset);
        s.present[number] = true;
    }
}

// Fills t with views into the loaded buffer after checking each section fits. Section 0 is the
// 12-byte header, 1 the trail bytes, 2 the optional ranges, and 3 to 5 the gap lists of 1-, 2- and
// 4-byte gaps, each of these required only when its header count is nonzero. Any failure returns
// the rejection code and leaves t partly filled.
std::int32_t CodeTable::parse(const CodeTableSections* sections, CodeTable& t) {
    OrvBase::TError error;
    if (sections == nullptr || sections->table == nullptr || sections->rejected || !sections->present[0] ||
        !sections->present[1])
        return error.set(kRejected);
    const std::uint8_t* data = sections->table->data;
    const std::size_t size = sections->table->size;
    // Whether `length` bytes at `offset` of the file lie inside it.
    auto fits = [size](std::size_t offset, std::size_t length) { return offset <= size && length <= size - offset; };
    // Fields of absent sections (ranges, gap lists) stay empty, and accel_ stays unset until the
    // end.
    t = CodeTable{};
    std::size_t at = sections->at[0];
    if (!fits(at, 12)) return error.set(kRejected);
    t.base = read16(data + at);
    t.byteKeyed = data[at + 2] != 0;
    t.maxBytes = data[at + 3];
    // The gap counts at header offsets 6, 8 and 10 decide which of sections 3 to 5 must be
    // present.
    for (int k = 0; k < 3; ++k) t.gapCount[k] = read16(data + at + 6 + 2 * k);
    // A table that reads no byte per character would never advance.
    if (t.maxBytes == 0 || t.maxBytes > 4) return error.set(kRejected);

    at = sections->at[1];
    if (!fits(at, 4)) return error.set(kRejected);
    // Section 1 holds a 16-bit entry count at offset 2 and one trail byte per entry from offset 4.
    t.entryCount = read16(data + at + 2);
    if (!fits(at + 4, t.entryCount)) return error.set(kRejected);
    t.trails = data + at + 4;

    if (sections->present[2]) {
        at = sections->at[2];
        if (!fits(at, 8)) return error.set(kRejected);
        // Ranges are parallel columns after an 8-byte header: rangeCount 16-bit first indices,
        // then rangeCount length bytes, then rangeCount lead bytes, 4 bytes per range; e.g. 3
        // ranges take 6 + 3 + 3 = 12 bytes.
        t.rangeCount = read16(data + at + 2);
        if (!fits(at + 8, 4u * t.rangeCount)) return error.set(kRejected);
        t.rangeFirsts = data + at + 8;
        t.rangeLengths = t.rangeFirsts + 2 * t.rangeCount;
        t.rangeLeads = t.rangeLengths + t.rangeCount;
    }
    static constexpr std::size_t kGapWidth[3] = {1, 2, 4};
    for (int k = 0; k < 3; ++k) {
        if (t.gapCount[k] == 0) continue;
        if (!sections->present[3 + k]) return error.set(kRejected);
        at = sections->at[3 + k];
        // Each gap section repeats its count at offset 2, and that count must match the header.
        // The 4-byte list has an 8-byte header carrying, at offset 6, a pad count placed between
        // positions and gaps.
        if (!fits(at, k == 2 ? 8 : 6) || read16(data + at + 2) != t.gapCount[k]) return error.set(kRejected);
        const std::size_t pad = k == 2 ? read16(data + at + 6) : 0;
        const std::size_t positions = at + (k == 2 ? 8 : 6);
        // Example: 5 two-byte gaps need 10 position bytes, then 10 gap bytes, after the 6-byte
        // header.
        if (!fits(positions, 2u * t.gapCount[k] + pad + kGapWidth[k] * t.gapCount[k])) return error.set(kRejected);
        t.gapPositions[k] = data + positions;
        t.gaps[k] = data + positions + 2u * t.gapCount[k] + pad;
    }
    LoadedCodeTable* owner = sections->table;
    // The arrays are built once per loaded table, on its first successful parse. accelTried keeps
    // a failed (null) build from being retried, and later parses only copy the pointer.
    if (!owner->accelTried) {
        owner->accelTried = true;
        owner->accel = CodeTableAccelBuilder::build(t);
    }
    t.accel_ = owner->accel;
    return error.code();
}

// Reads the k-th gap at its list's width of 1, 2 or 4 bytes; callers keep k below gapCount[list].
std::uint32_t CodeTable::gap(int list, std::uint32_t k) const {
    switch (list) {
    case 0: return gaps[0][k];
    case 1: return read16(gaps[1] + 2 * k);
    default: return read32(gaps[2] + 4 * k);
    }
}
// A gap at position p adds to every index above p.
std::uint32_t CodeTable::gapPosition(int list, std::uint32_t k) const { return read16(gapPositions[list] + 2 * k); }
std::uint32_t CodeTable::rangeFirst(std::uint32_t k) const { return read16(rangeFirsts + 2 * k); }

// Adds to base + index every gap whose position is below index. Each inner loop stops at the first
// position not below index, so positions within a list must ascend. Example: base 0x80 and one gap
// of 10 at position 3: index 2 gives 0x82, and index 4 gives 0x80 + 4 + 10 = 0x8E.
std::uint32_t CodeTable::indexToValue(std::uint32_t index) const {
    std::uint32_t value = base + index;
    for (int list = 0; list < 3; ++list)
        for (std::uint32_t k = 0; k < gapCount[list] && gapPosition(list, k) < index; ++k) value += gap(list, k);
    return value;
}

// Inverts indexToValue by walking the gaps of all three lists in position order. s is the offset
// from base where the current run of consecutive values starts, and e is the index at that start;
// a run ends after index p, and the next starts g values further on. A value inside a run gives
// its index; a value inside a gap or past the last entry gives 0, so index 0 never counts as a
// match.
std::uint32_t CodeTable::valueToIndex(std::uint32_t value) const {
    const std::uint32_t d = value - base;
    std::uint32_t next[3] = {0, 0, 0};
    std::int64_t s = 0, e = 0;
    for (;;) {
        // The next gap entry of the three lists merged by position.
        int list = -1;
        std::uint32_t p = 0;
        // On equal positions the lower-numbered list comes first, because of the strict
        // comparison.
        for (int k = 0; k < 3; ++k)
            if (next[k] < gapCount[k] && (list < 0 || gapPosition(k, next[k]) < p)) {
                list = k;
                p = gapPosition(k, next[k]);
            }
        if (list < 0) break;
        const std::int64_t g = gap(list, next[list]);
        ++next[list];
        // Example from indexToValue: the gap of 10 at position 3 gives nextStart = 0 + 4 + 10 =
        // 14. Value 0x85 (d = 5) gives index 5, above p = 3, so 0. Value 0x8E (d = 14) moves on
        // with s = 14, e = 4 and ends as index 4.
        const std::int64_t nextStart = s + (static_cast<std::int64_t>(p) + 1 - e) + g;
        if (nextStart > static_cast<std::int64_t>(d)) {
            if (static_cast<std::int64_t>(d) < s) return 0;
            const std::int64_t index = e + (d - s);
            return index <= static_cast<std::int64_t>(p) && index < entryCount ? static_cast<std::uint32_t>(index) : 0;
        }
        s = nextStart;
        e = static_cast<std::int64_t>(p) + 1;
    }
    if (static_cast<std::int64_t>(d) < s) return 0;
    const std::int64_t index = e + (d - s);
    return index < entryCount ? static_cast<std::uint32_t>(index) : 0;
}

// Returns the entry whose range lead and trail byte form pair, or 0xFFFF when none does. Range
// leads must ascend for the bounds test and the binary search. Several ranges may share a lead;
// each covers indices first through first + length inclusive, and the lowest matching index in
// stored range order wins.
std::uint32_t CodeTable::pairToIndex(std::uint16_t pair) const {
    const std::uint8_t lead = pair >> 8, trail = pair & 0xFF;
    if (rangeCount == 0 || lead < rangeLeads[0] || lead > rangeLeads[rangeCount - 1]) return 0xFFFF;
    std::uint32_t lo = 0, hi = rangeCount;
    while (lo < hi) {  // the first range whose lead byte is not below `lead`
        const std::uint32_t mid = (lo + hi) / 2;
        if (rangeLeads[mid] < lead) lo = mid + 1;
        else hi = mid;
    }
    for (std::uint32_t k = lo; k < rangeCount && rangeLeads[k] == lead; ++k) {
        const std::uint32_t first = rangeFirst(k), last = first + rangeLengths[k];
        for (std::uint32_t i = first; i <= last && i < entryCount; ++i)
            if (trails[i] == trail) return i;
    }
    return 0xFFFF;
}

// Returns the lead of the first range, in stored order, that contains index, or 0 when no range
// does.
std::uint8_t CodeTable::indexToLead(std::uint32_t index) const {
    for (std::uint32_t k = 0; k < rangeCount; ++k) {
        const std::uint32_t first = rangeFirst(k);
        if (first <= index && index <= first + rangeLengths[k]) return rangeLeads[k];
    }
    return 0;
}

// Minimal big-endian byte count for a code value: 0x41 takes 1 and 0x8140 takes 2.
int CodeTable::bytesFor(std::uint32_t value) {
    if (value <= 0xFF) return 1;
    if (value <= 0xFFFF) return 2;
    if (value <= 0xFFFFFF) return 3;
    return 4;
}

// Precomputes what decodeBytes and encodeUnits would otherwise search for, comparing entry by
// entry with the list-based methods; any disagreement discards the arrays. Null is also returned
// on failed allocation, for fewer than two entries, or when ranges cover far more indices than
// there are entries.
CodeTableAccel* CodeTableAccelBuilder::build(const CodeTable& t) {
    // Only tables whose ranges partition the entries (as the generated ones do) are worth it.
    std::uint64_t covered = 0;
    // Each range covers length + 1 indices; e.g. 100 entries with ranges covering 400 indices
    // exceed 100 + 256 and build nothing.
    for (std::uint32_t k = 0; k < t.rangeCount; ++k) covered += t.rangeLengths[k] + 1u;
    if (t.entryCount < 2 || covered > t.entryCount + 256u) return nullptr;
    auto* a = static_cast<CodeTableAccel*>(zlibc::malloc(sizeof(CodeTableAccel)));
    if (a == nullptr) return nullptr;
    // A zero fromUnit slot means the encoder has no answer; the 0x10000 flag set on byte-keyed
    // codes keeps a lead 0, trail 0 mapping distinct from that.
    for (std::uint32_t& v : a->toUnit) v = kNone;
    std::memset(a->fromUnit, 0, sizeof a->fromUnit);

    // Values of every entry in one pass over the merged gap lists.
    auto* values = static_cast<std::uint32_t*>(zlibc::malloc(sizeof(std::uint32_t) * t.entryCount));
    auto* leads = static_cast<std::uint8_t*>(zlibc::malloc(t.entryCount));
    if (values == nullptr || leads == nullptr) {
        zlibc::free(values);
        zlibc::free(leads);
        zlibc::free(a);
        return nullptr;
    }
    bool agrees = true;
    {
        std::uint32_t next[3] = {0, 0, 0};
        std::uint32_t added = 0;
        // Same rule as indexToValue, but the cursors only move forward, so all values cost one
        // pass instead of one walk per entry.
        for (std::uint32_t i = 0; i < t.entryCount; ++i) {
            for (int k = 0; k < 3; ++k)
                while (next[k] < t.gapCount[k] && t.gapPosition(k, next[k]) < i) added += t.gap(k, next[k]++);
            values[i] = t.base + i + added;
        }
    }
    std::memset(leads, 0, t.entryCount);
    // Ranges are applied from last to first, so where they overlap the earliest range's lead
    // stays, as in indexToLead.
    for (std::uint32_t k = t.rangeCount; k-- > 0;) {
        const std::uint32_t first = t.rangeFirst(k), last = first + t.rangeLengths[k];
        for (std::uint32_t i = first; i <= last && i < t.entryCount; ++i) leads[i] = t.rangeLeads[k];
    }
    if (t.byteKeyed) {
        // Descending order lets the lowest index with a given trail byte win, as decodeBytes'
        // linear search does.
        for (std::uint32_t i = t.entryCount; i-- > 0;) a->toUnit[t.trails[i]] = values[i];
        // Bytes up to base decode to themselves; e.g. with base 0x7F, byte 0x41 gives 0x41 and an
        // unmapped 0xA0 gives '?'.
        for (int b = 0; b < 256; ++b)
            a->single[b] = static_cast<std::uint16_t>(b <= t.base ? b : a->toUnit[b] != kNone ? a->toUnit[b] : '?');
        // Entry 0 is skipped because valueToIndex reports no match as 0. Values above 0xFFFF
        // cannot key fromUnit and are passed over without failing the check.
        for (std::uint32_t i = 1; i < t.entryCount && agrees; ++i) {
            const std::uint32_t v = values[i];
            if (v > 0xFFFF || t.valueToIndex(v) != i || values[i] != t.indexToValue(i)) {
                agrees = v > 0xFFFF ? agrees : false;
                continue;
            }
            const std::uint8_t lead = t.maxBytes > 1 ? leads[i] : 0;
            if (lead != (t.maxBytes > 1 ? t.indexToLead(i) : 0)) agrees = false;
            a->fromUnit[v] = 0x10000u | (static_cast<std::uint32_t>(lead) << 8) | t.trails[i];
        }
        // The encoder's answer for every unit above the base, taken from the lists themselves: a
        // damaged table may send a unit no entry's value reaches to some entry all the same.
        for (std::uint64_t u = static_cast<std::uint64_t>(t.base) + 1; u < 65536 && agrees; ++u) {
            // Each unit's answer comes from valueToIndex and indexToLead exactly as the encoder's
            // list path computes it, overwriting what the entry loop stored.
            const std::uint32_t i = t.valueToIndex(static_cast<std::uint32_t>(u));
            const std::uint32_t lead = i != 0 && t.maxBytes > 1 ? t.indexToLead(i) : 0;
            a->fromUnit[u] = i == 0 ? 0 : 0x10000u | (lead << 8) | t.trails[i];
        }
    } else {
        // Stores each unit as lead << 8 | trail under its code value for codes below 65536; any
        // round-trip mismatch stops the loop.
        for (std::uint32_t i = 1; i < t.entryCount && agrees; ++i) {
            const std::uint32_t v = values[i];
            if (values[i] != t.indexToValue(i) || t.valueToIndex(v) != i || leads[i] != t.indexToLead(i)) agrees = false;
            if (v < 65536) a->toUnit[v] = (static_cast<std::uint32_t>(leads[i]) << 8) | t.trails[i];
        }
        // Every pair a range can produce, looked up as the encoder does.
        for (std::uint32_t k = 0; k < t.rangeCount && agrees; ++k) {
            const std::uint32_t first = t.rangeFirst(k), last = first + t.rangeLengths[k];
            for (std::uint32_t i = first; i <= last && i < t.entryCount; ++i) {
                // pairToIndex depends only on the pair, so a pair already answered by an earlier
                // range is not looked up again.
                const std::uint16_t pair = static_cast<std::uint16_t>((t.rangeLeads[k] << 8) | t.trails[i]);
                if (a->fromUnit[pair] != 0) continue;
                const std::uint32_t j = t.pairToIndex(pair);
                if (j != 0xFFFF) a->fromUnit[pair] = values[j];
            }
        }
    }
    zlibc::free(values);
    zlibc::free(leads);
    if (!agrees) {
        zlibc::free(a);
        return nullptr;
    }
    return a;
}

// Parses the sections afresh on every call; a table that does not parse gives -1 with nothing
// consumed.
int CodeTable::decode(int converterId, const std::uint8_t* bytes, int length, std::uint16_t* output, int outputCount,
                      int* consumed, const CodeTableSections* sections) {
    *consumed = 0;
    CodeTable t;
    if (sections == nullptr || parse(sections, t) != 0) return -1;
    return t.decodeBytes(converterId, bytes, length, output, outputCount, consumed);
}

// Mirrors decode: -1 with nothing consumed when the sections do not parse.
int CodeTable::encode(int converterId, const std::uint16_t* units, int count, std::uint8_t* output, int outputLength,
                      int* consumed, const CodeTableSections* sections) {
    *consumed = 0;
    CodeTable t;
    if (sections == nullptr || parse(sections, t) != 0) return -1;
    return t.encodeUnits(converterId, units, count, output, outputLength, consumed);
}

// Returns units produced and sets consumed to the bytes used; a null output counts units without
// storing them and bypasses the arrays. An unmapped sequence becomes '?' and consumes maxBytes
// bytes. A tail shorter than maxBytes with no match is left for the next call.
int CodeTable::decodeBytes(int converterId, const std::uint8_t* bytes, int length, std::uint16_t* output,
                           int outputCount, int* consumed) const {
    int at = 0, produced = 0;
    // Converter 41 adds 0x80 to each byte of a value-keyed code, so for it bytes at or below base
    // are looked up rather than passed through.
    const bool shortcut = byteKeyed || converterId != 41;
    // Uses the arrays only for byte-keyed one-byte tables and value-keyed tables of at most two
    // bytes per code, whose codes all fit the 16-bit keys.
    if (accel_ != nullptr && output != nullptr && shortcut && maxBytes <= 2 && !(byteKeyed && maxBytes == 2)) {
        // The same steps over the lookup arrays, for the common shapes: single-byte tables and
        // value-keyed tables of one- and two-byte codes.
        const std::uint32_t* toUnit = accel_->toUnit;
        if (byteKeyed && maxBytes == 1) {
            // A one-byte byte-keyed table maps byte to unit one for one, so the count is the
            // smaller of input and output space.
            const int n = length < outputCount ? length : outputCount;
            for (int k = 0; k < n; ++k) output[k] = accel_->single[bytes[k]];
            *consumed = n;
            return n;
        }
        while (at < length && produced < outputCount) {
            const std::uint8_t b = bytes[at];
            std::uint32_t unit;
            if (b <= base) {
                unit = b;
                at += 1;
            } else if ((unit = toUnit[b]) != kNone) {
                at += 1;
            } else if (maxBytes == 1) {
                unit = '?';
                at += 1;
            } else if (at + 1 < length) {
                // The two-byte code is the first byte times 256 plus the second; e.g. 0x81 0x40
                // looks up 0x8140.
                unit = toUnit[(b << 8) | bytes[at + 1]];
                if (unit == kNone) unit = '?';
                at += 2;
            } else {
                break;  // an incomplete sequence stays unconsumed
            }
            output[produced++] = static_cast<std::uint16_t>(unit);
        }
        *consumed = at;
        return produced;
    }
    while (at < length && produced < outputCount) {
        const std::uint8_t b = bytes[at];
        std::uint32_t unit = 0;
        int taken = 0;
        if (shortcut && b <= base) {
            unit = b;
            taken = 1;
        } else if (byteKeyed) {
            // One byte is tried before two, so a single-byte mapping shadows any pair starting
            // with the same byte.
            for (int m = 1; m <= maxBytes && at + m <= length; ++m) {
                if (m == 1) {
                    if (accel_ != nullptr) {
                        if (accel_->toUnit[b] != kNone) unit = accel_->toUnit[b], taken = 1;
                    } else {
                        for (std::uint32_t i = 0; i < entryCount; ++i)
                            if (trails[i] == b) {
                                unit = indexToValue(i), taken = 1;
                                break;
                            }
                    }
                } else if (m == 2) {
                    const std::uint32_t i = pairToIndex(static_cast<std::uint16_t>((b << 8) | bytes[at + 1]));
                    if (i != 0xFFFF) unit = indexToValue(i), taken = 2;
                } else {
                    // Byte-keyed sequences longer than two bytes have no lookup.
                    OrvBase::slAssert(false);
                }
                if (taken) break;
            }
        } else {
            std::uint32_t code = 0;
            for (int m = 1; m <= maxBytes && at + m <= length; ++m) {
                // Bytes accumulate big-endian and the shortest length that maps wins; e.g. 0x81
                // then 0x40 tries 0x81, then 0x8140.
                code = code * 256 + bytes[at + m - 1] + (converterId == 41 ? 0x80u : 0u);
                if (accel_ != nullptr && code < 65536) {
                    if (accel_->toUnit[code] != kNone) unit = accel_->toUnit[code], taken = m;
                } else if (const std::uint32_t i = valueToIndex(code); i != 0) {
                    unit = (static_cast<std::uint32_t>(indexToLead(i)) << 8) | trails[i];
                    taken = m;
                }
                if (taken) break;
            }
        }
        if (taken == 0) {
            // Example: with maxBytes 2 and one unmapped byte left, the loop stops and consumed
            // excludes it, so the caller can retry with more input.
            if (length - at < maxBytes) break;  // an incomplete sequence stays unconsumed
            unit = '?';
            taken = maxBytes;
        }
        if (output != nullptr) output[produced] = static_cast<std::uint16_t>(unit);
        ++produced;
        at += taken;
    }
    *consumed = at;
    return produced;
}

// Returns bytes written and sets consumed to units used; a null output measures without storing.
// Value-keyed tables write the entry's value big-endian in bytesFor bytes, minus 0x80 per byte for
// converter 41. Byte-keyed tables write an optional lead, then the trail.
int CodeTable::encodeUnits(int converterId, const std::uint16_t* units, int count, std::uint8_t* output,
                           int outputLength, int* consumed) const {
    int taken = 0, written = 0;
    const std::uint32_t shift = converterId == 41 ? 0x80u : 0u;
    // Needs value-keyed codes without the converter-41 shift and a base that fits one byte. It
    // stops at the first unit it cannot write in at most two bytes, leaving that unit to the
    // general loop.
    if (accel_ != nullptr && output != nullptr && !byteKeyed && shift == 0 && base <= 0xFF) {
        // Units the arrays map, over the common shape; anything else continues below.
        while (taken < count && written < outputLength) {
            const std::uint16_t u = units[taken];
            if (u <= base) {
                output[written++] = static_cast<std::uint8_t>(u);
            } else {
                const std::uint32_t value = accel_->fromUnit[u];
                // 0 means no mapping, and values above 0xFFFF need three or four bytes; both go to
                // the general loop, which writes '?' or the longer code.
                if (value == 0 || value > 0xFFFF) break;
                if (value <= 0xFF) {
                    output[written++] = static_cast<std::uint8_t>(value);
                } else {
                    // A two-byte code is never split; the unit waits until two bytes fit.
                    if (outputLength - written < 2) break;
                    output[written] = static_cast<std::uint8_t>(value >> 8);
                    output[written + 1] = static_cast<std::uint8_t>(value);
                    written += 2;
                }
            }
            ++taken;
        }
    }
    while (taken < count && written < outputLength) {
        const std::uint16_t u = units[taken];
        if (!byteKeyed) {
            std::uint32_t value = 0;
            bool have = false;
            if (u <= base) {
                value = u, have = true;
            } else if (accel_ != nullptr) {
                value = accel_->fromUnit[u], have = value != 0;
            } else if (const std::uint32_t i = pairToIndex(u); i != 0xFFFF) {
                value = indexToValue(i), have = true;
            }
            if (have) {
                // Example: value 0x8140 takes two bytes, written as 0x81, then 0x40.
                const int n = bytesFor(value);
                if (outputLength - written < n) break;
                for (int k = n - 1; k >= 0; --k) {
                    if (output != nullptr) output[written] = static_cast<std::uint8_t>((value >> (8 * k)) - shift);
                    ++written;
                }
                ++taken;
                continue;
            }
        } else {
            std::uint32_t lead = 0, trail = 0;
            bool have = false;
            if (u <= base) {
                // Units up to base pass through split into lead and trail; a lead of 0 writes the
                // trail alone.
                lead = u >> 8, trail = u & 0xFF, have = true;
            } else if (accel_ != nullptr) {
                const std::uint32_t code = accel_->fromUnit[u];
                // The masks drop the 0x10000 flag the builder set on every stored code.
                if (code != 0) lead = (code >> 8) & 0xFF, trail = code & 0xFF, have = true;
            } else if (const std::uint32_t i = valueToIndex(u); i != 0) {
                lead = maxBytes > 1 ? indexToLead(i) : 0, trail = trails[i], have = true;
            }
            if (have) {
                // A lead and its trail are written together or not at all.
                if (lead != 0 && outputLength - written < 2) break;
                if (lead != 0) {
                    if (output != nullptr) output[written] = static_cast<std::uint8_t>(lead);
                    ++written;
                }
                if (output != nullptr) output[written] = static_cast<std::uint8_t>(trail);
                ++written;
                ++taken;
                continue;
            }
        }
        // An unmappable unit becomes one '?' byte. With maxBytes 4 and one unit left, 2 * 1 < 4,
        // so the loop stops and the unit stays unconsumed; with maxBytes 2 it is replaced.
        if (2 * (count - taken) < maxBytes || written >= outputLength) break;
        if (output != nullptr) output[written] = '?';
        ++written;
        ++taken;
    }
    *consumed = taken;
    return written;
}

}  // namespace Zephrin::Platform
