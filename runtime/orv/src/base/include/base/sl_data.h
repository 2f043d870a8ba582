// Data objects: random-access byte sources handing out memory blocks (memory, callbacks,
// forwarding, files read in cached 4,096-byte blocks), and the big-endian data reader.
#pragma once

#include <cstdint>

#include "base/sl_base.h"
#include "base/sl_cache.h"
#include "base/sl_file.h"
#include "base/sl_string.h"

namespace OrvBase {

class MData {
public:
    // The bytes [start, start + size) of the data at data.
    struct TMemoryBlock {
        const std::uint8_t* data = nullptr;
        std::int32_t start = 0;
        std::int32_t size = 0;
        // The sum is widened to 64 bits so that an offset near the top of the 32-bit range cannot
        // wrap. For example, with start 4096 and size 4096, holds(8000, 192) is true because 8192
        // <= 8192, but holds(8000, 193) is false.
        bool holds(std::int32_t offset, std::int32_t length) const {
            return start <= offset && std::int64_t{offset} + length <= std::int64_t{start} + size;
        }
    };

    virtual ~MData() = default;
    virtual std::int32_t size() = 0;
    // Answers the block that holds offset. A source without blocks may answer null with no error
    // and serve its bytes through read instead.
    virtual const TMemoryBlock* blockAt(TError& result, std::int32_t offset) = 0;
    virtual void releaseBlock(const TMemoryBlock*) {}
    virtual bool reservedQuery() { return false; }
    // The comma expression sets kErrNone on result and then returns result itself.
    virtual TError reservedOperation(TError& result, std::intptr_t) { return result.set(kErrNone), result; }
    virtual bool canRead() { return false; }
    // This default refuses every read. Only sources whose canRead answers true override it.
    virtual TError read(TError& result, std::int32_t, std::int32_t, void*) {
        return result.set(kErrNotSupported), result;
    }
};

class CData : public Root, public MData {};

class CMemoryData : public CData {
public:
    // One block {data, 0, length}; with owns the data (from Alloc) is freed with the object.
    static CMemoryData* create(const void* data, std::int32_t length, bool owns);
    ~CMemoryData() override;
    std::int32_t size() override { return size_; }
    const TMemoryBlock* blockAt(TError& result, std::int32_t offset) override;

private:
    CMemoryData() = default;
    // The element size is taken from TMemoryBlock, so each slot of the array holds one whole block
    // descriptor.
    TArray blocks_{sizeof(TMemoryBlock)};
    std::int32_t size_ = 0;
    bool owns_ = false;
};

class TOneBlockData : public Root, public MData {
public:
    // Without a block, the data is empty: its data pointer is null and its size is 0.
    TOneBlockData() = default;
    explicit TOneBlockData(const TMemoryBlock& block) : block_(block) {}
    std::int32_t size() override { return block_.size; }
    const TMemoryBlock* blockAt(TError& result, std::int32_t offset) override;

private:
    TMemoryBlock block_;
};

// The caller's callbacks; each receives the stored record, whose first word is the context.
struct TStreamCallbacks {
    void* context;
    std::int32_t (*read)(TStreamCallbacks* record, std::int32_t offset, void* buffer, std::int32_t length);
    void (*release)(TStreamCallbacks* record);
    std::int32_t (*size)(TStreamCallbacks* record);
};

class StreamData : public CData {
public:
    explicit StreamData(const TStreamCallbacks& callbacks) : callbacks_(callbacks) {}
    ~StreamData() override;
    // The size is asked of the callback on every call; it is never cached here.
    std::int32_t size() override { return callbacks_.size(&callbacks_); }
    // A stream has no memory blocks. Null with kErrNone tells the caller to go through read, which
    // canRead announces.
    const TMemoryBlock* blockAt(TError& result, std::int32_t) override { return result.set(kErrNone), nullptr; }
    bool canRead() override { return true; }
    TError read(TError& result, std::int32_t offset, std::int32_t length, void* buffer) override;

private:
    TStreamCallbacks callbacks_;
};

// Every call is passed to target except canRead and read, which keep the MData defaults: not
// readable and not supported. No destructor is declared here, so target is not deleted with this
// object.
class CForwardedData : public CData {
public:
    explicit CForwardedData(MData* target) : target_(target) {}
    std::int32_t size() override { return target_->size(); }
    const TMemoryBlock* blockAt(TError& result, std::int32_t offset) override { return target_->blockAt(result, offset); }
    void releaseBlock(const TMemoryBlock* block) override { target_->releaseBlock(block); }
    bool reservedQuery() override { return target_->reservedQuery(); }
    TError reservedOperation(TError& result, std::intptr_t value) override {
        return target_->reservedOperation(result, value);
    }

private:
    MData* target_;
};

// A block of file data held by the block cache; pinned while in use.
class CCachedMemoryBlock : public MData::TMemoryBlock, public Root, public MCachedObject {
public:
    static CCachedMemoryBlock* create(TError& result, std::int32_t capacity);
    ~CCachedMemoryBlock() override { Free(buffer_); }
    const void* key() const override { return nullptr; }
    int keyLength() const override { return 0; }
    // Each block is charged 40 bytes on top of its buffer. A 4,096-byte block therefore costs
    // 4,136 against the cache budget.
    int cost() const override { return capacity_ + 40; }
    int useCount() const override { return uses; }
    // The key is an offset (std::int32_t): the block holds it.
    bool matches(const void* key) const override;
    std::uint8_t* buffer() { return buffer_; }

