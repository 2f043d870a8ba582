// OpenSSL as the reference for the database cipher and file format (tests only).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ztest {

using Bytes = std::vector<std::uint8_t>;

// AES-CTR with OpenSSL's 128-bit big-endian counter.
inline Bytes opensslCtr(const Bytes& key, const std::uint8_t counter[16], const Bytes& in) {
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ctr() : key.size() == 24 ? EVP_aes_192_ctr()
                                                                                       : EVP_aes_256_ctr();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size());
    int n = 0, m = 0;
    if (EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), counter) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + n, &m) != 1)
        throw std::runtime_error("openssl");
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

inline void counterBlock(std::uint64_t index, std::uint8_t out[16]) {
    for (int i = 0; i < 8; ++i) out[i] = 0;
    for (int i = 0; i < 8; ++i) out[15 - i] = static_cast<std::uint8_t>(index >> (8 * i));
}

// The whole file for a header and logical data: blocks encrypted from index 0, the last padded
// with zeros, the trailer.
inline std::string encodeFile(const Bytes& key, const std::string& header, const Bytes& data) {
    std::string file = header;
    if (data.empty()) return file;
    Bytes padded = data;
    padded.resize((data.size() + 15) / 16 * 16, 0);
    std::uint8_t ctr[16];
    counterBlock(0, ctr);
    const Bytes enc = opensslCtr(key, ctr, padded);
    file.append(enc.begin(), enc.end());
    file.push_back(static_cast<char>(data.size() - (padded.size() - 16)));
    return file;
}

// The logical data of a file, or false when it does not fit the layout. `tailZero` is set when
// the bytes of the last block beyond the trailer are zero.
inline bool decodeFile(const Bytes& key, std::size_t headerLength, const std::string& file, Bytes* data,
                       bool* tailZero = nullptr) {
    if (file.size() < headerLength) return false;
    data->clear();
    if (tailZero) *tailZero = true;
    if (file.size() == headerLength) return true;
    const std::size_t body = file.size() - headerLength - 1;
    if (body == 0 || body % 16 != 0) return false;
    const int t = static_cast<std::int8_t>(file.back());
    if (t < 1 || t > 16) return false;
    std::uint8_t ctr[16];
    counterBlock(0, ctr);
    Bytes enc(file.begin() + static_cast<long>(headerLength), file.end() - 1);
    Bytes plain = opensslCtr(key, ctr, enc);
    const std::size_t logical = body - 16 + static_cast<std::size_t>(t);
    if (tailZero)
        for (std::size_t i = logical; i < plain.size(); ++i) *tailZero = *tailZero && plain[i] == 0;
    plain.resize(logical);
    *data = plain;
    return true;
}

}  // namespace ztest
