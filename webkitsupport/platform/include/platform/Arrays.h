// Array holders shared with the engine: SharedArray (a reference-counted owner of an array and
// its deleter) and UnsharedArray (a single owner whose three fields the engine also reads).
// Neither is thread-safe: a holder and its copies live on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "zlibc/stdlib.h"

// The deleter for arrays from the main heap (what the bridge's reader hands out).
template <typename T>
void freeMainHeapArray(T* array) {
    zlibc::free(const_cast<void*>(static_cast<const void*>(array)));
}

template <typename T>
class SharedArray {
public:
    using Deleter = void (*)(T*);

    struct Block {
        std::int32_t count;
        T* array;
        void (*freeBlock)(Block*);
        Deleter deleter;
    };

    SharedArray() = default;
    SharedArray(T* array, Deleter deleter) { adopt(array, deleter); }
    SharedArray(const SharedArray& other) : block_(other.block_), array_(other.array_) {
        if (block_ != nullptr) ++block_->count;
    }
    ~SharedArray() { release(); }

    SharedArray& operator=(const SharedArray& other) {
        if (block_ == other.block_) return *this;
        if (other.block_ != nullptr) ++other.block_->count;
        release();
        block_ = other.block_;
        array_ = other.array_;
        return *this;
    }

    // Drops this holder's reference; the last one deletes the array, then the block.
    void release() {
        Block* block = block_;
        block_ = nullptr;
        array_ = nullptr;
        if (block != nullptr && --block->count == 0) {
            if (block->deleter != nullptr) block->deleter(block->array);
            block->freeBlock(block);
        }
    }

    // A block held by this holder alone is reused for the new array.
    void reset(T* array, Deleter deleter) {
        if (array == nullptr) {
            release();
            return;
        }
        if (block_ != nullptr && block_->count == 1) {
            if (block_->deleter != nullptr) block_->deleter(block_->array);
            block_->array = array;
            block_->deleter = deleter;
            array_ = array;
            return;
        }
        release();
        adopt(array, deleter);
    }

    T& operator[](std::size_t index) const { return array_[index]; }
    T* get() const { return array_; }
    explicit operator bool() const { return array_ != nullptr; }
    // For tests: the block and its count.
    const Block* block() const { return block_; }

private:
    static void freeBlock(Block* block) { zlibc::free(block); }

    // A failed block allocation deletes the array at once (the holder stays empty).
    void adopt(T* array, Deleter deleter) {
        if (array == nullptr) return;
        auto* block = static_cast<Block*>(zlibc::malloc(sizeof(Block)));
        if (block == nullptr) {
            if (deleter != nullptr) deleter(array);
            return;
        }
        *block = Block{1, array, &SharedArray::freeBlock, deleter};
        block_ = block;
        array_ = array;
    }

    Block* block_ = nullptr;
    T* array_ = nullptr;
};

template <typename T>
class UnsharedArray {
public:
    using Deleter = void (*)(T*);

    UnsharedArray() = default;
    UnsharedArray(const UnsharedArray&) = delete;
    UnsharedArray& operator=(const UnsharedArray&) = delete;
    ~UnsharedArray() { clear(); }

    // Releases what it held, then holds data (owned is what the deleter frees).
    void reset(T* data, T* owned, Deleter deleter) {
        clear();
        data_ = data;
        owned_ = owned;
        deleter_ = deleter;
    }
    void swap(UnsharedArray& other) {
        std::swap(data_, other.data_);
        std::swap(owned_, other.owned_);
        std::swap(deleter_, other.deleter_);
    }
    T* data() const { return data_; }

private:
    void clear() {
        if (deleter_ != nullptr) deleter_(owned_);
        data_ = owned_ = nullptr;
        deleter_ = nullptr;
    }

    T* data_ = nullptr;
    T* owned_ = nullptr;
    Deleter deleter_ = nullptr;
};