    // The holders of the block, reported to the cache as its use count.
    std::int32_t uses = 0;

private:
    CCachedMemoryBlock() = default;
    std::uint8_t* buffer_ = nullptr;
    std::int32_t capacity_ = 0;
};

class CFileData : public CData {
public:
    static constexpr std::int32_t kBlockSize = 4096;
    static CFileData* create(TError& result, const TString* path, std::int32_t cacheBudget,
                             bool keepOpen, MFileSystem* fileSystem);
    ~CFileData() override;
    std::int32_t size() override { return size_; }
    const TMemoryBlock* blockAt(TError& result, std::int32_t offset) override;
    void releaseBlock(const TMemoryBlock* block) override;
    const TCache& cache() const { return *cache_; }

private:
    CFileData() = default;
    MFileSystem::MFile* file_ = nullptr;
    std::int32_t size_ = 0;
    TCache* cache_ = nullptr;
};

// A sequential supplier of chunks; a null or empty chunk is the end.
class MDataSource {
public:
    // Passes back the chunk and its length through the reference parameters. wanted is the amount
    // the caller is asking for.
    virtual TError nextChunk(TError& result, const void*& chunk, std::int32_t wanted, std::int32_t& length) = 0;

protected:
    ~MDataSource() = default;
};

struct TFontSource {
    enum Kind : int { kPath = 0, kMemory = 1, kSource = 2, kBorrowedData = 3, kOwnedData = 4 };
    int kind;
    const TString* path;
    const void* memory;
    std::int32_t length;
    bool copy;
    MDataSource* source;
    MData* data;
};

inline constexpr std::int32_t kPathDataBudget = 5000;

MData* CreateData(TError& result, const TFontSource& source);
CMemoryData* LoadFileData(TError& result, const TString& path);
CMemoryData* CreateMemoryData(TError& result, const void* data, std::int32_t length, bool copy);
CMemoryData* ReadSourceData(TError& result, MDataSource* source);
TError ReadFromSource(TError& result, MDataSource* source, void* destination, std::int32_t length,
                      std::int32_t& count);

class TDataReader {
public:
    // Chooses how readChar decodes one character: a single byte, a 16-bit unit in either byte
    // order, or a UTF-8 sequence. A new reader starts in k8Bit.
    enum Mode : int { k8Bit = 0, k16BitBigEndian = 1, k16BitLittleEndian = 2, kUtf8 = 3 };

    TDataReader() = default;
    explicit TDataReader(MData* data) { open(data); }
    TDataReader(const TDataReader& other);
    TDataReader& operator=(const TDataReader& other);
    ~TDataReader() { close(); }

    void open(MData* data);
    void close();
    TError seek(TError& result, std::int32_t position);
    std::uint8_t readU8(TError& result);
    std::uint16_t readU16(TError& result);
    std::uint32_t readU32(TError& result);
    std::uint32_t readChar(TError& result);
    TError read(TError& result, std::int32_t length, void* buffer);
    const std::uint8_t* pointerAt(std::int32_t length) const;
    const MData::TMemoryBlock* blockAt(TError& result, std::int32_t position);

    std::int32_t position() const { return position_; }
    std::int32_t size() const { return size_; }
    void setMode(int mode) { mode_ = mode; }

private:
    // This is the fast path. A read within the block fetched last needs no new blockAt call, and a
    // null current_ answers false.
    bool currentHolds(std::int32_t offset, std::int32_t length) const {
        return current_ && current_->holds(offset, length);
    }
    // Turns an absolute offset into a pointer inside current_. It is valid only after currentHolds
    // has passed. For example, start 4096 and offset 4100 give data + 4.
    const std::uint8_t* at(std::int32_t offset) const { return current_->data + (offset - current_->start); }

    // The offset of the next byte to read, counted from the start of data_.
    std::int32_t position_ = 0;
    std::int32_t size_ = 0;
    MData* data_ = nullptr;
    // The block last obtained from data_. It is what currentHolds and at work against.
    const MData::TMemoryBlock* current_ = nullptr;
    int mode_ = k8Bit;
    bool readFlag_ = false;
};

}  // namespace OrvBase
