/*
 * Both functions ask zlibc::debugger_check afresh on each call; the trap raises SIGTRAP in this
 * process.
 */
#include "quemo/debugger.h"

#include <csignal>

#include "zlibc/debuglog.h"

namespace hollowreed::quemo {

bool debuggerAttached() { return zlibc::debugger_check(); }

void breakIfDebugged() {
    if (zlibc::debugger_check()) std::raise(SIGTRAP);
}

}  // namespace hollowreed::quemo
