// Colour conversion, pixel sums, thresholds, box filter and sub-pixel patches.

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "ZEBVision/Image/ImageOP.h"

namespace ZEBVision {
namespace {

// Weights for R, G and B in units of 1 / 32768: 0.299, 0.587 and 0.114 scaled and rounded. They
// sum to 32769, yet white still gives 76 + 150 + 29 = 255. Each must stay below 32768 to be a
// positive 16-bit lane.
constexpr std::int16_t kQ15Standard[3] = {9798, 19235, 3736};
// Exactly 3/8, 1/2 and 1/8, the ratios 48 : 64 : 16 that the approximate branches of the float
// converters use.
constexpr std::int16_t kQ15Approximate[3] = {12288, 16384, 4096};

// Widens before multiplying, so that large images do not overflow 32 bits, and gives 0 for an
// empty or negative side.
std::size_t pixelCount(std::int32_t w, std::int32_t h) {
  if (w <= 0 || h <= 0) return 0;
  return static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
}

// Rounds each product on its own before adding, as the vector loops do, so tail pixels match
// vector ones. Rounding can push the sum past 255: white with the approximate weights gives 96 +
// 128 + 32 = 256, which the cast would turn into 0 without the clamp.
inline unsigned char q15Gray(unsigned r, unsigned g, unsigned b, const std::int16_t* w) {
  const unsigned t =
      ((r * w[0] + 16384) >> 15) + ((g * w[1] + 16384) >> 15) + ((b * w[2] + 16384) >> 15);
  return static_cast<unsigned char>(t > 255 ? 255 : t);
}

// Splits 16 RGB pixels per 128-bit lane (48 bytes in a, b, c) into R, G and B.
inline void deinterleaveRGB(__m256i a, __m256i b, __m256i c, __m256i& r, __m256i& g, __m256i& bl) {
  // Each mask gathers one channel from one 16-byte block; an index of -1 writes a zero byte. R of
  // pixel 6 is byte 18 of the 48, hence index 2 of b at output position 6. R takes 6 + 5 + 5 bytes
  // from a, b and c, G takes 5 + 6 + 5, and B takes 5 + 5 + 6.
  const __m256i ra = _mm256_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0,
                                      3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i rb = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1,
                                      -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
  const __m256i rc = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13,
                                      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
  const __m256i ga = _mm256_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                      1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i gb = _mm256_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1,
                                      -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1);
  const __m256i gc = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14,
                                      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14);
  const __m256i ba = _mm256_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                      2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m256i bb = _mm256_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1,
                                      -1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1);
  const __m256i bc = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15,
                                      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15);
  // The three masks of a channel fill disjoint positions and leave zeros elsewhere, so OR joins
  // them without mixing.
  r = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, ra), _mm256_shuffle_epi8(b, rb)),
                      _mm256_shuffle_epi8(c, rc));
  g = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, ga), _mm256_shuffle_epi8(b, gb)),
                      _mm256_shuffle_epi8(c, gc));
  bl = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, ba), _mm256_shuffle_epi8(b, bb)),
                       _mm256_shuffle_epi8(c, bc));
}

// Puts lo in the low lane and hi in the high lane; the intrinsic takes the high address first.
inline __m256i loadTwo(const unsigned char* lo, const unsigned char* hi) {
  return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(hi),
                             reinterpret_cast<const __m128i*>(lo));
}

}  // namespace

// Adds 32 bytes at a time by taking absolute differences from zero, which leaves one sum per 8
// bytes in each 64-bit lane. Rows are walked separately so that the gap between a view's rows is
// not counted. The result wraps: 16843009 pixels of 255 give 2^32 - 1, and one more gives 254.
std::uint32_t sumPixels(const GrayImage& image) {
  if (image.empty() || image.width() <= 0 || image.height() <= 0) return 0;
  const int w = image.width();
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc = zero;  // four 64-bit lanes; the total is taken modulo 2^32
  std::uint64_t tail = 0;
  for (int y = 0; y < image.height(); ++y) {
    const unsigned char* p = image.rowChannels(y);
    int x = 0;
    for (; x + 32 <= w; x += 32)
      acc = _mm256_add_epi64(
          acc, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + x)), zero));
    for (; x < w; ++x) tail += p[x];
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  return static_cast<std::uint32_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3] + tail);
}

