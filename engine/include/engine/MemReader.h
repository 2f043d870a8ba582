// The engine's input stream over an encoded image held in memory, as the image codecs see it.
// The codecs call the virtual operations and rely on the field order after the virtual table
// pointer (data, position, size); Skip works on those fields directly.
#pragma once

class MemReader {
public:
    MemReader(const unsigned char* data, int size) : data_(data), position_(0), size_(size < 0 ? 0 : size) {}
    virtual ~MemReader();

    virtual unsigned Size();
    virtual int Tell();
    virtual void Seek(int position);
    // All bytes from the position to the end, without moving the position.
    virtual void GetData(const unsigned char** data, int* count);
    // Copies up to n bytes from the position and advances past them; answers the count copied.
    virtual int Read(void* buffer, int n);

    // Advances by the smaller of n and the bytes left; answers the amount skipped. A negative n
    // skips nothing.
    int Skip(int n) {
        if (n <= 0) return 0;
        int left = size_ - position_;
        int step = n < left ? n : left;
        position_ += step;
        return step;
    }

protected:
    const unsigned char* data_;
    int position_;
    int size_;
};
