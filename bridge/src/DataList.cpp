/*
 * Serializes values into a growing heap buffer and reads them back from a received payload, both
 * as raw little-endian bytes. Numbers take their native size. Strings are a width byte (0 for
 * null, 1 narrow, 2 wide), an int32 count and the characters. Arrays are an int32 count (-1 for
 * null) and the elements. The reader owns its buffer and frees it with zlibc::free. Missing bytes
 * read as zeros with a note. Counts that cannot fit are refused before allocation and move the
 * cursor to the end, so later reads give zeros. Results come from zlibc::malloc and pass to the
 * caller.
 */
#include "bridge/DataList.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "quemo/log.h"
#include "zlibc/stdlib.h"
#include "zlibc/syscalls.h"

// Values are copied byte for byte, which matches the wire order only on little-endian hosts, so
// other targets stop compiling.
static_assert(std::endian::native == std::endian::little, "DataList values are copied as raw little-endian bytes");

namespace hollowreed::bridge {

namespace {

constexpr const char* kSource = "include/bridge/DataList";
// A payload travels with a 32-bit signed length: the writer never holds more.
constexpr std::size_t kMaxWriterSize = 0x7FFFFFFF;
// First allocation is 24 bytes, then doubling.
constexpr std::size_t kFirstCapacity = 24;

// The reader's notes go straight to the host's debug log, whatever the log level.
void note(const char* text) { zlibc::sys_debug_print(2, text); }

// Counts units up to, not including, the terminating zero.
template <typename Char>
std::size_t lengthOf(const Char* chars) {
    std::size_t n = 0;
    while (chars[n] != 0) ++n;
    return n;
}

}  // namespace

// ---- Writer -------------------------------------------------------------------------------------

DataListWriter::~DataListWriter() { zlibc::free(buffer_); }

void DataListWriter::ensureAvailable(std::size_t n) {
    // size is the number of bytes written so far.
    const std::size_t size = static_cast<std::size_t>(position_ - buffer_);
    // Written as n > max - size so that size + n cannot overflow.
    if (n > kMaxWriterSize - size) quemo::crash(kSource, 539, "hollowreed::bridge::DataListWriter::ensureAvailable");
    const std::size_t need = size + n;
    if (capacity_ >= need) return;
    // From empty, needing 30 bytes goes 24, 48. Once doubling would pass half the limit the
    // capacity jumps to kMaxWriterSize itself.
    std::size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_;
    while (capacity < need) capacity = capacity > kMaxWriterSize / 2 ? kMaxWriterSize : capacity * 2;
    quemo::log(2, "DataListWriter: reallocating %d bytes", static_cast<int>(capacity));
    auto* fresh = static_cast<std::uint8_t*>(zlibc::malloc(capacity));
    if (fresh == nullptr) quemo::crash(kSource, 539, "hollowreed::bridge::DataListWriter::ensureAvailable");
    // Only the written bytes are copied into a larger buffer; a first buffer is zero-filled whole.
    if (buffer_ != nullptr) {
        std::memcpy(fresh, buffer_, size);
        zlibc::free(buffer_);
    } else {
        std::memset(fresh, 0, capacity);
    }
    buffer_ = fresh;
    position_ = fresh + size;
    capacity_ = capacity;
}

void DataListWriter::append(const void* bytes, std::size_t n) {
    ensureAvailable(n);
    // The copy is skipped for zero bytes, where the source may be null.
    if (n != 0) std::memcpy(position_, bytes, n);
    position_ += n;
}

// Each value goes out in host byte order, which the static_assert fixes as little-endian.
void DataListWriter::writeUInt8(std::uint8_t value) { append(&value, 1); }
void DataListWriter::writeUInt16(std::uint16_t value) { append(&value, 2); }
void DataListWriter::writeInt32(std::int32_t value) { append(&value, 4); }
void DataListWriter::writeInt64(std::int64_t value) { append(&value, 8); }
void DataListWriter::writeFloat(float value) { append(&value, 4); }
void DataListWriter::writeDouble(double value) { append(&value, 8); }

void DataListWriter::writeString(int length, const char* chars) {
    // Null or negative length writes a lone 0 width byte. Otherwise "ab" becomes 01, 02 00 00 00,
    // 'a', 'b' (7 bytes, no terminator).
    if (chars == nullptr || length < 0) return writeUInt8(0);
    writeUInt8(1);
    writeInt32(length);
    append(chars, static_cast<std::size_t>(length));
}

void DataListWriter::writeStringZ(const char* chars) {
    writeString(chars == nullptr ? -1 : static_cast<int>(lengthOf(chars)), chars);
}

void DataListWriter::writeWideString(int count, const char16_t* chars) {
    if (chars == nullptr || count < 0) return writeUInt8(0);
    writeUInt8(2);
    writeInt32(count);
    // Each UTF-16 unit takes 2 bytes.
    append(chars, static_cast<std::size_t>(count) * 2);
}

void DataListWriter::writeWideStringZ(const char16_t* chars) {
    writeWideString(chars == nullptr ? -1 : static_cast<int>(lengthOf(chars)), chars);
}

void DataListWriter::writeByteArray(int length, const void* bytes) {
    // Null writes -1. A non-null array writes its length as given, with bytes only when it is at
    // least 1.
    if (bytes == nullptr) return writeInt32(-1);
    writeInt32(length);
    if (length >= 1) append(bytes, static_cast<std::size_t>(length));
}

void DataListWriter::writeInt32Array(int count, const std::int32_t* values) {
    if (values == nullptr) return writeInt32(-1);
    writeInt32(count);
    if (count > 0) append(values, static_cast<std::size_t>(count) * 4);
}

void DataListWriter::writeWideStringArray(int count, const char16_t* const* strings) {
    if (strings == nullptr) return writeInt32(-1);
    writeInt32(count);
    // Each element is written as a zero-terminated wide string; a null element becomes a single 0
    // byte.
    for (int i = 0; i < count; ++i) writeWideStringZ(strings[i]);
}

void DataListReader::wipe() {
    // explicit_bzero is a call the compiler may not drop as a dead store; the buffer stays owned.
    if (start_ != nullptr) explicit_bzero(start_, length_);
}

std::uint8_t* DataListWriter::data(bool detach) {
    // With detach the caller takes the buffer and the writer starts empty; without it the writer
    // keeps ownership and its destructor frees it.
    std::uint8_t* bytes = buffer_;
    if (detach) {
        buffer_ = nullptr;
        position_ = nullptr;
        capacity_ = 0;
    }
    return bytes;
}

// ---- Reader -------------------------------------------------------------------------------------

DataListReader::StyledText::~StyledText() {
    zlibc::free(text);
    zlibc::free(runs);
}

// noexcept makes new yield null on failure, which readStyledText checks.
void* DataListReader::StyledText::operator new(std::size_t size) noexcept { return zlibc::malloc(size); }
void DataListReader::StyledText::operator delete(void* pointer) { zlibc::free(pointer); }

// Takes ownership of buffer, freed later with zlibc::free.
DataListReader::DataListReader(void* buffer, std::size_t length)
    : start_(static_cast<std::uint8_t*>(buffer)), length_(length) {}

DataListReader::~DataListReader() { zlibc::free(start_); }

void DataListReader::reset(void* buffer, std::size_t length) {
    // The previous buffer is freed and the cursor rewinds.
    zlibc::free(start_);
    start_ = static_cast<std::uint8_t*>(buffer);
    length_ = length;
    cursor_ = 0;
}

void DataListReader::memoryCopy(void* destination, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(destination);
    // Guards against cursor + n overflowing either as a size or as an address.
    if (n > SIZE_MAX - cursor_ || n > UINTPTR_MAX - reinterpret_cast<std::uintptr_t>(start_) - cursor_)
        quemo::crash(kSource, 264, "hollowreed::bridge::DataListReader::memoryCopy");
    // Past the end the destination is zero-filled.
    if (cursor_ >= length_) {
        note("DataListReader: start of read is past end");
        std::memset(out, 0, n);
        return;
    }
    const std::size_t available = length_ - cursor_;
    if (n <= available) {
        std::memcpy(out, start_ + cursor_, n);
    } else {
        note("DataListReader: end of read is past end");
        std::memcpy(out, start_ + cursor_, available);
        std::memset(out + available, 0, n - available);
    }
    // The cursor moves by n even on a short read: length 10, cursor 8, reading 4 copies 2 bytes,
    // zeros 2, and leaves the cursor at 12.
    cursor_ += n;
}

template <typename T>
T DataListReader::readValue() {
    // The bytes are copied raw; zeros stand in for a payload that ran out.
    T value;
    memoryCopy(&value, sizeof value);
    return value;
}

std::uint8_t DataListReader::readUInt8() { return readValue<std::uint8_t>(); }
std::uint16_t DataListReader::readUInt16() { return readValue<std::uint16_t>(); }
std::int32_t DataListReader::readInt32() { return readValue<std::int32_t>(); }
std::int64_t DataListReader::readInt64() { return readValue<std::int64_t>(); }
float DataListReader::readFloat() { return readValue<float>(); }
double DataListReader::readDouble() { return readValue<double>(); }

// A count or length from the peer that needs more bytes than the whole payload has is refused
// before anything is allocated: the read then yields what it yields for null, and the rest of
// the payload reads as past its end.
bool DataListReader::exceedsPayload(std::int64_t count, std::size_t elementSize) {
    // Division avoids overflow: with a 100-byte payload and 4-byte elements, up to 25 pass. The
    // bound is the whole payload, not what remains.
    if (count >= 0 && static_cast<std::uint64_t>(count) <= length_ / elementSize) return false;
    quemo::log(0, "DataListReader: count %lld exceeds payload of %u bytes", static_cast<long long>(count),
               static_cast<unsigned>(length_));
    cursor_ = length_;
    return true;
}

// The same against the bytes that remain after the cursor.
bool DataListReader::exceedsRemainder(std::int64_t count) {
    // Zero when the cursor is already past the end.
    const std::size_t remaining = cursor_ < length_ ? length_ - cursor_ : 0;
    if (count >= 0 && static_cast<std::uint64_t>(count) <= remaining) return false;
    quemo::log(0, "DataListReader: count %lld exceeds the %u bytes that remain", static_cast<long long>(count),
               static_cast<unsigned>(remaining));
    // max keeps a cursor that was already past the end.
    cursor_ = std::max(cursor_, length_);
    return true;
}

void* DataListReader::allocate(std::size_t bytes) {
    // A zero-byte request gets 1 byte, so null means failure alone. A failure moves the cursor to
    // the end.
    void* p = zlibc::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) {
        quemo::log(0, "DataListReader: cannot allocate %u bytes", static_cast<unsigned>(bytes));
        cursor_ = length_;
    }
    return p;
}