namespace {

// Runs of consecutive pixels of one image: a compact image is one run of
// the source's width x height pixels (so a longer given destination is
// filled from its start), a view has one run per row at its row stride.
template <typename ImageT>
auto runStart(ImageT& image, int y, int runWidth) {
  using Byte = std::conditional_t<std::is_const_v<ImageT>, const unsigned char, unsigned char>;
  Byte* base = image.bytes();
  // A compact image is stepped by the run width, not by its own width. If the source is 4 wide and
  // the destination 10 wide, run 2 starts at pixel 8 of the destination, while a view with stride
  // 50 starts it at pixel 100.
  const std::size_t row = image.isCompact() ? static_cast<std::size_t>(runWidth)
                                            : static_cast<std::size_t>(image.rowPixels());
  return base + static_cast<std::size_t>(y) * row * ImageT::kChannels;
}

// Pixels between the image's first pixel and the end of its buffer.
template <typename ImageT>
std::size_t pixelsFromData(const ImageT& image) {
  // Counts in pixels, not bytes. A view whose first pixel lies 203 pixels into a buffer of 2000
  // has 1797 left.
  if (!image.buffer() || image.data() == nullptr) return 0;
  return image.buffer()->size() - static_cast<std::size_t>(image.data() - image.buffer()->data());
}

// True when the image can take `rows` runs of `width` pixels as runStart lays
// them out: a compact image holds rows x width pixels from its first pixel, a
// view is at least that large. Smaller images are refused rather than
// written or read past their end.
template <typename ImageT>
bool holdsRuns(const ImageT& image, int rows, int width) {
  if (rows <= 0 || width <= 0) return true;
  const std::size_t h = static_cast<std::size_t>(rows), w = static_cast<std::size_t>(width);
  // Just the total counts here, not the shape: a compact 4 x 6 image can take 6 x 4 runs.
  if (image.isCompact()) return h * w <= pixelsFromData(image);
  // The last row needs its width but not a full stride. For 20 rows of 35 pixels at stride 50 that
  // is 19 * 50 + 35 = 985 pixels.
  return image.width() >= width && image.height() >= rows &&
         (h - 1) * static_cast<std::size_t>(image.rowPixels()) + w <= pixelsFromData(image);
}

// Calls fn(src run, dst run, count) over the source's width x height pixels.
// Compact images are walked as one run; views are walked row by row so that
// nothing outside them is read or written.
template <typename SrcT, typename DstT, typename Fn>
void forRuns(const SrcT& src, DstT& dst, Fn fn) {
  const std::size_t n = pixelCount(src.width(), src.height());
  // A destination that is too small is left untouched, and the caller gets no signal of it.
  if (!holdsRuns(dst, src.height(), src.width())) return;
  // A single run is possible when neither image has gaps. If either is a view, both are walked by
  // row, each at its own step from runStart.
  if (src.isCompact() && dst.isCompact()) {
    fn(src.bytes(), dst.bytes(), n);
    return;
  }
  for (int y = 0; y < src.height(); ++y)
    fn(runStart(src, y, src.width()), runStart(dst, y, src.width()),
       static_cast<std::size_t>(src.width()));
}

// Converts 32 pixels (96 bytes) per step and leaves the remainder to q15Gray, which uses the same
// rounding.
void rgbToGrayRun(const unsigned char* s, unsigned char* d, std::size_t n, const std::int16_t* w) {
  const __m256i wr = _mm256_set1_epi16(w[0]);
  const __m256i wg = _mm256_set1_epi16(w[1]);
  const __m256i wb = _mm256_set1_epi16(w[2]);
  const __m256i zero = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const unsigned char* p = s + 3 * i;
    __m256i r, g, b;
    // Pixels 0..15 go to the low lanes and 16..31 to the high lanes, by pairing each 16-byte block
    // with the one 48 bytes later. Byte shuffles work within a lane, so each lane must hold its
    // own complete group of 48 bytes.
    deinterleaveRGB(loadTwo(p, p + 48), loadTwo(p + 16, p + 64), loadTwo(p + 32, p + 80), r, g, b);
    // (c * w + 16384) >> 15 per channel is the rounding multiply-high.
    const __m256i lo =
        _mm256_add_epi16(_mm256_add_epi16(_mm256_mulhrs_epi16(_mm256_unpacklo_epi8(r, zero), wr),
                                          _mm256_mulhrs_epi16(_mm256_unpacklo_epi8(g, zero), wg)),
                         _mm256_mulhrs_epi16(_mm256_unpacklo_epi8(b, zero), wb));
    const __m256i hi =
        _mm256_add_epi16(_mm256_add_epi16(_mm256_mulhrs_epi16(_mm256_unpackhi_epi8(r, zero), wr),
                                          _mm256_mulhrs_epi16(_mm256_unpackhi_epi8(g, zero), wg)),
                         _mm256_mulhrs_epi16(_mm256_unpackhi_epi8(b, zero), wb));
    // The unpacks above and this pack both work per lane, so their reorderings cancel and no
    // permute is needed. The unsigned saturation holds a sum of 256 at 255, like the clamp in
    // q15Gray.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_packus_epi16(lo, hi));
  }
  for (; i < n; ++i) d[i] = q15Gray(s[3 * i], s[3 * i + 1], s[3 * i + 2], w);
}

