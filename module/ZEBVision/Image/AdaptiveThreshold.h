#pragma once
// Binarisation against the local mean: a pixel becomes 255 when it is
// brighter than the mean of its neighbourhood less `offset`, else 0.
//
// The mean is the box filter of window `blockSize` (Box), or the Gaussian of
// kernel size `blockSize` (3, 5 or 7) and standard deviation `sigma` (Gaussian),
// whose unwritten border of blockSize / 2 pixels counts as mean 0.
// Always returns a compact image of the source's size, never throws:
//  - an unknown filter type, a box of size 0 or a Gaussian whose sigma gives
//    no blur (isBlurringGaussianSigma false: 0, too small, not finite) logs
//    "Invalid filter type. Threshold failed." (warning) and gives all 0;
//  - a Gaussian size other than 3, 5 or 7 is logged as an error and the
//    threshold runs against a zero mean;
//  - an empty source gives all 0 (logged for Gaussian).
// Stateless; calls on different threads may run at once.

#include <cstdint>

#include "ZEBVision/Image/Image.h"

namespace ZEBVision {

enum class FilterType : std::int32_t { Box = 0, Gaussian = 1 };

GrayImage adaptiveThreshold(const GrayImage& source, std::uint8_t blockSize, std::uint8_t offset,
                            FilterType filterType, float sigma);

namespace detail {
// dst(x, y) = 255 when src(x, y) > mean(x, y) - offset (signed), else 0,
// for the first `width` pixels of one row; AVX2 with scalar tail. dst may
// be mean itself (each pixel is read before it is written).
void thresholdAgainstMeanRow(const unsigned char* src, const unsigned char* mean,
                             unsigned char* dst, std::int32_t width, std::uint8_t offset);
}  // namespace detail

}  // namespace ZEBVision
