/*
 * Implements the byte sources behind MData and a reader over them. Memory data is a list of blocks
 * sorted by start. File data reads fixed-size, aligned blocks on demand and keeps them in a
 * TCache. Stream data forwards reads to callbacks. The factories build one of these from a font
 * source, a caller's buffer, a whole file or a chunked MDataSource. TDataReader walks any MData by
 * position and holds at most one block at a time: it borrows a block with blockAt() and gives it
 * back with releaseBlock() before fetching another, or it calls read() directly when the data says
 * it can be read.
 */
#include "base/sl_data.h"
#include "base/sl_file.h"

#include <cstring>

#include "zlibc/host_abi.h"
#include "zlibc/syscalls.h"

namespace OrvBase {

using TMemoryBlock = MData::TMemoryBlock;

// ---------------------------------------------------------------------------------------------
// Memory data

CMemoryData* CMemoryData::create(const void* data, std::int32_t length, bool owns) {
    auto* object = new CMemoryData;
    if (!object) return nullptr;
    TMemoryBlock block;
    block.data = static_cast<const std::uint8_t*>(data);
    block.size = length;
    // On failure the object is deleted and null returned, and the bytes are not freed here;
    // CreateMemoryData frees a copied buffer itself.
    if (object->blocks_.append(&block)) {
        delete object;
        return nullptr;
    }
    object->size_ = length;
    object->owns_ = owns;
    return object;
}

CMemoryData::~CMemoryData() {
    // Only owned data frees each block's bytes; borrowed bytes stay the caller's.
    if (!owns_) return;
    for (int i = 0; i < blocks_.count(); ++i) {
        Free(const_cast<std::uint8_t*>(static_cast<TMemoryBlock*>(blocks_.at(i))->data));
    }
}

const TMemoryBlock* CMemoryData::blockAt(TError& result, std::int32_t offset) {
    result.set(kErrNone);
    if (offset < 0 || offset >= size_) return result.set(kErrRange), nullptr;
    // Blocks are sorted by start: the last block starting at or before the offset.
    int low = 0, high = blocks_.count() - 1;
    // The search uses the upper middle, so low = mid always makes progress. Example: starts 0, 100
    // and 300 with offset 150: mid 1 (start 100) sets low to 1, mid 2 (start 300) sets high to 1,
    // giving block 1.
    while (low < high) {
        int mid = (low + high + 1) / 2;
        if (static_cast<TMemoryBlock*>(blocks_.at(mid))->start > offset) high = mid - 1;
        else low = mid;
    }
    assertCondition(high >= low);
    auto* block = static_cast<TMemoryBlock*>(blocks_.at(low));
    // The block found may end before offset when blocks leave gaps, so its range is still checked.
    if (!block->holds(offset, 1)) return result.set(kErrRange), nullptr;
    return block;
}

const TMemoryBlock* TOneBlockData::blockAt(TError& result, std::int32_t offset) {
    result.set(kErrNone);
    // Only the block's size bounds the offset.
    if (offset < 0 || offset >= block_.size) return result.set(kErrRange), nullptr;
    return &block_;
}

StreamData::~StreamData() {
    // The callbacks' own release hook, if set, runs once when the data goes away.
    if (callbacks_.release) callbacks_.release(&callbacks_);
}

TError StreamData::read(TError& result, std::int32_t offset, std::int32_t length, void* buffer) {
    std::int32_t got = callbacks_.read(&callbacks_, offset, buffer, length);
    // A read that returns fewer bytes than asked is reported as kErrShortRead.
    return result.set(got < length ? kErrShortRead : kErrNone), result;
}

// ---------------------------------------------------------------------------------------------
// File data

CCachedMemoryBlock* CCachedMemoryBlock::create(TError& result, std::int32_t capacity) {
    result.set(kErrNone);
    auto* block = new CCachedMemoryBlock;
    if (!block) return result.set(kErrNoMemory), nullptr;
    // The buffer has capacity bytes and data points at it; start and size are left for the caller
    // to set.
    block->buffer_ = static_cast<std::uint8_t*>(Alloc(capacity));
    if (!block->buffer_) {
        delete block;
        return result.set(kErrNoMemory), nullptr;
    }
    block->capacity_ = capacity;
    block->data = block->buffer_;
    return block;
}

bool CCachedMemoryBlock::matches(const void* key) const {
    std::int32_t offset;
    // The key is an int32 offset, so a look-up by any byte offset finds the block that contains
    // it, not only a look-up by its start.
    std::memcpy(&offset, key, sizeof offset);
    return holds(offset, 1);
}

CFileData* CFileData::create(TError& result, const TString* path, std::int32_t cacheBudget,
                             bool keepOpen, MFileSystem* fileSystem) {
    result.set(kErrNone);
    if (!path || path->length() == 0) return result.set(kErrInvalid), nullptr;
    char* utf8 = path->toUtf8();
    if (!utf8) return result.set(kErrNoMemory), nullptr;
    CFileData* object = new CFileData;
    // The cache has no minimum entry count and a key offset of -1, so entries are compared through
    // CCachedMemoryBlock::matches.
    if (object) object->cache_ = new TCache(cacheBudget, 0, -1);
    if (!object || !object->cache_) {
        delete object;
        Free(utf8);
        return result.set(kErrNoMemory), nullptr;
    }
    if (fileSystem) {
        object->file_ = fileSystem->open(result, utf8);
    } else {
        // Without a file system, a temporary one built with the keepOpen choice opens the file and
        // is deleted right after.
        CSimpleFileSystem* temporary = new CSimpleFileSystem(keepOpen);
        if (temporary) {
            object->file_ = temporary->open(result, utf8);
            delete temporary;
        } else {
            result.set(kErrNoMemory);
        }
    }
    Free(utf8);
    // A null file with no error still counts as not found; the size is asked for only once a file
    // exists.
    if (!result && !object->file_) result.set(kErrNotFound);
    if (!result) object->file_->size(result, object->size_);
    // On any failure the destructor deletes whatever file and cache were made.
    if (result) {
        delete object;
        return nullptr;
    }
    return object;
}

CFileData::~CFileData() {
    if (cache_) cache_->clear();
    delete file_;
    delete cache_;
}

const TMemoryBlock* CFileData::blockAt(TError& result, std::int32_t offset) {
    result.set(kErrNone);
    if (!file_) return result.set(kErrNotSupported), nullptr;
    if (offset < 0 || offset >= size_) return result.set(kErrRange), nullptr;
    // The requested offset itself is the key, matched against each cached block's range.
    auto* block = static_cast<CCachedMemoryBlock*>(cache_->find(&offset));
    if (!block) {
        block = CCachedMemoryBlock::create(result, kBlockSize);
        if (!block) return nullptr;
        // Block starts are rounded down to a multiple of kBlockSize, and the mask needs that size
        // to be a power of two; the last block is cut at the end of the file. Example: with a
        // block size of 4096 and a 5000-byte file, offset 4500 gives start 4096 and size 904.
        block->start = offset & ~(kBlockSize - 1);
        block->size = size_ - block->start < kBlockSize ? size_ - block->start : kBlockSize;
        std::int32_t count = 0;
        file_->read(result, block->start, block->buffer(), block->size, count);
        if (!result && count < block->size) result.set(kErrShortRead);
        // A failed or short block is not kept: the next request reads it again.
        if (result || cache_->insert(block)) {
            if (!result) result.set(kErrNoMemory);
            delete block;
            return nullptr;
        }
    }
    // uses counts the holders of the block, and releaseBlock lowers it again.
    ++block->uses;
    return block;
}

void CFileData::releaseBlock(const TMemoryBlock* block) {
    assertCondition(static_cast<const void*>(block));
    // The block is found again through the cache by its start; it must be the same object and
    // still held.
    auto* cached = static_cast<CCachedMemoryBlock*>(cache_->find(&block->start));
    assertCondition(cached == block && cached->uses > 0);
    --cached->uses;
}

// ---------------------------------------------------------------------------------------------
// Factories

CMemoryData* CreateMemoryData(TError& result, const void* data, std::int32_t length, bool copy) {
    result.set(kErrNone);
    if (!data) return result.set(kErrNullArgument), nullptr;
    void* bytes = const_cast<void*>(data);
    // A copy is owned and freed with the object; otherwise the caller's bytes are borrowed and
    // must outlive it.
    if (copy) {
        bytes = Alloc(length);
        if (!bytes) return result.set(kErrNoMemory), nullptr;
        std::memcpy(bytes, data, static_cast<std::size_t>(length));
    }
    CMemoryData* object = CMemoryData::create(bytes, length, copy);
    if (!object) {
        if (copy) Free(bytes);
        result.set(kErrNoMemory);
    }
    return object;
}

CMemoryData* LoadFileData(TError& result, const TString& path) {
    result.set(kErrNone);
    char* utf8 = path.toUtf8();
    if (!utf8) return result.set(kErrNoMemory), nullptr;
    int fd = OpenRegularFile(utf8);
    Free(utf8);
    if (fd < 0) return result.set(kErrNotFound), nullptr;
    // The size comes from seeking to the end, and the position is rewound before the read; a
    // negative size is reported as a short read.
    std::int32_t size = zlibc::lseek(fd, 0, zlibc::kSeekEnd);
    zlibc::lseek(fd, 0, zlibc::kSeekSet);
    CMemoryData* object = nullptr;
    void* buffer = size >= 0 ? Alloc(size) : nullptr;
    if (!buffer) {
        result.set(size >= 0 ? kErrNoMemory : kErrShortRead);
    } else if (zlibc::read(fd, buffer, static_cast<std::size_t>(size)) < size) {
        result.set(kErrShortRead);
    } else {
        object = CMemoryData::create(buffer, size, true);
        if (!object) result.set(kErrNoMemory);
    }
    zlibc::close(fd);
    // The buffer is freed on every path that did not hand it to an object.
    if (!object) Free(buffer);
    return object;
}

TError ReadFromSource(TError& result, MDataSource* source, void* destination, std::int32_t length,
                      std::int32_t& count) {
    result.set(kErrNone);
    count = 0;
    while (count < length) {
        const void* chunk = nullptr;
        std::int32_t chunkLength = 0;
        // An error from the source ends the loop and keeps that error; an empty chunk ends it with
        // kErrEnd. Either way count tells how many bytes arrived.
        if (source->nextChunk(result, chunk, length - count, chunkLength)) break;
        if (!chunk || chunkLength <= 0) {
            result.set(kErrEnd);
            break;
        }
        // Only the bytes still wanted are taken from a longer chunk; a null destination skips
        // bytes without copying them.
        std::int32_t n = chunkLength < length - count ? chunkLength : length - count;
        if (destination) std::memcpy(static_cast<std::uint8_t*>(destination) + count, chunk, static_cast<std::size_t>(n));
        count += n;
    }
    return result;
}

// Asks the source for what fits the buffer's free room, growing it a step at a time; a chunk
// longer than the room asked for grows the buffer to hold all of it, so no byte is lost.
CMemoryData* ReadSourceData(TError& result, MDataSource* source) {
    constexpr std::int32_t kStep = 0x8000;
    std::uint8_t* buffer = nullptr;
    std::int32_t size = 0;
    std::int32_t capacity = 0;
    const auto grow = [&](std::int32_t more) {
        // capacity + more must stay within int32.
        if (capacity > 0x7FFFFFFF - more) return false;
        auto* grown = static_cast<std::uint8_t*>(Alloc(capacity + more));
        if (!grown) return false;
        if (buffer) std::memcpy(grown, buffer, static_cast<std::size_t>(size));
        Free(buffer);
        buffer = grown;
        capacity += more;
        return true;
    };
    result.set(kErrNone);
    for (;;) {
        if (size == capacity && !grow(kStep)) {
            result.set(kErrNoMemory);
            break;
        }
        const void* chunk = nullptr;
        std::int32_t chunkLength = 0;
        if (source->nextChunk(result, chunk, capacity - size, chunkLength)) break;
        // An empty chunk marks the end: whatever was gathered becomes owned memory data, even when
        // nothing was read.
        if (!chunk || chunkLength <= 0) {
            result.set(kErrNone);
            CMemoryData* object = CMemoryData::create(buffer, size, true);
            if (!object) {
                result.set(kErrNoMemory);
                break;
            }
            return object;
        }
        if (chunkLength > capacity - size && !grow(chunkLength - (capacity - size))) {
            result.set(kErrNoMemory);
            break;
        }
        std::memcpy(buffer + size, chunk, static_cast<std::size_t>(chunkLength));
        size += chunkLength;
    }
    Free(buffer);
    return nullptr;
}

MData* CreateData(TError& result, const TFontSource& source) {
    result.set(kErrNone);
    switch (source.kind) {
        case TFontSource::kPath:
            // Path data keeps its file open and uses a temporary default file system.
            return CFileData::create(result, source.path, kPathDataBudget, true, nullptr);
        case TFontSource::kMemory:
            return CreateMemoryData(result, source.memory, source.length, source.copy);
        case TFontSource::kSource:
            return ReadSourceData(result, source.source);
        case TFontSource::kBorrowedData: {
            // Borrowed data is wrapped, while owned data is returned as it is and passes to the
            // caller.
            MData* forwarded = new CForwardedData(source.data);
            if (!forwarded) result.set(kErrNoMemory);
            return forwarded;
        }
        case TFontSource::kOwnedData:
            return source.data;
        default:
            result.set(kErrInvalid);
            assertCondition(false);
            return nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Data reader

TDataReader::TDataReader(const TDataReader& other)
    : position_(other.position_), size_(other.size_), data_(other.data_), mode_(other.mode_),
      readFlag_(other.readFlag_) {}

// current_ is never copied: a held block belongs to the reader that fetched it and is released by
// that reader's close(), so sharing it would release it twice. Assignment releases this reader's
// block first.
TDataReader& TDataReader::operator=(const TDataReader& other) {
    if (this == &other) return *this;
    close();
    position_ = other.position_;
    size_ = other.size_;
    data_ = other.data_;
    mode_ = other.mode_;
    readFlag_ = other.readFlag_;
    return *this;
}

void TDataReader::open(MData* data) {
    close();
    data_ = data;
    position_ = 0;
    size_ = data->size();
    mode_ = k8Bit;
    // canRead() routes reads through MData::read instead of borrowing blocks.
    readFlag_ = data->canRead();
}

void TDataReader::close() {
    if (current_ && data_) data_->releaseBlock(current_);
    current_ = nullptr;
}

TError TDataReader::seek(TError& result, std::int32_t position) {
    // The position may equal size_, the end of the data.
    if (position < 0 || position > size_) return result.set(kErrRange), result;
    position_ = position;
    return result.set(kErrNone), result;
}

const MData::TMemoryBlock* TDataReader::blockAt(TError& result, std::int32_t position) {
    result.set(kErrNone);
    // The held block is reused when it covers the position; otherwise it is released before
    // another is fetched.
    if (currentHolds(position, 1)) return current_;
    if (position < 0 || position >= size_) return result.set(kErrRange), nullptr;
    close();
    current_ = data_->blockAt(result, position);
    // A block that does not cover the position is handed back at once.
    if (current_ && !current_->holds(position, 1)) {
        data_->releaseBlock(current_);
        current_ = nullptr;
    }
    if (!current_ && !result) result.set(kErrRange);  // data without a block for the position
    return current_;
}

TError TDataReader::read(TError& result, std::int32_t length, void* buffer) {
    // A negative length names no range of the data (and would pass the block test below).
    if (length < 0) return result.set(kErrRange), result;
    result.set(kErrNone);
    auto* out = static_cast<std::uint8_t*>(buffer);
    // Direct reads advance the position only on success.
    if (readFlag_) {
        if (!data_->read(result, position_, length, buffer)) position_ += length;
        return result;
    }
    if (currentHolds(position_, length)) {
        std::memcpy(out, at(position_), static_cast<std::size_t>(length));
        position_ += length;
        return result;
    }
    std::int32_t start = position_;
    std::int32_t done = 0;
    // The read crosses blocks as needed. If a block is missing, position_ returns to start,
    // although part of the buffer may already be written. Example: block 0 to 99, position 90 and
    // length 30 copy 10 bytes, then 20 from the block at 100.
    while (done < length) {
        const MData::TMemoryBlock* block = blockAt(result, position_);
        if (!block) {
            position_ = start;
            return result;
        }
        // The sum is 64-bit so start + size cannot overflow.
        std::int64_t available = std::int64_t{block->start} + block->size - position_;
        std::int32_t n = available < length - done ? static_cast<std::int32_t>(available) : length - done;
        std::memcpy(out + done, at(position_), static_cast<std::size_t>(n));
        done += n;
        position_ += n;
    }
    return result;
}

std::uint8_t TDataReader::readU8(TError& result) {
    // The fast path takes the byte straight from the held block.
    if (!readFlag_ && currentHolds(position_, 1)) {
        result.set(kErrNone);
        return *at(position_++);
    }
    std::uint8_t byte = 0;
    if (read(result, 1, &byte)) return 0;
    return byte;
}

std::uint16_t TDataReader::readU16(TError& result) {
    std::uint8_t b[2];
    if (read(result, 2, b)) return 0;
    // Big-endian: bytes 0x12 and 0x34 give 0x1234; an error returns 0.
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

std::uint32_t TDataReader::readU32(TError& result) {
    std::uint8_t b[4];
    if (read(result, 4, b)) return 0;
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::uint32_t TDataReader::readChar(TError& result) {
    switch (mode_) {
        case k8Bit: return readU8(result);
        case k16BitBigEndian: return readU16(result);
        case k16BitLittleEndian: {
            std::uint8_t b[2];
            if (read(result, 2, b)) return 0;
            // Little-endian: bytes 0x34 and 0x12 give 0x1234.
            return static_cast<std::uint32_t>(b[1] << 8 | b[0]);
        }
        case kUtf8: {
            if (position_ >= size_) return result.set(kErrRange), 0;
            std::uint8_t bytes[4];
            const std::uint8_t* source;
            std::int32_t available;
            // Up to four bytes are taken, the longest UTF-8 sequence, and fewer near the end. The
            // copy path rewinds position_ so that only the bytes the decoder consumed are counted.
            // Example: two bytes before the end, two are read and position_ moves by however many
            // DecodeUtf8Char used.
            if (!readFlag_ && currentHolds(position_, 4)) {
                source = at(position_);
                available = 4;
            } else {
                available = size_ - position_ < 4 ? size_ - position_ : 4;
                if (read(result, available, bytes)) return 0;
                position_ -= available;
                source = bytes;
            }
            const std::uint8_t* cursor = source;
            std::int32_t cp = 0;
            int decoded = DecodeUtf8Char(cursor, source + available, cp);
            if (decoded == kUtf8End) return result.set(kErrRange), 0;
            position_ += static_cast<std::int32_t>(cursor - source);
            result.set(kErrNone);
            return static_cast<std::uint32_t>(cp);
        }
        default:
            result.set(kErrInvalid);
            assertCondition(false);
            return 0;
    }
}

const std::uint8_t* TDataReader::pointerAt(std::int32_t length) const {
    // A direct pointer exists only when the whole length lies in the held block and reads are not
    // routed through MData::read; otherwise the result is null and the caller must use read().
    return !readFlag_ && currentHolds(position_, length) ? at(position_) : nullptr;
}

}  // namespace OrvBase
