#pragma once
// Test-only helpers: deterministic random images and views whose last pixel
// is the last element of their buffer, so that reading past a view's last
// row shows under AddressSanitizer.

#include <random>

#include "ZEBVision/Image/Image.h"

namespace ZEBVision::test {

template <typename P>
void fillRandom(Image<P>& image, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      for (int c = 0; c < P::kChannels; ++c) image(x, y)[c] = static_cast<unsigned char>(byte(rng));
}

template <typename P>
Image<P> randomImage(int w, int h, unsigned seed) {
  Image<P> image(ImageSize{w, h});
  fillRandom(image, seed);
  return image;
}

// A w x h random view inside a parent with `pad` extra columns on the left and
// one extra row on top, placed in the bottom-right corner.
template <typename P>
Image<P> paddedView(int w, int h, int pad, unsigned seed) {
  Image<P> parent(ImageSize{w + pad, h + 1});
  fillRandom(parent, seed);
  return parent.subImage(ImagePoint{pad, 1}, ImageSize{w, h});
}

}  // namespace ZEBVision::test
