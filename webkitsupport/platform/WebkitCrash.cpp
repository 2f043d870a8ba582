#include <cstdlib>

#include "platform/Crash.h"
#include "quemo/debugger.h"
#include "quemo/log.h"

void webkitCrash(const char* sourcePath, int line, const char* functionName) {
    hollowreed::quemo::log(0, "Webkit Crashed @ %s, %d, %s\n", sourcePath, line, functionName);
    hollowreed::quemo::breakIfDebugged();
    std::abort();
}
