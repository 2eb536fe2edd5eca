/*
 * Computes horizontal and vertical 3x3 derivatives of a byte image and combines such a pair into a
 * thresholded magnitude image. applySobel gets both derivatives in one integer sweep, while
 * convolveSeparable3x3 applies one float kernel, such as those from derivativeKernel, as a row
 * pass followed by a column pass. getGradientMagnitudeImage then works pixel by pixel on the two
 * derivative images. Neither filter computes the outermost rows and columns of its output, because
 * their windows would leave the image. The vector loops stop early enough to stay inside a row,
 * and scalar loops finish the remainder.
 */
#include "ZEBVision/Detection/Linemod/Sobel.h"

#include <immintrin.h>

#include <cmath>
#include <limits>

#include "config/Logger.h"

namespace ZEBVision {
namespace {

void logEmptySource() { logMessage(5, "Convolution filter: Input image is empty."); }

// Reads exactly 8 bytes, which the loop bounds of the row pass rely on.
inline __m256 loadBytesAsFloats(const unsigned char* p) {
  return _mm256_cvtepi32_ps(
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Bytes are zero-extended, so 16-bit subtraction can then give the full range -255..255 without
// wrapping.
inline __m256i load16Widened(const unsigned char* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Writes 16 floats, the low eight words first. The words are sign-extended because derivatives can
// be negative.
inline void storeWordsAsFloats(float* out, __m256i words) {
  _mm256_storeu_ps(out, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(words))));
  _mm256_storeu_ps(out + 8,
                   _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(words, 1))));
}

// Both derivatives in one sweep over the source. With integer taps every
// row-pass and column-pass value is an integer of at most 16 * 255 in
// magnitude, so 16-bit lanes hold them exactly and their float conversion
// equals the single-precision formulas (which produce no negative zeros:
// a zero sum always has a +0 term). Smoothing taps (S0, S1, S0).
template <int S0, int S1>
void sobelBothDirections(const GrayImage& src, FloatImage& dx, FloatImage& dy) {
  const int w = src.width(), h = src.height();
  const __m256i s0 = _mm256_set1_epi16(S0), s1 = _mm256_set1_epi16(S1);
  for (int y = 1; y + 1 < h; ++y) {
    const unsigned char* up = src.rowChannels(y - 1);
    const unsigned char* mid = src.rowChannels(y);
    const unsigned char* down = src.rowChannels(y + 1);
    float* outX = dx.rowChannels(y);
    float* outY = dy.rowChannels(y);
    int x = 1;
    // The load at x + 1 reaches column x + 16, hence x + 17 <= w. Images less than 18 pixels wide
    // are handled by the scalar loop alone.
    for (; x + 17 <= w; x += 16) {
      const __m256i ul = load16Widened(up + x - 1), uc = load16Widened(up + x),
                    ur = load16Widened(up + x + 1);
      const __m256i ml = load16Widened(mid + x - 1), mr = load16Widened(mid + x + 1);
      const __m256i dl = load16Widened(down + x - 1), dc = load16Widened(down + x),
                    dr = load16Widened(down + x + 1);
      // Row passes: derivative (right - left) of all three rows, smoothing
      // of the outer two (the middle row's smoothing has column weight 0).
      const __m256i derivUp = _mm256_sub_epi16(ur, ul);
      const __m256i derivMid = _mm256_sub_epi16(mr, ml);
      const __m256i derivDown = _mm256_sub_epi16(dr, dl);
      const __m256i smoothUp = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(ul, ur), s0),
                                                _mm256_mullo_epi16(uc, s1));
      const __m256i smoothDown = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(dl, dr), s0),
                                                  _mm256_mullo_epi16(dc, s1));
      // For columns 10, 15, 20 in all three rows each row derivative is 10, so taps (1, 2, 1) give
      // 1 * (10 + 10) + 2 * 10 = 40, and taps (3, 10, 3) give 160. The result is not divided by
      // the tap sum.
      const __m256i gx =
          _mm256_add_epi16(_mm256_mullo_epi16(_mm256_add_epi16(derivUp, derivDown), s0),
                           _mm256_mullo_epi16(derivMid, s1));
      // Lower row minus upper row: brightness that grows downwards gives a positive value, just as
      // growth to the right does for gx.
      const __m256i gy = _mm256_sub_epi16(smoothDown, smoothUp);
      storeWordsAsFloats(outX + x, gx);
      storeWordsAsFloats(outY + x, gy);
    }
    // The same formulas in int for the columns left over, ending at w - 2 so that r[x + 1] stays
    // inside the row.
    for (; x + 1 < w; ++x) {
      auto deriv = [x](const unsigned char* r) { return int(r[x + 1]) - int(r[x - 1]); };
      auto smooth = [x](const unsigned char* r) {
        return S0 * (int(r[x - 1]) + int(r[x + 1])) + S1 * int(r[x]);
      };
      outX[x] = static_cast<float>(S0 * (deriv(up) + deriv(down)) + S1 * deriv(mid));
      outY[x] = static_cast<float>(smooth(down) - smooth(up));
    }
  }
}

