// The engine's strings: UTF-16 text in read-only views, fixed buffers and shared buffers, with
// unit-width conversion, comparison, hashing and full case mapping.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/sl_base.h"
#include "utf8/utf8.h"

namespace OrvBase {

class MHashable {
public:
    virtual std::uint32_t hash() const = 0;
    virtual bool equals(const MHashable* other) const = 0;

protected:
    ~MHashable() = default;
};

// Case-mapping modes and languages of TString::mapCaseAt.
enum : int { kCaseUnchanged = 0, kCaseLower = 1, kCaseTitle = 2, kCaseUpper = 3, kCaseCapitalize = 4 };
inline constexpr int kLanguageAz = 0x617A;
inline constexpr int kLanguageLt = 0x6C74;
inline constexpr int kLanguageTr = 0x7472;

class TString : public Root, public MHashable {
public:
    virtual ~TString() = default;
    std::uint32_t hash() const override;
    // Another TString: equal when the case-sensitive comparison gives 0; false for null.
    bool equals(const MHashable* other) const override;
    virtual const std::uint16_t* data() const = 0;
    virtual std::int32_t maxLength() const = 0;
    // Replaces the units [from, to) by count source units of the given width (1, 2 or 4).
    virtual TError replace(TError& result, std::int32_t from, std::int32_t to, const void* source,
                           std::int32_t count, int sourceWidth) = 0;
    virtual std::uint16_t* writableData(TError& result) = 0;

    std::int32_t length() const { return length_; }
    std::int32_t compare(const TString& other, bool ignoreCase) const;
    std::int32_t compareUtf8(const char* text, bool ignoreCase) const;
    bool equalsIgnoringCase(const TString& other) const;
    TError assignLatin1(TError& result, const char* text);
    TError assignUtf16(TError& result, const std::uint16_t* text);
    // A new NUL-terminated UTF-8 copy from Alloc (the caller frees it with Free), or null.
    char* toUtf8() const;
    // Full case mapping of the unit at index into out (room for 3 units).
    void mapCaseAt(int mode, int language, std::int32_t index, std::uint16_t* out, int& count) const;
    // Full case mapping of the whole text into out (room for 3 units per unit): what mapCaseAt
    // gives for each index in turn, Latin-1 units of the lower and upper modes through a table.
    // Answers the units written.
    std::int32_t mapCase(int mode, int language, std::uint16_t* out) const;

protected:
    std::int32_t length_ = 0;
};

// A read-only view of caller-owned units.
class TText : public TString {
public:
    TText() = default;
    TText(const std::uint16_t* units, std::int32_t length) : units_(units) { length_ = length; }
    explicit TText(const std::uint16_t* text);
    TText(const TText& other) : TString(), units_(other.units_) { length_ = other.length_; }
    explicit TText(const TString& other) : units_(other.data()) { length_ = other.length(); }
    TText& operator=(const TText& other) {
        units_ = other.units_;
        length_ = other.length_;
        return *this;
    }

    const std::uint16_t* data() const override { return units_; }
    std::int32_t maxLength() const override { return length_; }
    TError replace(TError& result, std::int32_t, std::int32_t, const void*, std::int32_t, int) override {
        return result.set(kErrReadOnly), result;
    }
    std::uint16_t* writableData(TError& result) override {
        result.set(kErrReadOnly);
        return nullptr;
    }

private:
    const std::uint16_t* units_ = nullptr;
};

TError ReplaceUnits(TError& result, void* buffer, std::int32_t& length, std::int32_t capacity,
                    std::int32_t from, std::int32_t to, const void* source, std::int32_t count,
                    int destinationWidth, int sourceWidth);

// A fixed buffer of N units, zero-filled at construction.
template <int N>
class TStringBuffer : public TString {
public:
    const std::uint16_t* data() const override { return units_; }
    std::int32_t maxLength() const override { return N; }
    TError replace(TError& result, std::int32_t from, std::int32_t to, const void* source,
                   std::int32_t count, int sourceWidth) override {
        return ReplaceUnits(result, units_, length_, N, from, to, source, count, 2, sourceWidth);
    }
    std::uint16_t* writableData(TError& result) override {
        result.set(kErrNone);
        return units_;
    }

private:
    std::uint16_t units_[N] = {};
};

// Reference-counted unit storage of a CString.
struct TSharedBuffer {
    std::int32_t count;
    std::uint16_t* storage;
};

// A growable string over a shared buffer; copies share the buffer until one of them writes.
class CString : public TString {
public:
    CString() = default;
    CString(const CString& other);
    CString& operator=(const CString& other);
    ~CString() override;

    const std::uint16_t* data() const override { return buffer_ ? buffer_->storage : nullptr; }
    std::int32_t maxLength() const override { return 0x7FFFFFFF; }
    TError replace(TError& result, std::int32_t from, std::int32_t to, const void* source,
                   std::int32_t count, int sourceWidth) override;
    std::uint16_t* writableData(TError& result) override;
    TError assign(TError& result, const TString& other);
    // The shared buffer, for inspection (null without storage).
    const TSharedBuffer* sharedBuffer() const { return buffer_; }

private:
    void attach(TSharedBuffer* buffer);
    void release();

    TSharedBuffer* buffer_ = nullptr;
};

TError DecodeUtf8Char(TError& result, const std::uint8_t*& cursor, const std::uint8_t* end,
                      std::int32_t& codePoint);
TError DecodeUtf16Char(TError& result, const std::uint16_t*& cursor, const std::uint16_t* end,
                       std::int32_t& codePoint);
void ConvertUnitWidth(void* destination, const void* source, std::int32_t count,
                      int destinationWidth, int sourceWidth);
std::int32_t CompareText(const void* aBegin, const void* aEnd, int aWidth, const void* bBegin,
                         const void* bEnd, int bWidth, bool ignoreCase);
std::uint32_t ElfHash(const void* bytes, std::size_t length);
std::int64_t SharedBufferCapacity(std::int64_t bytes);

}  // namespace OrvBase
