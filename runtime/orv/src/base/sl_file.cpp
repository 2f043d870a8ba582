/*
 * Provides two read-only file systems whose files answer offset reads and size queries through
 * descriptors from OpenRegularFile, which accepts only regular files. CSimpleFileSystem either
 * holds one descriptor per file for its whole life or keeps a copy of the path and opens and
 * closes a descriptor around each call. CPoolFileSystem keeps its files in a doubly linked list
 * and lends them descriptors from a fixed array of slots, taking the slot with the lowest use
 * stamp when none is free. A slot and its owner point at each other, and vacate clears both sides.
 */
#include "base/sl_file.h"

#include <cstring>

#include "zlibc/host_abi.h"
#include "zlibc/syscalls.h"

namespace OrvBase {

namespace {

int openReadOnly(const char* path) { return OpenRegularFile(path); }

char* copyPath(const char* path) {
    std::size_t n = std::strlen(path) + 1;
    auto* copy = static_cast<char*>(Alloc(static_cast<int>(n)));
    if (copy) std::memcpy(copy, path, n);
    return copy;
}

// Seeks before every read, so a read never depends on where an earlier read or sizeOf left the
// file position; read's result is returned as is, so a short read shows up in the count.
std::int32_t readAt(int fd, std::int32_t offset, void* buffer, std::int32_t length) {
    zlibc::lseek(fd, offset, zlibc::kSeekSet);
    return static_cast<std::int32_t>(zlibc::read(fd, buffer, static_cast<std::size_t>(length)));
}

std::int32_t sizeOf(int fd) { return zlibc::lseek(fd, 0, zlibc::kSeekEnd); }

}  // namespace

int OpenRegularFile(const char* path) {
    const int fd = zlibc::open(path, zlibc::host::kOpenReadOnly | zlibc::host::kOpenNonBlock, 0);
    if (fd < 0) return -1;
    zlibc::host::StatRecord record;
    // Any failure after a successful open closes the descriptor, so a failed fstat or a
    // non-regular file never leaks it.
    if (zlibc::fstat(fd, &record) == 0 && (record.mode & zlibc::host::kModeTypeMask) == zlibc::host::kModeRegular)
        return fd;
    zlibc::close(fd);
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Simple files

MFileSystem::MFile* CSimpleFileSystem::open(TError& result, const char* path) {
    result.set(kErrNone);
    auto* file = new CSimpleFile;
    if (!file) return result.set(kErrNoMemory), nullptr;
    // With keepOpen_ a missing file is reported here; otherwise only the path is kept and a
    // missing file surfaces as kErrNotFound on the first read or size call.
    if (keepOpen_) {
        file->fd_ = openReadOnly(path);
        if (file->fd_ < 0) {
            delete file;
            return result.set(kErrNotFound), nullptr;
        }
    } else {
        file->path_ = copyPath(path);
        if (!file->path_) {
            delete file;
            return result.set(kErrNoMemory), nullptr;
        }
    }
    return file;
}

CSimpleFile::~CSimpleFile() {
    if (fd_ >= 0) zlibc::close(fd_);
    Free(path_);
}

// Returns the held descriptor or a freshly opened one; each caller must pass the same value to
// done.
int CSimpleFile::use(TError& result) {
    int fd = fd_ >= 0 ? fd_ : openReadOnly(path_);
    result.set(fd < 0 ? kErrNotFound : kErrNone);
    return fd;
}

void CSimpleFile::done(int fd) {
    // Only a descriptor that differs from fd_ was opened by use, so only that one is closed.
    if (fd != fd_) zlibc::close(fd);
}

TError CSimpleFile::read(TError& result, std::int32_t offset, void* buffer, std::int32_t length,
                         std::int32_t& count) {
    count = 0;
    int fd = use(result);
    if (fd < 0) return result;
    count = readAt(fd, offset, buffer, length);
    done(fd);
    return result;
}

TError CSimpleFile::size(TError& result, std::int32_t& size) {
    size = 0;
    int fd = use(result);
    if (fd < 0) return result;
    size = sizeOf(fd);
    done(fd);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Pooled files

CPoolFileSystem* CPoolFileSystem::create(TError& result) {
    auto* system = new CPoolFileSystem;
    result.set(system ? kErrNone : kErrNoMemory);
    return system;
}

CPoolFileSystem::~CPoolFileSystem() {
    // Vacating closes every pooled descriptor and clears each owner's slot_ before the files are
    // detached.
    for (Slot& slot : slots_) vacate(slot);
    // Files that outlive the file system fail their reads from now on.
    for (CPoolFile* file = files_; file != nullptr; file = file->next_) file->system_ = nullptr;
}

const CPoolFileSystem::Slot& CPoolFileSystem::slot(int index) const {
    assertCondition(index >= 0 && index < kSlots);
    return slots_[index];
}

void CPoolFileSystem::vacate(Slot& slot) {
    if (slot.fd >= 0) zlibc::close(slot.fd);
    if (slot.owner) slot.owner->slot_ = nullptr;
    slot = Slot{};
}

MFileSystem::MFile* CPoolFileSystem::open(TError& result, const char* path) {
    result.set(kErrNone);
    auto* file = new CPoolFile;
    if (!file) return result.set(kErrNoMemory), nullptr;
    file->system_ = this;
    // The file joins the list before its path is copied, so deleting it on failure lets the
    // destructor unlink it from a consistent list.
    file->next_ = files_;
    if (files_) files_->previous_ = file;
    files_ = file;
    file->path_ = copyPath(path);
    if (!file->path_) {
        delete file;
        return result.set(kErrNoMemory), nullptr;
    }
    return file;
}

TError CPoolFileSystem::acquire(TError& result, CPoolFile& file) {
    result.set(kErrNone);
    // A file that still holds a slot only refreshes its stamp, marking it most recently used.
    if (file.slot_) {
        file.slot_->stamp = counter_++;
        return result;
    }
    Slot* chosen = nullptr;
    for (Slot& slot : slots_) {
        if (!slot.owner) {
            chosen = &slot;
            break;
        }
    }
    // With every slot owned, the smallest stamp loses: for stamps 5, 2 and 9 the second slot is
    // evicted and its owner's slot_ becomes null.
    if (!chosen) {
        chosen = &slots_[0];
        for (Slot& slot : slots_) {
            if (slot.stamp < chosen->stamp) chosen = &slot;
        }
    }
    // The slot is emptied before opening, so if the open fails it stays free and the file holds no
    // slot.
    vacate(*chosen);
    int fd = openReadOnly(file.path_);
    if (fd < 0) return result.set(kErrNotFound), result;
    chosen->owner = &file;
    chosen->fd = fd;
    chosen->stamp = counter_++;
    file.slot_ = chosen;
    return result;
}

CPoolFile::~CPoolFile() {
    if (system_) {
        if (slot_) system_->vacate(*slot_);
        if (previous_) previous_->next_ = next_;
        else system_->files_ = next_;
        if (next_) next_->previous_ = previous_;
    }
    Free(path_);
}

TError CPoolFile::read(TError& result, std::int32_t offset, void* buffer, std::int32_t length,
                       std::int32_t& count) {
    count = 0;
    if (!system_) return result.set(kErrNotFound), result;
    if (system_->acquire(result, *this)) return result;
    // slot_ is valid because acquire just succeeded; another file's acquire may evict it later,
    // and the next call reacquires.
    count = readAt(slot_->fd, offset, buffer, length);
    return result;
}

TError CPoolFile::size(TError& result, std::int32_t& size) {
    size = 0;
    if (!system_) return result.set(kErrNotFound), result;
    if (system_->acquire(result, *this)) return result;
    size = sizeOf(slot_->fd);
    return result;
}

}  // namespace OrvBase
