// UTF-8 to UTF-16 with the shared converter against ICU's u_strFromUTF8, on ASCII text and on
// mixed text (Latin, Cyrillic, CJK); upper-casing a whole text (TString::mapCase) against ICU's
// u_strToUpper on Latin-1 text and on mixed text; the text engine's TCache look-up (all hits) against a
// std::unordered_map with a std::list in recency order. Prints the time ratios after the run.
#include <benchmark/benchmark.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <list>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/sl_cache.h"
#include "base/sl_string.h"
#include "ratio_reporter.h"
#include "utf8/utf8.h"

namespace {

// The words are cycled by (i*7)%5, giving indices 0, 2, 4, 1, 3 and so on, so all five appear once
// every five steps. The loop stops at the first length of 64 KiB or more. In the mixed variant the
// last two words are multibyte UTF-8; in the ASCII variant they are plain.
std::string text(bool ascii) {
    const std::string words[] = {"The quick brown fox ", "jumps over the lazy dog. ", "Zephrin renders pages, ",
                                 ascii ? "plain text; " : "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 ",
                                 ascii ? "more words " : "\xe6\x96\x87\xe5\xad\x97 "};
    std::string s;
    for (std::size_t i = 0; s.size() < 64 * 1024; ++i) s += words[(i * 7) % 5];
    return s;
}

void BM_Utf8ToUtf16(benchmark::State& state) {
    // Range 0 selects ASCII text and range 1 selects mixed text, the same arguments main compares.
    const std::string s = text(state.range(0) == 0);
    // UTF-8 never yields more UTF-16 units than input bytes, so one unit per byte always fits.
    std::vector<std::uint16_t> out(s.size());
    for (auto _ : state) {
        std::size_t consumed = 0;
        benchmark::DoNotOptimize(OrvBase::Utf8ToUtf16(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(),
                                                      out.data(), out.size(), &consumed));
        benchmark::DoNotOptimize(out.data());
    }
    // Bytes are counted from the UTF-8 input, as ICU's benchmark also does, so the two rates
    // compare directly.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.size()));
}

void BM_IcuFromUtf8(benchmark::State& state) {
    const std::string s = text(state.range(0) == 0);
    std::vector<UChar> out(s.size());
    for (auto _ : state) {
        std::int32_t length = 0;
        UErrorCode status = U_ZERO_ERROR;
        benchmark::DoNotOptimize(u_strFromUTF8(out.data(), static_cast<std::int32_t>(out.size()), &length, s.data(),
                                               static_cast<std::int32_t>(s.size()), &status));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.size()));
}

// The text as UTF-16: Latin-1 words (with accents) or the mixed words above.
std::vector<std::uint16_t> utf16Text(bool latin1) {
    // The Latin-1 variant starts from the ASCII text and overwrites bytes 0, 37, 74 and so on with
    // 0xE9. Each byte is then widened to one unit, so these bytes are never decoded as UTF-8.
    std::string s = text(true);
    if (latin1)
        for (std::size_t i = 0; i < s.size(); i += 37) s[i] = static_cast<char>(0xE9);  // Latin-1 bytes
    else
        s = text(false);
    std::vector<std::uint16_t> units(s.size());
    std::size_t n = 0;
    if (latin1) {
        for (std::size_t i = 0; i < s.size(); ++i) units[i] = static_cast<unsigned char>(s[i]);
        n = s.size();
    } else {
        // The return value is the number of units written, and resize below trims the vector to
        // it.
        n = OrvBase::Utf8ToUtf16(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), units.data(), units.size(),
                                 nullptr);
    }
    units.resize(n);
    return units;
}

