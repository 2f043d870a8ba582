// The text demo's paragraph: styled runs in many scripts, set into lines by the line-break
// iterator and drawText's measure record, drawn into any graphics context.
#pragma once

#include <string>
#include <vector>

#include "render/TextAPI.h"

namespace textdemo {

// One set line: its baseline and the union of its pieces' measured ink bounds (pixels; right and
// bottom exclusive).
struct Line {
    int baseline = 0;
    int left = 0, top = 0, right = 0, bottom = 0;
};

// Sets the paragraph into lines no wider than `width` from (margin, margin) and draws it into the
// context; false with a message when a call of the engine fails.
bool drawParagraph(TextAPI::Engine& engine, TextAPI::GraphicsContext& context, int width, int margin,
                   std::vector<Line>& lines, std::string& error);

}  // namespace textdemo
