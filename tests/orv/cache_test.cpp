// Containers: TArray growth and editing, TCache against a model (list + map), QSort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "base/sl_cache.h"

namespace {

using namespace OrvBase;

TEST(OrvArray, GrowthSteps) {
    // With no step given, the capacity first jumps to 16 and then doubles each time it fills, so
    // 40 appends see only 16, 32 and 64.
    TArray doubling(4);
    std::vector<int> capacities;
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(doubling.append(&i).code(), 0);
        if (capacities.empty() || capacities.back() != doubling.capacity()) capacities.push_back(doubling.capacity());
    }
    EXPECT_EQ(capacities, (std::vector<int>{16, 32, 64}));
    // A step of 10 grows the capacity by 10 at a time instead of doubling: 15 appends see 10 and
    // then 20.
    TArray stepped(4, 10);
    capacities.clear();
    for (int i = 0; i < 15; ++i) {
        stepped.append(&i);
        if (capacities.empty() || capacities.back() != stepped.capacity()) capacities.push_back(stepped.capacity());
    }
    EXPECT_EQ(capacities, (std::vector<int>{10, 20}));
    // A bulk insert into an empty array sizes it to exactly the inserted count, 40, not to the
    // next doubling step.
    TArray bulk(4);
    int values[40];
    for (int i = 0; i < 40; ++i) values[i] = i;
    ASSERT_EQ(bulk.insert(values, 0, 40).code(), 0);
    EXPECT_EQ(bulk.capacity(), 40);
}

// Reads each element back as an int, in index order, so whole arrays compare with one EXPECT_EQ.
std::vector<int> contents(const TArray& a) {
    std::vector<int> out;
    for (int i = 0; i < a.count(); ++i) out.push_back(*static_cast<int*>(a.at(i)));
    return out;
}

TEST(OrvArray, Editing) {
    TArray a(4);
    int v[] = {1, 2, 3, 4, 5};
    a.insert(v, 0, 5);
    int w[] = {8, 9};
    a.insert(w, 2, 2);
    EXPECT_EQ(contents(a), (std::vector<int>{1, 2, 8, 9, 3, 4, 5}));
    // Replaces the three elements from index 1 (2, 8, 9) with one element (8), so the array
    // shrinks from 7 to 5.
    a.replace(1, 3, w, 1);
    EXPECT_EQ(contents(a), (std::vector<int>{1, 8, 3, 4, 5}));
    // Replaces one element with three, so the array grows: 1 becomes 1, 2, 3 ahead of the rest.
    a.replace(0, 1, v, 3);
    EXPECT_EQ(contents(a), (std::vector<int>{1, 2, 3, 8, 3, 4, 5}));
    // Removes 3, 8, 3 from index 2.
    a.remove(2, 3);
    EXPECT_EQ(contents(a), (std::vector<int>{1, 2, 4, 5}));
    int absent = 7, present = 4;
    // A value not in the array reports kErrNotFound and leaves the contents as they were.
    EXPECT_EQ(a.removeValue(&absent).code(), kErrNotFound);
    EXPECT_EQ(contents(a), (std::vector<int>{1, 2, 4, 5}));
    EXPECT_EQ(a.removeValue(&present).code(), 0);
    EXPECT_EQ(contents(a), (std::vector<int>{1, 2, 5}));
    // Extending by 2 raises the count from 3 to 5; index 5 and a removal of 4..5 then both reach
    // past the end and abort.
    a.extend(2);
    EXPECT_EQ(a.count(), 5);
    EXPECT_DEATH(a.at(5), "");
    EXPECT_DEATH(a.remove(4, 2), "");
}

// Keys of destroyed entries, filled by Entry's destructor only while a test points this at its own
// set; null otherwise.
std::set<std::uintptr_t>* gDeleted;
// Destruction order, appended to the same recording that the eviction-order digest is built from.
std::vector<std::uintptr_t>* gDeletionOrder;

