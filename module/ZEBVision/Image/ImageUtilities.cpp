/*
 * Joins images side by side or one above the other on a black canvas, mixes two RGBA images by a
 * weight, and turns float images into 8-bit grey. The joins measure their inputs first, have
 * blackCanvas prepare the destination, then copy row by row. The blend and the float conversion
 * treat pixels as one run of values, taken in AVX2 blocks with a scalar loop for the remainder.
 */
#include "ZEBVision/Image/ImageUtilities.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ZEBVision {
namespace {

// `out` at width x height (its buffer kept when it has that size), all black;
// false when it has no pixels.
template <typename P>
bool blackCanvas(Image<P>& out, std::int32_t width, std::int32_t height) {
  if (out.width() != width || out.height() != height) {
    if (out.buffer())
      out.resize(ImageSize{width, height});
    else
      out = Image<P>(ImageSize{width, height});
  }
  if (out.empty()) return false;
  const std::size_t outRowBytes = static_cast<std::size_t>(width) * sizeof(P);
  // Cleared row by row because a destination kept at its size may be a view, and the bytes between
  // its rows are not part of the picture.
  for (std::int32_t y = 0; y < height; ++y)
    std::memset(static_cast<void*>(out.row(y)), 0, outRowBytes);
  return true;
}

// Images are aligned at the top. A 4 x 3 and a 2 x 5 image give 6 x 5: the second starts at x = 4,
// and rows 3 and 4 below the first stay black. `out` must not share pixels with an input, because
// it is cleared before the copying starts.
template <typename P>
void concatenate(const std::vector<Image<P>>& images, Image<P>& out) {
  std::int32_t width = 0, height = 0;
  for (const Image<P>& image : images) {
    width += std::max(image.width(), 0);
    height = std::max(height, image.height());
  }
  if (!blackCanvas(out, width, height)) return;
  std::int32_t x = 0;
  for (const Image<P>& image : images) {
    if (!image.empty() && image.data() != nullptr) {
      const std::size_t rowBytes = static_cast<std::size_t>(image.width()) * sizeof(P);
      for (std::int32_t y = 0; y < image.height(); ++y)
        std::memcpy(static_cast<void*>(out.row(y) + x), image.row(y), rowBytes);
    }
    // Advances by the same clamped width that was summed above, even for an image that was
    // skipped, so later images keep their place and the last one ends at the canvas edge.
    x += std::max(image.width(), 0);
  }
}

// The vertical counterpart, aligned at the left: a 4 x 3 and a 2 x 5 image give 4 x 8, the second
// starting at row 3 with columns 2 and 3 black beside it.
template <typename P>
void stack(const std::vector<Image<P>>& images, Image<P>& out) {
  std::int32_t width = 0, height = 0;
  for (const Image<P>& image : images) {
    width = std::max(width, image.width());
    height += std::max(image.height(), 0);
  }
  if (!blackCanvas(out, width, height)) return;
  std::int32_t top = 0;
  for (const Image<P>& image : images) {
    if (image.width() > 0 && image.data() != nullptr) {
      const std::size_t rowBytes = static_cast<std::size_t>(image.width()) * sizeof(P);
      for (std::int32_t y = 0; y < image.height(); ++y)
        std::memcpy(static_cast<void*>(out.row(top + y)), image.row(y), rowBytes);
    }
    top += std::max(image.height(), 0);
  }
}

// Only the pixel count is compared, not the shape: a 4 x 2 image passes for 8 pixels just as a 2 x
// 4 one does.
bool compactWith(const RGBAImage& image, std::size_t pixels) {
  return image.data() != nullptr && image.isCompact() &&
         static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height()) ==
             pixels;
}

// Four bytes as doubles.
inline __m256d loadFourBytes(const unsigned char* p) {
  std::int32_t four;
  // Copies exactly four bytes from any alignment, so the last load of a block never reads beyond
  // it.
  std::memcpy(&four, p, 4);
  return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(four)));
}

}  // namespace

void concatenateImagesHorizontally(const std::vector<RGBImage>& images, RGBImage& out) {
  concatenate(images, out);
}

void concatenateImagesHorizontally(const std::vector<RGBAImage>& images, RGBAImage& out) {
  concatenate(images, out);
}

