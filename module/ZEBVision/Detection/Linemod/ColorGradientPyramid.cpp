/*
 * Turns one image level, grey or colour, into gradient magnitudes and phases, and halves the image
 * to make the next level. quantizedOrientations copies the source into channels, blurs them, lets
 * extractSobel fill derivatives and magnitudes per channel, folds three channels into index 0 with
 * collectMaximumMagnitude, and hands magnitude and phase to hysteresisGradient. pyrDown smooths
 * and halves the stored image and mask, then runs the same path again on the smaller image. The
 * blur and Sobel buffers are members carried from call to call, so calls on one object must not
 * overlap in time.
 */
#include "ZEBVision/Detection/Linemod/ColorGradientPyramid.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <string>
#include <system_error>

#include "ZEBVision/Detection/Linemod/OrientationHysteresis.h"
#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Image/ImageUtilities.h"
#include "config/Logger.h"
#include "config/Profiler.h"

namespace ZEBVision::Linemod {
namespace {

// Written under a fresh name of our own in the same folder and renamed onto
// `name`: the rename replaces whatever link or file is there instead of
// writing through it.
void writeGradientDebugImage(const FloatImage& derivative, const std::string& name) {
  const GrayImage grey = convertFloatToGray(derivative);
  // Nothing is written for an empty image, so a file from an earlier run stays as it was.
  if (grey.empty()) return;
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) {
    log(4, "Cannot create a file {}", std::filesystem::path(name));
    return;
  }
  saveImageFileReplacing(grey, folder / name);  // logs its own failure
}

// andnot clears the bits set in -0.0f, which is the sign bit alone: -2.5 becomes 2.5, as std::fabs
// gives in the scalar code.
inline __m256 absPs(__m256 v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }

}  // namespace

void splitChannels(const RGBImage& source, std::vector<GrayImage>& channels) {
  if (!source.isCompact()) {
    // The loops below address pixel i at byte 3 * i and know nothing of gaps between rows. The
    // clone has to be compact, or this call would repeat without end.
    splitChannels(source.clone(), channels);
    return;
  }
  channels.resize(3);
  // A channel image of another size or layout would be written past its end.
  for (GrayImage& channel : channels)
    if (channel.empty() || channel.size() != source.size() || !channel.isCompact())
      channel = GrayImage(source.size());
  // Tested only after the channels are set up, so an empty source still leaves three channels of
  // its size instead of old contents.
  if (source.empty()) return;
  const std::size_t n =
      static_cast<std::size_t>(source.width()) * static_cast<std::size_t>(source.height());
  const unsigned char* s = source.bytes();
  unsigned char* c0 = channels[0].bytes();
  unsigned char* c1 = channels[1].bytes();
  unsigned char* c2 = channels[2].bytes();
  std::size_t i = 0;
  // Channel images that overlap the source (or each other) take the scalar
  // loop, which reads each pixel before writing its channels.
  const unsigned char* sEnd = s + 3 * n;
  // True if the n bytes at c end at or before the source's first byte or start at or after its
  // end. The vector loop stores 16 bytes per channel at a time and would otherwise overwrite
  // source pixels not yet read.
  auto apart = [&](const unsigned char* c) { return c + n <= s || c >= sEnd; };
  if (apart(c0) && apart(c1) && apart(c2) && c0 != c1 && c1 != c2 && c0 != c2) {
    // 16 pixels from 48 bytes: byte shuffles gather each channel's bytes of
    // the three 16-byte blocks, which are then joined.
    const __m128i m0a = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    // Channel 0 lies at bytes 0, 3, .. 45 of the 48. Block a holds six of them, block b five from
    // byte 18, its index 2, and block c five from byte 33, its index 1. An entry of -1 makes the
    // shuffle write zero, so the three parts can be ORed together.
    const __m128i m0b = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
    const __m128i m0c = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
    // Channel 1 starts one byte later, which splits its 16 bytes into 5, 6 and 5: byte 16 is index
    // 0 of block b, byte 34 index 2 of block c.
    const __m128i m1a = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i m1b = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1);
    const __m128i m1c = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14);
    // Channel 2 splits into 5, 5 and 6: byte 17 is index 1 of block b, byte 32 index 0 of block c.
    const __m128i m2a = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i m2b = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1);
    const __m128i m2c = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15);
    // The bound keeps the 48-byte read inside the source. With n = 20 this runs once and leaves
    // pixels 16 to 19 to the scalar loop.
    for (; i + 16 <= n; i += 16) {
      const unsigned char* p = s + 3 * i;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
      auto gather = [&](__m128i ma, __m128i mb, __m128i mc) {
        return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, ma), _mm_shuffle_epi8(b, mb)),
                            _mm_shuffle_epi8(c, mc));
      };
      _mm_storeu_si128(reinterpret_cast<__m128i*>(c0 + i), gather(m0a, m0b, m0c));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(c1 + i), gather(m1a, m1b, m1c));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(c2 + i), gather(m2a, m2b, m2c));
    }
  }
  // Takes the tail after the vector loop, or the whole image from i = 0 when that loop was
  // skipped.
  for (; i < n; ++i) {
    const unsigned char r = s[3 * i], g = s[3 * i + 1], b = s[3 * i + 2];
    c0[i] = r;
    c1[i] = g;
    c2[i] = b;
  }
}

