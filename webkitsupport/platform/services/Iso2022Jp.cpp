// ISO-2022-JP: ASCII, JIS-Roman and the two-byte JIS X 0208 runs, which convert through the code
// table of converter 41 (JIS X 0208 in EUC form: each byte of a run plus 0x80).
#include "services/CodeTable.h"

namespace Zephrin::Platform {

namespace {

enum Mode { kAscii, kRoman, kTwoByte, kUnknown };

constexpr std::uint8_t kEsc = 0x1B;
constexpr int kJisId = 41;

}  // namespace

int decodeIso2022Jp(const std::uint8_t* bytes, int length, std::uint16_t* output, int outputCount, int* consumed,
                    const CodeTableSections* sections) {
    Mode mode = kAscii;
    bool runOpen = false;
    int runIn = 0, runOut = 0;
    int at = 0, produced = 0;
    bool failed = false;
    // Replaces the run's placeholders by the table's units.
    auto endRun = [&] {
        if (runOpen && output != nullptr && produced > runOut) {
            int used = 0;
            if (CodeTable::decode(kJisId, bytes + runIn, at - runIn, output + runOut, produced - runOut, &used,
                                  sections) < 0)
                failed = true;
        }
        runOpen = false;
    };
    while (at < length && (output == nullptr || produced < outputCount)) {
        const std::uint8_t b = bytes[at];
        if (b == kEsc) {
            endRun();
            if (length - at < 3) break;  // an escape cut by the end of the input stays unconsumed
            const std::uint8_t e1 = bytes[at + 1], e2 = bytes[at + 2];
            if (e1 == 0x28 && e2 == 0x42) mode = kAscii;
            else if (e1 == 0x28 && e2 == 0x4A) mode = kRoman;
            else if (e1 == 0x24 && (e2 == 0x40 || e2 == 0x42)) mode = kTwoByte;
            else mode = kUnknown;
            at += 3;
            if (mode == kTwoByte) {
                runOpen = true;
                runIn = at;
                runOut = produced;
            }
            continue;
        }
        std::uint16_t unit = b;
        if (mode == kRoman) {
            if (b == 0x5C) unit = 0x00A5;
            else if (b == 0x7E) unit = 0x0305;
            else if (b > 0xA0) unit = static_cast<std::uint16_t>(b + 0xFEC0);
            at += 1;
        } else if (mode == kTwoByte) {
            if (length - at < 2) break;  // half a character stays unconsumed
            unit = static_cast<std::uint16_t>((b << 8) | bytes[at + 1]);
            at += 2;
        } else if (mode == kUnknown) {
            unit = '?';
            at += 1;
        } else {
            at += 1;
        }
        if (output != nullptr) output[produced] = unit;
        ++produced;
    }
    endRun();
    *consumed = at;
    return failed ? -1 : produced;
}

int encodeIso2022Jp(const std::uint16_t* units, int count, std::uint8_t* output, int outputLength, int* consumed,
                    const CodeTableSections* sections) {
    *consumed = 0;
    CodeTable table;
    const bool haveTable = sections != nullptr && CodeTable::parse(sections, table) == 0;
    Mode mode = kAscii;
    int taken = 0, written = 0;
    auto put = [&](std::uint8_t byte) {
        if (output != nullptr) output[written] = byte;
        ++written;
    };
    auto escape = [&](Mode to) {
        put(kEsc);
        put(to == kTwoByte ? 0x24 : 0x28);
        put(to == kTwoByte ? 0x42 : to == kRoman ? 0x4A : 0x42);
        mode = to;
    };
    while (taken < count) {
        const std::uint16_t u = units[taken];
        Mode want = kAscii;
        std::uint8_t single = static_cast<std::uint8_t>(u);
        if (u == 0x00A5 || u == 0x0305) {
            want = kRoman;
            single = u == 0x00A5 ? 0x5C : 0x7E;
        } else if (u == kEsc) {
            single = '?';  // a raw escape would switch the reader's mode
        } else if (u > 0x7F) {
            // Units the table cannot map become "?" in ASCII, so a two-byte run keeps its pairs.
            if (haveTable && table.pairToIndex(u) != 0xFFFF) want = kTwoByte;
            else if (!haveTable) return -1;
            else single = '?';
        }
        const int escapeBytes = want == mode ? 0 : 3;
        const int unitBytes = want == kTwoByte ? 2 : 1;
        const int closing = want == kAscii ? 0 : 3;  // room kept to end in ASCII
        if (outputLength - written < escapeBytes + unitBytes + closing) break;
        if (escapeBytes) escape(want);
        if (want == kTwoByte) {
            int used = 0;
            std::uint8_t pair[2];
            if (CodeTable::encode(kJisId, &u, 1, pair, 2, &used, sections) != 2 || used != 1) return -1;
            put(pair[0]);
            put(pair[1]);
        } else {
            put(single);
        }
        ++taken;
    }
    if (mode != kAscii) escape(kAscii);
    *consumed = taken;
    return written;
}

}  // namespace Zephrin::Platform
