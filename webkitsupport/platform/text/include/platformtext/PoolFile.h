// The font file page pool: every font file the text module hands to the text engine is a pool
// file. All pool files share 8 open descriptors (least recently used closed first) and a cache of
// 4096-byte pages of file data, at most 512 pages, emptied under memory pressure.
#pragma once

#include <cstdint>

#include "base/sl_data.h"
#include "memorymanagement/ZephrinMalloc.h"

namespace Zephrin::Platform::Text {

class PoolFile;

struct DescriptorSlot {
    PoolFile* owner = nullptr;
    int fd = -1;
    std::uint32_t stamp = 0;
};

class DescriptorTable {
public:
    static constexpr int kSlots = 8;
    static DescriptorTable& instance();

    // The pool file's open descriptor, opening its path (and closing the least recently used
    // one) when it holds none; -1 when the path cannot be opened.
    int acquire(PoolFile& file);
    // Closes the file's descriptor and frees its slot.
    void release(PoolFile& file);
    int openCount() const;

    DescriptorSlot slots[kSlots];
    std::uint32_t counter = 0;
};

struct Page {
    ZEPHRIN_MAIN_HEAP_OBJECT
    static constexpr std::int32_t kSize = 4096;
    // What the purge counts for one page.
    static constexpr std::int32_t kCost = 4112;

    std::uint8_t data[kSize];
    std::int32_t offset = 0;
    std::int32_t length = 0;
    std::uint32_t stamp = 0;
    PoolFile* owner = nullptr;
    // The owner's serial: pages are keyed by it, never by the owner's address, so a file made
    // where a released one lived never finds the old file's pages.
    std::uint64_t ownerSerial = 0;
    Page* previous = nullptr;
    Page* next = nullptr;
};

class PageCache {
public:
    static constexpr int kMaxPages = 512;
    static PageCache& instance();

    PageCache() = default;
    ~PageCache();
    PageCache(const PageCache&) = delete;
    PageCache& operator=(const PageCache&) = delete;

    Page* find(const PoolFile& file, std::int32_t pageOffset);
    // Takes the page (its owner and offset set); drops the least recently used one beyond 512.
    // False when the map cannot be made: the page is deleted then.
    bool insert(Page* page);
    // Deletes every page and releases the map; the bytes given back (4112 per page).
    std::int32_t purge();
    int count() const { return count_; }

    std::uint32_t counter = 0;

    // Where the map's memory comes from: the main heap (a test puts a failing one in its place).
    using MapAllocator = void* (*)(std::size_t);
    static MapAllocator allocateMap;

private:
    int lowerBound(std::uint64_t serial, std::int32_t offset) const;
    void unlink(Page* page);
    void stamp(Page* page) { page->stamp = counter++; }

    // Insertion order.
    Page* first_ = nullptr;
    Page* last_ = nullptr;
    // Ordered by (owner serial, offset); main-heap array of kMaxPages + 1 entries.
    Page** map_ = nullptr;
    int count_ = 0;
};

class PoolFile {
public:
    ZEPHRIN_MAIN_HEAP_OBJECT
    // A pool file over a copy of the path; null when the object or the copy cannot be made.
    static PoolFile* create(const char* path);
    ~PoolFile();
    PoolFile(const PoolFile&) = delete;
    PoolFile& operator=(const PoolFile&) = delete;

    // Copies up to length bytes from offset; fewer at the end of the file or when it cannot be
    // read.
    std::int32_t read(std::int32_t offset, void* buffer, std::int32_t length);
    // The file's size (asked once); 0 when it cannot be opened.
    std::int32_t size();

    const char* path() const { return path_; }
    std::uint64_t serial() const { return serial_; }
    DescriptorSlot* slot = nullptr;

private:
    explicit PoolFile(char* path);
    Page* load(std::int32_t pageOffset);

    char* path_;
    std::int32_t size_ = 0;
    std::uint64_t serial_;
};

// The stream callbacks over a pool file: the record's context word holds it. Release destroys the
// pool file and clears the context word.
OrvBase::TStreamCallbacks StreamCallbacks(PoolFile* file);

// Empties the page cache; the bytes given back.
std::int32_t purgeFontPages();

}  // namespace Zephrin::Platform::Text