// Below the squared threshold t2 (a double) exactly when not above the
// largest float that is not above t2: the comparison stays in float lanes.
float largestFloatNotAbove(double t2) {
  // The conversion rounds to nearest and may land above t2; one step down then gives the float
  // wanted. 16777219 becomes 16777220, which is too large, and steps back to 16777218. No float
  // lies between the result and t2, so both split the floats in the same place.
  float f = static_cast<float>(t2);
  if (static_cast<double>(f) > t2) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}

}  // namespace

// Type 0 selects smoothing taps (1, 2, 1), and any other value selects (3, 10, 3), the same choice
// as in applySobel. A horizontal derivative differentiates along the row and smooths down the
// column; `vertical` swaps the two roles.
SeparableKernel3 derivativeKernel(std::int32_t kernelType, bool vertical) {
  const float s0 = kernelType == 0 ? 1.0f : 3.0f;
  const float s1 = kernelType == 0 ? 2.0f : 10.0f;
  const float smooth[3] = {s0, s1, s0};
  const float deriv[3] = {-1.0f, 0.0f, 1.0f};
  SeparableKernel3 k;
  for (int i = 0; i < 3; ++i) {
    k.row[i] = vertical ? smooth[i] : deriv[i];
    k.column[i] = vertical ? deriv[i] : smooth[i];
  }
  return k;
}

void applySobel(const GrayImage& source, DerivativePair& derivatives, std::int32_t kernelType,
                SobelScratch&, bool) {
  // Index 0 receives the horizontal derivative and index 1 the vertical one. Both are resized
  // before the empty check, so an empty source also leaves them with its size.
  derivatives[0].resize(source.size());
  derivatives[1].resize(source.size());
  if (source.empty()) {
    logEmptySource();
    return;
  }
  // Both derivatives come from the source directly; no row-pass image is
  // needed, so the scratch pair stays untouched.
  if (kernelType == 0)
    sobelBothDirections<1, 2>(source, derivatives[0], derivatives[1]);
  else
    sobelBothDirections<3, 10>(source, derivatives[0], derivatives[1]);
}

// The kernel is applied without flipping: row[0] weights the left pixel and column[0] the upper
// one, so taps (-1, 0, 1) mean right minus left or lower minus upper. An empty source is logged
// and leaves `output` as it was.
void convolveSeparable3x3(const SeparableKernel3& kernel, const GrayImage& source,
                          FloatImage& output, SobelScratch& scratch, bool useScratch) {
  if (source.empty()) {
    logEmptySource();
    return;
  }
  FloatImage local;
  // With useScratch the row pass overwrites scratch[0], so concurrent calls need separate scratch
  // pairs. `output` must not be that image either, since the column pass still reads row y - 1
  // after writing it.
  FloatImage& rows = useScratch ? scratch[0] : local;
  output.resize(source.size());
  rows.resize(source.size());
  const int w = source.width(), h = source.height();
  const float l = kernel.row[0], m = kernel.row[1], r = kernel.row[2];
  const __m256 vl = _mm256_set1_ps(l), vm = _mm256_set1_ps(m), vr = _mm256_set1_ps(r);
  // The row pass includes the first and last rows, because the column pass reads them as
  // neighbours of rows 1 and h - 2. Columns 0 and w - 1 are left out here and are not read later.
  for (int y = 0; y < h; ++y) {
    const unsigned char* s = source.rowChannels(y);
    float* t = rows.rowChannels(y);
    int x = 1;
    // The load at x + 1 covers 8 bytes up to column x + 8, hence x + 9 <= w.
    for (; x + 9 <= w; x += 8) {
      const __m256 sum =
          _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(loadBytesAsFloats(s + x - 1), vl),
                                      _mm256_mul_ps(loadBytesAsFloats(s + x), vm)),
                        _mm256_mul_ps(loadBytesAsFloats(s + x + 1), vr));
      _mm256_storeu_ps(t + x, sum);
    }
    for (; x + 1 < w; ++x) t[x] = float(s[x - 1]) * l + float(s[x]) * m + float(s[x + 1]) * r;
  }
  const float top = kernel.column[0], middle = kernel.column[1], bottom = kernel.column[2];
  const __m256 vt = _mm256_set1_ps(top), vc = _mm256_set1_ps(middle), vb = _mm256_set1_ps(bottom);
  for (int y = 1; y + 1 < h; ++y) {
    const float* a = rows.rowChannels(y - 1);
    const float* b = rows.rowChannels(y);
    const float* c = rows.rowChannels(y + 1);
    float* o = output.rowChannels(y);
    int x = 1;
    for (; x + 9 <= w; x += 8) {
      const __m256 sum = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(a + x), vt),
                                                     _mm256_mul_ps(_mm256_loadu_ps(b + x), vc)),
                                       _mm256_mul_ps(_mm256_loadu_ps(c + x), vb));
      _mm256_storeu_ps(o + x, sum);
    }
    // The terms are added in the same order as in the vector loop: upper, middle, then lower.
    for (; x + 1 < w; ++x) o[x] = a[x] * top + b[x] * middle + c[x] * bottom;
  }
}

