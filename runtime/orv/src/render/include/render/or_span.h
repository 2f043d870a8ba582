// Spans of equal coverage, the sink that receives them row by row.
#pragma once

#include <cstdint>

namespace OrvRender {

struct TSpan {
    std::int32_t x;
    std::int32_t length;
    std::uint8_t coverage;
};

class MRenderSpan {
public:
    virtual void render(std::int32_t row, std::int32_t count, const TSpan* spans) = 0;
    virtual std::int32_t width() const = 0;
    virtual std::int32_t height() const = 0;

protected:
    ~MRenderSpan() = default;
};

}  // namespace OrvRender
