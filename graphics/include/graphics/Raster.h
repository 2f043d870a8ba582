// Raster operations: fill, copy, convert, scale and blend rectangles of pixels in caller memory.
//
// An image is a (row pointer, stride, x) triple: the first pixel of the first row, the distance
// between rows in the image's own pixels (32-bit words for 4-bit, 1-bit and channel masks, bytes
// for byte planes) and the rectangle's first column. Width and height are shared by every image
// of a call. Members that check their arguments write level-1 lines and then do nothing; the
// others trust the caller. No member returns a result.
#pragma once

#include <cstdint>

// Exported to the engine.
void RasterFillC16(std::uint16_t* dst, std::uint32_t dstStride, std::uint32_t dstx, std::uint32_t width,
                   std::uint32_t height, std::uint16_t colour);
// Copies a 16-bit rectangle from one image triple to another. There is one width and one height,
// so both rectangles have the same size.
void RasterCopyC16(const std::uint16_t* src, std::uint32_t srcStride, std::uint32_t srcx, std::uint16_t* dst,
                   std::uint32_t dstStride, std::uint32_t dstx, std::uint32_t width, std::uint32_t height);
// This is the only 16-bit member with a size for each image: the source rectangle is srcWidth by
// srcHeight and the destination is dstWidth by dstHeight.
void RasterStretchBltC16(const std::uint16_t* src, std::uint32_t srcStride, std::uint32_t srcx,
                         std::uint32_t srcWidth, std::uint32_t srcHeight, std::uint16_t* dst,
                         std::uint32_t dstStride, std::uint32_t dstx, std::uint32_t dstWidth,
                         std::uint32_t dstHeight);
// Paints one 16-bit colour through a mask image. The mask is an array of 32-bit words, so
// maskStride counts words and maskx picks the mask's first column. invert is passed straight
// through.
void RasterAlphaBlendC16(std::uint16_t* dst, std::uint32_t dstStride, std::uint32_t dstx, const std::uint32_t* mask,
                         std::uint32_t maskStride, std::uint32_t maskx, std::uint32_t width, std::uint32_t height,
                         std::uint16_t colour, std::uint32_t invert);

// The other members.
void RasterFillC32(std::uint32_t* dst, std::uint32_t dstStride, std::uint32_t dstx, std::uint32_t width,
                   std::uint32_t height, std::uint32_t colour);
// Unlike RasterInvertC32, it takes no flag choosing which bits are left alone.
void RasterInvertC16(std::uint16_t* dst, std::uint32_t dstStride, std::uint32_t dstx, std::uint32_t width,
                     std::uint32_t height);
// flag != 0 keeps ARGB8888's alpha (XOR 0x00FFFFFF), 0 keeps RGBA8888's (XOR 0xFFFFFF00).
void RasterInvertC32(std::uint32_t* dst, std::uint32_t dstStride, std::uint32_t dstx, std::uint32_t width,
                     std::uint32_t height, std::uint32_t flag);

// This is the byte-plane copy, so both strides count bytes.
void RasterCopyC8(const std::uint8_t* src, std::uint32_t srcStride, std::uint32_t srcx, std::uint8_t* dst,
                  std::uint32_t dstStride, std::uint32_t dstx, std::uint32_t width, std::uint32_t height);
// Same shape as RasterCopyC16, with 32-bit pixels, so both strides count 32-bit words.
void RasterCopyC32(const std::uint32_t* src, std::uint32_t srcStride, std::uint32_t srcx, std::uint32_t* dst,
                   std::uint32_t dstStride, std::uint32_t dstx, std::uint32_t width, std::uint32_t height);
// Same arguments as RasterCopyC16. Each 16-bit pixel has its two bytes swapped on the way.
void RasterByteSwapCopyC16(const std::uint16_t* src, std::uint32_t srcStride, std::uint32_t srcx,
                           std::uint16_t* dst, std::uint32_t dstStride, std::uint32_t dstx, std::uint32_t width,
                           std::uint32_t height);
// Same arguments as RasterCopyC32. Each 32-bit pixel has its byte order reversed on the way.
void RasterByteSwapCopyC32(const std::uint32_t* src, std::uint32_t srcStride, std::uint32_t srcx,
                           std::uint32_t* dst, std::uint32_t dstStride, std::uint32_t dstx, std::uint32_t width,
                           std::uint32_t height);
