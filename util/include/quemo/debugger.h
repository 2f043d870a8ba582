#pragma once

namespace hollowreed::quemo {

// True when a tracer (debugger) is attached to this process.
bool debuggerAttached();

// A breakpoint trap when a debugger is attached; nothing otherwise.
void breakIfDebugged();

}  // namespace hollowreed::quemo