void concatenateImagesVertically(const std::vector<RGBImage>& images, RGBImage& out) {
  stack(images, out);
}

// Each byte, the alpha channel included, becomes b * (1 - alpha) + a * alpha, truncated: a = 200,
// b = 100 and alpha = 0.25 give 75 + 50 = 125. `out` may be `a` or `b` itself, since a block is
// read completely before it is stored.
void blendImages(const RGBAImage& a, const RGBAImage& b, RGBAImage& out, double alpha) {
  if (out.empty()) out = RGBAImage(a.size());
  if (a.empty()) return;
  const std::size_t pixels =
      static_cast<std::size_t>(a.width()) * static_cast<std::size_t>(a.height());
  // A mismatched image would be read or written past its end.
  if (!compactWith(a, pixels) || !compactWith(b, pixels) || !compactWith(out, pixels)) return;
  const std::size_t n = pixels * 4;
  const unsigned char* pa = a.bytes();
  const unsigned char* pb = b.bytes();
  unsigned char* po = out.bytes();
  const double keep = 1.0 - alpha;
  const __m256d va = _mm256_set1_pd(alpha), vk = _mm256_set1_pd(keep);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i q[4];
    for (int k = 0; k < 4; ++k) {
      const __m256d sum = _mm256_add_pd(_mm256_mul_pd(loadFourBytes(pb + i + 4 * k), vk),
                                        _mm256_mul_pd(loadFourBytes(pa + i + 4 * k), va));
      q[k] = _mm256_cvttpd_epi32(sum);
    }
    // Results lie in 0..255 for alpha in [0, 1]; outside it they wrap to
    // their low byte as the scalar conversion does.
    const __m128i mask = _mm_set1_epi32(0xFF);
    // The packs saturate, so the mask has to come first: a sum of 300 becomes 44, where packing
    // alone would give 255.
    const __m128i lo = _mm_packus_epi32(_mm_and_si128(q[0], mask), _mm_and_si128(q[1], mask));
    const __m128i hi = _mm_packus_epi32(_mm_and_si128(q[2], mask), _mm_and_si128(q[3], mask));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(po + i), _mm_packus_epi16(lo, hi));
  }
  // At most three pixels are left here.
  for (; i < n; ++i)
    po[i] = static_cast<unsigned char>(static_cast<int>(pb[i] * keep + pa[i] * alpha));
}

// Takes the magnitude, caps it at 255 and truncates, without scaling: -3.7 gives 3, 300 gives 255
// and 0.9 gives 0.
GrayImage convertFloatToGray(const FloatImage& source) {
  GrayImage out(source.size());
  if (source.empty() || source.data() == nullptr) return out;
  const std::size_t n =
      static_cast<std::size_t>(source.width()) * static_cast<std::size_t>(source.height());
  const float* s = source.bytes();
  unsigned char* d = out.bytes();
  const __m256 signBit = _mm256_set1_ps(-0.0f), top = _mm256_set1_ps(255.0f);
  std::size_t i = 0;
  // min(255, NaN) keeps the NaN, which converts to INT_MIN and saturates to 0.
  auto eight = [&](std::size_t at) {
    // The operand order matters: the minimum returns its second operand when either is NaN, so
    // with `top` second a NaN would come out as 255.
    return _mm256_cvttps_epi32(
        _mm256_min_ps(top, _mm256_andnot_ps(signBit, _mm256_loadu_ps(s + at))));
  };
  for (; i + 32 <= n; i += 32) {
    const __m256i w01 = _mm256_packs_epi32(eight(i), eight(i + 8));
    const __m256i w23 = _mm256_packs_epi32(eight(i + 16), eight(i + 24));
    const __m256i bytes = _mm256_packus_epi16(w01, w23);
    // The in-lane packs leave the groups of four as a0 b0 c0 d0 | a1 b1 c1 d1.
    const __m256i ordered =
        _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), ordered);
  }
  for (; i < n; ++i) {
    const float v = std::fabs(s[i]);
    // A NaN fails both comparisons and gives 0, matching the vector loop.
    d[i] = v > 255.0f ? 255 : (v == v ? static_cast<unsigned char>(v) : 0);
  }
  return out;
}

}  // namespace ZEBVision
