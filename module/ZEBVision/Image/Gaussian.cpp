// Separable Gaussian smoothing of grey images over the interior.

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "ZEBVision/Image/ImageOP.h"
#include "config/Logger.h"

namespace ZEBVision {
namespace {

// Normalised taps for offsets -R..R. A sigma so small that every tap
// underflows (0 among them) would divide 0 by 0, and one that is not finite
// gives no weights: those get the identity kernel and false.
template <int R>
bool makeKernel(double* taps, double sigma) {
  constexpr int N = 2 * R + 1;
  const double a = (sigma + sigma) * sigma;
  double sum = 0.0;
  for (int i = -R; i <= R; ++i) {
    taps[i + R] = std::exp(-static_cast<double>(i * i + R * R) / a) / (a * std::numbers::pi);
    sum += taps[i + R];
  }
  if (!(sum > 0.0) || !std::isfinite(sum)) {
    for (int i = 0; i < N; ++i) taps[i] = i == R ? 1.0 : 0.0;
    return false;
  }
  for (int i = 0; i < N; ++i) taps[i] /= sum;
  return true;
}

}  // namespace

// State of one filter call; the same taps serve both passes.
template <int N>
struct GaussianFilter {
  static constexpr int R = (N - 1) / 2;

  bool fixedPoint = false;
  double kernelX[N] = {};
  double kernelY[N] = {};
  std::int32_t fixedKernelX[N] = {};
  std::int32_t fixedKernelY[N] = {};
  Image<Pixel<int, 1>> fixedTemp;
  Image<Pixel<double, 1>> floatTemp;
  GrayImage output;

  ~GaussianFilter() {
    output = GrayImage();
    floatTemp = Image<Pixel<double, 1>>();
    fixedTemp = Image<Pixel<int, 1>>();
  }

  void setKernel(double sigma, bool fixed) {
    fixedPoint = fixed;
    makeKernel<R>(kernelX, sigma);
    for (int i = 0; i < N; ++i) kernelY[i] = kernelX[i];
    if (fixed)
      for (int i = 0; i < N; ++i)
        fixedKernelX[i] = fixedKernelY[i] = static_cast<std::int32_t>(kernelX[i] * 65536.0);
  }

  // The 16-bit multiply-add paths need every tap to fit a signed 16-bit
  // lane; the centre tap is split in two halves for that. Only the degenerate
  // identity kernel (centre 65536) misses this.
  bool madd16() const { return fixedKernelX[R] <= 65534; }
  __m256i tapPair(int lowTap, int highTap) const {
    return _mm256_set1_epi32(static_cast<int>((static_cast<std::uint32_t>(highTap) << 16) |
                                              static_cast<std::uint32_t>(lowTap)));
  }

