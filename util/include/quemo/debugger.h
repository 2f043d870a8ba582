#pragma once

namespace hollowreed::quemo {

// True when a tracer (debugger) is attached to this process (looked up now; it also refreshes
// the cached answer of zlibc::debugger_attached).
bool debuggerAttached();

// A breakpoint trap when a debugger is attached; nothing otherwise.
void breakIfDebugged();

}  // namespace hollowreed::quemo
