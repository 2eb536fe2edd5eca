/*
 * Turns gradient magnitude and phase into orientation bytes that survive a 3x3 majority vote.
 * ColorGradientPyramid::hysteresisGradient drives the path: quantizePhase writes a label image,
 * voteOrientations reads it into a separate one-hot image, and the result is stored in the
 * pyramid's quantizedAngle. Both steps take 32 pixels at a time with AVX2 and finish with scalar
 * loops that must reach the same results. Labels and one-hot bytes share the type GrayImage, so a
 * caller has to know which form it holds. The remaining functions colour either form for the debug
 * window.
 */
#include "ZEBVision/Detection/Linemod/OrientationHysteresis.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <string_view>
#include <vector>

#include "ZEBVision/Detection/Linemod/ColorGradientPyramid.h"
#include "ZEBVision/Image/Drawing.h"
#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Image/ImageUtilities.h"
#include "ZEBVision/Renderer/OpenGL/GlContext.h"
#include "config/Logger.h"
#include "config/Profiler.h"

namespace ZEBVision::Linemod {
namespace {

// Negative extents count as 0, and the product is formed in size_t so that it does not overflow
// int.
std::size_t pixelCount(ImageSize size) {
  return static_cast<std::size_t>(std::max(size.width, 0)) *
         static_cast<std::size_t>(std::max(size.height, 0));
}

// Phase pi/2 gives (1.5708 + 3.1416) * 2.5465 + 0.5 = 12.5, truncated to 12, and 12 & 7 = 4. The
// added 0.5 turns truncation into rounding to the nearest step.
inline std::uint8_t phaseLabel(float phase) {
  const float scaled = (phase + 3.1415927f) * 2.546479f + 0.5f;
  // The vector conversion turns NaN into INT_MIN, whose low bits are 0.
  if (scaled != scaled) return 0;
  // A full turn is 16 steps, so the mask gives opposite directions, 8 steps apart, the same label;
  // it also folds 16, the result for +pi, to 0.
  return static_cast<std::uint8_t>(static_cast<int>(scaled) & 7);
}

// Stretches labels 0..7 over the nine table entries and blends the two nearest. Label 1 lands at
// 1.143, so its green is 0.143 * 0.5 * 255 = 18 after truncation. Label 7 lands on index 8, the
// last entry, so larger values must be turned away before the lookup.
RGBPixel labelColor(std::uint8_t v) {
  if (v == kNoOrientation) return RGBPixel{{0, 0, 0}};
  if (v > 7) return RGBPixel{{127, 0, 0}};
  const double w = static_cast<double>(static_cast<float>(v) / 7.0f) * 8.0;
  const double lo = std::floor(w), hi = std::ceil(w), f = w - lo;
  RGBPixel p;
  for (int c = 0; c < 3; ++c)
    p[c] = static_cast<unsigned char>(
        255.0 * (f * kOrientationColors[static_cast<std::size_t>(hi)][c] +
                 (1.0 - f) * kOrientationColors[static_cast<std::size_t>(lo)][c]));
  return p;
}

RGBImage titledPanel(RGBImage panel, std::string_view title) {
  drawText(panel, ImagePoint{4, 4}, RGBPixel{{255, 0, 0}}, title);
  return panel;
}

}  // namespace

void quantizePhase(const FloatImage& phase, const FloatImage& magnitude, GrayImage& labels) {
  labels = GrayImage::uninitialized(phase.size());  // every label is written below
  const std::size_t n = pixelCount(phase.size());
  if (n == 0) return;
  // Pixels beyond the end of a smaller magnitude image have no magnitude to read; the tail loop
  // gives them no orientation.
  const std::size_t strong = std::min(n, pixelCount(magnitude.size()));
  const float* p = phase.bytes();
  const float* m = magnitude.bytes();
  unsigned char* out = labels.bytes();
  const __m256 pi = _mm256_set1_ps(3.1415927f), scale = _mm256_set1_ps(2.546479f),
               half = _mm256_set1_ps(0.5f), zero = _mm256_setzero_ps();
  const __m256i seven = _mm256_set1_epi32(7), none = _mm256_set1_epi32(kNoOrientation);
  auto eight = [&](std::size_t at) {
    const __m256 scaled =
        _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_loadu_ps(p + at), pi), scale), half);
    const __m256i label = _mm256_and_si256(_mm256_cvttps_epi32(scaled), seven);
    // The unordered not-greater test also sets the mask for a NaN magnitude, matching the scalar
    // m[i] > 0.0f, which is false for NaN.
    const __m256i weak =
        _mm256_castps_si256(_mm256_cmp_ps(_mm256_loadu_ps(m + at), zero, _CMP_NGT_UQ));
    return _mm256_blendv_epi8(label, none, weak);
  };
  std::size_t i = 0;
  for (; i + 32 <= strong; i += 32) {
    // The pack instructions work within 128-bit lanes, which leaves the four-byte groups in the
    // order 0-3, 8-11, 16-19, 24-27, 4-7, 12-15 and so on. The permutation puts them back in pixel
    // order. Values stay within 0..8, so the packs never saturate.
    const __m256i w01 = _mm256_packs_epi32(eight(i), eight(i + 8));
    const __m256i w23 = _mm256_packs_epi32(eight(i + 16), eight(i + 24));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w01, w23),
                                                      _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), bytes);
  }
  for (; i < n; ++i) out[i] = i < strong && m[i] > 0.0f ? phaseLabel(p[i]) : kNoOrientation;
  const int w = labels.width(), h = labels.height();
  // The loops above treat the image as one flat array and label border pixels too, so the border
  // is overwritten last. Since n > 0 there is at least one row and one column; with just one, both
  // writes hit the same pixels.
  std::fill(out, out + w, kNoOrientation);
  std::fill(out + static_cast<std::size_t>(h - 1) * w, out + n, kNoOrientation);
  for (int y = 1; y + 1 < h; ++y) {
    out[static_cast<std::size_t>(y) * w] = kNoOrientation;
    out[static_cast<std::size_t>(y) * w + w - 1] = kNoOrientation;
  }
}

