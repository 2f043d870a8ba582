// AES encryption (FIPS-197) and counter mode.
//
// Software path: constant time. SubBytes computes every byte's multiplicative inverse in
// GF(2^8) as x^254 with branch-free multiplications over sixteen bytes at once, then the affine
// map; MixColumns works on whole columns with masks. No table is indexed by key or data.
// Hardware path: AES-NI through intrinsics, chosen at run time; its key schedule uses the
// instruction's S-box (AESENCLAST of a word repeated in all four columns).
#include "zdatabase/aes.h"

#include <cpuid.h>
#include <immintrin.h>
#include <string.h>

#include <atomic>
#include <cstring>

namespace zdatabase {
namespace {

using V16 = std::uint8_t __attribute__((vector_size(16)));
using V4 = std::uint32_t __attribute__((vector_size(16)));

inline V16 splat(std::uint8_t b) { return V16{b, b, b, b, b, b, b, b, b, b, b, b, b, b, b, b}; }

inline V16 load16(const std::uint8_t* p) {
    V16 v;
    std::memcpy(&v, p, 16);
    return v;
}
inline void store16(std::uint8_t* p, V16 v) { std::memcpy(p, &v, 16); }

// Multiplication by x in GF(2^8), every byte.
inline V16 xtime(V16 x) {
    const V16 high = x >> 7;                        // 0 or 1
    return (x << 1) ^ ((V16)(-high) & splat(0x1b));  // -1 is 0xff: a mask
}

inline V16 gmul(V16 a, V16 b) {
    V16 r = splat(0);
    for (int i = 0; i < 8; ++i) {
        const V16 bit = (b >> i) & splat(1);
        r ^= a & (V16)(-bit);
        a = xtime(a);
    }
    return r;
}

inline V16 rotl(V16 x, int k) { return (x << k) | (x >> (8 - k)); }

// The S-box of every byte: inverse (0 stays 0), then the affine map.
V16 subBytes(V16 x) {
    const V16 x2 = gmul(x, x);
    const V16 x3 = gmul(x2, x);
    const V16 x6 = gmul(x3, x3);
    const V16 x12 = gmul(x6, x6);
    const V16 x15 = gmul(x12, x3);
    const V16 x30 = gmul(x15, x15);
    const V16 x60 = gmul(x30, x30);
    const V16 x120 = gmul(x60, x60);
    const V16 x126 = gmul(x120, x6);
    const V16 x127 = gmul(x126, x);
    const V16 inv = gmul(x127, x127);
    return inv ^ rotl(inv, 1) ^ rotl(inv, 2) ^ rotl(inv, 3) ^ rotl(inv, 4) ^ splat(0x63);
}

// The state is column-major: byte r + 4c is row r of column c.
inline V16 shiftRows(V16 s) {
    std::uint8_t in[16], out[16];
    store16(in, s);
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) out[r + 4 * c] = in[r + 4 * ((c + r) & 3)];
    return load16(out);
}

// Each column as a little-endian word: rotating the word by 8 bits moves row r+1 into row r.
inline V16 mixColumns(V16 s) {
    const V4 w = (V4)s;
    const V4 r1 = (w >> 8) | (w << 24);
    const V4 r2 = (w >> 16) | (w << 16);
    const V4 r3 = (w >> 24) | (w << 8);
    const V4 t = w ^ r1 ^ r2 ^ r3;
    return (V16)(w ^ t) ^ xtime((V16)(w ^ r1));
}

void softwareEncrypt(const AesContext* ctx, const std::uint8_t in[16], std::uint8_t out[16]) {
    V16 s = load16(in) ^ load16(ctx->roundKeys);
    for (int r = 1; r < ctx->rounds; ++r) s = mixColumns(shiftRows(subBytes(s))) ^ load16(ctx->roundKeys + 16 * r);
    s = shiftRows(subBytes(s)) ^ load16(ctx->roundKeys + 16 * ctx->rounds);
    store16(out, s);
}

std::uint32_t softwareSubWord(std::uint32_t w) {
    V16 v = splat(0);
    std::memcpy(&v, &w, 4);
    v = subBytes(v);
    std::uint32_t r;
    std::memcpy(&r, &v, 4);
    return r;
}

// ---- AES-NI -------------------------------------------------------------------------------

#define ZDB_AESNI __attribute__((target("aes,sse4.1")))

ZDB_AESNI std::uint32_t hardwareSubWord(std::uint32_t w) {
    const __m128i v = _mm_set1_epi32(static_cast<int>(w));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_aesenclast_si128(v, _mm_setzero_si128())));
}