// Copies count characters of the given wire width into a result of another width: zero-extended
// bytes into UTF-16, or the low bytes of UTF-16 units. Only whole characters that remain are
// copied, and the cursor moves over them alone.
template <typename Char>
void DataListReader::stringPromote(Char* destination, std::size_t count, unsigned width) {
    if (count > SIZE_MAX / width) quemo::crash(kSource, 305, "hollowreed::bridge::DataListReader::stringPromote");
    if (count > SIZE_MAX / sizeof(Char))
        quemo::crash(kSource, 310, "hollowreed::bridge::DataListReader::stringPromote");
    // Zeroed first, so characters missing from the payload stay zero.
    std::memset(destination, 0, count * sizeof(Char));
    if (cursor_ >= length_) {
        note("DataListReader: start of read is past end");
        return;
    }
    std::size_t n = count;
    // Only whole characters count: 5 bytes left at width 2 give 2.
    const std::size_t remaining = (length_ - cursor_) / width;
    if (remaining < count) {
        note("DataListReader: end of read is past end");
        n = remaining;
    }
    const std::uint8_t* in = start_ + cursor_;
    // Only the first byte of each unit is taken: a narrow byte is zero-extended, and a UTF-16 unit
    // keeps its low byte.
    for (std::size_t i = 0; i < n; ++i) destination[i] = static_cast<Char>(in[i * width]);
    cursor_ += n * width;
}