// Widens 16-bit pixels into a 32-bit destination. No alpha image is passed, so the one alpha byte
// is used for the whole rectangle.
void Raster565To888Copy(const std::uint16_t* src, std::uint32_t srcStride, std::uint32_t srcx, std::uint32_t* dst,
                        std::uint32_t dstStride, std::uint32_t dstx, std::uint32_t width, std::uint32_t height,
                        std::uint8_t alpha);
// Narrows 32-bit source pixels into 16-bit ones. It differs from the next member only in the
// source channel order that it reads.
void RasterARGB8888ToRGB565Copy(const std::uint32_t* src, std::uint32_t srcStride, std::uint32_t srcx,
                                std::uint16_t* dst, std::uint32_t dstStride, std::uint32_t dstx,
                                std::uint32_t width, std::uint32_t height);
// Same arguments as RasterARGB8888ToRGB565Copy, for sources whose alpha is in the low byte.
void RasterRGBA8888ToRGB565Copy(const std::uint32_t* src, std::uint32_t srcStride, std::uint32_t srcx,
                                std::uint16_t* dst, std::uint32_t dstStride, std::uint32_t dstx,
                                std::uint32_t width, std::uint32_t height);
// Writes two destinations from one source: a 16-bit colour image and a separate byte alpha plane.
// The alpha plane has its own triple, and its stride counts bytes.
void RasterARGB8888ToRGB565A8Copy(const std::uint32_t* src, std::uint32_t srcStride, std::uint32_t srcx,
                                  std::uint16_t* dst, std::uint32_t dstStride, std::uint32_t dstx,
                                  std::uint8_t* dstAlpha, std::uint32_t dstAlphaStride, std::uint32_t dstAlphax,
                                  std::uint32_t width, std::uint32_t height);
// Copies the source into the destination. key is a 16-bit colour in the same format as the pixels.
void RasterColorKeyCopyC16(const std::uint16_t* src, std::uint32_t srcStride, std::uint32_t srcx,
                           std::uint16_t* dst, std::uint32_t dstStride, std::uint32_t dstx, std::uint32_t width,
                           std::uint32_t height, std::uint16_t key);
// A masked copy. It takes a source triple, a destination triple and a 32-bit-word mask triple, all
// sharing one width and one height.
void RasterMaskCopyC16(const std::uint16_t* src, std::uint32_t srcStride, std::uint32_t srcx, std::uint16_t* dst,
                       std::uint32_t dstStride, std::uint32_t dstx, const std::uint32_t* mask,
                       std::uint32_t maskStride, std::uint32_t maskx, std::uint32_t width, std::uint32_t height,
                       std::uint32_t invert);
// Blends a constant colour over the destination at a single alpha byte. No mask or source image is
// involved.
void RasterBlendColorC16(std::uint16_t* dst, std::uint32_t dstStride, std::uint32_t dstx, std::uint8_t alpha,
                         std::uint32_t width, std::uint32_t height, std::uint16_t colour);
// Like RasterMaskCopyC16, with the mask used as blend weights between source and destination
// instead of as a cut-out.
void RasterAlphaBlendCopyC16(const std::uint16_t* src, std::uint32_t srcStride, std::uint32_t srcx,
                             std::uint16_t* dst, std::uint32_t dstStride, std::uint32_t dstx,
                             const std::uint32_t* mask, std::uint32_t maskStride, std::uint32_t maskx,
                             std::uint32_t width, std::uint32_t height, std::uint32_t invert);
// Takes the same arguments, in the same order, as RasterAlphaBlendC16.
void RasterSubpixelBlendC16(std::uint16_t* dst, std::uint32_t dstStride, std::uint32_t dstx,
                            const std::uint32_t* mask, std::uint32_t maskStride, std::uint32_t maskx,
                            std::uint32_t width, std::uint32_t height, std::uint16_t colour, std::uint32_t invert);
