// DataListReader over a peer's payload: the input's first byte gives the length of a script of
// read operations that follows it; the rest is the payload. Every scalar read must give the
// payload's bytes with zeros past the end, every count the payload cannot hold must be refused
// before anything is allocated, a string array's elements together hold no more than a small
// multiple of the payload, and nothing may be read outside the payload (ASan).
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bridge/DataList.h"
#include "zlibc/stdlib.h"

using hollowreed::bridge::DataListReader;

namespace {

// The payload's bytes at [at, at + n) with zeros past its end.
void expected(const std::uint8_t* payload, std::size_t length, std::size_t at, void* out, std::size_t n) {
    auto* bytes = static_cast<std::uint8_t*>(out);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = at + i < length ? payload[at + i] : 0;
}

template <typename T>
void checkScalar(DataListReader& reader, T (DataListReader::*read)(), const std::uint8_t* payload,
                 std::size_t length) {
    const std::size_t at = reader.position();
    const T got = (reader.*read)();
    T want;
    expected(payload, length, at, &want, sizeof want);
    // A read that starts at or past the end leaves the cursor where it is.
    const std::size_t after = at >= length ? at : at + sizeof(T);
    if (std::memcmp(&got, &want, sizeof got) != 0 || reader.position() != after) std::abort();
}

// The int32 a count read at `at` gives.
std::int32_t countAt(const std::uint8_t* payload, std::size_t length, std::size_t at) {
    std::int32_t n;
    expected(payload, length, at, &n, sizeof n);
    return n;
}

void checkArray(DataListReader& reader, const std::uint8_t* payload, std::size_t length, std::size_t width) {
    const std::size_t at = reader.position();
    const std::int32_t n = countAt(payload, length, at);
    int got = 0;
    void* result = width == 1 ? static_cast<void*>(reader.readByteArray(&got))
                              : static_cast<void*>(reader.readInt32Array(&got));
    if (n < 0) {
        if (result != nullptr || got != n) std::abort();
    } else if (static_cast<std::uint64_t>(n) * width > length) {  // refused
        if (result != nullptr || got != -1 || reader.position() != length) std::abort();
    } else {
        if (result == nullptr || got != n) std::abort();
        auto* want = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(n) * width + 1));
        expected(payload, length, at + 4, want, static_cast<std::size_t>(n) * width);
        if (std::memcmp(result, want, static_cast<std::size_t>(n) * width) != 0) std::abort();
        std::free(want);
    }
    zlibc::free(result);
}

template <typename Char>
void checkString(Char* s, int length, std::size_t payloadLength) {
    if (s == nullptr) {
        if (length != -1) std::abort();
        return;
    }
    if (length < 0 || static_cast<std::size_t>(length) > payloadLength || s[length] != 0) std::abort();
    zlibc::free(s);
}

template <typename Char>
void checkStringArray(Char** strings, int count, std::size_t payloadLength) {
    if (strings == nullptr) return;
    if (count < 0 || static_cast<std::size_t>(count) > payloadLength) std::abort();
    // What the elements hold stays linear in the payload, whatever counts they announce (the
    // program runs on glibc's heap, so the blocks' usable sizes are at hand).
    std::size_t held = 0;
    for (int i = 0; i < count; ++i) held += strings[i] == nullptr ? 0 : malloc_usable_size(strings[i]);
    if (held > 16 * (payloadLength + 16)) std::abort();
    for (int i = 0; i < count; ++i) {
        // Each element is a string or null; a string never holds more units than the payload.
        if (strings[i] != nullptr) {
            std::size_t n = 0;
            while (strings[i][n] != 0 && n <= payloadLength) ++n;
            if (n > payloadLength) std::abort();
        }
        zlibc::free(strings[i]);
    }
    zlibc::free(strings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t scriptLength = std::min<std::size_t>(data[0] % 32, size - 1);
    const std::uint8_t* script = data + 1;
    const std::uint8_t* payload = script + scriptLength;
    const std::size_t length = size - 1 - scriptLength;
    // The reader owns an exact-size copy, so ASan sees any byte read beyond it.
    void* buffer = zlibc::malloc(length == 0 ? 1 : length);
    if (buffer == nullptr) return 0;
    if (length != 0) std::memcpy(buffer, payload, length);
    DataListReader reader(buffer, length);
    for (std::size_t i = 0; i < scriptLength; ++i) {
        int n = 0;
        switch (script[i] % 14) {
            case 0: checkScalar(reader, &DataListReader::readUInt8, payload, length); break;
            case 1: checkScalar(reader, &DataListReader::readUInt16, payload, length); break;
            case 2: checkScalar(reader, &DataListReader::readInt32, payload, length); break;
            case 3: checkScalar(reader, &DataListReader::readInt64, payload, length); break;
            case 4: checkScalar(reader, &DataListReader::readFloat, payload, length); break;
            case 5: checkScalar(reader, &DataListReader::readDouble, payload, length); break;
            case 6: checkArray(reader, payload, length, 1); break;
            case 7: checkArray(reader, payload, length, 4); break;
            case 8: {
                char* s = reader.readString(&n);
                checkString(s, n, length);
                break;
            }
            case 9: {
                char16_t* s = reader.readWideString(&n);
                checkString(s, n, length);
                break;
            }
            case 10: {
                char** strings = reader.readStringArray(&n);
                checkStringArray(strings, n, length);
                break;
            }
            case 11: {
                char16_t** strings = reader.readWideStringArray(&n);
                checkStringArray(strings, n, length);
                break;
            }
            case 12: {
                DataListReader::StyledText* styled = reader.readStyledText();
                if (styled != nullptr) {
                    if ((styled->runs == nullptr) != (styled->runCount < 0)) std::abort();
                    if ((styled->text == nullptr) != (styled->textLength < 0)) std::abort();
                    if (styled->runCount > 0 && static_cast<std::size_t>(styled->runCount) * 16 > length) std::abort();
                    if (styled->textLength > 0 && static_cast<std::size_t>(styled->textLength) * 2 > length)
                        std::abort();
                    delete styled;
                }
                break;
            }
            case 13: {  // a fresh start over the same bytes
                void* again = zlibc::malloc(length == 0 ? 1 : length);
                if (again == nullptr) break;
                if (length != 0) std::memcpy(again, payload, length);
                reader.reset(again, length);
                if (reader.position() != 0) std::abort();
                break;
            }
        }
    }
    return 0;
}