  // Fixed point, horizontal, 16 outputs per step with 16-bit multiply-adds:
  // pairs (centre, mirrored sum) against (half centre tap, tap).
  // Split: the centre tap exceeds 32767 and is applied in two halves; a
  // 3-tap kernel without that needs only one multiply-add per output.
  template <bool Split>
  void horizontalFixed16(const GrayImage& src, Image<Pixel<int, 1>>& temp, int y0, int y1) const {
    const int w = src.width();
    const std::int32_t* k = fixedKernelX + R;
    const int k0a = Split ? k[0] / 2 : k[0], k0b = k[0] - k0a;
    // Pairs: (c, p1)(k0a, k1), then with a split centre (c, p2)(k0b, k2) and
    // (p3, 0)(k3, 0); without it (p2, p3)(k2, k3).
    const __m256i ka = tapPair(k0a, k[1]);
    const __m256i kb =
        Split ? tapPair(k0b, R >= 2 ? k[2] : 0) : tapPair(R >= 2 ? k[2] : 0, R >= 3 ? k[R] : 0);
    const __m256i kc = tapPair(R >= 3 ? k[R] : 0, 0);
    const __m256i zero = _mm256_setzero_si256();
    for (int y = y0; y < y1; ++y) {
      const unsigned char* s = src.rowChannels(y);
      int* t = temp.rowChannels(y);
      auto load16 = [&](int at) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at)));
      };
      int x = R;
      for (; x + 16 + R <= w; x += 16) {
        const __m256i c = load16(x);
        __m256i p[4];
        for (int i = 1; i <= R; ++i) p[i] = _mm256_add_epi16(load16(x - i), load16(x + i));
        __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(c, p[1]), ka);
        __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(c, p[1]), ka);
        if constexpr (Split) {
          const __m256i second = R >= 2 ? p[2] : zero;
          lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(c, second), kb));
          hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(c, second), kb));
          if constexpr (R >= 3) {
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(p[3], zero), kc));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(p[3], zero), kc));
          }
        } else if constexpr (R >= 2) {
          const __m256i fourth = R >= 3 ? p[3] : zero;
          lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(p[2], fourth), kb));
          hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(p[2], fourth), kb));
        }
        lo = _mm256_srai_epi32(lo, 16);
        hi = _mm256_srai_epi32(hi, 16);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + x),
                            _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + x + 8),
                            _mm256_permute2x128_si256(lo, hi, 0x31));
      }
      for (; x <= w - 1 - R; ++x) {
        std::int32_t acc = 0;
        for (int i = -R; i <= R; ++i) acc += fixedKernelX[i + R] * s[x + i];
        t[x] = acc >> 16;
      }
    }
  }

  // Fixed point, vertical, with 16-bit multiply-adds: temporaries never
  // exceed 255, so a centre value and a mirrored sum share one 32-bit lane.
  template <bool Split>
  void verticalFixed16(const Image<Pixel<int, 1>>& temp, GrayImage& dst, int y0, int y1) const {
    const int w = temp.width();
    const int h = temp.height();
    const std::int32_t* k = fixedKernelY + R;
    const int k0a = Split ? k[0] / 2 : k[0], k0b = k[0] - k0a;
    const __m256i ka = tapPair(k0a, k[1]);
    const __m256i kb =
        Split ? tapPair(k0b, R >= 2 ? k[2] : 0) : tapPair(R >= 2 ? k[2] : 0, R >= 3 ? k[R] : 0);
    const __m256i kc = tapPair(R >= 3 ? k[R] : 0, 0);
    const __m256i half = _mm256_set1_epi32(32768);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int y = std::max(R, y0); y < std::min(h - R, y1); ++y) {
      const int* rows[N];
      for (int j = 0; j < N; ++j) rows[j] = temp.rowChannels(y - R + j);
      unsigned char* d = dst.rowChannels(y);
      auto load = [&](int j, int x) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[j] + x));
      };
      auto eight = [&](int x) {
        const __m256i c = load(R, x);
        const __m256i p1 = _mm256_add_epi32(load(R - 1, x), load(R + 1, x));
        __m256i acc = _mm256_add_epi32(
            half, _mm256_madd_epi16(_mm256_or_si256(c, _mm256_slli_epi32(p1, 16)), ka));
        if constexpr (Split) {
          if constexpr (R >= 2) {
            const __m256i p2 = _mm256_add_epi32(load(R - 2, x), load(R + 2, x));
            acc = _mm256_add_epi32(
                acc, _mm256_madd_epi16(_mm256_or_si256(c, _mm256_slli_epi32(p2, 16)), kb));
          } else {
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(c, kb));
          }
          if constexpr (R >= 3) {
            const __m256i p3 = _mm256_add_epi32(load(0, x), load(2 * R, x));
            acc = _mm256_add_epi32(acc, _mm256_madd_epi16(p3, kc));
          }
        } else if constexpr (R >= 2) {
          __m256i pair = _mm256_add_epi32(load(R - 2, x), load(R + 2, x));
          if constexpr (R >= 3)
            pair = _mm256_or_si256(
                pair, _mm256_slli_epi32(_mm256_add_epi32(load(0, x), load(2 * R, x)), 16));
          acc = _mm256_add_epi32(acc, _mm256_madd_epi16(pair, kb));
        }
        return _mm256_srai_epi32(acc, 16);
      };
      int x = R;
      for (; x + 16 + R <= w; x += 16) {
        const __m256i p16 = _mm256_packus_epi32(eight(x), eight(x + 8));
        const __m256i p8 = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(p16, p16), order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm256_castsi256_si128(p8));
      }
      for (; x <= w - 1 - R; ++x) {
        std::int32_t acc = 0;
        for (int j = -R; j <= R; ++j) acc += fixedKernelY[j + R] * rows[R + j][x];
        d[x] = static_cast<unsigned char>((acc + 32768) >> 16);
      }
    }
  }

  // Fixed point, horizontal: T = (sum k * S) >> 16. The taps are symmetric,
  // so mirrored pixels are added before the multiply (exact in integers).
  void horizontalFixed(const GrayImage& src, Image<Pixel<int, 1>>& temp, int y0, int y1) const {
    const int w = src.width();
    __m256i k[R + 1];
    for (int i = 0; i <= R; ++i) k[i] = _mm256_set1_epi32(fixedKernelX[R + i]);
    for (int y = y0; y < y1; ++y) {
      const unsigned char* s = src.rowChannels(y);
      int* t = temp.rowChannels(y);
      int x = R;
      auto load8 = [&](int at) {
        return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + at)));
      };
      for (; x + 8 + R <= w; x += 8) {
        __m256i acc = _mm256_mullo_epi32(load8(x), k[0]);
        for (int i = 1; i <= R; ++i)
          acc = _mm256_add_epi32(
              acc, _mm256_mullo_epi32(_mm256_add_epi32(load8(x - i), load8(x + i)), k[i]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + x), _mm256_srai_epi32(acc, 16));
      }
      for (; x <= w - 1 - R; ++x) {
        std::int32_t acc = 0;
        for (int i = -R; i <= R; ++i) acc += fixedKernelX[i + R] * s[x + i];
        t[x] = acc >> 16;
      }
    }
  }

  // Fixed point, vertical: D = (sum k * T + 32768) >> 16.
  void verticalFixed(const Image<Pixel<int, 1>>& temp, GrayImage& dst, int y0, int y1) const {
    const int w = temp.width();
    const int h = temp.height();
    __m256i k[R + 1];
    for (int i = 0; i <= R; ++i) k[i] = _mm256_set1_epi32(fixedKernelY[R + i]);
    const __m256i half = _mm256_set1_epi32(32768);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int y = std::max(R, y0); y < std::min(h - R, y1); ++y) {
      const int* rows[N];
      for (int j = 0; j < N; ++j) rows[j] = temp.rowChannels(y - R + j);
      unsigned char* d = dst.rowChannels(y);
      auto load = [&](int j, int x) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[j] + x));
      };
      auto eight = [&](int x) {
        __m256i acc = _mm256_add_epi32(_mm256_mullo_epi32(load(R, x), k[0]), half);
        for (int i = 1; i <= R; ++i)
          acc = _mm256_add_epi32(
              acc, _mm256_mullo_epi32(_mm256_add_epi32(load(R - i, x), load(R + i, x)), k[i]));
        return _mm256_srai_epi32(acc, 16);
      };
      int x = R;
      for (; x + 16 + R <= w; x += 16) {
        const __m256i p16 = _mm256_packus_epi32(eight(x), eight(x + 8));
        const __m256i p8 = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(p16, p16), order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm256_castsi256_si128(p8));
      }
      for (; x <= w - 1 - R; ++x) {
        std::int32_t acc = 0;
        for (int j = -R; j <= R; ++j) acc += fixedKernelY[j + R] * rows[R + j][x];
        d[x] = static_cast<unsigned char>((acc + 32768) >> 16);
      }
    }
  }

  // Floating point, horizontal: products added in order of increasing offset.
  void horizontalFloat(const GrayImage& src, Image<Pixel<double, 1>>& temp, int y0, int y1) const {
    const int w = src.width();
    __m256d k[N];
    for (int i = 0; i < N; ++i) k[i] = _mm256_set1_pd(kernelX[i]);
    for (int y = y0; y < y1; ++y) {
      const unsigned char* s = src.rowChannels(y);
      double* t = temp.rowChannels(y);
      int x = R;
      for (; x + 4 + R <= w; x += 4) {
        __m256d acc = _mm256_setzero_pd();
        for (int i = 0; i < N; ++i) {
          std::int32_t four;
          std::memcpy(&four, s + x - R + i, 4);
          const __m256d v = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(four)));
          acc = _mm256_add_pd(acc, _mm256_mul_pd(k[i], v));
        }
        _mm256_storeu_pd(t + x, acc);
      }
      for (; x <= w - 1 - R; ++x) {
        double acc = 0.0;
        for (int i = 0; i < N; ++i) acc += kernelX[i] * s[x - R + i];
        t[x] = acc;
      }
    }
  }

  // Floating point, vertical: the double sum truncated toward zero.
  void verticalFloat(const Image<Pixel<double, 1>>& temp, GrayImage& dst, int y0, int y1) const {
    const int w = temp.width();
    const int h = temp.height();
    __m256d k[N];
    for (int i = 0; i < N; ++i) k[i] = _mm256_set1_pd(kernelY[i]);
    for (int y = std::max(R, y0); y < std::min(h - R, y1); ++y) {
      const double* rows[N];
      for (int j = 0; j < N; ++j) rows[j] = temp.rowChannels(y - R + j);
      unsigned char* d = dst.rowChannels(y);
      auto four = [&](int x) {
        __m256d acc = _mm256_setzero_pd();
        for (int j = 0; j < N; ++j)
          acc = _mm256_add_pd(acc, _mm256_mul_pd(k[j], _mm256_loadu_pd(rows[j] + x)));
        return _mm256_cvttpd_epi32(acc);
      };
      int x = R;
      for (; x + 8 + R <= w; x += 8) {
        const __m128i a = four(x);
        const __m128i b = four(x + 4);
        const __m128i p = _mm_packus_epi16(_mm_packus_epi32(a, b), _mm_setzero_si128());
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + x), p);
      }
      for (; x <= w - 1 - R; ++x) {
        double acc = 0.0;
        for (int j = 0; j < N; ++j) acc += kernelY[j] * rows[j][x];
        d[x] = static_cast<unsigned char>(static_cast<int>(acc));
      }
    }
  }

  void run(const GrayImage& source, GrayImage& destination, ConvolutionBuffers* buffers,
           bool useBuffers) {
    if (destination.width() != source.width() || destination.height() != source.height())
      destination.resize(source.size());
    output = destination;
    // Row strips keep the temporary rows in cache between the passes. The
    // vertical pass writes row y only after the horizontal pass has read
    // every source row it needs (up to y + r), so in-place use is safe.
    const int h = source.height();
    auto strips = [&](auto&& horizontal, auto&& vertical) {
      constexpr int kStrip = 8;
      for (int y0 = 0; y0 < h; y0 += kStrip) {
        const int y1 = std::min(h, y0 + kStrip);
        horizontal(y0, y1);
        vertical(y0 - R, y1 == h ? h : y1 - R);
      }
    };
    if (fixedPoint) {
      Image<Pixel<int, 1>> temp;
      if (useBuffers && buffers) {
        buffers->fixedTemp.resize(source.size());
        temp = buffers->fixedTemp;
      } else {
        fixedTemp.resize(source.size());
        temp = fixedTemp;
      }
      if (madd16() && fixedKernelX[R] > 32767)
        strips([&](int a, int b) { horizontalFixed16<true>(source, temp, a, b); },
               [&](int a, int b) { verticalFixed16<true>(temp, output, a, b); });
      else if (madd16())
        strips([&](int a, int b) { horizontalFixed16<false>(source, temp, a, b); },
               [&](int a, int b) { verticalFixed16<false>(temp, output, a, b); });
      else
        strips([&](int a, int b) { horizontalFixed(source, temp, a, b); },
               [&](int a, int b) { verticalFixed(temp, output, a, b); });
    } else {
      Image<Pixel<double, 1>> temp;
      if (useBuffers && buffers) {
        buffers->floatTemp.resize(source.size());
        temp = buffers->floatTemp;
      } else {
        floatTemp.resize(source.size());
        temp = floatTemp;
      }
      strips([&](int a, int b) { horizontalFloat(source, temp, a, b); },
             [&](int a, int b) { verticalFloat(temp, output, a, b); });
    }
  }
};

