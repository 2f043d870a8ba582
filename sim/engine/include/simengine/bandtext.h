// The stand-in's text in bands (simengine/pageformat.h): set through the platform text module.
#pragma once

#include <string>
#include <vector>

#include "engine/WebPageClient.h"
#include "render/TextAPI.h"
#include "simengine/pageformat.h"

namespace simengine {

// A run of the text between two line breaks, at x pixels from the text box's left. A piece whose
// first letter is Hebrew or Arabic is set right to left, and a row of such pieces on a line reads
// from the right.
struct TextPiece {
    int start, length;  // UTF-16 units
    double x;
    double advance;
    bool rightToLeft;
};

// Whether the unit is a Hebrew point or accent (a mark the engine sets as a cluster of its own).
bool hebrewMark(char16_t u);

// Measures (context none) or draws a piece's text with its first pen position at x. Text with
// Hebrew marks is set cluster by cluster: each letter on its own, right to left, and its marks
// drawn at the letter's origin, where the font places them (their own advance is none), so that
// they are inked at their letters. Fills the advance and the ink's bounds; false when drawText
// fails.
bool setPiece(TextAPI::Engine& engine, TextAPI::GraphicsContext* context, TextAPI::Font& font, const char16_t* text,
              int length, bool rightToLeft, double x, double baseline, TextAPI::TextMetrics& measured);

// A set line: its baseline below the text box's top, and its pieces.
struct TextLine {
    int baseline;
    std::vector<TextPiece> pieces;
};

// Sets the text into lines no wider than `width` (a piece wider than that stands alone on its
// line); the first line's baseline kTextMargin plus the font's ascent below the text box's top, or
// lower when the first line's ink reaches higher than the ascent. Pieces drawText cannot measure
// are left out.
std::vector<TextLine> layoutBandText(TextAPI::Engine& engine, TextAPI::Font& font, const std::u16string& text,
                                     int width);

// The band's lines as paintBandText sets them on a page `pageWidth` wide (none when the font is
// refused or the box is empty).
std::vector<TextLine> layoutBand(const Band& band, int pageWidth);

// Draws every band's text onto the page's canvas (locked by the caller): lines set in the text box,
// their ink clipped to the band (so that a mark reaching past a line's first or last letter, such
// as one on the last letter of a right-to-left row, is kept within the band's side margins).
void paintBandText(Zephrin::WebKit::WebPageClient* client, const PageDocument& doc, int width, int height);

}  // namespace simengine
