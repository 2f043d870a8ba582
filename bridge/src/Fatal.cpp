/*
 * Implements the fatal routine declared in Fatal.h, which never returns: a level-0 log line, a
 * debugger trap, then abort.
 */
#include "Fatal.h"

#include <cstdlib>

#include "quemo/debugger.h"
#include "quemo/log.h"

namespace hollowreed::bridge::detail {

void crash(const char* file, int line, const char* function) {
    quemo::log(0, "QUEMO Crashed @ %s, %d, %s\n", file, line, function);
    quemo::breakIfDebugged();
    std::abort();
}

}  // namespace hollowreed::bridge::detail
