// The font file page pool: shared descriptors and the page cache behind every font file's stream.
#include "platformtext/PoolFile.h"

#include <cstdlib>
#include <cstring>

#include "base/sl_file.h"
#include "zlibc/syscalls.h"

namespace Zephrin::Platform::Text {

namespace {

// Both tables are built by static constructors before main (their constructors allocate nothing).
DescriptorTable gDescriptors;
// Pages from every pool file share this one cache, keyed by (owner serial, page offset).
PageCache gPages;
// Serials start at 1 and only grow, so no pool file ever has serial 0, the value a fresh Page
// carries before load sets its owner serial.
std::uint64_t gNextSerial = 1;

}  // namespace

DescriptorTable& DescriptorTable::instance() { return gDescriptors; }
PageCache& PageCache::instance() { return gPages; }

// ---------------------------------------------------------------------------------------------
// Descriptors

int DescriptorTable::acquire(PoolFile& file) {
    // A file that still holds a slot reuses its open descriptor; the new stamp marks the slot as
    // the most recently used, so it is the last one to be taken.
    if (file.slot) {
        file.slot->stamp = counter++;
        return file.slot->fd;
    }
    // Choice order: the first slot with no owner; only when all eight are owned, the slot with the
    // smallest stamp, that is the least recently acquired.
    DescriptorSlot* chosen = nullptr;
    for (DescriptorSlot& s : slots) {
        if (!s.owner) {
            chosen = &s;
            break;
        }
    }
    if (!chosen) {
        chosen = &slots[0];
        for (DescriptorSlot& s : slots)
            if (s.stamp < chosen->stamp) chosen = &s;
    }
    // Taking an owned slot closes its descriptor and clears the old owner's slot pointer, so that
    // file's next acquire opens its path again instead of using a closed descriptor.
    if (chosen->owner) {
        zlibc::close(chosen->fd);
        chosen->owner->slot = nullptr;
        *chosen = DescriptorSlot{};
    }
    // Read-only, without waiting on a named pipe or a device at a font path: only a regular file
    // is a font file.
    const int fd = OrvBase::OpenRegularFile(file.path());
    // When the open fails, the chosen slot stays empty and the file keeps no slot, so a later call
    // tries the path again.
    if (fd < 0) return -1;
    chosen->owner = &file;
    chosen->fd = fd;
    file.slot = chosen;
    chosen->stamp = counter++;
    return fd;
}

void DescriptorTable::release(PoolFile& file) {
    // A file with no slot has nothing to close: it was never opened, or another file took its
    // slot.
    if (!file.slot) return;
    zlibc::close(file.slot->fd);
    *file.slot = DescriptorSlot{};
    file.slot = nullptr;
}

int DescriptorTable::openCount() const {
    int n = 0;
    for (const DescriptorSlot& s : slots) n += s.owner ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------------------------------------
// Pages

PageCache::MapAllocator PageCache::allocateMap = zephrinMalloc;

PageCache::~PageCache() { purge(); }

// Binary search over the sorted map: the first index whose (serial, offset) is not below the key,
// or count_ when every entry is below it. Example: entries (1,0), (1,4096), (2,0) and key (1,4096)
// give 1; key (1,8192) gives 2.
int PageCache::lowerBound(std::uint64_t serial, std::int32_t offset) const {
    int lo = 0, hi = count_;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        const Page* p = map_[mid];
        if (p->ownerSerial < serial || (p->ownerSerial == serial && p->offset < offset))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// A hit needs the entry at the lower bound to have exactly this serial and offset. A hit is
// restamped so eviction sees it as recently used; the list stays in insertion order, so recency
// lives only in the stamps.
Page* PageCache::find(const PoolFile& file, std::int32_t pageOffset) {
    const int i = lowerBound(file.serial(), pageOffset);
    if (i == count_ || map_[i]->ownerSerial != file.serial() || map_[i]->offset != pageOffset) return nullptr;
    Page* page = map_[i];
    if (page->stamp != counter) stamp(page);
    return page;
}

void PageCache::unlink(Page* page) {
    (page->previous ? page->previous->next : first_) = page->next;
    (page->next ? page->next->previous : last_) = page->previous;
    page->previous = page->next = nullptr;
    // A cached page's key is unique, so the lower bound is its own index; closing the gap keeps
    // the map sorted.
    const int i = lowerBound(page->ownerSerial, page->offset);
    std::memmove(map_ + i, map_ + i + 1, sizeof(Page*) * static_cast<std::size_t>(count_ - i - 1));
    --count_;
}

bool PageCache::insert(Page* page) {
    if (!map_) {
        // The extra entry lets the map hold kMaxPages + 1 pages between adding the new page and
        // evicting one.
        map_ = static_cast<Page**>(allocateMap(sizeof(Page*) * (kMaxPages + 1)));
        if (!map_) {
            delete page;
            return false;
        }
    }
    const int i = lowerBound(page->ownerSerial, page->offset);
    std::memmove(map_ + i + 1, map_ + i, sizeof(Page*) * static_cast<std::size_t>(count_ - i));
    map_[i] = page;
    ++count_;
    stamp(page);
    // When the stamp counter wraps to 0, every page is restamped from 0 upwards in map order, then
    // the new page once more, so it ends with the largest stamp.
    if (counter == 0) {
        for (int k = 0; k < count_; ++k) stamp(map_[k]);
        stamp(page);
    }
    // Eviction runs before the new page joins the list, so the scan never picks the page being
    // inserted. The victim is the smallest stamp, not the list head, because find restamps pages
    // without moving them.
    if (count_ > kMaxPages) {
        Page* oldest = nullptr;
        for (Page* p = first_; p; p = p->next)
            if (!oldest || p->stamp < oldest->stamp) oldest = p;
        unlink(oldest);
        delete oldest;
    }
    page->previous = last_;
    page->next = nullptr;
    (last_ ? last_->next : first_) = page;
    last_ = page;
    return true;
}

std::int32_t PageCache::purge() {
    // Example: 512 cached pages give back 512 × 4112 = 2,105,344 bytes.
    const std::int32_t bytes = count_ * Page::kCost;
    for (Page* p = first_; p;) {
        Page* next = p->next;
        delete p;
        p = next;
    }
    first_ = last_ = nullptr;
    count_ = 0;
    // The map goes back with the pages; the next insert makes it again.
    zephrinFree(map_);
    map_ = nullptr;
    return bytes;
}

std::int32_t purgeFontPages() { return gPages.purge(); }

// ---------------------------------------------------------------------------------------------
// Pool files

PoolFile* PoolFile::create(const char* path) {
    // The path is copied with the runtime library's string duplication.
    char* copy = path ? ::strdup(path) : nullptr;
    if (!copy) return nullptr;
    auto* file = new PoolFile(copy);
    if (!file) ::free(copy);
    return file;
}

PoolFile::PoolFile(char* path) : path_(path), serial_(gNextSerial++) {}

PoolFile::~PoolFile() {
    gDescriptors.release(*this);
    ::free(path_);
}

// A size of 0 is not remembered as an answer: an empty file, or one that cannot be opened, is
// asked again on each call.
std::int32_t PoolFile::size() {
    if (size_ == 0) {
        const int fd = gDescriptors.acquire(*this);
        if (fd >= 0) {
            const zlibc::off_t end = zlibc::lseek(fd, 0, zlibc::kSeekEnd);
            size_ = end > 0 ? static_cast<std::int32_t>(end) : 0;
        }
    }
    return size_;
}

// A page of the file read at pageOffset, or null. A page that cannot be read whole (open, seek or
// read failing) is not cached: the next request tries the file again. Reads continue until the
// page is full or the file ends.
Page* PoolFile::load(std::int32_t pageOffset) {
    const int fd = gDescriptors.acquire(*this);
    if (fd < 0) return nullptr;
    // read passes a multiple of Page::kSize; a seek that lands anywhere else fails the load, and
    // nothing is cached.
    if (zlibc::lseek(fd, pageOffset, zlibc::kSeekSet) != pageOffset) return nullptr;
    auto* page = new Page;
    if (!page) return nullptr;
    while (page->length < Page::kSize) {
        const zlibc::ssize_t n = zlibc::read(fd, page->data + page->length, static_cast<std::size_t>(Page::kSize - page->length));
        if (n < 0) {
            delete page;
            return nullptr;
        }
        if (n == 0) break;
        page->length += static_cast<std::int32_t>(n);
    }
    page->offset = pageOffset;
    page->owner = this;
    page->ownerSerial = serial_;
    // A page the cache could not take is gone: the read stops short.
    return gPages.insert(page) ? page : nullptr;
}

std::int32_t PoolFile::read(std::int32_t offset, void* buffer, std::int32_t length) {
    std::int32_t total = 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    // A negative offset reads nothing and answers 0.
    while (length > 0 && offset >= 0) {
        // Rounds down to the page that holds offset. Example: offset 5000 gives page 4096; with a
        // full page, 4096 + 4096 - 5000 = 3192 bytes are available from it.
        const std::int32_t pageOffset = offset & ~(Page::kSize - 1);
        Page* page = gPages.find(*this, pageOffset);
        if (!page) page = load(pageOffset);
        if (!page) break;
        const std::int32_t available = page->offset + page->length - offset;
        const std::int32_t n = available < length ? available : length;
        // An offset at or past the end of a short last page leaves nothing available, which ends
        // the read at the file's end.
        if (n < 1) break;
        std::memcpy(out, page->data + (offset - page->offset), static_cast<std::size_t>(n));
        total += n;
        offset += n;
        out += n;
        length -= n;
    }
    return total;
}

// ---------------------------------------------------------------------------------------------
// Stream callbacks

namespace {

PoolFile* fileOf(OrvBase::TStreamCallbacks* record) { return static_cast<PoolFile*>(record->context); }

std::int32_t streamRead(OrvBase::TStreamCallbacks* record, std::int32_t offset, void* buffer, std::int32_t length) {
    PoolFile* file = fileOf(record);
    // A record whose context was cleared by release reads 0 bytes.
    return file ? file->read(offset, buffer, length) : 0;
}

void streamRelease(OrvBase::TStreamCallbacks* record) {
    // Deleting the pool file closes its descriptor. Its cached pages stay until evicted or purged,
    // and no later file gets its serial. Clearing the context makes later read and size calls on
    // the record answer 0.
    delete fileOf(record);
    record->context = nullptr;
}

std::int32_t streamSize(OrvBase::TStreamCallbacks* record) {
    PoolFile* file = fileOf(record);
    return file ? file->size() : 0;
}

}  // namespace

OrvBase::TStreamCallbacks StreamCallbacks(PoolFile* file) { return {file, streamRead, streamRelease, streamSize}; }

}  // namespace Zephrin::Platform::Text