void BM_MapCaseUpper(benchmark::State& state) {
    // Range 0 selects Latin-1 text and range 1 selects mixed text.
    const auto units = utf16Text(state.range(0) == 0);
    const OrvBase::TText text(units.data(), static_cast<std::int32_t>(units.size()));
    // Three units per input unit leave room for upper-case mappings that expand.
    std::vector<std::uint16_t> out(3 * units.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(text.mapCase(OrvBase::kCaseUpper, 0, out.data()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(units.size()));
}

void BM_IcuToUpper(benchmark::State& state) {
    const auto units = utf16Text(state.range(0) == 0);
    std::vector<UChar> out(3 * units.size());
    for (auto _ : state) {
        UErrorCode status = U_ZERO_ERROR;
        benchmark::DoNotOptimize(u_strToUpper(out.data(), static_cast<std::int32_t>(out.size()),
                                              reinterpret_cast<const UChar*>(units.data()),
                                              static_cast<std::int32_t>(units.size()), "", &status));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(units.size()));
}

BENCHMARK(BM_MapCaseUpper)->Arg(0)->Arg(1);
BENCHMARK(BM_IcuToUpper)->Arg(0)->Arg(1);

constexpr int kEntries = 1000;

struct Entry : OrvBase::MCachedObject {
    // The key is two words, the address k and its index. For example, k equal to the base plus
    // 48*5 gives {k, 5}.
    explicit Entry(std::uintptr_t k) : words{k, (k - 0x7f0000001000u) / 48} {}
    const void* key() const override { return words; }
    int keyLength() const override { return sizeof words; }
    // Each entry costs 1, so 1,000 entries stay far below the 1<<30 limit the cache is given.
    int cost() const override { return 1; }
    int useCount() const override { return 0; }
    std::uintptr_t words[2];
};

// Keys of two words (an object address and an item number), looked up in a fixed random order.
std::vector<std::uintptr_t> cacheKeys() {
    std::vector<std::uintptr_t> keys;
    // Key i is the base plus 48*i, an address-like stride that keeps the second key word equal to
    // i.
    for (int i = 0; i < kEntries; ++i) keys.push_back(0x7f0000001000u + static_cast<std::uintptr_t>(i) * 48);
    return keys;
}
std::vector<int> lookupOrder() {
    // Seed 9 fixes 4,096 indices, and both cache benchmarks replay the same sequence.
    std::mt19937 random(9);
    std::vector<int> order(4096);
    for (int& i : order) i = static_cast<int>(random() % kEntries);
    return order;
}

void BM_TCacheHits(benchmark::State& state) {
    const auto keys = cacheKeys();
    const auto order = lookupOrder();
    Entry probe(0);
    // This is the byte offset of words measured from the MCachedObject base, which tells TCache
    // where each entry's key lies.
    const int keyOffset =
        static_cast<int>(reinterpret_cast<char*>(probe.words) - reinterpret_cast<char*>(static_cast<OrvBase::MCachedObject*>(&probe)));
    OrvBase::TCache cache(1 << 30, 0, keyOffset);
    cache.createIndex(2 * kEntries, nullptr);
    for (std::uintptr_t k : keys) cache.insert(new Entry(k));
    std::size_t i = 0;
    for (auto _ : state) {
        const std::uintptr_t k = keys[static_cast<std::size_t>(order[i++ % order.size()])];
        // The key is rebuilt exactly as Entry builds its words, so every find is a hit.
        const std::uintptr_t key[2] = {k, (k - 0x7f0000001000u) / 48};
        benchmark::DoNotOptimize(cache.find(key));
    }
    state.SetItemsProcessed(state.iterations());
}

struct PairHash {
    std::size_t operator()(const std::pair<std::uintptr_t, std::uintptr_t>& p) const {
        // The second word is multiplied before the XOR, so pairs that differ only in their second
        // word still spread across buckets.
        return std::hash<std::uintptr_t>()(p.first ^ (p.second * 0x9e3779b97f4a7c15u));
    }
};

void BM_MapLruHits(benchmark::State& state) {
    const auto keys = cacheKeys();
    const auto order = lookupOrder();
    using Key = std::pair<std::uintptr_t, std::uintptr_t>;
    // The list front is the most recently used key, and the map holds each key's list node.
    std::list<Key> recency;
    std::unordered_map<Key, std::list<Key>::iterator, PairHash> map;
    map.reserve(2 * kEntries);
    for (std::uintptr_t k : keys) {
        recency.push_front({k, (k - 0x7f0000001000u) / 48});
        map[{k, (k - 0x7f0000001000u) / 48}] = recency.begin();
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const std::uintptr_t k = keys[static_cast<std::size_t>(order[i++ % order.size()])];
        auto it = map.find({k, (k - 0x7f0000001000u) / 48});
        // splice moves the node to the front without invalidating iterators, so the map's stored
        // iterators stay valid. No entry is ever evicted.
        recency.splice(recency.begin(), recency, it->second);
        benchmark::DoNotOptimize(it);
    }
    state.SetItemsProcessed(state.iterations());
}

// The names that follow must match the strings main passes to printRatio, such as
// "BM_Utf8ToUtf16/0".
BENCHMARK(BM_TCacheHits);
BENCHMARK(BM_MapLruHits);
BENCHMARK(BM_Utf8ToUtf16)->Arg(0)->Arg(1);
BENCHMARK(BM_IcuFromUtf8)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("Utf8ToUtf16 / u_strFromUTF8 time ratio, ASCII text", "BM_Utf8ToUtf16/0", "BM_IcuFromUtf8/0");
    reporter.printRatio("Utf8ToUtf16 / u_strFromUTF8 time ratio, mixed text", "BM_Utf8ToUtf16/1", "BM_IcuFromUtf8/1");
    reporter.printRatio("mapCase / u_strToUpper time ratio, Latin-1 text", "BM_MapCaseUpper/0", "BM_IcuToUpper/0");
    reporter.printRatio("mapCase / u_strToUpper time ratio, mixed text", "BM_MapCaseUpper/1", "BM_IcuToUpper/1");
    // In each line, the first name is the numerator of the printed time ratio.
    reporter.printRatio("TCache / unordered_map + LRU list time ratio, all hits", "BM_TCacheHits", "BM_MapLruHits");
    benchmark::Shutdown();
    return 0;
}
