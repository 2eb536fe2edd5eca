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

inline __m256i widenRow(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

inline std::uint32_t horizontalSum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

inline std::uint32_t product8x8(const __m256i rows[8], const std::uint8_t* image,
                                std::int32_t stride) {
  __m256i acc = _mm256_mullo_epi32(rows[0], widenRow(image));
  for (int k = 1; k < 8; ++k)
    acc = _mm256_add_epi32(acc, _mm256_mullo_epi32(rows[k], widenRow(image + k * stride)));
  return horizontalSum(acc);
}

// Box sum of an inclusive integral image; cells before row or column 0 are 0.
inline std::uint64_t boxSum(const ZEBVision::IntegralImage& I, int r0, int c0, int r1, int c1) {
  auto at = [&](int r, int c) -> std::uint64_t {
    return (r < 0 || c < 0) ? 0 : static_cast<std::uint64_t>(I(c, r)[0]);
  };
  return at(r1, c1) - at(r0 - 1, c1) - at(r1, c0 - 1) + at(r0 - 1, c0 - 1);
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
  __m256i rows[8];
  for (int k = 0; k < 8; ++k) rows[k] = widenRow(patch + 8 * k);
  return product8x8(rows, image, stride);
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
  const std::uint8_t* img = reference.bytes();
  const std::int64_t W = reference.width();
  double px = (-4.0 * sx[0] + c[0]) + (-4.0 * sy[0]);
  double py = (-4.0 * sx[1] + c[1]) + (-4.0 * sy[1]);
  for (int r = 0; r < 8; ++r) {
    for (int col = 0; col < 8; ++col) {
      // Accumulated positions may drift past the corners by rounding only.
      if (px >= 0.0 && py >= 0.0 && px < w - 1.0 && py < h - 1.0) {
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
        const std::uint8_t* p = img + xi + yi * W;
        out[r * 8 + col] = static_cast<std::uint8_t>(
            (w00 * p[0] + w10 * p[1] + w11 * p[W + 1] + w01 * p[W]) >> 15);
      }
      px += sx[0];
      py += sx[1];
    }
    px += sy[0] - 8.0 * sx[0];
    py += sy[1] - 8.0 * sx[1];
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
  const int n = 2 * r + 9;
  if (sumIntegral.width() != n || sumIntegral.height() != n || sumIntegral.empty()) {
    sumIntegral.resize(n, n);
    squareIntegral.resize(n, n);
  }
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
  __m256i rows[8];
  for (int k = 0; k < 64; ++k) {
    St += patch[k];
    Stt += static_cast<std::uint64_t>(patch[k]) * patch[k];
  }
  for (int k = 0; k < 8; ++k) rows[k] = widenRow(patch + 8 * k);
  const std::uint64_t Vt = (64 * Stt - St * St) >> 12;
  if (Vt == 0) return fail;  // a flat template correlates with nothing

  const ZEBVision::ImagePoint origin{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0)};
  const ZEBVision::ImagePoint end{static_cast<std::int32_t>(x1), static_cast<std::int32_t>(y1)};
  image.integral(origin, end, sumIntegral);
  image.integralSquared(origin, end, squareIntegral);

  const std::int32_t stride = image.rowPixels();
  const std::uint8_t* windowStart = image.bytes() + x0 + y0 * stride;
  __int128 bestP = 0, bestVar = 1;
  std::int32_t bestDx = 0, bestDy = 0;
  const int R = static_cast<int>(r);
  for (int i = 0; i <= 2 * R; ++i) {
    const auto [first, last] = disc->rows[static_cast<std::size_t>(i)];
    if (first == INT32_MAX) continue;
    const std::uint8_t* rowStart = windowStart + static_cast<std::ptrdiff_t>(i) * stride;
    for (int dx = first; dx <= last; ++dx) {
      const int c0 = R + dx;
      const std::int64_t SI = static_cast<std::int64_t>(boxSum(sumIntegral, i, c0, i + 7, c0 + 7));
      const std::uint32_t STI = product8x8(rows, rowStart + c0, stride);
      const std::int64_t P =
          64 * static_cast<std::int64_t>(STI) - static_cast<std::int64_t>(St) * SI;
      if (P <= 0) continue;
      const std::int64_t SII =
          static_cast<std::int64_t>(boxSum(squareIntegral, i, c0, i + 7, c0 + 7));
      const std::int64_t V = (64 * SII - SI * SI) >> 12;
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
