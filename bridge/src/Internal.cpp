#include "Internal.h"

#include "quemo/log.h"

namespace hollowreed::bridge::detail {

void fail(const char* file, int line, const char* function, const char* format, int value) {
    quemo::log(0, format, value);
    quemo::crash(file, line, function);
}

}  // namespace hollowreed::bridge::detail