// Values not strictly above the threshold become 0. For dx = 3, dy = 4 and threshold 4, L1 gives
// 7, L2 gives 5 and L2Squared gives 25; with threshold 5 both L2 forms compare 25 < 25 and give 0.
// The threshold is in unsquared units even for L2Squared.
void getGradientMagnitudeImage(const FloatImage& dx, const FloatImage& dy, FloatImage& out,
                               MagnitudeMetric metric, float threshold) {
  // Resizing comes before the checks, so the early returns below leave `out` with dx's size but
  // with no magnitudes written.
  out.resize(dx.size());
  const std::size_t n = static_cast<std::size_t>(std::max(dx.width(), 0)) *
                        static_cast<std::size_t>(std::max(dx.height(), 0));
  if (metric != MagnitudeMetric::L1 && metric != MagnitudeMetric::L2 &&
      metric != MagnitudeMetric::L2Squared) {
    logMessage(5, "[getGradientMagnitudeImage] Wrong magnitude metric");
    return;
  }
  // Both are read as arrays of dx's pixel count.
  if (n == 0 || dy.size() != dx.size() || !dx.isCompact() || !dy.isCompact()) return;
  const float* a = dx.bytes();
  const float* b = dy.bytes();
  float* o = out.bytes();
  // The product of two floats fits a double exactly, so no rounding moves the limit. Squaring
  // drops the sign: a threshold of -5 acts like 5 for the L2 metrics, while L1 compares with -5
  // itself.
  const double t2 = static_cast<double>(threshold) * static_cast<double>(threshold);
  const float limit = metric == MagnitudeMetric::L1 ? threshold : largestFloatNotAbove(t2);
  const __m256 vlimit = _mm256_set1_ps(limit);
  // Only the sign bit is set in -0.0f, so and-not with it yields the absolute value.
  const __m256 signBit = _mm256_set1_ps(-0.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 va = _mm256_loadu_ps(a + i), vb = _mm256_loadu_ps(b + i);
    __m256 v;
    if (metric == MagnitudeMetric::L1)
      v = _mm256_add_ps(_mm256_andnot_ps(signBit, va), _mm256_andnot_ps(signBit, vb));
    else
      v = _mm256_add_ps(_mm256_mul_ps(va, va), _mm256_mul_ps(vb, vb));
    // The ordered comparison is false for NaN, so a NaN magnitude is masked to 0.
    const __m256 keep = _mm256_cmp_ps(vlimit, v, _CMP_LT_OQ);
    // The root is taken after the comparison because the limit applies to the squared value.
    if (metric == MagnitudeMetric::L2) v = _mm256_sqrt_ps(v);
    _mm256_storeu_ps(o + i, _mm256_and_ps(keep, v));
  }
  for (; i < n; ++i) {
    float v;
    if (metric == MagnitudeMetric::L1) {
      v = std::fabs(a[i]) + std::fabs(b[i]);
      o[i] = threshold < v ? v : 0.0f;
    } else {
      v = a[i] * a[i] + b[i] * b[i];
      // Comparing with t2 in double decides just as the vector loop does with its float limit, so
      // a pixel's result does not depend on which loop handles it.
      const bool keep = t2 < static_cast<double>(v);
      o[i] = keep ? (metric == MagnitudeMetric::L2 ? std::sqrt(v) : v) : 0.0f;
    }
  }
}

}  // namespace ZEBVision
