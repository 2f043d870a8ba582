// The entry point the host calls on a thread of its own once the library is loaded.
#include "players/Zephrin.h"
#include "zlibc/stdio.h"
#include "zlibc/syscalls.h"

int main(int argc, char** argv) {
    zlibc::_initio();
    // Straight to the host: these two lines do not depend on the log level.
    zlibc::sys_debug_print(2, "Inside ZephrinWebKit main");
    zlibc::sys_debug_print(2, "Calling zephrin_main lean <<<");
    zephrin_main(argc, argv);
}