template <typename Char>
Char* DataListReader::readStringOf(int* length) {
    // Width 0 is a null string with length -1.
    const std::uint8_t width = readUInt8();
    if (width == 0) {
        *length = -1;
        return nullptr;
    }
    const std::int32_t count = readInt32();
    // A width other than 1 or 2 gives a string of zeros whose characters are never consumed, so
    // nothing tells where the next item starts: its count must fit what remains, and the rest of
    // the payload then reads as past its end. (Checked against the whole payload and read on,
    // every element of a string array could claim the whole payload again.)
    const bool knownWidth = width == 1 || width == 2;
    if (knownWidth ? exceedsPayload(count, width) : exceedsRemainder(count)) {
        *length = -1;
        return nullptr;
    }
    const std::size_t n = static_cast<std::size_t>(count);
    // One extra element for the terminator.
    auto* result = static_cast<Char*>(allocate((n + 1) * sizeof(Char)));
    if (result == nullptr) {
        *length = -1;
        return nullptr;
    }
    // The width is taken again from the byte in front of the count.
    if (cursor_ < 5 || cursor_ - 5 >= length_) {
        note("DataListReader: reading string before reading length");
        std::memset(result, 0, n * sizeof(Char));
    } else {
        // The width byte sits 5 bytes behind the cursor: 1 width byte, then 4 count bytes.
        const std::uint8_t wireWidth = start_[cursor_ - 5];
        if (wireWidth == sizeof(Char)) {
            memoryCopy(result, n * sizeof(Char));
        } else if (wireWidth == 1 || wireWidth == 2) {
            stringPromote(result, n, wireWidth);
        } else {
            note("DataListReader: string width is not 1 or 2");
            std::memset(result, 0, n * sizeof(Char));
        }
    }
    if (!knownWidth) cursor_ = std::max(cursor_, length_);
    // The reported length is the count from the wire, even when a short payload left some
    // characters zero.
    result[n] = 0;
    *length = count;
    return result;
}