// A cache entry whose key is the two words {k, ~k}, so keyLength covers both words. Its cost is
// fixed at construction, and a nonzero `uses` keeps it from being evicted, as BudgetEviction
// shows.
struct Entry : MCachedObject {
    Entry(std::uintptr_t k, int c) : words{k, ~k}, entryCost(c) {}
    ~Entry() override {
        if (gDeleted) gDeleted->insert(words[0]);
        if (gDeletionOrder) gDeletionOrder->push_back(words[0]);
    }
    const void* key() const override { return words; }
    int keyLength() const override { return sizeof words; }
    int cost() const override { return entryCost; }
    int useCount() const override { return uses; }
    std::uintptr_t words[2];
    int entryCost;
    int uses = 0;
};

// Byte offset of the key words from the MCachedObject base of an Entry; the indexed caches are
// built with it, the others with -1.
int keyOffset() {
    Entry e(0, 0);
    return static_cast<int>(reinterpret_cast<char*>(e.words) - reinterpret_cast<char*>(static_cast<MCachedObject*>(&e)));
}

// Builds the same two words an Entry with key k holds, so a find with them matches that entry.
struct KeyFor {
    std::uintptr_t words[2];
    explicit KeyFor(std::uintptr_t k) : words{k, ~k} {}
};

TEST(OrvCache, BudgetEviction) {
    std::set<std::uintptr_t> deleted;
    gDeleted = &deleted;
    {
        TCache cache(100, 0, -1);
        // 60 + 30 leaves room under the budget of 100; adding 50 makes 140, and releasing the
        // least recent entry (1, cost 60) brings the total to 80.
        auto* older = new Entry(1, 60);
        auto* newer = new Entry(2, 30);
        cache.insert(older);
        cache.insert(newer);
        cache.insert(new Entry(3, 50));
        EXPECT_EQ(deleted, (std::set<std::uintptr_t>{1}));
        EXPECT_EQ(cache.totalCost(), 80);
    }
    deleted.clear();
    {
        TCache cache(100, 0, -1);
        auto* older = new Entry(1, 60);
        // A used entry is skipped by eviction, so entry 2 goes instead and the total stays over
        // budget at 110.
        older->uses = 1;
        cache.insert(older);
        cache.insert(new Entry(2, 30));
        cache.insert(new Entry(3, 50));
        EXPECT_EQ(deleted, (std::set<std::uintptr_t>{2}));
        EXPECT_EQ(cache.totalCost(), 110);
        older->uses = 0;
    }
    deleted.clear();
    {
        // A minimum count of 48 keeps all 48 entries even at 240 against a budget of 10, and no
        // explicit release can go below it.
        TCache cache(10, 48, -1);
        for (int i = 0; i < 48; ++i) cache.insert(new Entry(100 + i, 5));
        EXPECT_EQ(cache.count(), 48);
        EXPECT_TRUE(deleted.empty());
        EXPECT_EQ(cache.releaseCost(1000), 0);
    }
    deleted.clear();
    {
        TCache cache(100, 0, -1);
        cache.insert(new Entry(1, 40));
        cache.insert(new Entry(2, 40));
        KeyFor k1(1);
        EXPECT_NE(cache.find(k1.words), nullptr);  // 1 becomes the most recent
        cache.insert(new Entry(3, 40));
        EXPECT_EQ(deleted, (std::set<std::uintptr_t>{2}));
    }
    gDeleted = nullptr;
}

TEST(OrvCache, IndexGeometry) {
    TCache cache(0x7FFFFFFF, 0, keyOffset());
    // An index for 3167 expected entries gets 3967 slots, trims once it holds 3173 entries and
    // trims down to 2776.
    ASSERT_EQ(cache.createIndex(3167, nullptr).code(), 0);
    EXPECT_EQ(cache.indexSize(), 3967);
    EXPECT_EQ(cache.indexMaximumCount(), 3173);
    EXPECT_EQ(cache.indexTrimTarget(), 2776);
    // A minimum count above the computed trim target replaces it: 3000 rather than 2776.
    TCache big(0x7FFFFFFF, 3000, keyOffset());
    big.createIndex(3167, nullptr);
    EXPECT_EQ(big.indexTrimTarget(), 3000);
    ASSERT_EQ(cache.createIndex(0, nullptr).code(), 0);
    EXPECT_EQ(cache.indexSize(), 0);
    // One expected entry: 1 is no prime, so the index has 3 slots (slot 0 is never a home slot).
    ASSERT_EQ(cache.createIndex(1, nullptr).code(), 0);
    EXPECT_EQ(cache.indexSize(), 3);
    cache.insert(new Entry(7, 1));
    KeyFor k7(7);
    EXPECT_NE(cache.find(k7.words), nullptr);
}

