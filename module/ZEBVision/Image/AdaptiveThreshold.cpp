#include "ZEBVision/Image/AdaptiveThreshold.h"

#include <immintrin.h>

#include <cmath>

#include "ZEBVision/Image/ImageOP.h"
#include "config/Logger.h"

namespace ZEBVision {

namespace detail {

void thresholdAgainstMeanRow(const unsigned char* src, const unsigned char* mean,
                             unsigned char* dst, std::int32_t width, std::uint8_t offset) {
  std::int32_t x = 0;
  // Mean minus offset spans -255..255, so 16-bit lanes hold it without wrap.
  const __m256i off = _mm256_set1_epi16(offset);
  for (; x + 32 <= width; x += 32) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + x));
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mean + x));
    const __m256i sLo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(s));
    const __m256i sHi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(s, 1));
    const __m256i tLo = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(m)), off);
    const __m256i tHi = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(m, 1)), off);
    const __m256i gtLo = _mm256_cmpgt_epi16(sLo, tLo);
    const __m256i gtHi = _mm256_cmpgt_epi16(sHi, tHi);
    // packs works per 128-bit lane; the permute restores pixel order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(gtLo, gtHi), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), packed);
  }
  if (x + 16 <= width) {
    const __m256i s =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x)));
    const __m256i t = _mm256_sub_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mean + x))), off);
    const __m256i gt = _mm256_cmpgt_epi16(s, t);
    const __m128i packed =
        _mm_packs_epi16(_mm256_castsi256_si128(gt), _mm256_extracti128_si256(gt, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), packed);
    x += 16;
  }
  for (; x < width; ++x) dst[x] = int(src[x]) > int(mean[x]) - int(offset) ? 255 : 0;
}

}  // namespace detail

GrayImage adaptiveThreshold(const GrayImage& source, std::uint8_t blockSize, std::uint8_t offset,
                            FilterType filterType, float sigma) {
  // Failures return a black image of the source's size. The mean image is
  // made by the filter and thresholded in place: allocating and clearing
  // images was most of the call once the box filter was vectorised.
  auto result = [&] { return GrayImage(source.width(), source.height()); };
  GrayImage mean;
  const double sigmaD = static_cast<double>(sigma);

  // A box of size 0 would divide by zero, and a Gaussian whose sigma gives
  // only the identity kernel (0, a tiny or a non-finite sigma) compares each
  // pixel with itself: both are refused like an unknown filter.
  const bool boxValid = filterType == FilterType::Box && blockSize != 0;
  const bool gaussianType = filterType == FilterType::Gaussian;
  const bool gaussianSize = blockSize == 3 || blockSize == 5 || blockSize == 7;
  const bool gaussianValid =
      gaussianType && (!gaussianSize || isBlurringGaussianSigma(blockSize, sigmaD));
  if (!boxValid && !gaussianValid) {
    logMessage(4, "Invalid filter type. Threshold failed.");
    return result();
  }

  if (boxValid) {
    if (source.empty()) return result();
    mean = boxFilter(source, blockSize);
  } else if (!gaussianSize) {
    threadLogger("ZEBVision")->error("Gaussian kernel size {} not supported!", int(blockSize));
    mean = result();  // a mean of 0
  } else {
    if (source.empty()) {
      logMessage(5, "Convolution filter: Input image is empty.");
      return result();
    }
    gaussianBlurFilter(source, mean, blockSize, /*fixedPoint=*/false, nullptr,
                       /*useBuffers=*/false, sigmaD);
  }
  if (source.empty() || mean.width() != source.width() || mean.height() != source.height())
    return result();

  for (std::int32_t y = 0; y < source.height(); ++y)
    detail::thresholdAgainstMeanRow(source.row(y)->v, mean.row(y)->v, mean.row(y)->v,
                                    source.width(), offset);
  return mean;
}

}  // namespace ZEBVision
