// AES (FIPS-197) encryption and counter mode over 16-byte blocks, for the encrypted database
// files. Only the encryption direction exists: counter mode needs nothing else.
//
// The implementations give identical results: AES-NI when the processor has it (with VAES for
// long counter-mode runs), else a constant-time software path (no table is indexed by key or data; the S-box is computed as the
// GF(2^8) inverse followed by the affine map, sixteen bytes at a time).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zdatabase {

inline constexpr int kAesEncrypt = 1;

struct AesContext {
    int rounds = 0;                       // 10, 12 or 14; 0 when the key length was refused
    alignas(16) std::uint8_t roundKeys[15 * 16] = {};
    int direction = kAesEncrypt;
};

// Key schedule for a key of 16, 24 or 32 bytes; false (and rounds 0) for any other length or a
// null key.
bool aesInit(AesContext* context, const std::uint8_t* key, int keyLength, int direction);
// Encrypts one block; `in` and `out` may be the same.
void aesEncryptBlock(const AesContext* context, const std::uint8_t in[16], std::uint8_t out[16]);
// Overwrites the context's round keys with zeros.
void aesWipe(AesContext* context);

// The counter block of a block index: 8 zero bytes, then the index big-endian.
void ctrCounterForBlock(std::uint64_t blockIndex, std::uint8_t out[16]);
// Adds 1 to the counter block as one 128-bit big-endian number.
void ctrIncrement(std::uint8_t counter[16]);
// out = a XOR b, 16 bytes.
void xorBlock16(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out);

// Counter mode over `blocks` whole blocks; `in` and `out` may be the same buffer. The counter
// block is advanced in place past the last block. False for a refused key or null buffers.
bool aesCtrCrypt(const std::uint8_t* key, int keyLength, std::uint8_t counter[16], std::size_t blocks,
                 const std::uint8_t* in, std::uint8_t* out);

// The implementation in use: the best the processor has unless a test or benchmark chose another.
// Vaes runs counter mode four blocks per instruction (VAES with AVX-512) and is AesNi otherwise.
enum class AesPath { Software = 0, AesNi = 1, Vaes = 2 };
AesPath aesPath();
AesPath aesBestPath();
// False, changing nothing, when the processor lacks the path.
bool aesUsePath(AesPath path);

}  // namespace zdatabase
