// Controls of the engine stand-in for tests and the simulator: the record of every engine call
// and the scripted answers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace simengine {

struct Answers {
    bool keyConsumed = false;
    bool touchConsumed = false;
    bool mouseFromTouchConsumed = false;
    bool findResult = false;
    bool blockZoomResult = true;
    bool busy = false;
    bool allowsTimersWhenBusy = true;
    // Results of the commands that answer (command090D, command0926, command0928, relayed*), by name.
    std::map<std::string, int> results;
    // The entries command0B01 gives (empty strings stay empty engine strings).
    struct ListEntry {
        std::string first, second, third;
        int value;
    };
    std::vector<ListEntry> listEntries;
};

// The answers the stand-in gives (change them before the call).
Answers& answers();
// Every engine call so far, one line each ("load about:blank", "keyboardEvent 1 65 0").
std::vector<std::string> calls();
void clearCalls();

// The eight bars of the test pattern: {r, g, b} from left to right.
struct Colour {
    int r, g, b;
};
extern const Colour kTestPatternBars[8];

// A page loaded over the network paints when the shared platform timer fires (so the timer's gate
// decides when): its document by fills, then three pieces over it, each clipped to the page:
// - a panel cleared on the drawing surface with OpenVG and read back into the canvas;
// - a sprite: a buffer of the engine's, checkered in two colours, copied into the canvas;
// - a mark: the graphics buffers' fixed mask colour blended through a 4-bit mask whose weight
//   grows from left to right (markWeight).
struct Piece {
    int x, y, width, height;
};
Piece surfacePanel(int pageWidth, int pageHeight);
constexpr Colour kSurfacePanelColour = {128, 0, 160};
Piece spritePiece(int pageWidth, int pageHeight);
constexpr int kSpriteCell = 6;
// Cell (i, j) takes colour (i + j) % 2.
constexpr Colour kSpriteColours[2] = {{255, 200, 0}, {40, 40, 40}};
Piece markPiece(int pageWidth, int pageHeight);
// The mask's 4-bit weight at a point of the mark.
constexpr int markWeight(int x, int /*y*/) { return x / 2 > 15 ? 15 : x / 2; }

// The bytes the stand-in loads for a URL instead of fetching it (a test's pages and the sources
// of their frames); about:blank and an unknown frame source give an empty HTML page.
void setPageSource(const std::string& url, const std::string& text);
void clearPageSources();

}  // namespace simengine
