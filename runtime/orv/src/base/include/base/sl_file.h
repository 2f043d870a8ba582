// The engine's file systems: one descriptor per file (kept or reopened per access), or a pool of
// at most eight descriptors shared by any number of files.
#pragma once

#include <cstdint>

#include "base/sl_base.h"

namespace OrvBase {

// Opens a path read-only for the engine's readers, and only when it is a regular file: the open
// does not wait (a named pipe or a device at a font path answers at once) and anything else is
// closed again. -1 when the path cannot be opened or is not a regular file. The descriptor stays
// non-blocking, which changes nothing for a regular file.
int OpenRegularFile(const char* path);

class MFileSystem {
public:
    class MFile {
    public:
        virtual ~MFile() = default;
        // Reads from offset; count receives the bytes read (-1 when the read failed).
        virtual TError read(TError& result, std::int32_t offset, void* buffer, std::int32_t length,
                            std::int32_t& count) = 0;
        virtual TError size(TError& result, std::int32_t& size) = 0;
    };

    virtual ~MFileSystem() = default;
    virtual MFile* open(TError& result, const char* path) = 0;
};

class CSimpleFileSystem : public Root, public MFileSystem {
public:
    explicit CSimpleFileSystem(bool keepOpen) : keepOpen_(keepOpen) {}
    MFile* open(TError& result, const char* path) override;

private:
    bool keepOpen_;
};

class CSimpleFile : public Root, public MFileSystem::MFile {
public:
    ~CSimpleFile() override;
    TError read(TError& result, std::int32_t offset, void* buffer, std::int32_t length,
                std::int32_t& count) override;
    TError size(TError& result, std::int32_t& size) override;

private:
    friend class CSimpleFileSystem;
    int use(TError& result);
    void done(int fd);

    int fd_ = -1;
    char* path_ = nullptr;
};

class CPoolFile;

class CPoolFileSystem : public Root, public MFileSystem {
public:
    static constexpr int kSlots = 8;
    struct Slot {
        CPoolFile* owner = nullptr;
        int fd = -1;
        std::uint32_t stamp = 0;
    };

    static CPoolFileSystem* create(TError& result);
    ~CPoolFileSystem() override;
    MFile* open(TError& result, const char* path) override;

    const Slot& slot(int index) const;

private:
    friend class CPoolFile;
    CPoolFileSystem() = default;
    TError acquire(TError& result, CPoolFile& file);
    void vacate(Slot& slot);

    Slot slots_[kSlots];
    std::uint32_t counter_ = 0;
    CPoolFile* files_ = nullptr;  // every file opened here and not yet destroyed
};

class CPoolFile : public Root, public MFileSystem::MFile {
public:
    ~CPoolFile() override;
    TError read(TError& result, std::int32_t offset, void* buffer, std::int32_t length,
                std::int32_t& count) override;
    TError size(TError& result, std::int32_t& size) override;
    bool holdsDescriptor() const { return slot_ != nullptr; }

private:
    friend class CPoolFileSystem;
    // Null once the file system is gone: reads and size queries then fail as for a missing file.
    CPoolFileSystem* system_ = nullptr;
    CPoolFileSystem::Slot* slot_ = nullptr;
    char* path_ = nullptr;
    CPoolFile* next_ = nullptr;  // the file system's list of its files
    CPoolFile* previous_ = nullptr;
};

}  // namespace OrvBase
