#include "Internal.h"

#include <cstdlib>

#include "quemo/debugger.h"
#include "quemo/log.h"
#include "zlibc/gate.h"

namespace hollowreed::bridge::detail {

void crash(const char* file, int line, const char* function) {
    quemo::log(0, "QUEMO Crashed @ %s, %d, %s\n", file, line, function);
    quemo::breakIfDebugged();
    std::abort();
}

void fail(const char* file, int line, const char* function, const char* format, int value) {
    quemo::log(0, format, value);
    crash(file, line, function);
}

int lastError() {
    const zlibc::host::Tcb* tcb = zlibc::gate::tcb();
    return tcb == nullptr ? 0 : tcb->err;
}

}  // namespace hollowreed::bridge::detail
