// The fatal-error routine of the platform layer and the player runtime.
#pragma once

// Logs "Webkit Crashed @ <path>, <line>, <function>" at level 0, traps when a debugger is
// attached and aborts. Callers pass their source path cut to the layer directory and without
// extension, and their qualified function name.
[[noreturn]] void webkitCrash(const char* sourcePath, int line, const char* functionName);
