// PNG output of the tools: 8-bit RGB or RGBA rows written whole through an OutputFile, so a
// failed write never leaves a partial PNG or touches what is not a regular file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ztools {

// `pixels` holds height rows of width × channels bytes (3: RGB, 4: RGBA).
bool writePng(const std::string& path, unsigned width, unsigned height, int channels,
              const std::vector<std::uint8_t>& pixels, std::string* error);

}  // namespace ztools