// Interleaves the first three channels into destination. An empty destination takes the size of
// channel 0; any other must already match. The size check covers the whole vector, so a fourth
// channel of another size makes the call fail although its pixels are not used.
void mergeChannels(const std::vector<GrayImage>& channels, RGBImage& destination) {
  if (channels.size() < 3) {
    logMessage(5, "[mergeChannels] Input image size doesn't match.");
    return;
  }
  if (destination.empty()) destination = RGBImage(channels[0].size());
  for (const GrayImage& channel : channels)
    if (channel.width() != destination.width() || channel.height() != destination.height()) {
      logMessage(5, "[mergeChannels] Input image size doesn't match.");
      return;
    }
  if (destination.empty()) return;
  // Views are merged through compact copies, so that rows with gaps are
  // neither read nor written as one block.
  if (!destination.isCompact() || !channels[0].isCompact() || !channels[1].isCompact() ||
      !channels[2].isCompact()) {
    RGBImage merged;
    // merged is empty and the clones are compact, so the inner call allocates it and takes the
    // direct path below.
    mergeChannels({channels[0].clone(), channels[1].clone(), channels[2].clone()}, merged);
    // Copies the pixels of each row and no more, so bytes between the rows of a destination view
    // keep their values.
    for (int y = 0; y < destination.height(); ++y)
      std::memcpy(static_cast<void*>(destination.row(y)), merged.row(y),
                  static_cast<std::size_t>(destination.width()) * sizeof(RGBPixel));
    return;
  }
  const std::size_t n = static_cast<std::size_t>(destination.width()) *
                        static_cast<std::size_t>(destination.height());
  const unsigned char* c0 = channels[0].bytes();
  const unsigned char* c1 = channels[1].bytes();
  const unsigned char* c2 = channels[2].bytes();
  unsigned char* d = destination.bytes();
  std::size_t i = 0;
  const unsigned char* dEnd = d + 3 * n;
  // Only overlap with the output matters here. The channels are just read, so they may share
  // memory with each other.
  auto apart = [&](const unsigned char* c) { return c + n <= d || c >= dEnd; };
  if (apart(c0) && apart(c1) && apart(c2)) {
    // Each 16-byte output block takes bytes of all three channels.
    const __m128i a0 = _mm_setr_epi8(0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5);
    // Output byte p takes channel p mod 3 of pixel p / 3. The first block therefore runs from
    // channel 0 of pixel 0 to channel 0 of pixel 5, and each position is set in just one of the
    // three masks.
    const __m128i a1 = _mm_setr_epi8(-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1);
    const __m128i a2 = _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1);
    // The second block starts at byte 16 = 3 * 5 + 1, hence with channel 1 of pixel 5; channel 0
    // comes next with pixel 6.
    const __m128i b0 = _mm_setr_epi8(-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1);
    const __m128i b1 = _mm_setr_epi8(5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10);
    const __m128i b2 = _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1);
    // The third block starts at byte 32 = 3 * 10 + 2, hence with channel 2 of pixel 10, and ends
    // with channel 2 of pixel 15.
    const __m128i e0 =
        _mm_setr_epi8(-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1);
    const __m128i e1 =
        _mm_setr_epi8(-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1);
    const __m128i e2 =
        _mm_setr_epi8(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15);
    for (; i + 16 <= n; i += 16) {
      const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c0 + i));
      const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c1 + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c2 + i));
      auto join = [&](__m128i mr, __m128i mg, __m128i mb) {
        return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, mr), _mm_shuffle_epi8(g, mg)),
                            _mm_shuffle_epi8(b, mb));
      };
      unsigned char* p = d + 3 * i;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), join(a0, a1, a2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), join(b0, b1, b2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32), join(e0, e1, e2));
    }
  }
  for (; i < n; ++i) {
    const unsigned char r = c0[i], g = c1[i], b = c2[i];
    d[3 * i] = r;
    d[3 * i + 1] = g;
    d[3 * i + 2] = b;
  }
}

