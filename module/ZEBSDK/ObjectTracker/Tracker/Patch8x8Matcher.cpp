#include "ZEBSDK/ObjectTracker/Tracker/Patch8x8Matcher.h"

#include <immintrin.h>

#include <climits>
#include <cmath>

#include "config/Profiler.h"

namespace ZEBSDK {
namespace {

// Integer part of a finite value inside the int32 range; false otherwise.
bool toInt(double v, std::int64_t& out) {
  if (!(v > -2147483648.0 && v < 2147483648.0)) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

// Two 8-pixel rows widened to 16 words: 16-bit multiply-adds take two rows a
// step, and their pair sums (at most 2 * 255^2) stay far inside 32 bits.
inline __m256i rowPair(const std::uint8_t* p, std::int32_t stride) {
  const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride));
  return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(a, b));
}

struct TemplateRows {
  __m256i pairs[4];
  explicit TemplateRows(const std::uint8_t* patch) {
    for (int k = 0; k < 4; ++k) pairs[k] = rowPair(patch + 16 * k, 8);
  }
};

// Lanes of each of three vectors summed: {sum a, sum b, sum c, sum c}.
inline __m128i horizontalSums(__m256i a, __m256i b, __m256i c) {
  const __m256i ab = _mm256_hadd_epi32(a, b);
  const __m256i cc = _mm256_hadd_epi32(c, c);
  const __m256i all = _mm256_hadd_epi32(ab, cc);
  return _mm_add_epi32(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1));
}

struct WindowSums {
  std::uint32_t product;  // template x image
  std::uint32_t sum;
  std::uint32_t squares;
};

// The template product and the window's sum and sum of squares, in one pass,
// over pixels already widened to 16 bits (`stride` words a row): each step
// takes eight words of two rows straight from memory.
inline WindowSums windowSums(const TemplateRows& t, const std::int16_t* window,
                             std::int32_t stride) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i product = _mm256_setzero_si256(), sum = product, squares = product;
  for (int k = 0; k < 4; ++k) {
    const std::int16_t* row = window + 2 * k * stride;
    const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(row + stride),
                                          reinterpret_cast<const __m128i*>(row));
    product = _mm256_add_epi32(product, _mm256_madd_epi16(t.pairs[k], v));
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(v, ones));
    squares = _mm256_add_epi32(squares, _mm256_madd_epi16(v, v));
  }
  const __m128i s = horizontalSums(product, sum, squares);
  return {static_cast<std::uint32_t>(_mm_cvtsi128_si32(s)),
          static_cast<std::uint32_t>(_mm_extract_epi32(s, 1)),
          static_cast<std::uint32_t>(_mm_extract_epi32(s, 2))};
}

// Rows of n >= 8 bytes from `image` (`imageStride` bytes a row) widened to
// 16 bits, `stride` words a row. The last eight bytes of a row may be widened
// twice; nothing past a row is read.
void widenWindow(const std::uint8_t* image, std::int32_t imageStride, int n, std::int16_t* out,
                 std::int32_t stride) {
  const auto widen8 = [](const std::uint8_t* src, std::int16_t* dst) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src))));
  };
  for (int y = 0; y < n; ++y) {
    const std::uint8_t* src = image + static_cast<std::ptrdiff_t>(y) * imageStride;
    std::int16_t* dst = out + static_cast<std::ptrdiff_t>(y) * stride;
    int x = 0;
    for (; x + 16 <= n; x += 16)
      _mm256_storeu_si256(
          reinterpret_cast<__m256i*>(dst + x),
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x))));
    for (; x + 8 <= n; x += 8) widen8(src + x, dst + x);
    if (x < n) widen8(src + n - 8, dst + n - 8);
  }
}

// Truncation of four positions (inside the int32 range) to 32-bit lanes.
inline __m256i truncate8(const double* v) {
  return _mm256_setr_m128i(_mm256_cvttpd_epi32(_mm256_load_pd(v)),
                           _mm256_cvttpd_epi32(_mm256_load_pd(v + 4)));
}