ZDB_AESNI void hardwareEncrypt(const AesContext* ctx, const std::uint8_t in[16], std::uint8_t out[16]) {
    const auto* rk = reinterpret_cast<const __m128i*>(ctx->roundKeys);
    __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), _mm_load_si128(rk));
    for (int r = 1; r < ctx->rounds; ++r) s = _mm_aesenc_si128(s, _mm_load_si128(rk + r));
    s = _mm_aesenclast_si128(s, _mm_load_si128(rk + ctx->rounds));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
}

inline std::uint64_t loadBe64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
inline void storeBe64(std::uint8_t* p, std::uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// The counter block (kept in native order) in big-endian order, whitened with the first round key;
// the counter advances.
ZDB_AESNI inline __m128i firstRound(__m128i& counter, __m128i reverse, __m128i key, __m128i step) {
    const __m128i x = _mm_xor_si128(_mm_shuffle_epi8(counter, reverse), key);
    counter = _mm_add_epi64(counter, step);
    return x;
}

// Eight blocks at a time while the low 64 bits of the counter do not carry; the rest block by
// block.
ZDB_AESNI void hardwareCtr(const AesContext* ctx, std::uint8_t counter[16], std::size_t blocks,
                           const std::uint8_t* in, std::uint8_t* out) {
    const auto* rkp = reinterpret_cast<const __m128i*>(ctx->roundKeys);
    __m128i rk[15];
    for (int r = 0; r <= ctx->rounds; ++r) rk[r] = _mm_load_si128(rkp + r);
    const int rounds = ctx->rounds;
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    std::uint64_t hi = loadBe64(counter), lo = loadBe64(counter + 8);
    std::size_t done = 0;
    while (blocks - done >= 8 && lo <= UINT64_MAX - 8) {
        // Native order: low half lo, high half hi; a full byte reversal gives the big-endian block.
        __m128i c = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
        const __m128i one = _mm_set_epi64x(0, 1);
        // Eight named states, so that they stay in registers through the rounds.
        __m128i b0 = firstRound(c, reverse, rk[0], one), b1 = firstRound(c, reverse, rk[0], one);
        __m128i b2 = firstRound(c, reverse, rk[0], one), b3 = firstRound(c, reverse, rk[0], one);
        __m128i b4 = firstRound(c, reverse, rk[0], one), b5 = firstRound(c, reverse, rk[0], one);
        __m128i b6 = firstRound(c, reverse, rk[0], one), b7 = firstRound(c, reverse, rk[0], one);
        for (int r = 1; r < rounds; ++r) {
            const __m128i k = rk[r];
            b0 = _mm_aesenc_si128(b0, k), b1 = _mm_aesenc_si128(b1, k), b2 = _mm_aesenc_si128(b2, k);
            b3 = _mm_aesenc_si128(b3, k), b4 = _mm_aesenc_si128(b4, k), b5 = _mm_aesenc_si128(b5, k);
            b6 = _mm_aesenc_si128(b6, k), b7 = _mm_aesenc_si128(b7, k);
        }
        const __m128i last = rk[rounds];
        const __m128i* src = reinterpret_cast<const __m128i*>(in + 16 * done);
        __m128i* dst = reinterpret_cast<__m128i*>(out + 16 * done);
        _mm_storeu_si128(dst + 0, _mm_xor_si128(_mm_aesenclast_si128(b0, last), _mm_loadu_si128(src + 0)));
        _mm_storeu_si128(dst + 1, _mm_xor_si128(_mm_aesenclast_si128(b1, last), _mm_loadu_si128(src + 1)));
        _mm_storeu_si128(dst + 2, _mm_xor_si128(_mm_aesenclast_si128(b2, last), _mm_loadu_si128(src + 2)));
        _mm_storeu_si128(dst + 3, _mm_xor_si128(_mm_aesenclast_si128(b3, last), _mm_loadu_si128(src + 3)));
        _mm_storeu_si128(dst + 4, _mm_xor_si128(_mm_aesenclast_si128(b4, last), _mm_loadu_si128(src + 4)));
        _mm_storeu_si128(dst + 5, _mm_xor_si128(_mm_aesenclast_si128(b5, last), _mm_loadu_si128(src + 5)));
        _mm_storeu_si128(dst + 6, _mm_xor_si128(_mm_aesenclast_si128(b6, last), _mm_loadu_si128(src + 6)));
        _mm_storeu_si128(dst + 7, _mm_xor_si128(_mm_aesenclast_si128(b7, last), _mm_loadu_si128(src + 7)));
        lo += 8;
        done += 8;
    }
    storeBe64(counter, hi);
    storeBe64(counter + 8, lo);
    for (; done < blocks; ++done) {
        std::uint8_t ks[16];
        hardwareEncrypt(ctx, counter, ks);
        xorBlock16(in + 16 * done, ks, out + 16 * done);
        ctrIncrement(counter);
    }
    for (auto& k : rk) k = _mm_setzero_si128();
}

#define ZDB_VAES __attribute__((target("vaes,avx512f,avx512bw,aes,sse4.1")))

ZDB_VAES inline __m512i wideFirstRound(__m512i& counter, __m512i reverse, __m512i key, __m512i step) {
    const __m512i x = _mm512_xor_si512(_mm512_shuffle_epi8(counter, reverse), key);
    counter = _mm512_add_epi64(counter, step);
    return x;
}

ZDB_VAES inline void wideLastRound(__m512i state, __m512i key, const std::uint8_t* in, std::uint8_t* out) {
    _mm512_storeu_si512(out, _mm512_xor_si512(_mm512_aesenclast_epi128(state, key), _mm512_loadu_si512(in)));
}

// Blocks per pass of the wide loop: eight registers of four, named so they stay in registers.
constexpr std::size_t kVaesBlocks = 32;

// Thirty-two blocks at a time, four per register, while the low 64 bits of the counter do not carry;
// the rest goes to the AES-NI loop.
ZDB_VAES void vaesCtr(const AesContext* ctx, std::uint8_t counter[16], std::size_t blocks, const std::uint8_t* in,
                      std::uint8_t* out) {
    const int rounds = ctx->rounds;
    // Each round key and the byte-reversal mask repeated in the four lanes.
    alignas(64) std::uint8_t wide[16][64];
    for (int r = 0; r <= rounds; ++r)
        for (int lane = 0; lane < 4; ++lane) std::memcpy(wide[r] + 16 * lane, ctx->roundKeys + 16 * r, 16);
    for (int i = 0; i < 64; ++i) wide[15][i] = static_cast<std::uint8_t>(15 - i % 16);
    __m512i rk[15];
    for (int r = 0; r <= rounds; ++r) rk[r] = _mm512_load_si512(wide[r]);
    const __m512i reverse = _mm512_load_si512(wide[15]);
    explicit_bzero(wide, sizeof wide);
    const __m512i four = _mm512_set_epi64(0, 4, 0, 4, 0, 4, 0, 4);
    const std::uint64_t hi = loadBe64(counter);
    std::uint64_t lo = loadBe64(counter + 8);
    std::size_t done = 0;
    constexpr std::size_t kPerLoop = kVaesBlocks;
    while (blocks - done >= kPerLoop && lo <= UINT64_MAX - kPerLoop) {
        const auto h = static_cast<long long>(hi);
        const auto l = static_cast<long long>(lo);
        __m512i c = _mm512_set_epi64(h, l + 3, h, l + 2, h, l + 1, h, l);
        __m512i s0 = wideFirstRound(c, reverse, rk[0], four), s1 = wideFirstRound(c, reverse, rk[0], four);
        __m512i s2 = wideFirstRound(c, reverse, rk[0], four), s3 = wideFirstRound(c, reverse, rk[0], four);
        __m512i s4 = wideFirstRound(c, reverse, rk[0], four), s5 = wideFirstRound(c, reverse, rk[0], four);
        __m512i s6 = wideFirstRound(c, reverse, rk[0], four), s7 = wideFirstRound(c, reverse, rk[0], four);
        for (int r = 1; r < rounds; ++r) {
            const __m512i k = rk[r];
            s0 = _mm512_aesenc_epi128(s0, k), s1 = _mm512_aesenc_epi128(s1, k), s2 = _mm512_aesenc_epi128(s2, k);
            s3 = _mm512_aesenc_epi128(s3, k), s4 = _mm512_aesenc_epi128(s4, k), s5 = _mm512_aesenc_epi128(s5, k);
            s6 = _mm512_aesenc_epi128(s6, k), s7 = _mm512_aesenc_epi128(s7, k);
        }
        const __m512i last = rk[rounds];
        const std::uint8_t* src = in + 16 * done;
        std::uint8_t* dst = out + 16 * done;
        wideLastRound(s0, last, src + 0, dst + 0), wideLastRound(s1, last, src + 64, dst + 64);
        wideLastRound(s2, last, src + 128, dst + 128), wideLastRound(s3, last, src + 192, dst + 192);
        wideLastRound(s4, last, src + 256, dst + 256), wideLastRound(s5, last, src + 320, dst + 320);
        wideLastRound(s6, last, src + 384, dst + 384), wideLastRound(s7, last, src + 448, dst + 448);
        lo += kPerLoop;
        done += kPerLoop;
    }
    for (auto& k : rk) k = _mm512_setzero_si512();
    storeBe64(counter + 8, lo);
    hardwareCtr(ctx, counter, blocks - done, in + 16 * done, out + 16 * done);
}

// From CPUID, with the operating system's consent for the AVX-512 register state (XGETBV).
AesPath detectBestPath() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return AesPath::Software;
    const bool aesni = (c & bit_AES) && (c & bit_SSE4_1);
    if (!aesni) return AesPath::Software;
    const bool osxsave = c & bit_OSXSAVE;
    if (!osxsave || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) return AesPath::AesNi;
    const bool wide = (b & bit_AVX512F) && (b & bit_AVX512BW) && (c & bit_VAES);
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    const bool osState = (lo & 0xe6) == 0xe6;  // SSE, AVX, opmask, ZMM state
    return wide && osState ? AesPath::Vaes : AesPath::AesNi;
}