// Leaves at index 0, for each pixel, the largest of three magnitudes and the derivative pair of
// that same channel. Ties go to the lower channel: 9, 25, 25 takes channel 1. Sizes are read from
// magnitudes[0] alone and the data is walked as one block, so the caller must pass three entries
// of equal size without row gaps.
void collectMaximumMagnitude(std::vector<DerivativePair>& derivatives,
                             std::vector<FloatImage>& magnitudes) {
  ZEB_PROFILE_BLOCK("collectMaximumMagnitude");
  const std::size_t n = static_cast<std::size_t>(std::max(magnitudes[0].width(), 0)) *
                        static_cast<std::size_t>(std::max(magnitudes[0].height(), 0));
  if (n == 0) return;
  float* m0 = magnitudes[0].bytes();
  const float* m1 = magnitudes[1].bytes();
  const float* m2 = magnitudes[2].bytes();
  float* x0 = derivatives[0][0].bytes();
  float* y0 = derivatives[0][1].bytes();
  const float* x1 = derivatives[1][0].bytes();
  const float* y1 = derivatives[1][1].bytes();
  const float* x2 = derivatives[2][0].bytes();
  const float* y2 = derivatives[2][1].bytes();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 a = _mm256_loadu_ps(m0 + i), b = _mm256_loadu_ps(m1 + i),
                 c = _mm256_loadu_ps(m2 + i);
    const __m256 first =
        _mm256_and_ps(_mm256_cmp_ps(a, b, _CMP_GE_OQ), _mm256_cmp_ps(a, c, _CMP_GE_OQ));
    // Compares b and c only, since it counts only where first is false. For 5, 7, 6 first is false
    // and second true, which picks b.
    const __m256 second = _mm256_cmp_ps(b, c, _CMP_GE_OQ);
    auto pick = [&](__m256 v0, __m256 v1, __m256 v2) {
      return _mm256_blendv_ps(_mm256_blendv_ps(v2, v1, second), v0, first);
    };
    // Both masks were formed from the loaded values, so overwriting m0 here does not change the
    // choice made for x0 and y0. Using one choice for all three keeps dx and dy from different
    // channels apart.
    _mm256_storeu_ps(m0 + i, pick(a, b, c));
    _mm256_storeu_ps(
        x0 + i, pick(_mm256_loadu_ps(x0 + i), _mm256_loadu_ps(x1 + i), _mm256_loadu_ps(x2 + i)));
    _mm256_storeu_ps(
        y0 + i, pick(_mm256_loadu_ps(y0 + i), _mm256_loadu_ps(y1 + i), _mm256_loadu_ps(y2 + i)));
  }
  for (; i < n; ++i) {
    const float a = m0[i], b = m1[i], c = m2[i];
    // Index 0 already holds the winner and its derivatives.
    if (a >= b && a >= c) continue;
    if (b >= c) {
      m0[i] = b;
      x0[i] = x1[i];
      y0[i] = y1[i];
    } else {
      m0[i] = c;
      x0[i] = x2[i];
      y0[i] = y2[i];
    }
  }
}

