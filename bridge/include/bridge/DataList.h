// DataList: the payload encoding of every message, request and reply on the Java bridge.
// Raw little-endian values in an order both sides agree on per message id; no tags. The writer
// appends to a growable buffer; the reader takes values off a received buffer and never fails:
// past the end it yields zeros.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hollowreed::bridge {

class DataListWriter {
public:
    DataListWriter() = default;
    virtual ~DataListWriter();
    DataListWriter(const DataListWriter&) = delete;
    DataListWriter& operator=(const DataListWriter&) = delete;

    void writeUInt8(std::uint8_t value);
    void writeUInt16(std::uint16_t value);
    void writeInt32(std::int32_t value);
    void writeInt64(std::int64_t value);
    void writeFloat(float value);
    void writeDouble(double value);
    // Null chars or a negative length write the null string (width byte 0).
    void writeString(int length, const char* chars);
    void writeStringZ(const char* chars);
    void writeWideString(int count, const char16_t* chars);
    void writeWideStringZ(const char16_t* chars);
    // Null writes -1; otherwise the length (a negative one unchanged, with no bytes) and the bytes.
    void writeByteArray(int length, const void* bytes);
    void writeInt32Array(int count, const std::int32_t* values);
    void writeWideStringArray(int count, const char16_t* const* strings);

    unsigned size() const { return static_cast<unsigned>(position_ - buffer_); }
    // The written bytes. With detach the caller owns the buffer (release it with zlibc::free) and
    // the writer starts over empty.
    std::uint8_t* data(bool detach = false);

private:
    void ensureAvailable(std::size_t n);
    void append(const void* bytes, std::size_t n);

    std::uint8_t* buffer_ = nullptr;
    std::size_t capacity_ = 0;
    std::uint8_t* position_ = nullptr;
};

class DataListReader {
public:
    struct Run {
        std::int32_t a;
        std::int32_t b;
        std::int64_t c;
    };
    // Styled text: its arrays belong to the record and are released with it.
    struct StyledText {
        std::int32_t textLength = 0;
        char16_t* text = nullptr;  // textLength units, not terminated; null for a negative length
        std::int32_t runCount = 0;
        Run* runs = nullptr;  // null for a negative count
        ~StyledText();
        static void* operator new(std::size_t size) noexcept;
        static void operator delete(void* pointer);
    };

    DataListReader() = default;
    // Takes ownership of buffer (allocated with zlibc::malloc).
    DataListReader(void* buffer, std::size_t length);
    virtual ~DataListReader();
    DataListReader(const DataListReader&) = delete;
    DataListReader& operator=(const DataListReader&) = delete;

    // Releases the buffer held so far and takes ownership of this one.
    void reset(void* buffer, std::size_t length);

    std::uint8_t readUInt8();
    std::uint16_t readUInt16();
    std::int32_t readInt32();
    std::int64_t readInt64();
    float readFloat();
    double readDouble();
    // The arrays returned below are the caller's (release them with zlibc::free). Strings are
    // 0-terminated; the null string gives null and length -1, the null array null.
    char* readString(int* length);
    char16_t* readWideString(int* length);
    std::uint8_t* readByteArray(int* length);
    std::int32_t* readInt32Array(int* count);
    char** readStringArray(int* count);
    char16_t** readWideStringArray(int* count);
    StyledText* readStyledText();
    // A run count and that many runs, as styled text carries them (null and -1 for a negative or
    // impossible count).
    Run* readStyledRuns(int* count);

    // Bytes consumed so far (beyond the length after a read that ran past the end).
    std::size_t position() const { return cursor_; }
    // Bytes not read yet (0 after a read that ran past the end).
    std::size_t remaining() const { return cursor_ < length_ ? length_ - cursor_ : 0; }
    // Overwrites the payload with zeros (for payloads that carried key material).
    void wipe();

private:
    void memoryCopy(void* destination, std::size_t n);
    template <typename T>
    T readValue();
    template <typename Char>
    Char* readStringOf(int* length);
    template <typename Char>
    void stringPromote(Char* destination, std::size_t count, unsigned width);
    template <typename Char>
    Char** readStringArrayOf(int* count);
    bool exceedsPayload(std::int64_t count, std::size_t elementSize);
    bool exceedsRemainder(std::int64_t count);
    void* allocate(std::size_t bytes);

    std::uint8_t* start_ = nullptr;  // owned
    std::size_t length_ = 0;         // the end lies at start_ + length_
    std::size_t cursor_ = 0;         // offset from start_; may lie past the end
};

}  // namespace hollowreed::bridge
