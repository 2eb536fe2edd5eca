#pragma once
// Image derivatives of 8-bit channel images and gradient magnitudes.
//
// applySobel: horizontal and vertical 3x3 derivatives (Sobel for kernel type
// 0, Scharr for any other) as float images; positive where brightness rises
// to the right (dx) and downwards (dy). The outputs are given the source's
// size (an output already of that size keeps its buffer and its border) and
// only their interior, rows and columns 1 .. size - 2, is written. Sources
// may be views; sources smaller than 3 x 3 leave the outputs as they were.
// convolveSeparable3x3 is the general separable 3x3 filter behind it: a row
// pass into a float work image, then a column pass, in single precision.
// getGradientMagnitudeImage: per pixel |dx| + |dy|, the Euclidean length or
// the squared length, kept where it exceeds the threshold (or its square),
// else 0. out is given dx's size; dx and dy must be compact and of one size,
// otherwise out is left as prepared.
//
// No exceptions. An empty source logs "Convolution filter: Input image is
// empty." and writes nothing; a wrong metric logs and leaves the output as
// prepared. Calls on distinct outputs may run concurrently.
// The kernels are vectorised; every value equals the per-pixel formula.

#include <array>
#include <cstdint>

#include "ZEBVision/Image/Image.h"

namespace ZEBVision {

// dx first, dy second.
using DerivativePair = std::array<FloatImage, 2>;
// Work images lent by the caller; the first takes the row pass.
using SobelScratch = std::array<FloatImage, 2>;

struct SeparableKernel3 {
  float row[3];     // left, middle, right
  float column[3];  // top, middle, bottom
};

enum class MagnitudeMetric : std::int32_t { L1 = 0, L2 = 1, L2Squared = 2 };

// Sobel smoothing taps (1, 2, 1) for type 0, Scharr's (3, 10, 3) otherwise;
// the derivative taps are (-1, 0, 1). dx: derivative along the row and
// smoothing along the column; dy the other way round.
SeparableKernel3 derivativeKernel(std::int32_t kernelType, bool vertical);

void applySobel(const GrayImage& source, DerivativePair& derivatives, std::int32_t kernelType,
                SobelScratch& scratch, bool useScratch);

void convolveSeparable3x3(const SeparableKernel3& kernel, const GrayImage& source,
                          FloatImage& output, SobelScratch& scratch, bool useScratch);

void getGradientMagnitudeImage(const FloatImage& dx, const FloatImage& dy, FloatImage& out,
                               MagnitudeMetric metric, float threshold);

}  // namespace ZEBVision