// Approximates the angle of (gx, gy) in radians, from -pi to pi, by a polynomial in the ratio of
// the smaller to the larger component. For gy = 1, gx = -1 the ratio is 1, the polynomial gives
// about 0.7852, and pi minus that is about 2.3564, close to the exact 2.3562.
float fastAtan2(float gy, float gx) {
  // Without this, the ratio below would be 0 / 0 and the result NaN.
  if (gx == 0.0f && gy == 0.0f) return 0.0f;
  const float ax = std::fabs(gx), ay = std::fabs(gy);
  const float m = std::min(ax, ay);
  float a;
  // Dividing by the larger component keeps t at most 1. For steep gradients that yields the angle
  // from the y axis, so it is taken from pi / 2: gx = 0, gy = 1 gives t = 0 and a = pi / 2.
  if (ay > ax) {
    const float t = m / ay, s = t * t;
    a = 1.5707964f - (((s * -0.046496473f + 0.15931422f) * s - 0.32762277f) * s * t + t);
  } else {
    const float t = m / ax, s = t * t;
    a = ((s * -0.046496473f + 0.15931422f) * s - 0.32762277f) * s * t + t;
  }
  // The mirror at the y axis has to come before the sign. For (-1, -1) the angle goes from 0.785
  // to 2.356 to -2.356; negating first would end at 3.927.
  if (gx < 0.0f) a = 3.1415927f - a;
  if (gy < 0.0f) a = -a;
  return a;
}

// Does the steps of fastAtan2 on eight pixels at once, with masks in place of branches. A change
// to the formula or its constants must be made in both, or the pixels of the tail would follow
// another formula than the rest.
void calculatePhase(const FloatImage& dx, const FloatImage& dy, FloatImage& phase) {
  ZEB_PROFILE_BLOCK("calculatePhase");
  const std::size_t n = static_cast<std::size_t>(std::max(dx.width(), 0)) *
                        static_cast<std::size_t>(std::max(dx.height(), 0));
  // On any mismatch phase is left as it came in, so a caller with an uninitialized phase must pass
  // three compact images of one size.
  if (n == 0 || dy.size() != dx.size() || phase.size() != dx.size() || !dx.isCompact() ||
      !dy.isCompact() || !phase.isCompact())
    return;
  const float* gxs = dx.bytes();
  const float* gys = dy.bytes();
  float* out = phase.bytes();
  const __m256 zero = _mm256_setzero_ps(), signBit = _mm256_set1_ps(-0.0f);
  const __m256 c0 = _mm256_set1_ps(-0.046496473f), c1 = _mm256_set1_ps(0.15931422f),
               c2 = _mm256_set1_ps(0.32762277f), halfPi = _mm256_set1_ps(1.5707964f),
               pi = _mm256_set1_ps(3.1415927f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 gx = _mm256_loadu_ps(gxs + i), gy = _mm256_loadu_ps(gys + i);
    const __m256 ax = absPs(gx), ay = absPs(gy);
    const __m256 steep = _mm256_cmp_ps(ay, ax, _CMP_GT_OQ);
    // The blend picks ay where steep and ax elsewhere, so this is smaller over larger. Pixels with
    // both components zero give NaN here and are cleared at the end.
    const __m256 t = _mm256_div_ps(_mm256_min_ps(ax, ay), _mm256_blendv_ps(ax, ay, steep));
    const __m256 s = _mm256_mul_ps(t, t);
    __m256 p = _mm256_add_ps(_mm256_mul_ps(s, c0), c1);
    p = _mm256_sub_ps(_mm256_mul_ps(p, s), c2);
    p = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(p, s), t), t);
    __m256 a = _mm256_blendv_ps(p, _mm256_sub_ps(halfPi, p), steep);
    a = _mm256_blendv_ps(a, _mm256_sub_ps(pi, a), _mm256_cmp_ps(gx, zero, _CMP_LT_OQ));
    // Flips the sign where gy is below zero. The comparison is false for -0.0, so gy = -0.0 with a
    // negative gx gives +pi, as in the scalar code.
    a = _mm256_xor_ps(a, _mm256_and_ps(_mm256_cmp_ps(gy, zero, _CMP_LT_OQ), signBit));
    // Ordered equality is true for 0.0 and -0.0 alike. The mask then clears all bits of a at those
    // pixels, which turns the NaN into 0.0.
    const __m256 origin =
        _mm256_and_ps(_mm256_cmp_ps(gx, zero, _CMP_EQ_OQ), _mm256_cmp_ps(gy, zero, _CMP_EQ_OQ));
    _mm256_storeu_ps(out + i, _mm256_andnot_ps(origin, a));
  }
  for (; i < n; ++i) out[i] = fastAtan2(gys[i], gxs[i]);
}