char* DataListReader::readString(int* length) { return readStringOf<char>(length); }
char16_t* DataListReader::readWideString(int* length) { return readStringOf<char16_t>(length); }

std::uint8_t* DataListReader::readByteArray(int* length) {
    const std::int32_t n = readInt32();
    *length = n;
    // A negative count gives null, and *length keeps the value read.
    if (n < 0) return nullptr;
    std::uint8_t* result = nullptr;
    if (exceedsPayload(n, 1) ||
        (result = static_cast<std::uint8_t*>(allocate(static_cast<std::size_t>(n)))) == nullptr) {
        *length = -1;
        return nullptr;
    }
    memoryCopy(result, static_cast<std::size_t>(n));
    return result;
}

std::int32_t* DataListReader::readInt32Array(int* count) {
    const std::int32_t n = readInt32();
    *count = n;
    if (n < 0) return nullptr;
    std::int32_t* result = nullptr;
    // At most length_ / 4 elements pass.
    if (exceedsPayload(n, 4) ||
        (result = static_cast<std::int32_t*>(allocate(static_cast<std::size_t>(n) * 4))) == nullptr) {
        *count = -1;
        return nullptr;
    }
    memoryCopy(result, static_cast<std::size_t>(n) * 4);
    return result;
}

// Every string on the wire takes at least its width byte, which bounds the element count.
template <typename Char>
Char** DataListReader::readStringArrayOf(int* count) {
    const std::int32_t n = readInt32();
    *count = n;
    if (n < 0) return nullptr;
    Char** result = nullptr;
    // Each string takes at least its width byte, so n cannot exceed length_.
    if (exceedsPayload(n, 1) ||
        (result = static_cast<Char**>(allocate(static_cast<std::size_t>(n) * sizeof(Char*)))) == nullptr) {
        *count = -1;
        return nullptr;
    }
    int ignored;
    // Elements that fail read as null; their lengths are discarded.
    for (std::int32_t i = 0; i < n; ++i) result[i] = readStringOf<Char>(&ignored);
    return result;
}

char** DataListReader::readStringArray(int* count) { return readStringArrayOf<char>(count); }
char16_t** DataListReader::readWideStringArray(int* count) { return readStringArrayOf<char16_t>(count); }

DataListReader::Run* DataListReader::readStyledRuns(int* count) {
    const std::int32_t n = readInt32();
    *count = n;
    if (n < 0) return nullptr;
    Run* runs = nullptr;
    if (exceedsPayload(n, sizeof(Run)) ||
        (runs = static_cast<Run*>(allocate(static_cast<std::size_t>(n) * sizeof(Run)))) == nullptr) {
        *count = -1;
        return nullptr;
    }
    // Each run reads two int32 values and one int64, 16 bytes on the wire.
    for (std::int32_t i = 0; i < n; ++i) {
        runs[i].a = readInt32();
        runs[i].b = readInt32();
        runs[i].c = readInt64();
    }
    return runs;
}

DataListReader::StyledText* DataListReader::readStyledText() {
    // A zero first byte means no styled text.
    if (readUInt8() == 0) return nullptr;
    auto* styled = new StyledText;
    // new returns null here on failure; the cursor then moves to the end.
    if (styled == nullptr) {
        cursor_ = length_;
        return nullptr;
    }
    // Runs come first, then the text length and the UTF-16 text, which carries no terminator.
    styled->runs = readStyledRuns(&styled->runCount);
    styled->textLength = readInt32();
    if (styled->textLength >= 0) {
        if (exceedsPayload(styled->textLength, 2) ||
            (styled->text = static_cast<char16_t*>(allocate(static_cast<std::size_t>(styled->textLength) * 2))) ==
                nullptr) {
            // A refused or unallocated text leaves textLength at -1.
            styled->textLength = -1;
        } else {
            memoryCopy(styled->text, static_cast<std::size_t>(styled->textLength) * 2);
        }
    }
    return styled;
}

}  // namespace hollowreed::bridge