namespace {

// Full adder over bit planes: sum and carry of three one-bit inputs per bit.
inline void fullAdd(__m256i a, __m256i b, __m256i c, __m256i& sum, __m256i& carry) {
  // Inputs 1, 1, 0 give sum 0 and carry 1; inputs 1, 1, 1 give sum 1 and carry 1. The carry has
  // twice the weight of the sum.
  const __m256i t = _mm256_xor_si256(a, b);
  sum = _mm256_xor_si256(t, c);
  carry = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(t, c));
}

// The vote of 32 pixels. Each of the 9 window labels becomes a one-hot byte
// (label 8 none), so that bit L of a byte stands for label L; adding the 9
// bytes as bit planes (carry-save adders) gives every label's count at once
// in four planes of weight 1, 2, 4 and 8. Going down the planes keeps the
// labels of the largest count; the centre's label wins among them, else the
// lowest one (the lowest set bit), which is the vote's tie rule.
inline __m256i vote32(const unsigned char* up, const unsigned char* mid,
                      const unsigned char* down) {
  // The byte shuffle looks up within each 128-bit lane, so the table is stored twice.
  const __m256i table = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2,
                                         4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i none = _mm256_set1_epi8(kNoOrientation), zero = _mm256_setzero_si256();
  auto oneHot = [&](const unsigned char* p) {
    // The shuffle index uses only the low four bits, so without the cap a byte such as 17 would be
    // counted as label 1.
    return _mm256_shuffle_epi8(
        table, _mm256_min_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), none));
  };
  // Each window row is added on its own: s holds the weight 1 bit of its count, c the weight 2
  // bit.
  __m256i s1, c1, s2, c2, s3, c3;
  fullAdd(oneHot(up - 1), oneHot(up), oneHot(up + 1), s1, c1);
  const __m256i centre = oneHot(mid);
  fullAdd(oneHot(mid - 1), centre, oneHot(mid + 1), s2, c2);
  fullAdd(oneHot(down - 1), oneHot(down), oneHot(down + 1), s3, c3);
  __m256i ones, c4, s5, c5;
  // With 9 equal labels every s and c is 1, so ones = c4 = s5 = c5 = 1. Then twos = 0, c6 = 1,
  // fours = 0 and eights = 1, which reads 8 + 1 = 9.
  fullAdd(s1, s2, s3, ones, c4);
  fullAdd(c1, c2, c3, s5, c5);
  const __m256i twos = _mm256_xor_si256(s5, c4);
  const __m256i c6 = _mm256_and_si256(s5, c4);
  const __m256i fours = _mm256_xor_si256(c5, c6);
  const __m256i eights = _mm256_and_si256(c5, c6);
  __m256i best = _mm256_set1_epi8(-1);
  // A plane that none of the remaining labels has must not empty the set, so best stays as it was
  // there. With counts 5 and 4, the fours plane keeps both labels, the twos plane changes nothing
  // and the ones plane leaves the label with 5.
  for (const __m256i plane : {eights, fours, twos, ones}) {
    const __m256i t = _mm256_and_si256(best, plane);
    best = _mm256_blendv_epi8(t, best, _mm256_cmpeq_epi8(t, zero));
  }
  // At least 3 votes: some label has the 8 or 4 bit, or both 2 and 1.
  const __m256i enough =
      _mm256_or_si256(_mm256_or_si256(eights, fours), _mm256_and_si256(twos, ones));
  // Testing whether some label has 3 votes is enough, because the winner holds the largest count.
  // A centre without orientation is dropped however its neighbours vote.
  const __m256i invalid =
      _mm256_or_si256(_mm256_cmpeq_epi8(enough, zero), _mm256_cmpeq_epi8(centre, zero));
  // Subtracting from zero and masking isolates the lowest set bit: 00101000 becomes 00001000.
  const __m256i lowest = _mm256_and_si256(best, _mm256_sub_epi8(zero, best));
  const __m256i winner =
      _mm256_blendv_epi8(centre, lowest, _mm256_cmpeq_epi8(_mm256_and_si256(centre, best), zero));
  return _mm256_andnot_si256(invalid, winner);
}

}  // namespace