void rgbaToGrayRun(const unsigned char* s, unsigned char* d, std::size_t n, const std::int16_t* w) {
  // 16-bit lanes hold (R | G << 8) and (B | A << 8): low bytes weighted R and
  // B, high bytes G and 0.
  const __m256i wLow = _mm256_set1_epi32((static_cast<int>(w[2]) << 16) | w[0]);
  // The upper half of each 32-bit element is 0, so alpha gets no weight.
  const __m256i wHigh = _mm256_set1_epi32(w[1]);
  const __m256i lowMask = _mm256_set1_epi16(0x00FF);
  const __m256i ones = _mm256_set1_epi16(1);
  // The two rounds of packing leave groups of four pixels in the order 0, 2, 4, 6 in the low lane
  // and 1, 3, 5, 7 in the high lane. Taking elements 0, 4, 1, 5 and so on puts them back in
  // sequence.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // Gives the unclamped gray values of eight pixels as 32-bit integers; the packs after it
  // saturate to 255.
  auto eight = [&](const unsigned char* p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i t = _mm256_add_epi16(_mm256_mulhrs_epi16(_mm256_and_si256(v, lowMask), wLow),
                                       _mm256_mulhrs_epi16(_mm256_srli_epi16(v, 8), wHigh));
    return _mm256_madd_epi16(t, ones);  // tR + tG + tB per pixel, 32-bit
  };
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const unsigned char* p = s + 4 * i;
    const __m256i a = _mm256_packus_epi32(eight(p), eight(p + 32));
    const __m256i b = _mm256_packus_epi32(eight(p + 64), eight(p + 96));
    const __m256i g = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), g);
  }
  for (; i < n; ++i) d[i] = q15Gray(s[4 * i], s[4 * i + 1], s[4 * i + 2], w);
}

// Writes 255 where s > t, else 0. AVX2 compares bytes for greater-than as signed only, where 200
// would count as -56, so the test goes through an unsigned maximum. For v = 200 and t = 128 the
// maximum differs from t, notAbove is 0 and the inversion gives 255.
void thresholdRun(const unsigned char* s, unsigned char* d, std::size_t n, std::uint8_t t) {
  const __m256i vt = _mm256_set1_epi8(static_cast<char>(t));
  const __m256i all = _mm256_set1_epi8(-1);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    // max(v, t) == t exactly when v <= t
    const __m256i notAbove = _mm256_cmpeq_epi8(_mm256_max_epu8(v, vt), vt);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_xor_si256(notAbove, all));
  }
  for (; i < n; ++i) d[i] = s[i] > t ? 255 : 0;
}

}  // namespace

// The destination must be allocated beforehand: an empty one is left empty and one too small is
// not written. A larger compact one is filled from its start at the source's width.
void convertRGBToGray(const RGBImage& src, GrayImage& dst, bool approximate) {
  if (src.empty() || dst.empty()) return;
  const std::int16_t* w = approximate ? kQ15Approximate : kQ15Standard;
  forRuns(src, dst, [w](const unsigned char* s, unsigned char* d, std::size_t n) {
    rgbToGrayRun(s, d, n, w);
  });
}

