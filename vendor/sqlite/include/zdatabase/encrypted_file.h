// Encrypted database files: a plain header of H bytes, then the data in 16-byte blocks encrypted
// with AES in counter mode (block i under the counter block of index i), then one plain trailer
// byte t (1 to 16: the bytes used in the last block), present only when there is a block.
//
//   physical size = H                  for an empty file
//                 = H + 16N + 1        for N >= 1 blocks; logical size 16(N - 1) + t
//
// The functions work at the descriptor's position through the system library's lseek, read,
// write and ftruncate. Offsets, sizes and counts are 32-bit: an offset or end past 2^31 - 1, or a
// sum with H that would pass it, is refused with kEncLayout. Bytes of the last block beyond t are
// kept zero, so a later extension reads zeros.
#pragma once

#include <cstdint>

namespace zdatabase {

enum EncryptedFileCode : int {
    kEncOk = 0,
    kEncBadArgument = 1,     // null buffer or key, a count not a multiple of 16, the cipher failed
    kEncLayout = 2,          // size or trailer do not fit the layout, or the data is not there
    kEncReadFailed = 3,      // a host read failed
    kEncSeekFailed = 4,      // a seek failed or did not land where it should
    kEncTruncateFailed = 5,  // ftruncate failed
    kEncWriteFailed = 6,     // a block or trailer write failed or did not take every byte
};

// Reads `count` bytes (a multiple of 16) of whole blocks at the current position and decrypts
// them in place; `logicalCount` receives the data bytes among them (the last block counts its
// trailer). Fewer than 16 bytes at the position read as the end of the data (count 0).
int readEncryptedBlocks(int fd, int headerLength, int count, std::uint8_t* buffer, const std::uint8_t* key,
                        int keyLength, int* logicalCount);
// Encrypts `count` bytes (a multiple of 16) in place and writes them at the current position;
// when they end the file, or only the old trailer follows them, `trailer` is written after them
// and the position left right after the blocks.
int writeEncryptedBlocks(int fd, int headerLength, int trailer, int count, std::uint8_t* buffer,
                         const std::uint8_t* key, int keyLength);
// Appends `count` zero bytes after the existing whole blocks (over the old trailer).
int extendEncryptedFile(int fd, int headerLength, const std::uint8_t* key, int keyLength, int count);

// Reads up to `amount` logical bytes at `offset`; `countRead` receives how many there were. The
// position afterwards is unspecified.
int readEncryptedFile(int fd, int headerLength, const std::uint8_t* key, int keyLength, std::uint8_t* buffer,
                      int amount, int offset, int* countRead);
// Writes `amount` bytes at `offset`, growing the file with zeros up to it. `data` is encrypted in
// place: callers pass a copy.
int writeEncryptedFile(int fd, int headerLength, const std::uint8_t* key, int keyLength, std::uint8_t* data,
                       int amount, int offset);
// Sets the logical size: cuts to H + size rounded up to 16 (zeroing the new last block beyond the
// size) or grows with encrypted zeros.
int truncateEncryptedFile(int fd, int headerLength, const std::uint8_t* key, int keyLength, int logicalSize);
// `size`: in the physical size, out the logical size.
int encryptedFileSize(int fd, int headerLength, int* size);
// The logical size from the file alone (two host calls; the position is not kept).
int logicalFileSize(int fd, int headerLength, int* size);

}  // namespace zdatabase
