#pragma once
// Conversions of caller images into the pipeline's RGB frames.
//
// Buffers kept from frame to frame are reused rather than allocated again:
// prepareOutput keeps an image's buffer when it has the size asked for, is
// compact and is shared with no other image.
// Dropping alpha is ZEBVision::rgbaToRGB, scaling to the camera size
// ZEBVision::resizeBilinear.

#include <cstdint>
#include <vector>

#include "ZEBVision/Image/Image.h"

namespace ZEBAPI {

// True when `bytes` holds the channels * width * height bytes of a packed
// image of positive size (no product overflows).
bool holdsPixels(const std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height,
                 int channels);

// `image` as a compact image of `size` whose pixels are about to be
// written whole (left as they were, not zeroed).
template <typename P>
void prepareOutput(ZEBVision::Image<P>& image, ZEBVision::ImageSize size) {
  if (image.size() == size && image.isCompact() && image.useCount() == 1 &&
      image.data() == image.buffer()->data())
    return;
  image = ZEBVision::Image<P>::uninitialized(size);
}

// `image` becomes the packed width x height image of the first bytes;
// false, and `image` untouched, unless holdsPixels.
template <typename P>
bool copyFromBytes(const std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height,
                   ZEBVision::Image<P>& image);

}  // namespace ZEBAPI
