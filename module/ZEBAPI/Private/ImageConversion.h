#pragma once
// Conversions of caller images into the pipeline's RGB frames.
//
// Buffers kept from frame to frame are reused rather than allocated again:
// prepareOutput keeps an image's buffer when it has the size asked for, is
// compact and is shared with no other image.
// Dropping alpha is ZEBVision::rgbaToRGB, scaling to the camera size
// ZEBVision::resizeBilinear.

#include <cstdint>
#include <string>
#include <vector>

#include "ZEBVision/Image/Image.h"

namespace ZEBAPI {

// True when `bytes` holds the channels * width * height bytes of a packed
// image of positive size (no product overflows).
bool holdsPixels(const std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height,
                 int channels);

// Why a caller's image of `size` data bytes is refused: sides that are not
// positive, a stride of 0 (no pixels declared) or fewer bytes than
// holdsPixels wants, with the sizes; empty when it is not refused.
std::string refusedPixels(std::size_t size, std::int32_t width, std::int32_t height, int channels,
                          std::int32_t stride);

// The step from row to row of a caller's image: `stride` when rows are
// padded (stride above channels * width) and `bytes` reaches the last row's
// end at that step, else channels * width, so that a stride that does not
// fit the data reads packed rows as before. Needs holdsPixels.
std::size_t rowStep(const std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height,
                    int channels, std::int32_t stride);

// `image` as a compact image of `size` whose pixels are about to be
// written whole (left as they were, not zeroed).
template <typename P>
void prepareOutput(ZEBVision::Image<P>& image, ZEBVision::ImageSize size) {
  if (image.size() == size && image.isCompact() && image.useCount() == 1 &&
      image.data() == image.buffer()->data())
    return;
  image = ZEBVision::Image<P>::uninitialized(size);
}

// `image` becomes the width x height image of `bytes`, rows `stride` bytes
// apart as rowStep takes it (packed when 0); false, and `image` untouched,
// unless holdsPixels.
template <typename P>
bool copyFromBytes(const std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height,
                   ZEBVision::Image<P>& image, std::int32_t stride = 0);

}  // namespace ZEBAPI