// The model: a list (front = most recent) and a map of costs and pins.
struct Model {
    // Budget and minimum count mirror the TCache arguments; trimTarget and maximum are copied from
    // the cache once it has an index.
    int budget, minimum;
    int trimTarget = 0, maximum = 0;
    bool indexed = false;
    std::list<std::uintptr_t> order;
    std::map<std::uintptr_t, Entry*> live;
    int total = 0;

    // Keeps `total` in step with the entries removed from the list and the map.
    void removeAt(std::list<std::uintptr_t>::iterator it) {
        total -= live[*it]->entryCost;
        live.erase(*it);
        order.erase(it);
    }
    int release(int amount) {
        int released = 0;
        if (order.empty()) return 0;
        // Walks from the least recent entry towards the front, skipping used ones, until enough
        // cost is freed, the count reaches the minimum or the front is passed. `next` is taken
        // before the erase, which invalidates `it`.
        auto it = std::prev(order.end());
        while (released < amount && static_cast<int>(order.size()) > minimum) {
            bool last = it == order.begin();
            auto next = last ? it : std::prev(it);
            if (live[*it]->uses == 0) {
                released += live[*it]->entryCost;
                removeAt(it);
            }
            if (last) break;
            it = next;
        }
        return released;
    }
    void trim() {
        // Removes unused entries from the back until the count is at the trim target; the front
        // (newest) entry is never removed here.
        auto it = std::prev(order.end());
        while (static_cast<int>(order.size()) > trimTarget && it != order.begin()) {
            auto next = std::prev(it);
            if (live[*it]->uses == 0) removeAt(it);
            it = next;
        }
    }
    void insert(Entry* e) {
        // Releases only the overshoot, and only when something is cached; the new entry is then
        // added even if the total stays over budget.
        if (total + e->entryCost > budget && !order.empty()) release(total + e->entryCost - budget);
        order.push_front(e->words[0]);
        live[e->words[0]] = e;
        total += e->entryCost;
        // An indexed cache trims as soon as its count reaches the index's maximum count.
        if (indexed && static_cast<int>(order.size()) >= maximum) trim();
    }
    Entry* find(std::uintptr_t k) {
        auto it = std::find(order.begin(), order.end(), k);
        if (it == order.end()) return nullptr;
        // A hit moves to the front, the model's notion of most recent.
        order.splice(order.begin(), order, it);
        return live[k];
    }
};

// Gives only seven hash values, so many keys share a home slot and look-ups must probe past other
// entries.
std::uint32_t collidingHash(const void* key) {
    std::uintptr_t k;
    std::memcpy(&k, key, sizeof k);
    return static_cast<std::uint32_t>(k % 7);
}

// Runs 20,000 random steps on the cache and the model side by side: 4 in 10 insert, 4 in 10 look
// up, the rest toggle a pin. After every step the count and total cost must agree.
void runModel(bool indexed, int keyOff, CacheHashFunction hash, unsigned seed) {
    std::set<std::uintptr_t> deleted;
    gDeleted = &deleted;
    std::mt19937 rng(seed);
    TCache cache(400, 3, keyOff);
    Model model;
    model.budget = 400;
    model.minimum = 3;
    if (indexed) {
        ASSERT_EQ(cache.createIndex(40, hash).code(), 0);
        model.indexed = true;
        model.trimTarget = cache.indexTrimTarget();
        model.maximum = cache.indexMaximumCount();
    }
    std::uintptr_t next = 1;
    for (int step = 0; step < 20000; ++step) {
        unsigned op = rng() % 10;
        if (op < 4) {
            auto* e = new Entry(next++ * 0x10001, static_cast<int>(rng() % (indexed ? 12 : 60)) + 1);
            model.insert(e);  // first: the cache deletes what it evicts
            ASSERT_EQ(cache.insert(e).code(), 0);
        } else if (op < 8) {
            // Draws from 1 to `next`; `next` itself has not been inserted yet, and other keys may
            // have been evicted, so misses are tested too.
            std::uintptr_t k = (rng() % next + 1) * 0x10001;
            KeyFor key(k);
            MCachedObject* got = keyOff >= 0 ? cache.find(key.words) : cache.find(key.words);
            ASSERT_EQ(got, model.find(k)) << "step " << step;
        } else if (!model.live.empty()) {
            auto it = model.live.begin();
            std::advance(it, rng() % model.live.size());
            it->second->uses = it->second->uses ? 0 : 1;  // pin or unpin
        }
        ASSERT_EQ(cache.count(), static_cast<int>(model.order.size())) << "step " << step << " op " << op;
        ASSERT_EQ(cache.totalCost(), model.total) << "step " << step << " op " << op;
    }
    // Every entry is unpinned before clear, so clear can remove them all and the total reaches 0.
    for (auto& [k, e] : model.live) e->uses = 0;
    cache.clear();
    EXPECT_EQ(cache.totalCost(), 0);
    gDeleted = nullptr;
}

