/*
 * Passes a crash report from the web engine to the debug crash log, tagged "Webkit".
 */
#include "platform/Crash.h"
#include "zlibc/debuglog.h"

void webkitCrash(const char* sourcePath, int line, const char* functionName) {
    zlibc::debug_crash("Webkit", sourcePath, line, functionName);
}
