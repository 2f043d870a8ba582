// The graphics kit's OpenVG 1.1 (the part the system's text engine and the demo call), on the draw
// surface of the calling thread's current OpenVG context. Without such a context every call does
// nothing and vgGetError answers VG_NO_CONTEXT_ERROR.
//
// What the kit draws: float paths of absolute and relative MOVE, LINE, QUAD and CUBIC segments
// (and CLOSE), filled anti-aliased with either fill rule by the kit's own filler and stroked with
// round caps and joins whatever the cap and join styles say; colour paints; images of the
// formats A_8, BW_1 and the 32-bit RGBA family (colour spaces are not converted), drawn nearest
// pixel in NORMAL, MULTIPLY (as NORMAL tinted by the fill paint) or STENCIL mode (the fill paint
// through the image's alpha, a BW_1 image's bits or an A_8 image's values); fonts of path and
// image glyphs drawn by vgDrawGlyphs. Everything is blended source-over into the surface.
// Objects live in one handle table for every context; a bad or destroyed handle gives
// VG_BAD_HANDLE_ERROR. Each context keeps the first error until vgGetError reads it.
#pragma once

#include <cstdint>

extern "C" {

using VGint = std::int32_t;
using VGuint = std::uint32_t;
using VGfloat = float;
using VGubyte = std::uint8_t;
using VGbitfield = std::uint32_t;
using VGboolean = std::uint32_t;
using VGHandle = VGuint;
using VGPath = VGHandle;
using VGImage = VGHandle;
using VGPaint = VGHandle;
using VGFont = VGHandle;

inline constexpr VGHandle VG_INVALID_HANDLE = 0;
inline constexpr VGboolean VG_FALSE = 0;
inline constexpr VGboolean VG_TRUE = 1;

enum VGErrorCode : std::int32_t {
    VG_NO_ERROR = 0,
    VG_BAD_HANDLE_ERROR = 0x1000,
    VG_ILLEGAL_ARGUMENT_ERROR = 0x1001,
    VG_OUT_OF_MEMORY_ERROR = 0x1002,
    VG_PATH_CAPABILITY_ERROR = 0x1003,
    VG_UNSUPPORTED_IMAGE_FORMAT_ERROR = 0x1004,
    VG_UNSUPPORTED_PATH_FORMAT_ERROR = 0x1005,
    VG_IMAGE_IN_USE_ERROR = 0x1006,
    VG_NO_CONTEXT_ERROR = 0x1007,
};

enum VGParamType : std::int32_t {
    VG_MATRIX_MODE = 0x1100,
    VG_FILL_RULE = 0x1101,
    VG_IMAGE_QUALITY = 0x1102,
    VG_RENDERING_QUALITY = 0x1103,
    VG_BLEND_MODE = 0x1104,
    VG_IMAGE_MODE = 0x1105,
    VG_STROKE_LINE_WIDTH = 0x1110,
    VG_STROKE_CAP_STYLE = 0x1111,
    VG_STROKE_JOIN_STYLE = 0x1112,
    VG_STROKE_MITER_LIMIT = 0x1113,
    VG_CLEAR_COLOR = 0x1121,
    VG_GLYPH_ORIGIN = 0x1122,
};

enum VGMatrixMode : std::int32_t {
    VG_MATRIX_PATH_USER_TO_SURFACE = 0x1400,
    VG_MATRIX_IMAGE_USER_TO_SURFACE = 0x1401,
    VG_MATRIX_FILL_PAINT_TO_USER = 0x1402,
    VG_MATRIX_STROKE_PAINT_TO_USER = 0x1403,
    VG_MATRIX_GLYPH_USER_TO_SURFACE = 0x1404,
};

enum VGFillRule : std::int32_t { VG_EVEN_ODD = 0x1900, VG_NON_ZERO = 0x1901 };
enum VGCapStyle : std::int32_t { VG_CAP_BUTT = 0x1700, VG_CAP_ROUND = 0x1701, VG_CAP_SQUARE = 0x1702 };
enum VGJoinStyle : std::int32_t { VG_JOIN_MITER = 0x1800, VG_JOIN_ROUND = 0x1801, VG_JOIN_BEVEL = 0x1802 };
enum VGImageMode : std::int32_t {
    VG_DRAW_IMAGE_NORMAL = 0x1F00,
    VG_DRAW_IMAGE_MULTIPLY = 0x1F01,
    VG_DRAW_IMAGE_STENCIL = 0x1F02,
};
enum VGImageQuality : std::int32_t {
    VG_IMAGE_QUALITY_NONANTIALIASED = 1 << 0,
    VG_IMAGE_QUALITY_FASTER = 1 << 1,
    VG_IMAGE_QUALITY_BETTER = 1 << 2,
};
enum VGRenderingQuality : std::int32_t {
    VG_RENDERING_QUALITY_NONANTIALIASED = 0x1200,
    VG_RENDERING_QUALITY_FASTER = 0x1201,
    VG_RENDERING_QUALITY_BETTER = 0x1202,
};

enum VGPathDatatype : std::int32_t {
    VG_PATH_DATATYPE_S_8 = 0,
    VG_PATH_DATATYPE_S_16 = 1,
    VG_PATH_DATATYPE_S_32 = 2,
    VG_PATH_DATATYPE_F = 3,
};
inline constexpr VGint VG_PATH_FORMAT_STANDARD = 0;
enum VGPathCapabilities : std::int32_t {
    VG_PATH_CAPABILITY_APPEND_FROM = 1 << 0,
    VG_PATH_CAPABILITY_APPEND_TO = 1 << 1,
    VG_PATH_CAPABILITY_MODIFY = 1 << 2,
    VG_PATH_CAPABILITY_ALL = (1 << 12) - 1,
};
enum VGPathParamType : std::int32_t {
    VG_PATH_FORMAT = 0x1600,
    VG_PATH_DATATYPE = 0x1601,
    VG_PATH_SCALE = 0x1602,
    VG_PATH_BIAS = 0x1603,
    VG_PATH_NUM_SEGMENTS = 0x1604,
    VG_PATH_NUM_COORDS = 0x1605,
};
enum VGPathSegment : std::uint8_t {
    VG_CLOSE_PATH = 0 << 1,
    VG_MOVE_TO = 1 << 1,
    VG_LINE_TO = 2 << 1,
    VG_QUAD_TO = 5 << 1,
    VG_CUBIC_TO = 6 << 1,
};
enum VGPathAbsRel : std::uint8_t { VG_ABSOLUTE = 0, VG_RELATIVE = 1 };
enum VGPathCommand : std::uint8_t {
    VG_MOVE_TO_ABS = 2,
    VG_MOVE_TO_REL = 3,
    VG_LINE_TO_ABS = 4,
    VG_LINE_TO_REL = 5,
    VG_QUAD_TO_ABS = 10,
    VG_QUAD_TO_REL = 11,
    VG_CUBIC_TO_ABS = 12,
    VG_CUBIC_TO_REL = 13,
};
enum VGPaintMode : std::int32_t { VG_STROKE_PATH = 1 << 0, VG_FILL_PATH = 1 << 1 };

enum VGPaintParamType : std::int32_t { VG_PAINT_TYPE = 0x1A00, VG_PAINT_COLOR = 0x1A01 };
enum VGPaintType : std::int32_t { VG_PAINT_TYPE_COLOR = 0x1B00 };

enum VGImageFormat : std::int32_t {
    VG_sRGBX_8888 = 0,
    VG_sRGBA_8888 = 1,
    VG_sRGBA_8888_PRE = 2,
    VG_sRGB_565 = 3,
    VG_sL_8 = 6,
    VG_lRGBX_8888 = 7,
    VG_lRGBA_8888 = 8,
    VG_lRGBA_8888_PRE = 9,
    VG_lL_8 = 10,
    VG_A_8 = 11,
    VG_BW_1 = 12,
    VG_A_1 = 13,
    VG_A_4 = 14,
    VG_sXRGB_8888 = 0 | (1 << 6),
    VG_sARGB_8888 = 1 | (1 << 6),
    VG_sARGB_8888_PRE = 2 | (1 << 6),
    VG_lXRGB_8888 = 7 | (1 << 6),
    VG_lARGB_8888 = 8 | (1 << 6),
    VG_lARGB_8888_PRE = 9 | (1 << 6),
    VG_sBGRX_8888 = 0 | (1 << 7),
    VG_sBGRA_8888 = 1 | (1 << 7),
    VG_sBGRA_8888_PRE = 2 | (1 << 7),
    VG_lBGRX_8888 = 7 | (1 << 7),
    VG_lBGRA_8888 = 8 | (1 << 7),
    VG_lBGRA_8888_PRE = 9 | (1 << 7),
    VG_sXBGR_8888 = 0 | (1 << 6) | (1 << 7),
    VG_sABGR_8888 = 1 | (1 << 6) | (1 << 7),
    VG_sABGR_8888_PRE = 2 | (1 << 6) | (1 << 7),
    VG_lXBGR_8888 = 7 | (1 << 6) | (1 << 7),
    VG_lABGR_8888 = 8 | (1 << 6) | (1 << 7),
    VG_lABGR_8888_PRE = 9 | (1 << 6) | (1 << 7),
};
enum VGImageParamType : std::int32_t { VG_IMAGE_FORMAT = 0x1E00, VG_IMAGE_WIDTH = 0x1E01, VG_IMAGE_HEIGHT = 0x1E02 };
enum VGFontParamType : std::int32_t { VG_FONT_NUM_GLYPHS = 0x2F00 };

VGErrorCode vgGetError();

// Context parameters. VG_CLEAR_COLOR takes four values and VG_GLYPH_ORIGIN two; the others one.
void vgSeti(VGParamType type, VGint value);
void vgSetf(VGParamType type, VGfloat value);
void vgSetfv(VGParamType type, VGint count, const VGfloat* values);
VGint vgGeti(VGParamType type);
VGfloat vgGetf(VGParamType type);
void vgGetfv(VGParamType type, VGint count, VGfloat* values);
// Object parameters (paths, images, paints, fonts).
void vgSetParameteri(VGHandle object, VGint paramType, VGint value);
void vgSetParameterfv(VGHandle object, VGint paramType, VGint count, const VGfloat* values);
VGint vgGetParameteri(VGHandle object, VGint paramType);
void vgGetParameterfv(VGHandle object, VGint paramType, VGint count, VGfloat* values);

// The matrix chosen by VG_MATRIX_MODE: nine values, column by column.
void vgLoadIdentity();
void vgLoadMatrix(const VGfloat* m);
void vgGetMatrix(VGfloat* m);
void vgMultMatrix(const VGfloat* m);
void vgTranslate(VGfloat tx, VGfloat ty);
void vgScale(VGfloat sx, VGfloat sy);

VGPath vgCreatePath(VGint pathFormat, VGPathDatatype datatype, VGfloat scale, VGfloat bias, VGint segmentCapacityHint,
                    VGint coordCapacityHint, VGbitfield capabilities);
void vgDestroyPath(VGPath path);
void vgAppendPathData(VGPath dstPath, VGint numSegments, const VGubyte* pathSegments, const void* pathData);
void vgDrawPath(VGPath path, VGbitfield paintModes);

VGPaint vgCreatePaint();
void vgDestroyPaint(VGPaint paint);
// VG_INVALID_HANDLE restores the default paint, opaque black.
void vgSetPaint(VGPaint paint, VGbitfield paintModes);
VGPaint vgGetPaint(VGPaintMode paintMode);

VGImage vgCreateImage(VGImageFormat format, VGint width, VGint height, VGbitfield allowedQuality);
void vgDestroyImage(VGImage image);
// Row j of the data goes to image row y + j (row 0 is the image's bottom row).
void vgImageSubData(VGImage image, const void* data, VGint dataStride, VGImageFormat dataFormat, VGint x, VGint y,
                    VGint width, VGint height);
void vgDrawImage(VGImage image);

VGFont vgCreateFont(VGint glyphCapacityHint);
void vgDestroyFont(VGFont font);
void vgSetGlyphToPath(VGFont font, VGuint glyphIndex, VGPath path, VGboolean isHinted, const VGfloat* glyphOrigin,
                      const VGfloat* escapement);
void vgSetGlyphToImage(VGFont font, VGuint glyphIndex, VGImage image, const VGfloat* glyphOrigin,
                       const VGfloat* escapement);
// Each glyph is drawn with the glyph matrix moved by VG_GLYPH_ORIGIN less the glyph's own origin;
// then the origin moves by the glyph's escapement plus its adjustments. An unknown index draws
// nothing and gives VG_ILLEGAL_ARGUMENT_ERROR.
void vgDrawGlyphs(VGFont font, VGint glyphCount, const VGuint* glyphIndices, const VGfloat* adjustmentsX,
                  const VGfloat* adjustmentsY, VGbitfield paintModes, VGboolean allowAutoHinting);

// Fills a rectangle of the surface, clipped to it, with the clear colour (no blending).
void vgClear(VGint x, VGint y, VGint width, VGint height);
// Copies surface pixels into data: row i of the data is surface row sy + i. RGB565 (colour
// channels' high bits), A4 (two pixels a byte, the left one in the low nibble) or any 32-bit
// RGBA format; pixels outside the surface are left as they were.
void vgReadPixels(void* data, VGint dataStride, VGImageFormat dataFormat, VGint sx, VGint sy, VGint width,
                  VGint height);

}  // extern "C"
