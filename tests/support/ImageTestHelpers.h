#pragma once
// Test-only helpers: deterministic random images, views whose last pixel
// is the last element of their buffer, so that reading past a view's last
// row shows under AddressSanitizer, and a plain double-precision bilinear
// resize that the scene renderers draw backgrounds with (their frames do not
// follow the library's fixed-point rounding).

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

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

// Source positions of the resize, accumulated by addition from 0: the
// sample index (clamped to the last) and the fraction past it.
inline std::vector<std::pair<int, double>> bilinearPositions(int srcLen, int dstLen) {
  std::vector<std::pair<int, double>> out;
  const double step = static_cast<double>(srcLen) / dstLen;
  double pos = 0.0;
  for (int i = 0; i < dstLen; ++i, pos += step)
    out.emplace_back(std::min(static_cast<int>(std::floor(pos)), srcLen - 1),
                     pos - std::floor(pos));
  return out;
}

// Corner-aligned bilinear resampling in double per pixel: positions
// accumulated by addition, reads clamped to the last row and column, the
// result truncated.
template <typename P>
Image<P> bilinearReference(const Image<P>& s, ImageSize size) {
  const auto px = bilinearPositions(s.width(), size.width);
  const auto py = bilinearPositions(s.height(), size.height);
  Image<P> d(size);
  for (int y = 0; y < size.height; ++y) {
    const int y0 = py[y].first, y1 = std::min(y0 + 1, s.height() - 1);
    const double fy = py[y].second;
    for (int x = 0; x < size.width; ++x) {
      const int x0 = px[x].first, x1 = std::min(x0 + 1, s.width() - 1);
      const double fx = px[x].second;
      for (int c = 0; c < P::kChannels; ++c) {
        const double top = s(x0, y0)[c] + (static_cast<double>(s(x1, y0)[c]) - s(x0, y0)[c]) * fx;
        const double bottom =
            s(x0, y1)[c] + (static_cast<double>(s(x1, y1)[c]) - s(x0, y1)[c]) * fx;
        d(x, y)[c] = static_cast<unsigned char>(static_cast<int>(top + (bottom - top) * fy));
      }
    }
  }
  return d;
}

}  // namespace ZEBVision::test