// The order in which entries leave the cache on a recorded sequence of insertions, look-ups and
// pins, pinned by a digest taken before the hit path kept use stamps instead of moving hits.
TEST(OrvCache, EvictionOrderOfARecordedSequence) {
    struct Case {
        bool indexed;
        int keyOff;
        CacheHashFunction hash;
        std::uint64_t expected;
    };
    const Case cases[] = {{false, -1, nullptr, 0x2257687f99a964edull},
                          {true, keyOffset(), nullptr, 0xa2aa6cb311785e3cull},
                          {true, -1, collidingHash, 0xa2aa6cb311785e3cull}};
    for (const Case& c : cases) {
        std::vector<std::uintptr_t> order;
        gDeletionOrder = &order;
        std::mt19937 rng(4114);
        {
            TCache cache(500, 4, c.keyOff);
            if (c.indexed) {
                ASSERT_EQ(cache.createIndex(60, c.hash).code(), 0);
            }
            std::vector<std::uintptr_t> inserted;
            std::uintptr_t next = 1;
            for (int step = 0; step < 30000; ++step) {
                // Of 16 outcomes, 5 insert, 8 look up, 1 releases cost and 2 toggle a pin. The
                // insert codes, the keys found (0 for a miss) and the released costs go into
                // `order`, and so do the keys of destroyed entries.
                unsigned op = rng() % 16;
                if (op < 5) {
                    auto* e = new Entry(next++ * 0x10001, static_cast<int>(rng() % 20) + 1);
                    inserted.push_back(e->words[0]);
                    // An index whose every slot holds a pinned entry refuses; the entry stays ours.
                    const std::int32_t code = cache.insert(e).code();
                    order.push_back(static_cast<std::uintptr_t>(code));
                    if (code) delete e;
                } else if (op < 13) {
                    // Mostly recent keys, as glyph look-ups are.
                    std::uintptr_t back = rng() % (op < 11 ? 30 : next);
                    // For example next = 10 and back = 3 look up key 6; a `back` reaching past the
                    // oldest key falls back to key 1.
                    KeyFor key((next > back + 1 ? next - 1 - back : 1) * 0x10001);
                    MCachedObject* got = cache.find(key.words);
                    order.push_back(got ? static_cast<Entry*>(got)->words[0] : 0);
                } else if (op == 13) {
                    order.push_back(static_cast<std::uintptr_t>(cache.releaseCost(static_cast<int>(rng() % 60))));
                } else if (!inserted.empty()) {
                    // Pin or unpin one of the newest entries when it is still cached.
                    std::size_t at = inserted.size() - 1 - rng() % std::min<std::size_t>(inserted.size(), 40);
                    KeyFor key(inserted[at]);
                    if (auto* e = static_cast<Entry*>(cache.find(key.words))) e->uses ^= 1;
                }
            }
            order.push_back(static_cast<std::uintptr_t>(cache.count()));
            order.push_back(static_cast<std::uintptr_t>(cache.totalCost()));
        }
        gDeletionOrder = nullptr;
        // FNV-1a over the 8 low bytes of each recorded value; both indexed cases must give the
        // same digest, whichever way the key is hashed.
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (std::uintptr_t v : order)
            for (int i = 0; i < 8; ++i) {
                h ^= static_cast<std::uint8_t>(v >> (8 * i));
                h *= 0x100000001b3ull;
            }
        EXPECT_EQ(h, c.expected) << "indexed " << c.indexed << " hash " << (c.hash != nullptr) << ": 0x" << std::hex << h;
    }
}