GrayImage rgbToGray(const RGBImage& src, bool approximate) {
  GrayImage out(src.size());
  convertRGBToGray(src, out, approximate);
  return out;
}

// Takes the same weights and rounding as the RGB version, so equal colours give equal gray
// whatever their alpha.
void convertRGBAToGray(const RGBAImage& src, GrayImage& dst, bool approximate) {
  if (src.empty() || dst.empty()) return;
  const std::int16_t* w = approximate ? kQ15Approximate : kQ15Standard;
  forRuns(src, dst, [w](const unsigned char* s, unsigned char* d, std::size_t n) {
    rgbaToGrayRun(s, d, n, w);
  });
}

// Adds the weighted channels first and truncates once, unlike the fixed-point version, which
// rounds each channel. With the approximate weights the pixel (0, 1, 0) gives 64 >> 7 = 0 here but
// 1 there.
void convertRGBToGrayFloat(const RGBImage& src, GrayImage& dst, bool approximate) {
  if (src.empty() || dst.empty()) return;
  forRuns(src, dst, [approximate](const unsigned char* s, unsigned char* d, std::size_t n) {
    if (approximate) {
      for (std::size_t i = 0; i < n; ++i)
        d[i] = static_cast<unsigned char>((48 * s[3 * i] + 64 * s[3 * i + 1] + 16 * s[3 * i + 2]) >>
                                          7);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      // Pure red gives 255 * 0.299 = 76.245 and is stored as 76. Floating-point addition depends
      // on its order, so regrouping the terms can change a truncated result.
      const double v = (s[3 * i] * 0.299 + s[3 * i + 1] * 0.587) + s[3 * i + 2] * 0.114;
      d[i] = static_cast<unsigned char>(static_cast<int>(v));
    }
  });
}

void convertRGBAToGrayFloat(const RGBAImage& src, GrayImage& dst, bool approximate) {
  if (src.empty() || dst.empty()) return;
  forRuns(src, dst, [approximate](const unsigned char* s, unsigned char* d, std::size_t n) {
    if (approximate) {
      for (std::size_t i = 0; i < n; ++i)
        d[i] = static_cast<unsigned char>((48 * s[4 * i] + 64 * s[4 * i + 1] + 16 * s[4 * i + 2]) >>
                                          7);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      // Uses float where the RGB version uses double, so a sum right at an integer can truncate
      // differently in the two.
      const float v = (s[4 * i] * 0.299f + s[4 * i + 1] * 0.587f) + s[4 * i + 2] * 0.114f;
      d[i] = static_cast<unsigned char>(static_cast<int>(v));
    }
  });
}

// Equal to t counts as not above and gives 0, so t = 255 makes the whole result black. Each block
// is loaded before it is stored, so src and dst may be the same image.
void thresholdBinary(const GrayImage& src, GrayImage& dst, std::uint8_t t) {
  if (src.empty() || dst.empty()) return;
  forRuns(src, dst, [t](const unsigned char* s, unsigned char* d, std::size_t n) {
    thresholdRun(s, d, n, t);
  });
}

// Applies the same rule as thresholdBinary one pixel at a time.
void thresholdBinaryScalar(const GrayImage& src, GrayImage& dst, std::uint8_t t) {
  if (src.empty() || dst.empty()) return;
  forRuns(src, dst, [t](const unsigned char* s, unsigned char* d, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) d[i] = s[i] > t ? 255 : 0;
  });
}

RGBImage convertGrayToRGB(const GrayImage& src) {
  RGBImage out(src.size());
  if (src.empty()) return out;
  forRuns(src, out, [](const unsigned char* s, unsigned char* d, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) d[3 * i] = d[3 * i + 1] = d[3 * i + 2] = s[i];
  });
  return out;
}

RGBAImage convertGrayToRGBA(const GrayImage& src, std::uint8_t alpha) {
  RGBAImage out(src.size());
  if (src.empty()) return out;
  forRuns(src, out, [alpha](const unsigned char* s, unsigned char* d, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      d[4 * i] = d[4 * i + 1] = d[4 * i + 2] = s[i];
      d[4 * i + 3] = alpha;
    }
  });
  return out;
}