void gaussianKernel5(double (&taps)[5], double sigma) { makeKernel<2>(taps, sigma); }

bool isBlurringGaussianSigma(int kernelSize, double sigma) {
  double taps[7];
  switch (kernelSize) {
    case 3:
      return makeKernel<1>(taps, sigma);
    case 5:
      return makeKernel<2>(taps, sigma);
    case 7:
      return makeKernel<3>(taps, sigma);
    default:
      return false;
  }
}
void makeGaussianKernel7(double (&taps)[7], double sigma) { makeKernel<3>(taps, sigma); }

namespace {
template <int N>
void blurWith(const GrayImage& source, GrayImage& destination, bool fixedPoint,
              ConvolutionBuffers* buffers, bool useBuffers, double sigma) {
  GaussianFilter<N> filter;
  filter.setKernel(sigma, fixedPoint);
  if (source.empty()) {
    logMessage(5, "Convolution filter: Input image is empty.");
    return;
  }
  filter.run(source, destination, buffers, useBuffers);
}
}  // namespace

void gaussianBlurFilter(const GrayImage& source, GrayImage& destination, int kernelSize,
                        bool fixedPoint, ConvolutionBuffers* buffers, bool useBuffers,
                        double sigma) {
  switch (kernelSize) {
    case 3:
      blurWith<3>(source, destination, fixedPoint, buffers, useBuffers, sigma);
      break;
    case 5:
      blurWith<5>(source, destination, fixedPoint, buffers, useBuffers, sigma);
      break;
    case 7:
      blurWith<7>(source, destination, fixedPoint, buffers, useBuffers, sigma);
      break;
    default:
      log(5, "Gaussian kernel size {} not supported!", kernelSize);
      break;
  }
}

}  // namespace ZEBVision