inline __m256i fraction8(const double* v) {
  const __m256d scale = _mm256_set1_pd(32768.0);
  return _mm256_and_si256(
      _mm256_setr_m128i(_mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_load_pd(v), scale)),
                        _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_load_pd(v + 4), scale))),
      _mm256_set1_epi32(0x7fff));
}

// Lanes whose position lies in [0, n - 1), all bits set.
inline __m256i inside8(const double* v, double limit) {
  const __m256d zero = _mm256_setzero_pd(), top = _mm256_set1_pd(limit);
  __m256d m[2];
  for (int k = 0; k < 2; ++k) {
    const __m256d x = _mm256_load_pd(v + 4 * k);
    m[k] = _mm256_and_pd(_mm256_cmp_pd(x, zero, _CMP_GE_OQ), _mm256_cmp_pd(x, top, _CMP_LT_OQ));
  }
  // Each 64-bit mask to 32 bits: take the even dwords in order.
  const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m256i lo = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(m[0]), even);
  const __m256i hi = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(m[1]), even);
  return _mm256_permute2x128_si256(lo, hi, 0x20);
}

// 15-bit fixed-point bilinear samples at 64 positions, eight per step; a
// sample whose position lies outside [0, w - 1) x [0, h - 1) leaves its
// output byte as it was. The images' 32-bit offsets must not overflow.
void samplePatchRows(std::uint8_t* out, const std::uint8_t* img, std::int32_t W, double w, double h,
                     const double* xs, const double* ys) {
  const __m256i one = _mm256_set1_epi32(32768), byte = _mm256_set1_epi32(0xff);
  for (int r = 0; r < 8; ++r) {
    const double* px = xs + 8 * r;
    const double* py = ys + 8 * r;
    const __m256i inside = _mm256_and_si256(inside8(px, w - 1.0), inside8(py, h - 1.0));
    // Outside lanes read pixel 0 and are dropped below.
    const __m256i offset = _mm256_and_si256(
        inside,
        _mm256_add_epi32(truncate8(px), _mm256_mullo_epi32(truncate8(py), _mm256_set1_epi32(W))));
    const __m256i fx = fraction8(px), fy = fraction8(py);
    const __m256i gx = _mm256_sub_epi32(one, fx), gy = _mm256_sub_epi32(one, fy);
    const __m256i w00 = _mm256_srli_epi32(_mm256_mullo_epi32(gx, gy), 15);
    const __m256i w10 = _mm256_srli_epi32(_mm256_mullo_epi32(gy, fx), 15);
    const __m256i w11 = _mm256_srli_epi32(_mm256_mullo_epi32(fx, fy), 15);
    const __m256i w01 = _mm256_srli_epi32(_mm256_mullo_epi32(fy, gx), 15);
    // Four bytes from the pixel, and four ending at the one right of the
    // pixel below: neither read leaves the image.
    const __m256i top = _mm256_i32gather_epi32(reinterpret_cast<const int*>(img), offset, 1);
    const __m256i bottom =
        _mm256_i32gather_epi32(reinterpret_cast<const int*>(img + W - 2), offset, 1);
    __m256i v = _mm256_mullo_epi32(w00, _mm256_and_si256(top, byte));
    v = _mm256_add_epi32(
        v, _mm256_mullo_epi32(w10, _mm256_and_si256(_mm256_srli_epi32(top, 8), byte)));
    v = _mm256_add_epi32(v, _mm256_mullo_epi32(w11, _mm256_srli_epi32(bottom, 24)));
    v = _mm256_add_epi32(
        v, _mm256_mullo_epi32(w01, _mm256_and_si256(_mm256_srli_epi32(bottom, 16), byte)));
    v = _mm256_srli_epi32(v, 15);
    // Kept bytes of the old row where a sample was dropped.
    const __m256i old =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(out + 8 * r)));
    v = _mm256_blendv_epi8(old, v, inside);
    const __m128i words =
        _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * r), _mm_packus_epi16(words, words));
  }
}

}  // namespace

SearchDisc::SearchDisc(std::uint8_t r) : radius(static_cast<std::int8_t>(r)) {
  const int R = r;
  rows.reserve(static_cast<std::size_t>(2 * R + 1));
  for (int dy = -R; dy <= R; ++dy) {
    std::pair<std::int32_t, std::int32_t> row{INT32_MAX, INT32_MAX};
    for (int dx = -R; dx <= R; ++dx) {
      if (dx * dx + dy * dy > R * R) continue;
      if (row.first == INT32_MAX) row.first = dx;
      row.second = dx;
    }
    rows.push_back(row);
  }
}

