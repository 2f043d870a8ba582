// Directory streams over the host's directory-entry call.
#pragma once

#include <cstdint>

#include "zlibc/host_abi.h"

namespace zlibc {

// One entry as the host fills it: the name starts at byte 4.
struct dirent {
    std::uint32_t d_host;  // the host's own word
    char d_name[host::kDirEntrySize - host::kDirEntryNameOffset];
};
static_assert(sizeof(dirent) == host::kDirEntrySize);

inline constexpr std::uint32_t kDirMagic = 0xa0b0c0d0;
// The longest path a stream can be opened on, in characters.
inline constexpr std::size_t kDirPathMax = 1023;

// One open stream, one block from the main heap with the path copy right behind it.
struct DIR {
    std::uint32_t magic;  // kDirMagic while open
    std::int32_t fd;      // opened read-only as a directory
    dirent entry;         // the last entry read, overwritten by the next
    char* path;           // the copy below
    // the path copy with its terminator follows
};

// Null for a null path, a path of 1,024 characters or more, an exhausted heap or a failed open.
DIR* opendir(const char* path);
// The stream's entry buffer holding the next entry; null at the end, on error, or for a null or
// unmarked stream.
dirent* readdir(DIR* dir);
// The result of closing the descriptor; 0 and nothing done for a null or unmarked stream.
int closedir(DIR* dir);

}  // namespace zlibc
