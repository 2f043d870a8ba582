// libjpeg-turbo on the test side: makes baseline JPEGs from RGB pixels, reads a JPEG's quantised
// coefficients and tables into a QDI picture (jpeg_read_coefficients), decodes JPEGs as the
// reference (accurate integer IDCT, no fancy upsampling), and rewrites a JPEG's coefficients
// with arithmetic or Huffman coding.
#pragma once

#include <optional>
#include <string>

#include "encoders/qdiencoder.h"

namespace qovenc {

enum class QdiSampling { S444, S422, S420, S440, Grey };

// Parses "444", "422", "420", "440" or "grey".
std::optional<QdiSampling> parseQdiSampling(const std::string& text);

// A baseline JPEG (tables limited to byte values) of w x h RGB pixels.
Bytes jpegFromRgb(const Bytes& rgb, unsigned w, unsigned h, int quality, QdiSampling sampling);
// The JPEG's coefficients (natural order, QDI's block counts) and its tables; a table that equals
// QDI's default for the component is left out (so quality 50 uses the defaults).
std::optional<QdiPicture> qdiFromJpeg(const Bytes& jpeg, std::string* error = nullptr);
// The JPEG decoded to RGB with JDCT_ISLOW and do_fancy_upsampling off (grey gives R = G = B).
Bytes rgbFromJpeg(const Bytes& jpeg, unsigned* w = nullptr, unsigned* h = nullptr);
// The same coefficients written again, arithmetic-coded or with optimised Huffman tables.
Bytes rewriteJpeg(const Bytes& jpeg, bool arithmetic);

}  // namespace qovenc
