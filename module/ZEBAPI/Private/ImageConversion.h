#pragma once
// Conversions of caller images into the pipeline's RGB frames.
//
// imageFromBytes: a packed image of width x height built from the first
// channels * width * height bytes; empty when the size is not positive or
// the bytes are too few (nothing is read past them).
// rgbaToRGB: drops alpha; an empty destination is allocated at the source
// size, otherwise both are taken as packed arrays of the source's pixel count.
// Scaling to the camera size is ZEBVision::resizeBilinear.

#include <cstdint>
#include <vector>

#include "ZEBVision/Image/Image.h"

namespace ZEBAPI {

template <typename P>
ZEBVision::Image<P> imageFromBytes(const std::vector<std::uint8_t>& bytes, std::int32_t width,
                                   std::int32_t height);

void rgbaToRGB(const ZEBVision::RGBAImage& source, ZEBVision::RGBImage& destination);

}  // namespace ZEBAPI
