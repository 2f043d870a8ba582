// The encrypted file functions (layout in zdatabase/encrypted_file.h).
#include "zdatabase/encrypted_file.h"

#include <string.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "zdatabase/aes.h"
#include "zlibc/errno.h"
#include "zlibc/syscalls.h"
#include "zlibc/types.h"

namespace zdatabase {
namespace {

constexpr int kBlock = 16;
// Zero blocks are appended this many at a time.
constexpr int kZeroChunkBlocks = 256;

bool currentPosition(int fd, int* p) {
    *p = zlibc::lseek(fd, 0, zlibc::kSeekCur);
    return *p >= 0;
}

bool seekTo(int fd, int p) { return zlibc::lseek(fd, p, zlibc::kSeekSet) == p; }

// The physical size, leaving the position at p.
bool physicalSize(int fd, int p, int* size) {
    *size = zlibc::lseek(fd, 0, zlibc::kSeekEnd);
    return *size >= 0 && seekTo(fd, p);
}

// a + b when it stays a non-negative 32-bit value.
bool checkedAdd(int a, int b, int* sum) {
    return a >= 0 && b >= 0 && !__builtin_add_overflow(a, b, sum);
}

bool cryptAt(int position, int headerLength, const std::uint8_t* key, int keyLength, std::uint8_t* buffer,
             int count) {
    std::uint8_t counter[16];
    ctrCounterForBlock(static_cast<std::uint32_t>(position - headerLength) / kBlock, counter);
    return aesCtrCrypt(key, keyLength, counter, static_cast<std::size_t>(count) / kBlock, buffer, buffer);
}

// Reads one byte at the position: the trailer, 1 to 16.
int readTrailer(int fd, int* t) {
    std::uint8_t byte = 0;
    const auto n = zlibc::read(fd, &byte, 1);
    if (n < 0) return kEncReadFailed;
    if (n != 1) return kEncLayout;
    *t = static_cast<std::int8_t>(byte);
    return (*t < 1 || *t > kBlock) ? kEncLayout : kEncOk;
}

// The number of blocks N and the trailer t (16 when N is 0) from the physical size; the position
// is kept.
int layoutOf(int fd, int headerLength, int physical, int* blocks, int* trailer) {
    *blocks = 0;
    *trailer = kBlock;
    if (physical < headerLength) return kEncLayout;
    if (physical == headerLength) return kEncOk;
    const int data = physical - headerLength - 1;
    if (data % kBlock != 0 || data == 0) return kEncLayout;
    int p;
    if (!currentPosition(fd, &p) || !seekTo(fd, physical - 1)) return kEncSeekFailed;
    const int rc = readTrailer(fd, trailer);
    if (!seekTo(fd, p)) return kEncSeekFailed;
    *blocks = data / kBlock;
    return rc;
}

// Reads up to `count` bytes of whole blocks (a multiple of 16) at the current position p and
// decrypts them; `room` is the buffer's size, at least count. Whether the one byte after the
// blocks is the trailer (the file ends right after it) is learned from the same read when the
// buffer has two bytes to spare, else from a read of two more bytes; so the physical size is
// never asked for. The position is left wherever the reads ended.
int readBlocksAt(int fd, int headerLength, int p, int count, std::uint8_t* buffer, int room,
                 const std::uint8_t* key, int keyLength, int* logicalCount) {
    *logicalCount = 0;
    if (p < headerLength) return kEncLayout;
    const int want = room >= count + 2 ? count + 2 : count;
    int got = 0;
    while (got < want) {
        const auto n = zlibc::read(fd, buffer + got, static_cast<std::size_t>(want - got));
        if (n < 0) return kEncReadFailed;
        if (n == 0) break;
        got += static_cast<int>(n);
    }
    int t = kBlock;
    bool trailer = false;
    if (got > count) {  // the spare bytes of a single read
        trailer = got == count + 1;
        if (trailer) t = static_cast<std::int8_t>(buffer[count]);
        got = count;
    } else if (got == count) {
        std::uint8_t more[2];
        int extra = 0;
        while (extra < 2) {
            const auto n = zlibc::read(fd, more + extra, static_cast<std::size_t>(2 - extra));
            if (n < 0) return kEncReadFailed;
            if (n == 0) break;
            extra += static_cast<int>(n);
        }
        trailer = extra == 1;
        if (trailer) t = static_cast<std::int8_t>(more[0]);
    } else {  // the file ended inside the range
        const int excess = got % kBlock;
        trailer = excess == 1;
        if (trailer) t = static_cast<std::int8_t>(buffer[got - 1]);
        got -= excess;
    }
    if (got < kBlock) return kEncOk;  // the end of the data
    if (trailer && (t < 1 || t > kBlock)) return kEncLayout;
    if (!cryptAt(p, headerLength, key, keyLength, buffer, got)) return kEncBadArgument;
    *logicalCount = got - (kBlock - t);
    return kEncOk;
}

// Reads of at most this many block bytes go through one read into a buffer on the stack.
constexpr int kSmallSpan = 1024;

}  // namespace

int readEncryptedBlocks(int fd, int headerLength, int count, std::uint8_t* buffer, const std::uint8_t* key,
                        int keyLength, int* logicalCount) {
    if (buffer == nullptr || key == nullptr || logicalCount == nullptr) return kEncBadArgument;
    *logicalCount = 0;
    int p, physical;
    if (!currentPosition(fd, &p) || !physicalSize(fd, p, &physical)) return kEncSeekFailed;
    if (count < 0 || count % kBlock != 0) return kEncBadArgument;
    if (p < headerLength) return kEncLayout;
    int got = 0;
    while (got < count) {
        const auto n = zlibc::read(fd, buffer + got, static_cast<std::size_t>(count - got));
        if (n < 0) return kEncReadFailed;
        if (n == 0) break;
        got += static_cast<int>(n);
    }
    if (got < kBlock) return kEncOk;  // the end of the data
    if (const int excess = got % kBlock; excess != 0) {
        if (!seekTo(fd, p + got - excess)) return kEncSeekFailed;
        got -= excess;
    }
    int t = kBlock;
    if (p + got + 1 == physical) {
        if (const int rc = readTrailer(fd, &t); rc != kEncOk) return rc;
    }
    if (!cryptAt(p, headerLength, key, keyLength, buffer, got)) return kEncBadArgument;
    *logicalCount = got - (kBlock - t);
    return kEncOk;
}

// When the blocks reach the end of the file (or only the old trailer follows them), the new
// trailer is written first, at its final place, and the blocks after it: a process that dies
// between the two leaves a file whose size and trailer still fit the layout (the new blocks read
// as whatever was there), never one without a trailer.
int writeEncryptedBlocks(int fd, int headerLength, int trailer, int count, std::uint8_t* buffer,
                         const std::uint8_t* key, int keyLength) {
    if (buffer == nullptr || key == nullptr) return kEncBadArgument;
    int p;
    if (!currentPosition(fd, &p)) return kEncSeekFailed;
    if (count < 0 || count % kBlock != 0) return kEncBadArgument;
    if (p < headerLength) return kEncLayout;
    int end;
    if (!checkedAdd(p, count, &end) || end == INT_MAX) return kEncLayout;
    const int physical = zlibc::lseek(fd, 0, zlibc::kSeekEnd);
    if (physical < 0) return kEncSeekFailed;
    if (!cryptAt(p, headerLength, key, keyLength, buffer, count)) return kEncBadArgument;
    if (end >= physical - 1) {
        const auto byte = static_cast<std::uint8_t>(trailer);
        if (!seekTo(fd, end)) return kEncSeekFailed;
        if (zlibc::write(fd, &byte, 1) != 1) return kEncWriteFailed;
    }
    if (!seekTo(fd, p)) return kEncSeekFailed;
    if (zlibc::write(fd, buffer, static_cast<std::size_t>(count)) != count) return kEncWriteFailed;
    return kEncOk;
}

int extendEncryptedFile(int fd, int headerLength, const std::uint8_t* key, int keyLength, int count) {
    int p, physical;
    if (!currentPosition(fd, &p) || !physicalSize(fd, p, &physical)) return kEncSeekFailed;
    if (physical < headerLength) return kEncSeekFailed;
    const int r = physical - headerLength - 1;
    const int e = r / kBlock * kBlock;  // toward zero: 0 for an empty file
    if (!seekTo(fd, headerLength + e)) return kEncSeekFailed;
    if (e < r) return kEncLayout;
    int end;
    if (count < 0 || !checkedAdd(headerLength + e, count, &end) || end > INT_MAX - kBlock) return kEncLayout;
    alignas(16) std::uint8_t zeros[kZeroChunkBlocks * kBlock];
    while (count > kBlock) {
        const int blocks = std::min((count - 1) / kBlock, kZeroChunkBlocks);  // leaves at least one byte
        std::memset(zeros, 0, static_cast<std::size_t>(blocks) * kBlock);
        if (const int rc = writeEncryptedBlocks(fd, headerLength, kBlock, blocks * kBlock, zeros, key, keyLength))
            return rc;
        count -= blocks * kBlock;
    }
    if (count > 0) {
        std::memset(zeros, 0, kBlock);
        if (const int rc = writeEncryptedBlocks(fd, headerLength, count, kBlock, zeros, key, keyLength)) return rc;
    }
    if (!seekTo(fd, p)) return kEncSeekFailed;
    return kEncOk;
}

int readEncryptedFile(int fd, int headerLength, const std::uint8_t* key, int keyLength, std::uint8_t* buffer,
                      int amount, int offset, int* countRead) {
    if (countRead == nullptr) return kEncLayout;
    *countRead = 0;
    if (buffer == nullptr || key == nullptr) return kEncBadArgument;
    const int b = offset & ~(kBlock - 1);
    int start, end;
    if (amount < 0 || !checkedAdd(offset, amount, &end) || !checkedAdd(headerLength, b, &start) ||
        end > INT_MAX - kBlock)
        return kEncLayout;
    const int s = offset - b;
    const int span = ((end + kBlock - 1) & ~(kBlock - 1)) - b;
    alignas(16) std::uint8_t block[kSmallSpan + 2];
    // The plain bytes read into the block are wiped on every way out: a read fills at most the
    // bytes asked for and two more (the whole span, or one block at either end of a long read).
    struct Wipe {
        std::uint8_t* bytes;
        std::size_t count;
        ~Wipe() { explicit_bzero(bytes, count); }
    } wipe{block, static_cast<std::size_t>(span <= kSmallSpan ? span : kBlock) + 2};
    int rc = kEncOk;
    if (!seekTo(fd, start)) return kEncSeekFailed;
    if (span <= kSmallSpan) {
        // Head, middle and tail in one read.
        int n;
        rc = readBlocksAt(fd, headerLength, start, span, block, sizeof block, key, keyLength, &n);
        if (rc == kEncOk && s > 0 && n <= s) rc = kEncLayout;  // the data ends at or before the offset
        if (rc == kEncOk && n > s) {
            *countRead = std::min(n - s, amount);
            std::memcpy(buffer, block + s, static_cast<std::size_t>(*countRead));
        }
        return rc;
    }
    int done = 0;
    int p = start;
    if (s > 0) {  // head
        int n;
        if ((rc = readBlocksAt(fd, headerLength, p, kBlock, block, sizeof block, key, keyLength, &n))) return rc;
        if (n > kBlock || n <= s) return kEncLayout;
        done = std::min(n - s, amount);
        std::memcpy(buffer, block + s, static_cast<std::size_t>(done));
        *countRead = done;
        if (done == amount || n < kBlock) return kEncOk;
        p += kBlock;
        if (!seekTo(fd, p)) return kEncSeekFailed;
    }
    if (amount - done > kBlock) {  // middle, straight into the caller's buffer
        const int middle = (amount - done) & ~(kBlock - 1);
        int n;
        if ((rc = readBlocksAt(fd, headerLength, p, middle, buffer + done, middle, key, keyLength, &n))) return rc;
        done += n;
        *countRead = done;
        if (n < middle) return kEncOk;
        p += middle;
        if (!seekTo(fd, p)) return kEncSeekFailed;
    }
    if (amount - done > 0) {  // tail
        int n;
        if ((rc = readBlocksAt(fd, headerLength, p, kBlock, block, sizeof block, key, keyLength, &n))) return rc;
        const int k = std::min(n, amount - done);
        std::memcpy(buffer + done, block, static_cast<std::size_t>(k));
        done += k;
        *countRead = done;
    }
    return kEncOk;
}

int logicalFileSize(int fd, int headerLength, int* size) {
    if (size == nullptr || headerLength < 0) return kEncBadArgument;
    int last = zlibc::lseek(fd, -1, zlibc::kSeekEnd);
    int physical;
    if (last < 0) {
        if (zlibc::get_errno() != zlibc::host::kEINVAL) return kEncSeekFailed;
        physical = zlibc::lseek(fd, 0, zlibc::kSeekEnd);  // an empty file
        if (physical < 0) return kEncSeekFailed;
    } else {
        physical = last + 1;
    }
    *size = 0;
    if (physical < headerLength) return kEncLayout;
    if (physical == headerLength) return kEncOk;
    const int d = static_cast<int>(static_cast<unsigned>(physical - headerLength) & ~15u);
    if (d == 0) return kEncLayout;
    if (headerLength + d != last && !seekTo(fd, headerLength + d)) return kEncSeekFailed;
    std::uint8_t byte = 0;
    const auto n = zlibc::read(fd, &byte, 1);
    if (n < 0) return kEncReadFailed;
    if (n != 1) return kEncLayout;
    const int t = static_cast<std::int8_t>(byte);
    if (t < 1 || t > kBlock) return kEncLayout;
    *size = d - (kBlock - t);
    return kEncOk;
}

int writeEncryptedFile(int fd, int headerLength, const std::uint8_t* key, int keyLength, std::uint8_t* data,
                       int amount, int offset) {
    if (data == nullptr || key == nullptr) return kEncBadArgument;
    const int b = offset & ~(kBlock - 1);
    int start, end;
    if (amount < 0 || !checkedAdd(offset, amount, &end) || !checkedAdd(headerLength, b, &start) ||
        !checkedAdd(headerLength, end, &end) || end > INT_MAX - kBlock)
        return kEncLayout;
    const int physical = zlibc::lseek(fd, 0, zlibc::kSeekEnd);
    if (physical < 0) return kEncSeekFailed;
    if (physical < headerLength) return kEncLayout;
    const int blocks = physical > headerLength ? (physical - headerLength - 1) / kBlock : 0;
    if (offset > blocks * kBlock) {
        if (blocks >= 1) {
            int t;
            if (!seekTo(fd, physical - 1)) return kEncSeekFailed;
            if (const int rc = readTrailer(fd, &t)) return rc;
        }
        if (const int rc = extendEncryptedFile(fd, headerLength, key, keyLength, offset - blocks * kBlock)) return rc;
    }
    if (!seekTo(fd, start)) return kEncSeekFailed;
    alignas(16) std::uint8_t block[kBlock];
    if (b < offset) {
        const int s = offset - b;
        int n;
        if (const int rc = readEncryptedBlocks(fd, headerLength, kBlock, block, key, keyLength, &n)) return rc;
        if (n < 1 || n > kBlock) return kEncLayout;
        if (!seekTo(fd, start)) return kEncSeekFailed;
        const int k = std::min(kBlock - s, amount);
        std::memcpy(block + s, data, static_cast<std::size_t>(k));
        if (const int rc = writeEncryptedBlocks(fd, headerLength, std::max(n, s + k), kBlock, block, key, keyLength))
            return rc;
        amount -= k;
        data += k;
    }
    if (amount > kBlock) {
        const int middle = amount & ~(kBlock - 1);
        if (const int rc = writeEncryptedBlocks(fd, headerLength, kBlock, middle, data, key, keyLength)) return rc;
        amount -= middle;
        data += middle;
    }
    if (amount > 0) {
        int p, size;
        if (!currentPosition(fd, &p) || !physicalSize(fd, p, &size)) return kEncSeekFailed;
        int used = amount;
        if (size > p + 1) {
            int n;
            if (const int rc = readEncryptedBlocks(fd, headerLength, kBlock, block, key, keyLength, &n)) return rc;
            if (!seekTo(fd, p)) return kEncSeekFailed;
            used = std::max(amount, n);
        } else {
            std::memset(block, 0, sizeof block);
        }
        std::memcpy(block, data, static_cast<std::size_t>(amount));
        if (const int rc = writeEncryptedBlocks(fd, headerLength, used, kBlock, block, key, keyLength)) return rc;
    }
    explicit_bzero(block, sizeof block);
    return kEncOk;
}

int truncateEncryptedFile(int fd, int headerLength, const std::uint8_t* key, int keyLength, int logicalSize) {
    const int L = logicalSize;
    int cut;
    if (L < 0 || headerLength < 0 || !checkedAdd(headerLength, L, &cut) || cut > INT_MAX - kBlock)
        return kEncLayout;
    int p, physical;
    if (!currentPosition(fd, &p) || !physicalSize(fd, p, &physical)) return kEncSeekFailed;
    int blocks, t;
    if (const int rc = layoutOf(fd, headerLength, physical, &blocks, &t)) return rc;
    // A descriptor that cannot be written fails as the cut itself would, before any block or
    // trailer write: cutting the file to the size it has changes nothing else.
    if (zlibc::ftruncate(fd, physical) != 0) return kEncTruncateFailed;
    const int current = blocks == 0 ? 0 : (blocks - 1) * kBlock + t;
    if (L == current) return kEncOk;

    alignas(16) std::uint8_t block[kBlock];
    // Rewrites block `index` with its bytes from `keep` on zeroed (and the given trailer when it
    // is the last block).
    auto rewriteBlock = [&](int index, int keep, int trailer) -> int {
        const int at = headerLength + index * kBlock;
        int n;
        if (!seekTo(fd, at)) return kEncSeekFailed;
        if (const int rc = readEncryptedBlocks(fd, headerLength, kBlock, block, key, keyLength, &n)) return rc;
        if (n < keep) return kEncLayout;
        std::memset(block + keep, 0, static_cast<std::size_t>(kBlock - keep));
        if (!seekTo(fd, at)) return kEncSeekFailed;
        return writeEncryptedBlocks(fd, headerLength, trailer, kBlock, block, key, keyLength);
    };

    int rc = kEncOk;
    if (L < current) {
        // The new last block and the trailer first, the cut last: a process that dies on the way
        // leaves the old size with a valid trailer (and at most one byte changed in a block the cut
        // was to remove), never a file without a trailer.
        const int rounded = (L + kBlock - 1) & ~(kBlock - 1);
        if (L == 0) {
            if (zlibc::ftruncate(fd, headerLength) != 0) return kEncTruncateFailed;
        } else {
            if (L % kBlock != 0 && (rc = rewriteBlock(L / kBlock, L % kBlock, L % kBlock))) return rc;
            const auto t2 = static_cast<std::uint8_t>(L % kBlock == 0 ? kBlock : L % kBlock);
            if (!seekTo(fd, headerLength + rounded)) return kEncSeekFailed;
            if (zlibc::write(fd, &t2, 1) != 1) return kEncWriteFailed;
            if (zlibc::ftruncate(fd, headerLength + rounded + 1) != 0) return kEncTruncateFailed;
        }
    } else {
        if (blocks >= 1 && t < kBlock) rc = rewriteBlock(blocks - 1, t, std::min(kBlock, L - (blocks - 1) * kBlock));
        if (rc == kEncOk && L > blocks * kBlock) {
            if (!seekTo(fd, p)) return kEncSeekFailed;
            rc = extendEncryptedFile(fd, headerLength, key, keyLength, L - blocks * kBlock);
        }
    }
    explicit_bzero(block, sizeof block);
    if (rc != kEncOk) return rc;
    return seekTo(fd, p) ? kEncOk : kEncSeekFailed;
}

int encryptedFileSize(int fd, int headerLength, int* size) {
    if (size == nullptr) return kEncBadArgument;
    int p;
    if (!currentPosition(fd, &p)) return kEncSeekFailed;
    const int physical = *size;
    if (physical < headerLength || headerLength < 0) return kEncLayout;
    if (physical == headerLength) {
        *size = 0;
        return kEncOk;
    }
    const int d = static_cast<int>(static_cast<unsigned>(physical - headerLength) & ~15u);
    if (d == 0) return kEncLayout;  // data shorter than one block and its trailer
    if (!seekTo(fd, headerLength + d)) return kEncSeekFailed;
    std::uint8_t byte = 0;
    const auto n = zlibc::read(fd, &byte, 1);
    if (n < 0) return kEncReadFailed;
    if (!seekTo(fd, p)) return kEncSeekFailed;
    if (n != 1) return kEncLayout;
    const int t = static_cast<std::int8_t>(byte);
    if (t < 1 || t > kBlock) return kEncLayout;
    *size = d - (kBlock - t);
    return kEncOk;
}

}  // namespace zdatabase