std::uint32_t patchProduct8x8(const std::uint8_t* patch, const std::uint8_t* image,
                              std::int32_t stride) {
  alignas(32) std::int16_t window[8 * 8];
  widenWindow(image, stride, 8, window, 8);
  return windowSums(TemplateRows(patch), window, 8).product;
}

bool extractWarpedPatch8x8(std::uint8_t* out, const ZEBVision::GrayImage& reference,
                           const PatchWarp& warp) {
  if (reference.empty() || reference.data() == nullptr) return false;
  const double w = reference.width(), h = reference.height();
  const auto& sx = warp.stepX;
  const auto& sy = warp.stepY;
  const auto& c = warp.centre;
  // Corner test in double: trunc(v) lies in (0, n - 1) exactly when
  // 1 <= v < n - 1, and NaN fails both comparisons.
  static constexpr int kCorners[4][2] = {{-4, 4}, {4, 4}, {4, -4}, {-4, -4}};
  for (const auto& k : kCorners) {
    const double x = c[0] + k[0] * sx[0] + k[1] * sy[0];
    const double y = c[1] + k[0] * sx[1] + k[1] * sy[1];
    if (!(x >= 1.0 && x < w - 1.0 && y >= 1.0 && y < h - 1.0)) return false;
  }
  // The sample positions accumulate step by step in the same order for
  // every image, so that a patch never depends on how it is sampled.
  alignas(32) double xs[64], ys[64];
  {
    const __m128d stepX = _mm_setr_pd(sx[0], sx[1]);
    const __m128d nextRow = _mm_setr_pd(sy[0] - 8.0 * sx[0], sy[1] - 8.0 * sx[1]);
    __m128d p =
        _mm_setr_pd((-4.0 * sx[0] + c[0]) + (-4.0 * sy[0]), (-4.0 * sx[1] + c[1]) + (-4.0 * sy[1]));
    for (int r = 0; r < 8; ++r) {
      for (int col = 0; col < 8; ++col) {
        _mm_storel_pd(xs + 8 * r + col, p);
        _mm_storeh_pd(ys + 8 * r + col, p);
        p = _mm_add_pd(p, stepX);
      }
      p = _mm_add_pd(p, nextRow);
    }
  }
  const std::uint8_t* img = reference.bytes();
  const std::int64_t W = reference.width();
  // 32-bit lanes hold the fixed-point positions and the pixel offsets.
  if (w < 65536.0 && h < 65536.0 && W * reference.height() < (std::int64_t{1} << 31)) {
    samplePatchRows(out, img, static_cast<std::int32_t>(W), w, h, xs, ys);
    return true;
  }
  for (int k = 0; k < 64; ++k) {
    const double px = xs[k], py = ys[k];
    // Accumulated positions may drift past the corners by rounding only.
    if (!(px >= 0.0 && py >= 0.0 && px < w - 1.0 && py < h - 1.0)) continue;
    const std::int64_t xi = static_cast<std::int64_t>(px);
    const std::int64_t yi = static_cast<std::int64_t>(py);
    const std::uint32_t fx =
        static_cast<std::uint32_t>(static_cast<std::int64_t>(px * 32768.0) & 0x7fff);
    const std::uint32_t fy =
        static_cast<std::uint32_t>(static_cast<std::int64_t>(py * 32768.0) & 0x7fff);
    const std::uint32_t w00 = ((32768u - fx) * (32768u - fy)) >> 15;
    const std::uint32_t w10 = ((32768u - fy) * fx) >> 15;
    const std::uint32_t w11 = (fx * fy) >> 15;
    const std::uint32_t w01 = (fy * (32768u - fx)) >> 15;
    const std::uint8_t* q = img + xi + yi * W;
    out[k] =
        static_cast<std::uint8_t>((w00 * q[0] + w10 * q[1] + w11 * q[W + 1] + w01 * q[W]) >> 15);
  }
  return true;
}

