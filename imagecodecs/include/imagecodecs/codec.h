// The image codecs' exported surface: the allocator interface and its two process-wide
// instances, the output streams, and the sixteen Birth/GetWH/GetRGB/Death functions.
#pragma once

#include <cstddef>

#include "engine/MemReader.h"

// The codecs' allocator. Working memory of every decoder comes through it.
class MemoryInterface {
public:
    virtual ~MemoryInterface();
    virtual void* Malloc(std::size_t size) = 0;
    virtual void* Realloc(void* block, std::size_t oldSize, std::size_t newSize) = 0;
    virtual void Free(void* block) = 0;
};

// The one implementation: the runtime library's heap (glibc's malloc, realloc, free). With
// keepOnShrink a Realloc that does not grow returns the block unchanged.
class MemoryManager : public MemoryInterface {
public:
    explicit MemoryManager(int keep) : keepOnShrink(keep != 0) {}
    ~MemoryManager() override;
    void* Malloc(std::size_t size) override;
    void* Realloc(void* block, std::size_t oldSize, std::size_t newSize) override;
    void Free(void* block) override;

    // One of the two static instances: the one whose keepOnShrink equals the argument.
    static MemoryManager* S(bool keepOnShrink);

    bool keepOnShrink;
};

// The plain forwarders beside the classes.
void* MemoryMalloc(MemoryInterface* memory, std::size_t size);
void* MemoryRealloc(MemoryInterface* memory, void* block, std::size_t oldSize, std::size_t newSize);
void MemoryFree(MemoryInterface* memory, void* block);

// A byte sink.
class Writer {
public:
    virtual ~Writer();
    virtual bool Write(const void* data, int length) = 0;
    virtual bool WriteAt(const void* data, int length, int offset) = 0;
};

// A growable buffer on the runtime library's heap.
class MemWriter : public Writer {
public:
    explicit MemWriter(int firstAllocation = 0) : initialCapacity(firstAllocation) {}
    ~MemWriter() override;
    MemWriter(const MemWriter&) = delete;
    MemWriter& operator=(const MemWriter&) = delete;

    bool Write(const void* source, int n) override { return WriteAt(source, n, length); }
    bool WriteAt(const void* source, int n, int offset) override;

    unsigned char* data = nullptr;
    int length = 0;  // highest end offset written: the number of valid bytes
    int initialCapacity;
    int capacity = 0;
};

void* QwiBirth(MemoryManager* memory, MemReader* reader);
bool QwiGetWH(void* handle, unsigned* width, unsigned* height);
bool QwiGetRGB(void* handle, MemWriter* writer);
void QwiDeath(void* handle);

void* QdiBirth(MemoryManager* memory, MemReader* reader);
bool QdiGetWH(void* handle, unsigned* width, unsigned* height);
bool QdiGetRGB(void* handle, MemWriter* writer);
void QdiDeath(void* handle);

void* QgiBirth(MemoryManager* memory, MemReader* reader);
bool QgiGetWH(void* handle, unsigned* width, unsigned* height);
bool QgiGetRGB(void* handle, unsigned char* rgb);
void QgiDeath(void* handle);

void* QpiBirth(MemoryManager* memory, MemReader* reader);
bool QpiGetWH(void* handle, unsigned* width, unsigned* height);
bool QpiGetRGB(void* handle, unsigned char* rgba);
void QpiDeath(void* handle);
