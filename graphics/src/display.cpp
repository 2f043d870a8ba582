/*
 * Returns a per-thread display-mode record filled by the system call, or zeroed when it fails.
 */
#include "graphics/Display.h"

#include <cstring>

#include "zlibc/syscalls.h"

extern "C" DisplayMode* queryDisplayMode(std::uint8_t displayId) {
    static thread_local DisplayMode mode;
    if (zlibc::sys_display_mode(displayId, &mode) == -1) std::memset(&mode, 0, sizeof mode);
    return &mode;
}