std::size_t referenceLevelForDeterminant(double determinant,
                                         const std::vector<double>& squaredScales) {
  const std::size_t n = squaredScales.size();
  if (n == 0 || determinant > squaredScales[0]) return 0;
  if (determinant < squaredScales[n - 1]) return n - 1;
  std::size_t best = 0;
  double bestDistance = std::abs(determinant - squaredScales[0]);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double distance = std::abs(determinant - squaredScales[i]);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = i;
    }
  }
  return best;
}

void Patch8x8Matcher::setSearchRadius(std::uint8_t r) {
  radiusX = radiusY = r;
  patchExtentX = patchExtentY = 7;
  mWindowSize = 2 * r + 9;
  mWindow.assign(static_cast<std::size_t>(mWindowSize * mWindowSize), 0);
  disc = std::make_unique<SearchDisc>(r);
}

PatchMatch Patch8x8Matcher::run(const std::uint8_t* patch, const ZEBVision::GrayImage& image,
                                const std::pair<double, double>& predicted,
                                std::int64_t minVariance) {
  ZEB_PROFILE_BLOCK("patch8x8.run");
  PatchMatch fail;
  if (!disc || image.empty() || image.data() == nullptr) return fail;
  std::int64_t xi = 0, yi = 0;
  if (!toInt(predicted.first + 0.5, xi) || !toInt(predicted.second + 0.5, yi)) return fail;
  const std::int64_t r = radiusX;
  const std::int64_t x0 = xi - r - 4, x1 = xi + r + 4, y0 = yi - r - 4, y1 = yi + r + 4;
  if (x0 < 0 || x1 >= image.width() || y0 < 0 || y1 >= image.height()) return fail;

  std::uint64_t St = 0, Stt = 0;
  for (int k = 0; k < 64; ++k) {
    St += patch[k];
    Stt += static_cast<std::uint64_t>(patch[k]) * patch[k];
  }
  const std::uint64_t Vt = (64 * Stt - St * St) >> 12;
  if (Vt == 0) return fail;  // a flat template correlates with nothing
  const TemplateRows rows(patch);

  const std::int32_t stride = image.rowPixels();
  const std::int32_t n = mWindowSize;
  widenWindow(image.bytes() + x0 + y0 * stride, stride, n, mWindow.data(), n);
  __int128 bestP = 0, bestVar = 1;
  std::int32_t bestDx = 0, bestDy = 0;
  const int R = static_cast<int>(r);
  for (int i = 0; i <= 2 * R; ++i) {
    const auto [first, last] = disc->rows[static_cast<std::size_t>(i)];
    if (first == INT32_MAX) continue;
    const std::int16_t* rowStart = mWindow.data() + static_cast<std::ptrdiff_t>(i) * n;
    for (int dx = first; dx <= last; ++dx) {
      const WindowSums w = windowSums(rows, rowStart + R + dx, n);
      const std::int64_t SI = w.sum;
      const std::int64_t P =
          64 * static_cast<std::int64_t>(w.product) - static_cast<std::int64_t>(St) * SI;
      if (P <= 0) continue;
      const std::int64_t V = (64 * static_cast<std::int64_t>(w.squares) - SI * SI) >> 12;
      // V = 0 would win every comparison and divide the score by zero.
      if (V < minVariance || V <= 0) continue;
      // 128-bit: P^2 alone nears 2^56 on high-contrast patches.
      const __int128 p = P;
      if (p * p * bestVar > bestP * bestP * V) {
        bestP = P;
        bestVar = V;
        bestDx = dx;
        bestDy = i - R;
      }
    }
  }
  if (bestP == 0) return fail;
  const std::int64_t bp = static_cast<std::int64_t>(bestP);
  const std::uint64_t denom = Vt * static_cast<std::uint64_t>(static_cast<std::int64_t>(bestVar));
  PatchMatch m;
  m.x = static_cast<std::int32_t>(xi + bestDx);
  m.y = static_cast<std::int32_t>(yi + bestDy);
  m.score = static_cast<double>(bp >> 12) / std::sqrt(static_cast<double>(denom));
  return m;
}

}  // namespace ZEBSDK
