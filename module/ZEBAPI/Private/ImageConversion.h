#pragma once
// Conversions of caller images into the pipeline's RGB frames.
//
// imageFromBytes: a packed image of width x height built from the first
// channels * width * height bytes; empty when the size is not positive or
// the bytes are too few (nothing is read past them).
// Dropping alpha is ZEBVision::rgbaToRGB, scaling to the camera size
// ZEBVision::resizeBilinear.

#include <cstdint>
#include <vector>

#include "ZEBVision/Image/Image.h"

namespace ZEBAPI {

template <typename P>
ZEBVision::Image<P> imageFromBytes(const std::vector<std::uint8_t>& bytes, std::int32_t width,
                                   std::int32_t height);

}  // namespace ZEBAPI
