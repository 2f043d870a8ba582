// The Java side's key file lines (zephrin-java --keys): each line of the input is parsed; a line
// that holds a key gives a path, at least one key byte and a header length from 0 up.
#include <cstdint>
#include <string>

#include "simjava/javaside.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string path;
        simjava::JavaSide::Key key;
        const std::string problem = simjava::parseKeyLine(text.substr(at, end - at), path, key);
        if (problem.empty() && !path.empty() && (path[0] == '#' || key.bytes.empty() || key.headerLength < 0))
            __builtin_trap();
        at = end + 1;
    }
    return 0;
}