// Breaks the triple convention. The strides and width are signed and no x columns are taken, so
// each image starts at its row pointer. A negative stride walks rows bottom-up, as in the kit's
// pixmaps. flip is passed through.
void RasterAlphaBlendARGB8888ToRGB565A8Pre(const std::uint32_t* src, std::int32_t srcStride, std::uint32_t flip,
                                           std::uint16_t* dst, std::int32_t dstStride, std::uint8_t* dstAlpha,
                                           std::int32_t dstAlphaStride, std::int32_t width, std::uint32_t height);
// Same arguments as the ARGB8888 form above, for sources in RGBA8888 channel order.
void RasterAlphaBlendRGBA8888ToRGB565A8Pre(const std::uint32_t* src, std::int32_t srcStride, std::uint32_t flip,
                                           std::uint16_t* dst, std::int32_t dstStride, std::uint8_t* dstAlpha,
                                           std::int32_t dstAlphaStride, std::int32_t width, std::uint32_t height);
// orientation 1 writes the image transposed.
void RasterExpandMonoC16(const std::uint8_t* bits, std::uint32_t bitsStride, std::uint32_t bitx,
                         std::uint16_t* dst, std::uint32_t dstStride, std::uint32_t dstx, std::uint32_t width,
                         std::uint32_t height, std::uint16_t foreground, std::uint16_t background,
                         std::uint16_t orientation);
// The 32-bit form of RasterExpandMonoC16, with 32-bit foreground and background colours.
// orientation has the same meaning.
void RasterExpandMonoC32(const std::uint8_t* bits, std::uint32_t bitsStride, std::uint32_t bitx,
                         std::uint32_t* dst, std::uint32_t dstStride, std::uint32_t dstx, std::uint32_t width,
                         std::uint32_t height, std::uint32_t foreground, std::uint32_t background,
                         std::uint16_t orientation);
// Takes a source step instead of a stride and no x columns, so both images start at their
// pointers. The destination stride counts bytes.
void RasterColumnBandsToMono(const std::uint8_t* src, std::uint32_t srcStep, std::uint8_t* dst,
                             std::uint32_t dstStride, std::uint32_t width, std::uint32_t height);
// The 16-bit colour image and the byte alpha plane each have their own stride and no x column. The
// output is a 32-bit image of the same width and height.
void RasterRGB565A8ToARGB8888Copy(const std::uint16_t* src, std::uint32_t srcStride, const std::uint8_t* alpha,
                                  std::uint32_t alphaStride, std::uint32_t* dst, std::uint32_t dstStride,
                                  std::uint32_t width, std::uint32_t height);
// Same arguments as the ARGB8888 form above, writing the RGBA8888 channel order.
void RasterRGB565A8ToRGBA8888Copy(const std::uint16_t* src, std::uint32_t srcStride, const std::uint8_t* alpha,
                                  std::uint32_t alphaStride, std::uint32_t* dst, std::uint32_t dstStride,
                                  std::uint32_t width, std::uint32_t height);
// Same arguments as RasterRGB565A8ToARGB8888Copy, as the Unpre variant of that conversion.
void RasterRGB565A8ToARGB8888UnpreCopy(const std::uint16_t* src, std::uint32_t srcStride,
                                       const std::uint8_t* alpha, std::uint32_t alphaStride, std::uint32_t* dst,
                                       std::uint32_t dstStride, std::uint32_t width, std::uint32_t height);
// Same arguments as RasterRGB565A8ToRGBA8888Copy, as the Unpre variant of that conversion.
void RasterRGB565A8ToRGBA8888UnpreCopy(const std::uint16_t* src, std::uint32_t srcStride,
                                       const std::uint8_t* alpha, std::uint32_t alphaStride, std::uint32_t* dst,
                                       std::uint32_t dstStride, std::uint32_t width, std::uint32_t height);
// Works on one run of count 32-bit words, with no rows or stride.
void RasterFillWords32(std::uint32_t* dst, std::uint32_t value, std::uint32_t count);
// Converts a single row of count pixels between byte pointers. There is no stride, so the caller
// loops over rows.
void RasterRowRGBA8888ToRGB565(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t count);
// The reverse direction of RasterRowRGBA8888ToRGB565, again one row of count pixels.
void RasterRowRGB565ToRGBA8888(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t count);
