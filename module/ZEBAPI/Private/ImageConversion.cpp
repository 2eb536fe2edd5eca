/*
 * Checks a caller's raw bytes against the image size they claim and copies them into a compact
 * ZEBVision image. copyFromBytes asks holdsPixels first, then readies the buffer and takes the row
 * distance from rowStep, so refused input leaves the image alone. refusedPixels puts the same size
 * test into words, and also refuses a stride of 0, which copyFromBytes reads as packed rows.
 */
#include "ZEBAPI/Private/ImageConversion.h"

#include <cstring>

#include <fmt/format.h>

namespace ZEBAPI {

bool holdsPixels(const std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height,
                 int channels) {
  if (width <= 0 || height <= 0 || channels <= 0) return false;
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  // Dividing the size avoids a third multiplication that could wrap. 12 bytes at 3 channels hold 4
  // pixels, so 2 x 2 passes and 3 x 2 does not.
  return pixels <= bytes.size() / static_cast<std::uint64_t>(channels);
}

std::string refusedPixels(std::size_t size, std::int32_t width, std::int32_t height, int channels,
                          std::int32_t stride) {
  if (width <= 0 || height <= 0)
    return fmt::format("The image is {} x {} pixels: width and height must be positive", width,
                       height);
  // Below 2^64: each side is below 2^31 and there are at most 4 channels.
  const std::uint64_t needed = static_cast<std::uint64_t>(width) *
                               static_cast<std::uint64_t>(height) *
                               static_cast<std::uint64_t>(channels);
  // Tested before the size, so a stride of 0 is the reason given even when the data is short as
  // well.
  if (stride == 0)
    return fmt::format(
        "The {} x {} image has a stride of 0, which declares no pixels: set it to the row length "
        "in bytes ({} for packed rows of {} channels)",
        width, height, static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(channels),
        channels);
  if (size >= needed) return {};
  return fmt::format(
      "The {} x {} image of {} channels needs {} bytes of data (width x height x channels); it "
      "has {}",
      width, height, channels, needed, size);
}

std::size_t rowStep(const std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height,
                    int channels, std::int32_t stride) {
  const std::uint64_t packed =
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(channels);
  // The sign test has to precede the cast, which would turn a negative stride into a huge one.
  if (stride <= 0 || static_cast<std::uint64_t>(stride) <= packed || height <= 0) return packed;
  // (height - 1) * stride + packed <= size, without overflow: stride < 2^31
  // and height < 2^31.
  const std::uint64_t end =
      static_cast<std::uint64_t>(height - 1) * static_cast<std::uint64_t>(stride) + packed;
  // For 2 x 2 RGB at stride 8, end is 1 * 8 + 6 = 14: 14 bytes are read at step 8, 13 bytes at the
  // packed 6.
  return end <= bytes.size() ? static_cast<std::size_t>(stride) : static_cast<std::size_t>(packed);
}

template <typename P>
bool copyFromBytes(const std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height,
                   ZEBVision::Image<P>& image, std::int32_t stride) {
  const int channels = static_cast<int>(sizeof(P));
  if (!holdsPixels(bytes, width, height, channels)) return false;
  // May swap the buffer and leaves its pixels unset, so image pointers are taken afterwards and
  // every row must be written.
  prepareOutput(image, {width, height});
  const std::size_t rowBytes = static_cast<std::size_t>(width) * sizeof(P);
  const std::size_t step = rowStep(bytes, width, height, channels, stride);
  if (step == rowBytes) {
    std::memcpy(image.data(), bytes.data(), rowBytes * static_cast<std::size_t>(height));
    return true;
  }
  std::uint8_t* out = image.bytes();
  for (std::size_t y = 0; y < static_cast<std::size_t>(height); ++y)
    std::memcpy(out + y * rowBytes, bytes.data() + y * step, rowBytes);
  return true;
}

// The template's body is in this .cpp, so a further pixel type needs its own instantiation here to
// link.
template bool copyFromBytes<ZEBVision::RGBPixel>(const std::vector<std::uint8_t>&, std::int32_t,
                                                 std::int32_t, ZEBVision::RGBImage&, std::int32_t);
template bool copyFromBytes<ZEBVision::RGBAPixel>(const std::vector<std::uint8_t>&, std::int32_t,
                                                  std::int32_t, ZEBVision::RGBAImage&,
                                                  std::int32_t);

}  // namespace ZEBAPI