// Allocates dst when it is empty. An existing dst keeps its size, and if it cannot hold the source
// nothing is written.
void convertRGBToRGBA(const RGBImage& src, std::uint8_t alpha, RGBAImage& dst) {
  if (src.empty()) return;
  if (dst.empty()) dst = RGBAImage(src.size());
  forRuns(src, dst, [alpha](const unsigned char* s, unsigned char* d, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      d[4 * i] = s[3 * i];
      d[4 * i + 1] = s[3 * i + 1];
      d[4 * i + 2] = s[3 * i + 2];
      d[4 * i + 3] = alpha;
    }
  });
}

// Drops alpha without applying it to the colours. An empty dst is allocated, an existing one keeps
// its size.
void rgbaToRGB(const RGBAImage& src, RGBImage& dst) {
  if (src.empty()) return;
  if (dst.empty()) dst = RGBImage(src.size());
  forRuns(src, dst, [](const unsigned char* s, unsigned char* d, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      d[3 * i] = s[4 * i];
      d[3 * i + 1] = s[4 * i + 1];
      d[3 * i + 2] = s[4 * i + 2];
    }
  });
}

// Repeats the walk of forRuns by hand because three images advance together. An alpha image with
// too few pixels stops the merge, but by then an empty dst has already been allocated.
void mergeRGBWithAlpha(const RGBImage& src, const GrayImage& alpha, RGBAImage& dst) {
  if (src.empty() || alpha.empty()) return;
  if (dst.empty()) dst = RGBAImage(src.size());
  auto merge = [](const unsigned char* s, const unsigned char* a, unsigned char* d, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      d[4 * i] = s[3 * i];
      d[4 * i + 1] = s[3 * i + 1];
      d[4 * i + 2] = s[3 * i + 2];
      d[4 * i + 3] = a[i];
    }
  };
  if (!holdsRuns(alpha, src.height(), src.width()) || !holdsRuns(dst, src.height(), src.width()))
    return;
  if (src.isCompact() && alpha.isCompact() && dst.isCompact()) {
    merge(src.bytes(), alpha.bytes(), dst.bytes(), pixelCount(src.width(), src.height()));
    return;
  }
  for (int y = 0; y < src.height(); ++y)
    merge(runStart(src, y, src.width()), runStart(alpha, y, src.width()),
          runStart(dst, y, src.width()), static_cast<std::size_t>(src.width()));
}

namespace {

// Window means of 16 sums: trunc((sum + 0.5) / size) in float is the integer
// quotient, since the half keeps the true value at least 0.5 / size from an
// integer and sums below 2^16 lose far less than that to rounding.
inline __m128i boxMeans16(__m256i sums, __m256 rcp) {
  // With size 3, sum 9 gives 9.5 / 3 = 3.17 and sum 8 gives 8.5 / 3 = 2.83, so truncation yields 3
  // and 2. Without the half, 9 times a rounded 1 / 3 could land just below 3.
  const __m256 half = _mm256_set1_ps(0.5f);
  auto eight = [&](__m128i s16) {
    // Sums reach 255 * 255 = 65025, so they must be widened as unsigned; a signed widening would
    // turn those above 32767 negative.
    const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(s16));
    return _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_add_ps(v, half), rcp));
  };
  // Even sizes can exceed 255: held there.
  const __m256i top = _mm256_set1_epi32(255);
  const __m256i lo = _mm256_min_epi32(eight(_mm256_castsi256_si128(sums)), top);
  const __m256i hi = _mm256_min_epi32(eight(_mm256_extracti128_si256(sums, 1)), top);
  // The pack interleaves the halves of lo and hi by lane; swapping the middle two 64-bit parts
  // restores their order.
  const __m256i p16 = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
  return _mm_packus_epi16(_mm256_castsi256_si128(p16), _mm256_extracti128_si256(p16, 1));
}

// Scalar counterpart of boxMeans16 for row tails; size must not be 0. Size 4 over five pixels of
// 255 gives 1275 / 4 = 318, held at 255.
inline unsigned char boxMean(unsigned sum, unsigned size) {
  return static_cast<unsigned char>(std::min(sum / size, 255u));
}

}  // namespace