const AesPath gBestPath = detectBestPath();
std::atomic<AesPath> gPath{gBestPath};

bool hardware() { return gPath.load(std::memory_order_relaxed) != AesPath::Software; }

// FIPS-197 key expansion with the given SubWord.
template <typename SubWord>
void expandKey(AesContext* ctx, const std::uint8_t* key, int keyLength, SubWord subWord) {
    const int nk = keyLength / 4;
    const int total = 4 * (ctx->rounds + 1);
    std::uint32_t w[60];
    for (int i = 0; i < nk; ++i) std::memcpy(&w[i], key + 4 * i, 4);  // bytes in order (LE words)
    std::uint8_t rcon = 1;
    for (int i = nk; i < total; ++i) {
        std::uint32_t t = w[i - 1];
        if (i % nk == 0) {
            t = subWord((t >> 8) | (t << 24)) ^ rcon;  // RotWord on the byte order, then Rcon on byte 0
            rcon = static_cast<std::uint8_t>((rcon << 1) ^ ((rcon >> 7) * 0x1b));
        } else if (nk > 6 && i % nk == 4) {
            t = subWord(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    std::memcpy(ctx->roundKeys, w, 4 * static_cast<std::size_t>(total));
    explicit_bzero(w, sizeof w);
}

}  // namespace

bool aesInit(AesContext* ctx, const std::uint8_t* key, int keyLength, int direction) {
    ctx->direction = direction;
    ctx->rounds = 0;
    if (key == nullptr || (keyLength != 16 && keyLength != 24 && keyLength != 32)) return false;
    ctx->rounds = keyLength / 4 + 6;
    if (hardware())
        expandKey(ctx, key, keyLength, hardwareSubWord);
    else
        expandKey(ctx, key, keyLength, softwareSubWord);
    return true;
}

void aesEncryptBlock(const AesContext* ctx, const std::uint8_t in[16], std::uint8_t out[16]) {
    if (hardware())
        hardwareEncrypt(ctx, in, out);
    else
        softwareEncrypt(ctx, in, out);
}

void aesWipe(AesContext* ctx) { explicit_bzero(ctx, sizeof *ctx); }

void ctrCounterForBlock(std::uint64_t blockIndex, std::uint8_t out[16]) {
    std::memset(out, 0, 8);
    storeBe64(out + 8, blockIndex);
}

void ctrIncrement(std::uint8_t counter[16]) {
    unsigned carry = 1;
    for (int i = 15; i >= 0; --i) {
        const unsigned v = counter[i] + carry;
        counter[i] = static_cast<std::uint8_t>(v);
        carry = v >> 8;
    }
}

void xorBlock16(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
    store16(out, load16(a) ^ load16(b));
}

bool aesCtrCrypt(const std::uint8_t* key, int keyLength, std::uint8_t counter[16], std::size_t blocks,
                 const std::uint8_t* in, std::uint8_t* out) {
    if (counter == nullptr || (blocks != 0 && (in == nullptr || out == nullptr))) return false;
    AesContext ctx;
    if (!aesInit(&ctx, key, keyLength, kAesEncrypt)) return false;
    const AesPath path = gPath.load(std::memory_order_relaxed);
    // Fewer blocks than one wide pass go straight to the AES-NI loop: the wide loop would only
    // spread and wipe its round keys and hand them all on.
    if (path == AesPath::Vaes && blocks >= kVaesBlocks) {
        vaesCtr(&ctx, counter, blocks, in, out);
    } else if (path != AesPath::Software) {
        hardwareCtr(&ctx, counter, blocks, in, out);
    } else {
        std::uint8_t ks[16];
        for (std::size_t i = 0; i < blocks; ++i) {
            softwareEncrypt(&ctx, counter, ks);
            xorBlock16(in + 16 * i, ks, out + 16 * i);
            ctrIncrement(counter);
        }
        explicit_bzero(ks, sizeof ks);
    }
    aesWipe(&ctx);
    return true;
}

AesPath aesPath() { return gPath.load(std::memory_order_relaxed); }
AesPath aesBestPath() { return gBestPath; }

bool aesUsePath(AesPath path) {
    if (static_cast<int>(path) > static_cast<int>(gBestPath)) return false;
    gPath.store(path, std::memory_order_relaxed);
    return true;
}

}  // namespace zdatabase
