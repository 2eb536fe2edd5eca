#pragma once
// The 8 x 15 bitmap font of the debug drawing.
//
// 96 glyphs for the character codes 32..127, held as one 1-bit image of
// 768 x 15 pixels: row r of glyph c is byte 96 r + (c - 32) of the table,
// lowest bit the leftmost pixel. Caps and digits stand on rows 3..11,
// descenders reach row 14; space and code 127 are blank.
// fontImage() unpacks the table on first use (thread-safe static
// initialisation) into a grey image, 255 where a bit is set, which then lives
// until process exit and is only read.

#include <cstddef>

#include "ZEBVision/Image/Image.h"

namespace ZEBVision {

inline constexpr int kFontGlyphWidth = 8;
inline constexpr int kFontGlyphHeight = 15;
inline constexpr int kFontFirstChar = 32;
inline constexpr int kFontGlyphCount = 96;
inline constexpr std::size_t kFontTableBytes =
    static_cast<std::size_t>(kFontGlyphCount) * kFontGlyphHeight;

extern const unsigned char kFont8x15Bits[kFontTableBytes];

// The unpacked 768 x 15 font image.
const GrayImage& fontImage();

}  // namespace ZEBVision
