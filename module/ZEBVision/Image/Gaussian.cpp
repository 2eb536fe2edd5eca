// Separable Gaussian smoothing of grey images over the interior.

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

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
                                              static_cast<std::uint16_t>(lowTap)));
  }

  // 16 fixed-point sums from a centre vector and the mirrored sums p[1..R],
  // all in 16-bit lanes, by 16-bit multiply-adds over pairs: (c, p1) against
  // (half centre tap, tap), then with a split centre (c, p2) and (p3, 0),
  // without it (p2, p3). Split: the centre tap exceeds 32767 and is applied
  // in two halves. The 32-bit halves come back in unpack order (pixels 0-3,
  // 8-11 and 4-7, 12-15).
  // halves come back in unpack order (pixels 0-3, 8-11 and 4-7, 12-15).
  template <bool Split>
  static void pairedSums(__m256i c, const __m256i (&p)[4], const __m256i (&k)[3], __m256i& lo,
                         __m256i& hi) {
    const __m256i zero = _mm256_setzero_si256();
    lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(c, p[1]), k[0]);
    hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(c, p[1]), k[0]);
    if constexpr (Split) {
      const __m256i second = R >= 2 ? p[2] : zero;
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(c, second), k[1]));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(c, second), k[1]));
      if constexpr (R >= 3) {
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(p[3], zero), k[2]));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(p[3], zero), k[2]));
      }
    } else if constexpr (R >= 2) {
      const __m256i fourth = R >= 3 ? p[3] : zero;
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(p[2], fourth), k[1]));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(p[2], fourth), k[1]));
    }
  }

  template <bool Split>
  void tapPairs(const std::int32_t* kernel, __m256i (&k)[3]) const {
    const std::int32_t* t = kernel + R;
    const int k0a = Split ? t[0] / 2 : t[0], k0b = t[0] - k0a;
    k[0] = tapPair(k0a, t[1]);
    k[1] = Split ? tapPair(k0b, R >= 2 ? t[2] : 0) : tapPair(R >= 2 ? t[2] : 0, R >= 3 ? t[R] : 0);
    k[2] = tapPair(R >= 3 ? t[R] : 0, 0);
  }

  // The ring rows of input rows y - R .. y + R, oldest first.
  static void ringRows(const std::vector<std::uint16_t>& ring, std::size_t stride, int y,
                       const std::uint16_t* (&rows)[N]) {
    for (int j = 0; j < N; ++j)
      rows[j] = ring.data() + stride * static_cast<std::size_t>((y - R + j) % N);
  }

  // Both fixed-point passes row by row: horizontal sums (at most 255, so
  // 16 bits hold them) go to a ring of 2R + 1 rows that stays in the first
  // cache level, and each output row follows as soon as its last input row
  // is in. Packing the halves back restores pixel order without permutes.
  // Row y is written after source row y + R was read, so in place is safe.
  template <bool Split>
  void fixedRing(const GrayImage& src, GrayImage& dst) const {
    const int w = src.width();
    const int h = src.height();
    if (h < N || w < N) return;
    __m256i kx[3], ky[3];
    tapPairs<Split>(fixedKernelX, kx);
    tapPairs<Split>(fixedKernelY, ky);
    const std::size_t stride = static_cast<std::size_t>(w) + 16;
    std::vector<std::uint16_t> ring(stride * N);
    const __m256i half = _mm256_set1_epi32(32768);
    for (int yy = 0; yy < h; ++yy) {
      const unsigned char* s = src.rowChannels(yy);
      std::uint16_t* t = ring.data() + stride * static_cast<std::size_t>(yy % N);
      auto load16 = [&](int at) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at)));
      };
      // 32 columns per step: the bytes widen by unpacking, so each half
      // holds columns 0-7, 16-23 and 8-15, 24-31 and goes to the ring in that
      // order; the vertical pass reads the same blocks and its final pack
      // puts the columns back in order.
      const __m256i zero = _mm256_setzero_si256();
      auto load32 = [&](int at, __m256i& a, __m256i& b) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at));
        a = _mm256_unpacklo_epi8(v, zero);
        b = _mm256_unpackhi_epi8(v, zero);
      };
      auto rowSums = [&](__m256i c, const __m256i(&p)[4], std::uint16_t* out) {
        __m256i lo, hi;
        pairedSums<Split>(c, p, kx, lo, hi);
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(out),
            _mm256_packus_epi32(_mm256_srai_epi32(lo, 16), _mm256_srai_epi32(hi, 16)));
      };
      int x = R;
      for (; x + 32 + R <= w; x += 32) {
        __m256i pa[4] = {}, pb[4] = {}, ca, cb;
        load32(x, ca, cb);
        for (int i = 1; i <= R; ++i) {
          __m256i la, lb, ra, rb;
          load32(x - i, la, lb);
          load32(x + i, ra, rb);
          pa[i] = _mm256_add_epi16(la, ra);
          pb[i] = _mm256_add_epi16(lb, rb);
        }
        rowSums(ca, pa, t + x);
        rowSums(cb, pb, t + x + 16);
      }
      if (x + 16 + R <= w) {
        __m256i p[4] = {};
        for (int i = 1; i <= R; ++i) p[i] = _mm256_add_epi16(load16(x - i), load16(x + i));
        __m256i lo, hi;
        pairedSums<Split>(load16(x), p, kx, lo, hi);
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(t + x),
            _mm256_packus_epi32(_mm256_srai_epi32(lo, 16), _mm256_srai_epi32(hi, 16)));
        x += 16;
      }
      for (; x <= w - 1 - R; ++x) {
        std::int32_t acc = 0;
        for (int i = -R; i <= R; ++i) acc += fixedKernelX[i + R] * s[x + i];
        t[x] = static_cast<std::uint16_t>(acc >> 16);
      }
      if (yy < 2 * R) continue;
      const int y = yy - R;
      const std::uint16_t* rows[N];
      ringRows(ring, stride, y, rows);
      unsigned char* d = dst.rowChannels(y);
      auto load = [&](int j, int at) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[j] + at));
      };
      // 16 outputs in 16-bit lanes, in the order of the ring's block.
      auto columnSums = [&](int at) {
        __m256i p[4] = {};
        for (int i = 1; i <= R; ++i) p[i] = _mm256_add_epi16(load(R - i, at), load(R + i, at));
        __m256i lo, hi;
        pairedSums<Split>(load(R, at), p, ky, lo, hi);
        lo = _mm256_srai_epi32(_mm256_add_epi32(lo, half), 16);
        hi = _mm256_srai_epi32(_mm256_add_epi32(hi, half), 16);
        return _mm256_packus_epi32(lo, hi);
      };
      x = R;
      for (; x + 32 + R <= w; x += 32) {
        const __m256i p8 = _mm256_packus_epi16(columnSums(x), columnSums(x + 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), p8);
      }
      if (x + 16 + R <= w) {
        const __m256i p16 = columnSums(x);
        const __m256i p8 = _mm256_permute4x64_epi64(_mm256_packus_epi16(p16, p16), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), _mm256_castsi256_si128(p8));
        x += 16;
      }
      for (; x <= w - 1 - R; ++x) {
        std::int32_t acc = 0;
        for (int j = -R; j <= R; ++j) acc += fixedKernelY[j + R] * rows[R + j][x];
        d[x] = static_cast<unsigned char>((acc + 32768) >> 16);
      }
    }
  }

  // The end of a block in the phase layout: the result of column x + m + 4j
  // sits in bits 16-23 of lane j of sum[m]; phases 0 and 2 blend into one
  // half of the ring slot, 1 and 3 into the other. With an output row `out`
  // (at column x), its 32 bytes follow from columnSums of each half, merged
  // in column order.
  template <typename ColumnSums>
  static void finishBlock(const __m256i (&sum)[4], std::uint16_t* slot, unsigned char* out,
                          ColumnSums&& columnSums, std::size_t at) {
    const __m256i even = _mm256_blend_epi16(_mm256_srli_epi32(sum[0], 16), sum[2], 0xAA);
    const __m256i odd = _mm256_blend_epi16(_mm256_srli_epi32(sum[1], 16), sum[3], 0xAA);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(slot), even);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(slot + 16), odd);
    if (!out) return;
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(out),
        _mm256_or_si256(columnSums(even, at), _mm256_slli_epi16(columnSums(odd, at + 16), 8)));
  }

  // The 5-tap ring without widening shuffles, for rows of at least 32
  // interior columns. A block of 32 columns is four phases m of eight 32-bit
  // lanes (column x + m + 4j in lane j): masking two unaligned loads gives
  // the words (S[X-2], S[X]) and (S[X-1], S[X+1]), the top byte of the second
  // is S[X+2], and two multiply-adds finish the row sum. Each sum is below
  // 2^24, so its result byte sits in bits 16-23: phases 0 and 2 blend into
  // one vector of words, 1 and 3 into another, and the vertical pass merges
  // its two word results into bytes in column order. The last block overlaps
  // the one before it and keeps its own ring slot.
  template <bool Split>
  void fixedRing5(const GrayImage& src, GrayImage& dst) const requires(N == 5) {
    const int w = src.width();
    const int h = src.height();
    const int blocks = (w - 2 * R + 31) / 32;
    const std::int32_t* kx = fixedKernelX + R;
    const std::int32_t* ky = fixedKernelY + R;
    const int kx0a = Split ? kx[0] / 2 : kx[0];
    const __m256i hOuter = tapPair(kx[2], kx0a);  // (S[X-2] + S[X+2], S[X])
    const __m256i hInner = tapPair(kx[1], kx[1]);
    const __m256i hRest = tapPair(0, kx[0] - kx0a);
    const int ky0a = Split ? ky[0] / 2 : ky[0];
    const __m256i vNear = tapPair(ky0a, ky[1]);  // (c, p1)
    // Without a split the rounding rides on the far pair as 2 * 16384.
    const __m256i vFar = Split ? tapPair(ky[0] - ky0a, ky[2]) : tapPair(ky[2], 16384);
    const __m256i half = _mm256_set1_epi32(32768);
    const __m256i words = _mm256_set1_epi32(0x00ff00ff);
    const __m256i two = _mm256_set1_epi16(2);
    const std::size_t stride = static_cast<std::size_t>(blocks) * 32;
    std::vector<std::uint16_t> ring(stride * N);
    for (int yy = 0; yy < h; ++yy) {
      const unsigned char* s = src.rowChannels(yy);
      std::uint16_t* newest = ring.data() + stride * static_cast<std::size_t>(yy % N);
      // Input rows yy - 4 .. yy - 1; row yy is still in registers.
      const std::uint16_t* rows[N - 1];
      for (int j = 0; j < N - 1; ++j)
        rows[j] = ring.data() + stride * static_cast<std::size_t>((yy + 1 + j) % N);
      unsigned char* d = yy >= 2 * R ? dst.rowChannels(yy - R) : nullptr;
      auto load = [&](int at) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at));
      };
      // 16 results in words, in the order of one half of a ring slot.
      auto columnSums = [&](__m256i bottom, std::size_t at) {
        auto row = [&](int j) {
          return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[j] + at));
        };
        const __m256i c = row(2);
        const __m256i p1 = _mm256_add_epi16(row(1), row(3));
        const __m256i p2 = _mm256_add_epi16(row(0), bottom);
        const __m256i farLo = Split ? _mm256_unpacklo_epi16(c, p2) : _mm256_unpacklo_epi16(p2, two);
        const __m256i farHi = Split ? _mm256_unpackhi_epi16(c, p2) : _mm256_unpackhi_epi16(p2, two);
        __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(c, p1), vNear),
                                      _mm256_madd_epi16(farLo, vFar));
        __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(c, p1), vNear),
                                      _mm256_madd_epi16(farHi, vFar));
        if constexpr (Split) {
          lo = _mm256_add_epi32(lo, half);
          hi = _mm256_add_epi32(hi, half);
        }
        return _mm256_packus_epi32(_mm256_srli_epi32(lo, 16), _mm256_srli_epi32(hi, 16));
      };
      // Each block's output row follows at once from the ring rows above
      // and the new sums. The last block may overlap the one before it.
      auto block = [&](int b, int x) {
        __m256i sum[4];
        for (int m = 0; m < 4; ++m) {
          const __m256i outer = _mm256_and_si256(load(x + m - 2), words);
          const __m256i near = load(x + m - 1);
          const __m256i inner = _mm256_and_si256(near, words);
          const __m256i far = _mm256_srli_epi32(near, 24);
          sum[m] = _mm256_add_epi32(_mm256_madd_epi16(_mm256_add_epi32(outer, far), hOuter),
                                    _mm256_madd_epi16(inner, hInner));
          if constexpr (Split) sum[m] = _mm256_add_epi32(sum[m], _mm256_madd_epi16(outer, hRest));
        }
        finishBlock(sum, newest + 32 * static_cast<std::size_t>(b), d ? d + x : nullptr, columnSums,
                    32 * static_cast<std::size_t>(b));
      };
      for (int b = 0; b + 1 < blocks; ++b) block(b, R + 32 * b);
      block(blocks - 1, w - R - 32);
    }
  }

  // The 3-tap ring without widening shuffles, for rows of at least 32
  // interior columns, in fixedRing5's layout (four phases m of a 32-column
  // block, column x + m + 4j in 32-bit lane j). Phases 0 and 1 load from
  // X - 1: the masked words are (S[X-1], S[X+1]) and the odd bytes
  // (S[X], S[X+2]); phases 2 and 3 load from X - 2 so that no load passes
  // the row's last pixel: (S[X-2], S[X]) and (S[X-1], S[X+1]). A centre tap
  // above 32767 goes in as tap - 65536 and the missing 65536 * S[X] is added
  // as S[X] << 16 (exact modulo 2^32; the true sum is below 2^24). Each
  // block's output row follows at once from the two ring rows above and the
  // new sums still in registers. Output row y is written while source row
  // y + 1 is read, so in place is safe.
  template <bool Split>
  void fixedRing3(const GrayImage& src, GrayImage& dst) const requires(N == 3) {
    const int w = src.width();
    const int h = src.height();
    const int blocks = (w - 2 + 31) / 32;
    const int k0 = Split ? fixedKernelX[1] - 65536 : fixedKernelX[1];
    const __m256i sides = tapPair(fixedKernelX[0], fixedKernelX[0]);
    const __m256i centreLow = tapPair(k0, 0);
    const __m256i centreHigh = tapPair(0, k0);
    const __m256i words = _mm256_set1_epi32(0x00ff00ff);
    const __m256i highWord = _mm256_set1_epi32(static_cast<int>(0xffff0000u));
    const __m256i oddBytes =
        _mm256_setr_epi8(1, -1, 3, -1, 5, -1, 7, -1, 9, -1, 11, -1, 13, -1, 15, -1, 1, -1, 3, -1, 5,
                         -1, 7, -1, 9, -1, 11, -1, 13, -1, 15, -1);
    __m256i ky[3];
    tapPairs<Split>(fixedKernelY, ky);
    const __m256i zero = _mm256_setzero_si256();
    const std::size_t stride = static_cast<std::size_t>(blocks) * 32;
    std::vector<std::uint16_t> ring(stride * N);
    for (int yy = 0; yy < h; ++yy) {
      const unsigned char* s = src.rowChannels(yy);
      std::uint16_t* newest = ring.data() + stride * static_cast<std::size_t>(yy % N);
      const std::uint16_t* top = ring.data() + stride * static_cast<std::size_t>((yy + 1) % N);
      const std::uint16_t* middle = ring.data() + stride * static_cast<std::size_t>((yy + 2) % N);
      unsigned char* d = yy >= 2 ? dst.rowChannels(yy - 1) : nullptr;
      auto load = [&](int at) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + at));
      };
      // 16 results in words, in the order of one half of a ring slot; the
      // rounding is (S >> 15) averaged up with 0.
      auto columnSums = [&](__m256i bottom, std::size_t at) {
        auto row = [&](const std::uint16_t* r) {
          return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + at));
        };
        const __m256i p[4] = {{}, _mm256_add_epi16(row(top), bottom)};
        __m256i lo, hi;
        pairedSums<Split>(row(middle), p, ky, lo, hi);
        return _mm256_avg_epu16(
            _mm256_packus_epi32(_mm256_srli_epi32(lo, 15), _mm256_srli_epi32(hi, 15)), zero);
      };
      // Blocks start every 32 columns from 1; the last one ends at the last
      // interior column and may overlap the one before it.
      auto block = [&](int b, int x) {
        __m256i sum[4];
        for (int m = 0; m < 2; ++m) {
          const __m256i v = load(x + m - 1);
          const __m256i centre = _mm256_shuffle_epi8(v, oddBytes);
          sum[m] = _mm256_add_epi32(_mm256_madd_epi16(_mm256_and_si256(v, words), sides),
                                    _mm256_madd_epi16(centre, centreLow));
          if constexpr (Split) sum[m] = _mm256_add_epi32(sum[m], _mm256_slli_epi32(centre, 16));
        }
        for (int m = 2; m < 4; ++m) {
          const __m256i v = load(x + m - 2);
          const __m256i outer = _mm256_and_si256(v, words);
          sum[m] = _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(v, oddBytes), sides),
                                    _mm256_madd_epi16(outer, centreHigh));
          if constexpr (Split) sum[m] = _mm256_add_epi32(sum[m], _mm256_and_si256(outer, highWord));
        }
        finishBlock(sum, newest + 32 * static_cast<std::size_t>(b), d ? d + x : nullptr, columnSums,
                    32 * static_cast<std::size_t>(b));
      };
      for (int b = 0; b + 1 < blocks; ++b) block(b, 1 + 32 * b);
      block(blocks - 1, w - 1 - 32);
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
    // Rows of at least 32 interior columns take the sizes' own rings.
    if constexpr (N != 7) {
      if (fixedPoint && madd16() && source.width() >= 32 + 2 * R && h >= N) {
        const bool split = fixedKernelX[R] > 32767;
        if constexpr (N == 3)
          split ? fixedRing3<true>(source, output) : fixedRing3<false>(source, output);
        else
          split ? fixedRing5<true>(source, output) : fixedRing5<false>(source, output);
        return;
      }
    }
    if (fixedPoint && madd16()) {
      // The ring needs no image-sized temporary.
      if (fixedKernelX[R] > 32767)
        fixedRing<true>(source, output);
      else
        fixedRing<false>(source, output);
    } else if (fixedPoint) {
      Image<Pixel<int, 1>> temp;
      if (useBuffers && buffers) {
        buffers->fixedTemp.resize(source.size());
        temp = buffers->fixedTemp;
      } else {
        fixedTemp.resize(source.size());
        temp = fixedTemp;
      }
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