// Filters the channel in place. The temporaries move from the members into the call and back
// afterwards, so that storage the filter leaves in them is there for the next channel or level.
void ColorGradientPyramid::blur(GrayImage& channel, double sigma) {
  ConvolutionBuffers buffers{std::move(blurBufferDouble), std::move(blurBufferInt)};
  gaussianBlurFilter(channel, channel, parameter.gaussian_kernel_size, true, &buffers, true, sigma);
  blurBufferDouble = std::move(buffers.floatTemp);
  blurBufferInt = std::move(buffers.fixedTemp);
}

// Fills derivatives[c] and magnitudes[c] for each of the N channels, one after another or in
// parallel. The caller sizes both vectors beforehand. Every task writes only to elements of its
// own index, which is why no lock is needed.
template <unsigned char N>
void ColorGradientPyramid::extractSobel(const std::vector<GrayImage>& channels,
                                        std::vector<DerivativePair>& derivatives,
                                        std::vector<FloatImage>& magnitudes) {
  ZEB_PROFILE_BLOCK("extractSobel");
  // Done before any task starts, because a resize during the run could move the buffers that other
  // tasks are using.
  sobelBuffers.resize(N);
  auto channelBody = [&](unsigned char c) {
    applySobel(channels[c], derivatives[c], 0, sobelBuffers[c], true);
    getGradientMagnitudeImage(derivatives[c][0], derivatives[c][1], magnitudes[c],
                              MagnitudeMetric::L2Squared, parameter.weak_thresh);
  };
  // In this mode the first failure leaves the loop at once and later channels are not processed.
  if (!parameter.sobel_filter_multithread) {
    for (unsigned char c = 0; c < N; ++c) channelBody(c);
    return;
  }
  // The last channel runs on the calling thread, which would only wait
  // otherwise; its failure is held back so that failures are still reported
  // in channel order.
  std::vector<std::future<void>> futures;
  // With N = 1 no task is started and the calling thread does all the work.
  futures.reserve(N - 1);
  for (unsigned char c = 0; c + 1 < N; ++c)
    futures.push_back(std::async(std::launch::async | std::launch::deferred, channelBody, c));
  std::exception_ptr lastFailure;
  try {
    channelBody(static_cast<unsigned char>(N - 1));
  } catch (...) {
    lastFailure = std::current_exception();
  }
  // get() runs a deferred task on this thread and rethrows a task's failure. If it throws, the
  // remaining futures are destroyed, and those from std::async wait for their running tasks, so
  // none outlives the vectors it refers to.
  for (std::future<void>& future : futures) future.get();
  if (lastFailure) std::rethrow_exception(lastFailure);
}

