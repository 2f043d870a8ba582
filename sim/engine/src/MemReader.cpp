/*
 * Serves reads from a memory buffer through one position: Seek clamps it, Read advances it by the
 * bytes copied, and GetData exposes the rest without moving it.
 */
#include "engine/MemReader.h"

#include <cstring>

MemReader::~MemReader() = default;

unsigned MemReader::Size() { return static_cast<unsigned>(size_); }

int MemReader::Tell() { return position_; }

void MemReader::Seek(int position) {
    // The engine keeps the position inside the data.
    position_ = position < 0 ? 0 : (position > size_ ? size_ : position);
}

void MemReader::GetData(const unsigned char** data, int* count) {
    *data = data_ + position_;
    *count = size_ - position_;
}

int MemReader::Read(void* buffer, int n) {
    if (n <= 0) return 0;
    int left = size_ - position_;
    // A read past the end shrinks to the bytes left, so a read at the end returns 0.
    int count = n < left ? n : left;
    if (count > 0) std::memcpy(buffer, data_ + position_, static_cast<std::size_t>(count));
    position_ += count;
    return count;
}