// `out` is replaced before `labels` is read, so the two must be different images. Border pixels
// and those the scalar loop skips are not written; they keep the 0 of the new image.
void voteOrientations(const GrayImage& labels, GrayImage& out) {
  out = GrayImage(labels.size());
  const int w = labels.width(), h = labels.height();
  for (int y = 1; y + 1 < h; ++y) {
    const unsigned char* rows[3] = {labels.rowChannels(y - 1), labels.rowChannels(y),
                                    labels.rowChannels(y + 1)};
    unsigned char* o = out.rowChannels(y);
    int x = 1;
    // vote32 reads columns x - 1 to x + 32, hence the bound x + 33 <= w. The last column written
    // is then at most w - 2, which leaves the right border alone.
    for (; x + 33 <= w; x += 32)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + x),
                          vote32(rows[0] + x, rows[1] + x, rows[2] + x));
    for (; x + 1 < w; ++x) {
      auto label = [](unsigned char v) { return std::min<int>(v, kNoOrientation); };
      const int c = label(rows[1][x]);
      if (c == kNoOrientation) continue;
      int votes[9] = {};
      for (const unsigned char* r : rows) {
        ++votes[label(r[x - 1])];
        ++votes[label(r[x])];
        ++votes[label(r[x + 1])];
      }
      // Starting from the centre and replacing only on a strictly larger count keeps the centre on
      // ties, and the ascending order prefers the lowest label. Votes for 8 never compete. With
      // three votes each for 0 and 2 and a centre 6 holding two, 0 wins and 2 merely ties.
      int winner = c;
      if (votes[0] > votes[winner]) winner = 0;
      for (int l = 1; l < 8; ++l)
        if (votes[l] > votes[winner]) winner = l;
      if (votes[winner] >= 3) o[x] = orientationBit(static_cast<std::uint8_t>(winner));
    }
  }
}

void ColorGradientPyramid::hysteresisGradient(const FloatImage& magnitude,
                                              const FloatImage& phase) {
  ZEB_PROFILE_BLOCK("hysteresisGradient");
  GrayImage labels;
  // quantizePhase takes the phase first, the reverse of this method's own order; both are
  // FloatImage, so a swap would still compile.
  quantizePhase(phase, magnitude, labels);
  GrayImage filtered;
  voteOrientations(labels, filtered);
  quantizedAngle = filtered;
  if (parameter.display_gradient_image) {
    // Blocks this thread until a key is pressed in a debug window.
    OpenGL::GlContext& context = OpenGL::GlContext::instance();
    context.imshow("ColorGradientPyramid - hysteresisGradient",
                   hysteresisDebugView(magnitude, labels, quantizedAngle));
    context.waitKey(-1, "");
  }
}

RGBImage colorizeOrientations(const GrayImage& source, bool oneHot) {
  RGBImage out(source.size());
  const std::size_t n = pixelCount(source.size());
  const unsigned char* s = source.bytes();
  RGBPixel* d = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t v = s[i];
    if (oneHot) {
      // Zero is the normal "none" byte here and is handled first, since quantizedOrientationLabel
      // would log an error for each such pixel.
      if (v == 0) {
        d[i] = RGBPixel{{0, 0, 0}};
        continue;
      }
      v = quantizedOrientationLabel(v);
    }
    d[i] = labelColor(v);
  }
  return out;
}

std::uint8_t quantizedOrientationLabel(std::uint8_t bit) {
  // Clearing the lowest set bit leaves 0 only for a single bit: 8 & 7 = 0 gives label 3, while 3 &
  // 2 = 2 is refused. Zero passes that test too and needs its own check.
  if (bit != 0 && (bit & (bit - 1)) == 0) return static_cast<std::uint8_t>(std::countr_zero(bit));
  logMessage(5, "Invalid value of quantized orientation bit");
  return kNoOrientation;
}

RGBImage hysteresisDebugView(const FloatImage& magnitude, const GrayImage& labels,
                             const GrayImage& quantizedAngle) {
  std::vector<RGBImage> panels;
  panels.push_back(titledPanel(convertGrayToRGB(convertFloatToGray(magnitude)), "Magnitude"));
  // The flag must match the image's form: plain labels here, one-hot bytes in the next panel. Read
  // as one-hot, label 3 would be logged as invalid.
  panels.push_back(titledPanel(colorizeOrientations(labels, false), "Orientations"));
  panels.push_back(
      titledPanel(colorizeOrientations(quantizedAngle, true), "Orientations after filter"));
  RGBImage view;
  concatenateImagesHorizontally(panels, view);
  return view;
}

}  // namespace ZEBVision::Linemod
