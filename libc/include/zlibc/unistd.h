// Sleeping, the working directory and access checks.
#pragma once

#include <cstddef>

namespace zlibc {

// 0 when the whole time was slept; when interrupted the whole seconds left (one more when
// nanoseconds are left too); on any other failure the seconds asked for.
unsigned sleep(unsigned seconds);
// Below one second sleeps the microseconds; from one second up only the whole seconds. 0 or -1.
int usleep(unsigned microseconds);

// The working directory is always the root: "/" in a buffer of at least 2 bytes; else null
// with errno 14 (no buffer) or 22.
char* getcwd(char* buffer, std::size_t size);

// Mode bits outside 0x39: -1 with errno 22. A path that cannot be stat'ed: -1 with the host's
// errno. Mode 1 (existence): 0. Any other mode: 0 when the status record has any of the
// permission bits 0x38 set, else -1; the requested bits are not compared one by one. The host
// reports the owner's permissions in every group, so 0x38 holds what the owner may do.
int access(const char* path, int mode);

}  // namespace zlibc