// Works on its own channel images, cloned for grey and split for colour, because the blur
// overwrites its input and the source must stay usable for pyrDown.
template <unsigned char N>
void ColorGradientPyramid::quantizedOrientations(const Image<Pixel<unsigned char, N>>& source) {
  static_assert(N == 1 || N == 3, "grey or colour levels only");
  ZEB_PROFILE_BLOCK("quantizedOrientations");
  std::vector<GrayImage> channels;
  if constexpr (N == 1)
    channels.push_back(source.clone());
  else
    splitChannels(source, channels);

  // A kernel size of 0 switches the blur off. Here sigma follows from the kernel size, whereas
  // pyrDown smooths with a fixed 1.0.
  if (const int k = parameter.gaussian_kernel_size; k != 0) {
    ZEB_PROFILE_BLOCK("blur");
    const double sigma = blurSigma(k);
    for (GrayImage& channel : channels) blur(channel, sigma);
  }

  std::vector<DerivativePair> derivatives(N);
  std::vector<FloatImage> magnitudes(N);
  extractSobel<N>(channels, derivatives, magnitudes);
  // Has to precede the phase, which is computed from derivatives[0] only and would otherwise
  // describe channel 0 instead of the strongest one.
  if constexpr (N == 3) collectMaximumMagnitude(derivatives, magnitudes);

  magnitude = magnitudes[0];
  // For colour, these images show the derivatives of the winning channel at each pixel, since the
  // fold has already run.
  if (parameter.display_gradient_image) {
    writeGradientDebugImage(derivatives[0][0], "CAD_zebvision_sobel_dx.png");
    writeGradientDebugImage(derivatives[0][1], "CAD_zebvision_sobel_dy.png");
  }
  // Every phase value is written below.
  FloatImage phase = FloatImage::uninitialized(magnitudes[0].size());
  calculatePhase(derivatives[0][0], derivatives[0][1], phase);
  hysteresisGradient(magnitudes[0], phase);
}

// Replaces the stored level by one of half the size and recomputes its orientations. Integer
// division drops an odd last row or column: 75 x 51 becomes 37 x 25. A colour image takes
// precedence over a grey one; with neither, only the mask shrinks.
void ColorGradientPyramid::pyrDown() {
  ZEB_PROFILE_BLOCK("pyrDown");
  // The mask is halved with the same rounding as the image, so sizes that agree before the call
  // agree after it. It is not blurred.
  if (mask) {
    GrayImage half(ImageSize{mask->width() / 2, mask->height() / 2});
    resize(*mask, half, ResizeMode::Linear);
    mask = half;
  }
  const int k = parameter.gaussian_kernel_size;
  if (!colorImage.empty()) {
    if (k != 0) {
      std::vector<GrayImage> channels;
      splitChannels(colorImage, channels);
      // Smoothing before the reduction limits aliasing. It stays in the stored image, and
      // quantizedOrientations then blurs its own copies of the halved image once more.
      for (GrayImage& channel : channels) blur(channel, 1.0);
      mergeChannels(channels, colorImage);
    }
    RGBImage half(ImageSize{colorImage.width() / 2, colorImage.height() / 2});
    resize(colorImage, half, ResizeMode::Linear);
    colorImage = half;
    quantizedOrientations<3>(colorImage);
  } else if (!image.empty()) {
    if (k != 0) blur(image, 1.0);
    GrayImage half(ImageSize{image.width() / 2, image.height() / 2});
    resize(image, half, ResizeMode::Linear);
    image = half;
    quantizedOrientations<1>(image);
  }
}

// The template bodies live in this source file, so other translation units can link only against
// the instantiations listed here. Another N needs its own lines as well as a wider static_assert.
template void ColorGradientPyramid::quantizedOrientations<1>(const GrayImage&);
template void ColorGradientPyramid::quantizedOrientations<3>(const RGBImage&);
template void ColorGradientPyramid::extractSobel<1>(const std::vector<GrayImage>&,
                                                    std::vector<DerivativePair>&,
                                                    std::vector<FloatImage>&);
template void ColorGradientPyramid::extractSobel<3>(const std::vector<GrayImage>&,
                                                    std::vector<DerivativePair>&,
                                                    std::vector<FloatImage>&);

}  // namespace ZEBVision::Linemod
