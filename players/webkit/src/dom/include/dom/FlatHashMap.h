// The handle registry's maps: one array of slots on the main heap, linear probing and deletion by
// backward shift, so an insert or an erase allocates nothing until the table grows. The key's
// zero value (handle 0, the null pointer) marks a free slot: it is never stored and never found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "zlibc/stdlib.h"

namespace Zephrin::Bridge {

// Handles are handed out in sequence: their own value spreads them without collisions.
struct HandleHash {
    std::size_t operator()(int handle) const { return static_cast<std::uint32_t>(handle); }
};

// Engine objects are aligned heap addresses, and objects made together lie close together: within
// each 64 KB of address space the slot follows the address (16 bytes a slot), so such objects fill
// neighbouring slots and a batch of them touches few cache lines; the 64 KB regions themselves are
// spread over the table by a multiplicative mix, so distant objects (or strides of a power of two)
// do not pile up on one run.
struct PointerHash {
    std::size_t operator()(const void* p) const {
        const auto a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
        const std::uint64_t region = (a >> 16) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>((a >> 4) + (region >> 32));
    }
};

template <typename Key, typename Value, typename Hash>
class FlatHashMap {
    static_assert(std::is_trivially_copyable_v<Key> && std::is_trivially_copyable_v<Value>);

public:
    FlatHashMap() = default;
    ~FlatHashMap() { zlibc::free(slots_); }
    FlatHashMap(const FlatHashMap&) = delete;
    FlatHashMap& operator=(const FlatHashMap&) = delete;

    std::size_t size() const { return size_; }

    Value* find(Key key) const {
        if (slots_ == nullptr || key == Key{}) return nullptr;
        for (std::size_t i = Hash()(key) & mask_;; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return &slots_[i].value;
            if (slots_[i].key == Key{}) return nullptr;
        }
    }

    // Asks the processor to bring the key's home slot near (a hint: nothing is read or changed).
    void prefetch(Key key) const {
        if (slots_ != nullptr) __builtin_prefetch(&slots_[Hash()(key) & mask_]);
    }

    // Stores a key that is not in the map; false for the zero key or when the table could not
    // grow.
    bool insert(Key key, const Value& value) {
        if (key == Key{}) return false;
        if ((size_ + 1) * 2 > capacity() && !grow()) return false;
        place(key, value);
        ++size_;
        return true;
    }

    // Removes the key; false when it was not in the map.
    bool erase(Key key) {
        if (slots_ == nullptr || key == Key{}) return false;
        std::size_t hole = Hash()(key) & mask_;
        while (slots_[hole].key != key) {
            if (slots_[hole].key == Key{}) return false;
            hole = (hole + 1) & mask_;
        }
        // Pull back every later entry of the run whose home lies at or before the hole, so no
        // search stops early at the hole.
        for (std::size_t j = (hole + 1) & mask_; slots_[j].key != Key{}; j = (j + 1) & mask_) {
            const std::size_t home = Hash()(slots_[j].key) & mask_;
            if (((j - home) & mask_) >= ((j - hole) & mask_)) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole] = Slot{};
        --size_;
        return true;
    }

    template <typename F>
    void forEach(F&& f) const {
        for (std::size_t i = 0; i < capacity(); ++i)
            if (slots_[i].key != Key{}) f(slots_[i].key, slots_[i].value);
    }

private:
    struct Slot {
        Key key;
        Value value;
    };

    std::size_t capacity() const { return slots_ == nullptr ? 0 : mask_ + 1; }

    void place(Key key, const Value& value) {
        std::size_t i = Hash()(key) & mask_;
        while (slots_[i].key != Key{}) i = (i + 1) & mask_;
        slots_[i] = Slot{key, value};
    }

    bool grow() {
        const std::size_t old = capacity();
        const std::size_t wanted = old == 0 ? 64 : old * 2;
        if (wanted > SIZE_MAX / 2 / sizeof(Slot)) return false;
        auto* fresh = static_cast<Slot*>(zlibc::calloc(wanted, sizeof(Slot)));
        if (fresh == nullptr) return false;
        Slot* previous = slots_;
        slots_ = fresh;
        mask_ = wanted - 1;
        for (std::size_t i = 0; i < old; ++i)
            if (previous[i].key != Key{}) place(previous[i].key, previous[i].value);
        zlibc::free(previous);
        return true;
    }

    Slot* slots_ = nullptr;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace Zephrin::Bridge