// Keeps a running sum per column, so the cost of the vertical pass does not grow with the window.
// Each output row turns those sums into means, sums the means over the window and divides again.
// Pixels outside the image count as 0 while the divisor stays size, so borders darken. Size 0
// returns the new image unfiltered, and size 1 reproduces the source.
GrayImage boxFilter(const GrayImage& src, std::uint8_t size) {
  GrayImage out(src.size());
  if (src.empty() || size == 0) return out;
  const int w = src.width();
  const int h = src.height();
  const int r = size / 2;
  const int span = 2 * r + 1;  // an even size covers size + 1 pixels but divides by size
  // Column means first, then row means of those (each truncated, exact in
  // integers). A window holds at most 255 pixels, so sums fit 16 bits.
  const __m256 rcp = _mm256_set1_ps(1.0f / static_cast<float>(size));
  std::vector<std::uint16_t> columns(static_cast<std::size_t>(w), 0);
  // Row of column means with r zeros either side (the window clipped at the
  // border), and room for the doubling steps to read past it.
  const int padded = w + 2 * r;
  std::vector<std::uint16_t> row(static_cast<std::size_t>(padded + 2 * span + 32), 0);
  // The summing loop below works in whole steps of 16, so with w = 7 it writes entries 0..15; the
  // extra 16 make room for that.
  std::vector<std::uint16_t> acc(static_cast<std::size_t>(w + 16), 0);
  // Adds a source row to the column sums or takes it out again. A row is subtracted only after it
  // was added, so the unsigned sums do not fall below zero.
  auto addRow = [&](int y, bool subtract) {
    const unsigned char* in = src.rowChannels(y);
    int x = 0;
    for (; x + 16 <= w; x += 16) {
      const __m256i v =
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x)));
      auto* c = reinterpret_cast<__m256i*>(columns.data() + x);
      const __m256i s = _mm256_loadu_si256(c);
      _mm256_storeu_si256(c, subtract ? _mm256_sub_epi16(s, v) : _mm256_add_epi16(s, v));
    }
    for (; x < w; ++x)
      columns[std::size_t(x)] = static_cast<std::uint16_t>(
          subtract ? columns[std::size_t(x)] - in[x] : columns[std::size_t(x)] + in[x]);
  };
  // Loads rows 0..r - 1; the main loop then adds row r at y = 0, which completes the first window.
  // The minimum covers images with fewer than r rows.
  for (int k = 0; k < std::min(r, h); ++k) addRow(k, false);
  std::uint16_t* mid = row.data() + r;
  for (int y = 0; y < h; ++y) {
    // Adding before subtracting briefly holds one row more than the window, at most 256 * 255 =
    // 65280, which still fits 16 bits. Rows beyond either edge are skipped and so count as 0.
    if (y + r < h) addRow(y + r, false);
    if (y - r - 1 >= 0) addRow(y - r - 1, true);
    int x = 0;
    for (; x + 16 <= w; x += 16)
      _mm256_storeu_si256(
          reinterpret_cast<__m256i*>(mid + x),
          _mm256_cvtepu8_epi16(boxMeans16(
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns.data() + x)), rcp)));
    for (; x < w; ++x) mid[x] = boxMean(columns[std::size_t(x)], size);
    // The doubling for the previous output row left partial sums to the right of the means, and
    // these have to be zero again before summing.
    std::fill(row.begin() + r + w, row.end(), std::uint16_t{0});
    // Sums of `span` neighbours by doubling: cur holds sums of `len` entries;
    // each set bit of span adds one such block to the total.
    std::fill(acc.begin(), acc.end(), std::uint16_t{0});
    // Start of the next block within the window. For span 5, len 1 adds entry i and moves offset
    // to 1, len 2 adds nothing, and len 4 adds the sum of entries i + 1..i + 4. acc[i] then covers
    // row[i..i + 4], centred on mid[i] as r is 2.
    int offset = 0;
    for (int len = 1; len <= span; len *= 2) {
      if (span & len) {
        for (int i = 0; i < w; i += 16) {
          auto* a = reinterpret_cast<__m256i*>(acc.data() + i);
          _mm256_storeu_si256(
              a, _mm256_add_epi16(_mm256_loadu_si256(a),
                                  _mm256_loadu_si256(
                                      reinterpret_cast<const __m256i*>(row.data() + offset + i))));
        }
        offset += len;
      }
      // The highest bit of span has been used, so further doubling would not be read.
      if (2 * len > span) break;
      // In place, forward: each step reads entries ahead of those it writes.
      for (int i = offset; i < padded; i += 16) {
        auto* c = reinterpret_cast<__m256i*>(row.data() + i);
        // Both loads happen before the store. With len below 16 the second load overlaps the
        // entries being written, and it needs their old values.
        _mm256_storeu_si256(
            c, _mm256_add_epi16(
                   _mm256_loadu_si256(c),
                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.data() + i + len))));
      }
    }
    unsigned char* d = out.rowChannels(y);
    x = 0;
    for (; x + 16 <= w; x += 16)
      _mm_storeu_si128(
          reinterpret_cast<__m128i*>(d + x),
          boxMeans16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc.data() + x)), rcp));
    for (; x < w; ++x) d[x] = boxMean(acc[std::size_t(x)], size);
    // The doubling also overwrites part of the left padding, which must be zero when the next
    // row's window reaches past x = 0.
    std::fill(row.begin(), row.begin() + r, std::uint16_t{0});
  }
  return out;
}

