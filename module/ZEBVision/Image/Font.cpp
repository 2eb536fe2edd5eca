/*
 * Unpacks the bit table of the font, once and on first use, into one strip of glyphs side by side
 * that later calls share.
 */
#include "ZEBVision/Image/Font.h"

namespace ZEBVision {

const GrayImage& fontImage() {
  static const GrayImage image = [] {
    GrayImage img(kFontGlyphCount * kFontGlyphWidth, kFontGlyphHeight);
    for (int r = 0; r < kFontGlyphHeight; ++r) {
      for (int g = 0; g < kFontGlyphCount; ++g) {
        const unsigned char bits = kFont8x15Bits[r * kFontGlyphCount + g];
        // Bit 0 is the leftmost column.
        for (int b = 0; b < kFontGlyphWidth; ++b)
          img(g * kFontGlyphWidth + b, r)[0] = (bits >> b) & 1 ? 255 : 0;
      }
    }
    return img;
  }();
  return image;
}

}  // namespace ZEBVision
