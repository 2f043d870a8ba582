/*
 * Checks the AES block cipher and its CTR mode on every implementation path the processor offers.
 * Each parameterized test switches to its path with aesUsePath, is skipped when that fails, and
 * switches back to aesBestPath afterwards. Fixed vectors pin the block cipher and CTR output for
 * all three key sizes, and a seeded random run compares CTR against OpenSSL both in place and out
 * of place. Separate tests cover the carry out of the counter's low word, the counter helpers and
 * refused key lengths. aesCtrCrypt advances the counter it is given by the number of blocks, which
 * several tests check.
 */
#include "zdatabase/aes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "oracle.h"

namespace zdatabase {
// Test lists and failures show the path's name, not its bytes.
void PrintTo(AesPath path, std::ostream* os) {
    // Indexed by the path's integer value, so only values 0 to 2 have a name, in this order.
    const char* names[] = {"Software", "AesNi", "Vaes"};
    *os << names[static_cast<int>(path)];
}
}  // namespace zdatabase

namespace {

using ztest::Bytes;
using namespace zdatabase;

// Reads two hex digits per byte and drops an odd last digit, so "0a1" gives one byte, 0x0A. A
// non-hex pair makes std::stoi throw.
Bytes hex(const std::string& s) {
    Bytes b;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

// Each test runs on the software path and, where the processor has them, on AES-NI and VAES.
class AesPaths : public ::testing::TestWithParam<AesPath> {
protected:
    void SetUp() override {
        if (!aesUsePath(GetParam())) GTEST_SKIP() << "the processor lacks this path";
    }
    // Restores the default path so later tests do not inherit this one.
    void TearDown() override { aesUsePath(aesBestPath()); }
};

TEST_P(AesPaths, Fips197Vectors) {
    const struct { const char* key; const char* out; } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    const Bytes plain = hex("00112233445566778899aabbccddeeff");
    for (const auto& c : cases) {
        const Bytes key = hex(c.key);
        AesContext ctx;
        ASSERT_TRUE(aesInit(&ctx, key.data(), static_cast<int>(key.size()), kAesEncrypt));
        // The round count follows the key length in bytes: 16, 24 and 32 give 10, 12 and 14.
        EXPECT_EQ(ctx.rounds, static_cast<int>(key.size()) / 4 + 6);
        std::uint8_t out[16];
        aesEncryptBlock(&ctx, plain.data(), out);
        EXPECT_EQ(Bytes(out, out + 16), hex(c.out)) << c.key;
    }
}

TEST_P(AesPaths, Sp80038aCtrVectors) {
    const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const struct { const char* key; const char* out; } cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
         "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
        {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
         "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
         "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
         "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
    };
    for (const auto& c : cases) {
        const Bytes key = hex(c.key);
        Bytes counter = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
        Bytes buf = plain;
        // Four blocks, encrypted in place, advance the counter by four. Its last byte goes from
        // 0xff to 0x03 with a carry of one into byte 14, which goes from 0xfe to 0xff.
        ASSERT_TRUE(aesCtrCrypt(key.data(), static_cast<int>(key.size()), counter.data(), 4, buf.data(), buf.data()));
        EXPECT_EQ(buf, hex(c.out)) << c.key;
        EXPECT_EQ(counter, hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdff03"));
    }
}

// Random keys, counters (many near a 64-bit carry) and lengths against OpenSSL, in place and not.
TEST_P(AesPaths, MatchesOpenssl) {
    // The seed depends on the path, so each path sees its own data and every failure repeats.
    std::mt19937_64 rng(7 + static_cast<int>(GetParam()));
    for (int round = 0; round < 300; ++round) {
        const int keyLength = 16 + 8 * static_cast<int>(rng() % 3);
        Bytes key(static_cast<std::size_t>(keyLength));
        for (auto& b : key) b = static_cast<std::uint8_t>(rng());
        std::uint8_t counter[16];
        for (auto& b : counter) b = static_cast<std::uint8_t>(rng());
        // Setting bytes 8 to 14 to 0xff puts the low 64 bits within 256 of wrapping, so long runs
        // carry into byte 7.
        if (round % 3 == 0) std::fill(counter + 8, counter + 15, 0xff);  // carries out of the low word
        if (round % 7 == 0) std::fill(counter, counter + 16, 0xff);      // wraps the whole counter
        // Every fifth round uses up to 299 blocks and the others up to 39. Zero blocks can occur.
        const std::size_t blocks = rng() % (round % 5 == 0 ? 300 : 40);
        Bytes in(blocks * 16);
        for (auto& b : in) b = static_cast<std::uint8_t>(rng());
        const Bytes expected = ztest::opensslCtr(key, counter, in);
        std::uint8_t c1[16];
        std::copy(counter, counter + 16, c1);
        Bytes out(in.size());
        ASSERT_TRUE(aesCtrCrypt(key.data(), keyLength, c1, blocks, in.data(), out.data()));
        ASSERT_EQ(out, expected) << "round " << round;
        // The first call advanced c1, so it is reset before the in-place run.
        std::copy(counter, counter + 16, c1);
        ASSERT_TRUE(aesCtrCrypt(key.data(), keyLength, c1, blocks, in.data(), in.data()));
        ASSERT_EQ(in, expected);
        // The counter has advanced by the block count, as one 128-bit number.
        std::uint8_t c2[16];
        std::copy(counter, counter + 16, c2);
        for (std::size_t i = 0; i < blocks; ++i) ctrIncrement(c2);
        EXPECT_EQ(Bytes(c1, c1 + 16), Bytes(c2, c2 + 16));
    }
}

TEST_P(AesPaths, CarryOutOfTheLowWord) {
    const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
    // Each first value lies within 40 of 2^64, so the 40 blocks carry out of the low word.
    for (std::uint64_t first : {~0ull, ~0ull - 5, ~0ull - 17}) {
        std::uint8_t counter[16];
        ctrCounterForBlock(first, counter);
        Bytes in(16 * 40, 0x5a);
        const Bytes expected = ztest::opensslCtr(key, counter, in);
        ASSERT_TRUE(aesCtrCrypt(key.data(), 16, counter, 40, in.data(), in.data()));
        EXPECT_EQ(in, expected);
        std::uint8_t after[16] = {};
        after[7] = 1;  // 2^64 + (first + 40 - 2^64)
        // first + 40 wraps to 39, 34 or 22. Each fits in one byte, so the low word's other bytes
        // are 0.
        after[15] = static_cast<std::uint8_t>(first + 40);
        EXPECT_EQ(Bytes(counter, counter + 16), Bytes(after, after + 16));
    }
}

std::string pathName(const ::testing::TestParamInfo<AesPath>& path) { return ::testing::PrintToString(path.param); }

// The prefix is empty, and pathName names each instance after its path. A path the processor lacks
// is skipped in SetUp.
INSTANTIATE_TEST_SUITE_P(, AesPaths, ::testing::Values(AesPath::Software, AesPath::AesNi, AesPath::Vaes), pathName);

TEST(Aes, CounterBlocks) {
    std::uint8_t c[16];
    ctrCounterForBlock(1, c);
    // The block number goes into the last bytes, most significant byte first.
    EXPECT_EQ(Bytes(c, c + 16), hex("00000000000000000000000000000001"));
    ctrCounterForBlock(256, c);
    EXPECT_EQ(Bytes(c, c + 16), hex("00000000000000000000000000000100"));
    std::fill(c, c + 16, 0xff);
    ctrIncrement(c);
    // Incrementing a counter of all 0xff bytes wraps the whole 128 bits to zero.
    EXPECT_EQ(Bytes(c, c + 16), Bytes(16, 0));
}

TEST(Aes, RefusesOtherKeyLengths) {
    const Bytes key(40, 1);
    std::uint8_t counter[16] = {};
    std::uint8_t block[16] = {};
    for (int length : {0, 1, 15, 17, 20, 31, 33, 40}) {
        AesContext ctx;
        EXPECT_FALSE(aesInit(&ctx, key.data(), length, kAesEncrypt)) << length;
        // A refused key leaves rounds at 0.
        EXPECT_EQ(ctx.rounds, 0);
        EXPECT_FALSE(aesCtrCrypt(key.data(), length, counter, 1, block, block)) << length;
    }
    EXPECT_FALSE(aesCtrCrypt(nullptr, 16, counter, 1, block, block));
}

}  // namespace
