// Code-table files and the table-driven converter.
//
// A code table maps byte sequences (or multi-byte code values) of up to a few bytes one-to-one to
// UTF-16 units, in compressed form: E entries, each with a pair (the lead byte of the range that
// holds it, its trail byte) and a value (base + index + the gaps before it). Byte-keyed tables
// map bytes (pairs) to values (units); value-keyed tables map code values to pairs (units).
// Every offset and count of a file is checked against the file's size before it is used.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zephrin::Platform {

struct CodeTableAccel;

// A code-table file read whole into the main heap, with the direct lookup arrays built on its
// first conversion (freed with it).
struct LoadedCodeTable {
    std::uint8_t* data;
    std::size_t size;
    CodeTableAccel* accel;
    bool accelTried;
};

// Reads a file's header: null when the file is too short for it or its name is over 15
// characters; else a table owning `data` (a block of `zlibc::malloc`), freed by freeCodeTable.
LoadedCodeTable* adoptCodeTable(std::uint8_t* data, std::size_t size);
void freeCodeTable(LoadedCodeTable* table);
std::uint16_t codeTableId(const LoadedCodeTable* table);
// The canonical name (at most 15 characters) copied into `name` with its terminator.
void codeTableName(const LoadedCodeTable* table, char name[16]);

// The section directory of a file: where each section starts, and whether the directory itself
// rejects the table (8 or more entries, a section 6, or entries outside the file).
struct CodeTableSections {
    LoadedCodeTable* table;
    std::uint32_t at[6];
    bool present[6];
    bool rejected;
};
void readSections(LoadedCodeTable* table, CodeTableSections& sections);

class CodeTable {
public:
    static constexpr std::int32_t kRejected = 25;

    // 0, or 25 for a table that is rejected or does not fit in its file.
    static std::int32_t parse(const CodeTableSections* sections, CodeTable& table);

    std::uint32_t indexToValue(std::uint32_t index) const;
    std::uint32_t valueToIndex(std::uint32_t value) const;  // 0 when absent
    std::uint32_t pairToIndex(std::uint16_t pair) const;    // 0xFFFF when absent
    std::uint8_t indexToLead(std::uint32_t index) const;    // 0 outside every range
    static int bytesFor(std::uint32_t value);

    // Units (bytes) produced, or -1 on a table error (no table, or a rejected one).
    static int decode(int converterId, const std::uint8_t* bytes, int length, std::uint16_t* output, int outputCount,
                      int* consumed, const CodeTableSections* sections);
    static int encode(int converterId, const std::uint16_t* units, int count, std::uint8_t* output, int outputLength,
                      int* consumed, const CodeTableSections* sections);

    std::uint16_t base = 0;
    bool byteKeyed = false;
    std::uint8_t maxBytes = 0;
    std::uint32_t entryCount = 0;
    std::uint32_t gapCount[3] = {0, 0, 0};
    const std::uint8_t* trails = nullptr;
    std::uint32_t rangeCount = 0;
    const std::uint8_t* rangeFirsts = nullptr;   // 16-bit each
    const std::uint8_t* rangeLengths = nullptr;
    const std::uint8_t* rangeLeads = nullptr;
    const std::uint8_t* gapPositions[3] = {nullptr, nullptr, nullptr};  // 16-bit each
    const std::uint8_t* gaps[3] = {nullptr, nullptr, nullptr};          // 8, 16 and 32-bit

    std::uint32_t gap(int list, std::uint32_t k) const;
    std::uint32_t gapPosition(int list, std::uint32_t k) const;
    std::uint32_t rangeFirst(std::uint32_t k) const;

private:
    const CodeTableAccel* accel_ = nullptr;
    friend struct CodeTableAccelBuilder;
    int decodeBytes(int converterId, const std::uint8_t* bytes, int length, std::uint16_t* output, int outputCount,
                    int* consumed) const;
    int encodeUnits(int converterId, const std::uint16_t* units, int count, std::uint8_t* output, int outputLength,
                    int* consumed) const;
};

// ISO-2022-JP (converter 41): its two-byte runs go through the table of converter 41.
int decodeIso2022Jp(const std::uint8_t* bytes, int length, std::uint16_t* output, int outputCount, int* consumed,
                    const CodeTableSections* sections);
int encodeIso2022Jp(const std::uint16_t* units, int count, std::uint8_t* output, int outputLength, int* consumed,
                    const CodeTableSections* sections);

}  // namespace Zephrin::Platform