// Samples a patch of (2a + 1) x (2b + 1) pixels centred on (x, y) by bilinear interpolation.
// Returns false, with no samples written, when the half sizes are out of range, an image is empty
// or the patch does not fit inside the source.
bool extractSubPixelPatch(const GrayImage& src, GrayImage& patch, std::int32_t a, std::int32_t b,
                          double x, double y) {
  // Half sizes whose patch side would not fit an int are as far outside as
  // negative ones.
  constexpr std::int32_t kMaxHalf = (std::numeric_limits<std::int32_t>::max() - 1) / 2;
  if (a < 0 || b < 0 || a > kMaxHalf || b > kMaxHalf) return false;
  // Resizing comes before the position checks, so a false return from those still leaves the patch
  // at its new size.
  patch.resize(ImageSize{2 * a + 1, 2 * b + 1});
  if (src.empty() || patch.empty()) return false;
  // Maps NaN, infinities and values outside the int range to the smallest int, which the bounds
  // test then refuses. The negated condition matters: comparisons with NaN are false, so NaN fails
  // the inner test and is caught.
  auto toInt = [](double v) {
    const double f = std::floor(v);
    if (!(f >= std::numeric_limits<std::int32_t>::min() &&
          f <= std::numeric_limits<std::int32_t>::max()))
      return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(f);
  };
  // Held in 64 bits so that subtracting a or adding a + 1 cannot overflow near the int limits.
  const std::int64_t ix = toInt(x);
  const std::int64_t iy = toInt(y);
  const std::int64_t w = src.width();
  const std::int64_t h = src.height();
  if (ix - a < 0 || iy - b < 0 || ix - a >= w || iy - b >= h) return false;
  // Interpolation reads one column to the right and one row below the patch, even when the
  // fraction is 0. With w = 10 and a = 1, ix may run from 1 to 7, so x must be at least 1 and
  // below 8.
  if (ix + a + 1 < 0 || ix + a + 1 >= w || iy + b + 1 < 0 || iy + b + 1 >= h) return false;
  const double fx = x - std::floor(x);
  const double fy = y - std::floor(y);
  for (int i = 0; i <= 2 * b; ++i) {
    const unsigned char* q = src.rowChannels(static_cast<int>(iy - b + i));
    const unsigned char* q1 = src.rowChannels(static_cast<int>(iy - b + i + 1));
    unsigned char* d = patch.rowChannels(i);
    for (int j = 0; j <= 2 * a; ++j) {
      const std::int64_t c = ix - a + j;
      // Blends along x in the upper row, then the lower, and then between them along y. Neighbours
      // 10 and 20 at fx = 0.25 give 12.5; with 20 below and fy = 0.5 the result is 16.25, stored
      // as 16. Widening to double first keeps the differences signed and exact.
      const double top = (static_cast<double>(q[c + 1]) - q[c]) * fx + q[c];
      const double bottom = (static_cast<double>(q1[c + 1]) - q1[c]) * fx + q1[c];
      d[j] = static_cast<unsigned char>(static_cast<int>((bottom - top) * fy + top));
    }
  }
  return true;
}

}  // namespace ZEBVision