TEST(OrvCache, ModelWithoutIndex) { runModel(false, -1, nullptr, 1); }
TEST(OrvCache, ModelWithIndexOnKeyWords) { runModel(true, keyOffset(), nullptr, 2); }
TEST(OrvCache, ModelWithCollidingHash) { runModel(true, -1, collidingHash, 3); }

TEST(OrvCache, IndexedKeysAreWholePointerWords) {
    TCache cache(0x7FFFFFFF, 0, keyOffset());
    cache.createIndex(10, nullptr);
    // Keys that differ only above bit 31 are different keys.
    std::uintptr_t high = std::uintptr_t{1} << 40;
    // Both entries must be found separately, even though their low 32 bits are the same.
    auto* a = new Entry(5, 1);
    auto* b = new Entry(5 | high, 1);
    cache.insert(a);
    cache.insert(b);
    KeyFor ka(5), kb(5 | high);
    EXPECT_EQ(cache.find(ka.words), a);
    EXPECT_EQ(cache.find(kb.words), b);
}

// Hashes to the low 32 bits of the first key word, so each key's home slot can be worked out by
// hand.
std::uint32_t firstWord(const void* key) {
    std::uintptr_t k;
    std::memcpy(&k, key, sizeof k);
    return static_cast<std::uint32_t>(k);
}

TEST(OrvCache, DisplacedEntryStaysReachable) {
    // Seven slots. A and B share home 2 (A moves on to 4); C's home is 4, where A sits.
    TCache cache(0x7FFFFFFF, 0, -1);
    ASSERT_EQ(cache.createIndex(5, firstWord).code(), 0);
    // An index built for 5 expected entries gets 7 slots.
    ASSERT_EQ(cache.indexSize(), 7);
    auto* a = new Entry(2, 1);
    auto* b = new Entry(9, 1);
    auto* c = new Entry(4, 1);
    cache.insert(a);
    cache.insert(b);
    cache.insert(c);
    KeyFor ka(2), kb(9), kc(4);
    EXPECT_EQ(cache.find(ka.words), a);
    EXPECT_EQ(cache.find(kb.words), b);
    EXPECT_EQ(cache.find(kc.words), c);
}

// Reads through memcpy so that elements at any address can be compared; returns -1, 0 or 1.
int compareInts(const void* a, const void* b) {
    int x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x < y ? -1 : x > y;
}

int gComparisons;
// Counts the calls made through it, so the test can check how many comparisons a sort made.
int countingCompare(const void* a, const void* b) {
    ++gComparisons;
    return compareInts(a, b);
}

// Orders 3-byte elements by plain byte comparison.
int compareTriples(const void* a, const void* b) { return std::memcmp(a, b, 3); }

TEST(OrvQSort, SortsLikeStdSort) {
    std::mt19937 rng(8);
    for (int round = 0; round < 300; ++round) {
        std::size_t n = rng() % 200;
        std::vector<int> v(n);
        // Odd rounds draw from only five values (-2 to 2), so they are full of duplicates; even
        // rounds draw from a wide range.
        for (int& x : v) x = static_cast<int>(rng() % (round % 2 ? 5 : 100000)) - 2;
        std::vector<int> expected = v;
        std::sort(expected.begin(), expected.end());
        QSort(v.data(), v.size(), sizeof(int), compareInts);
        ASSERT_EQ(v, expected);
    }
    // Byte-wise elements (width 3, unaligned).
    std::vector<std::uint8_t> bytes(1 + 3 * 50);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    // The elements start at byte 1 and are 3 bytes wide, so none of them sits at an aligned
    // address.
    QSort(bytes.data() + 1, 50, 3, compareTriples);
    for (int i = 1; i < 50; ++i) ASSERT_LE(std::memcmp(&bytes[1 + 3 * (i - 1)], &bytes[1 + 3 * i], 3), 0);
    int two[] = {2, 1};
    gComparisons = 0;
    // Two elements are put in order with exactly one comparison.
    QSort(two, 2, sizeof(int), countingCompare);
    EXPECT_EQ(gComparisons, 1);
    EXPECT_EQ(two[0], 1);
}

}  // namespace
