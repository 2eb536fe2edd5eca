#include "ZEBAPI/Private/ImageConversion.h"

#include <cstring>

namespace ZEBAPI {

bool holdsPixels(const std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height,
                 int channels) {
  if (width <= 0 || height <= 0 || channels <= 0) return false;
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  return pixels <= bytes.size() / static_cast<std::uint64_t>(channels);
}

template <typename P>
bool copyFromBytes(const std::vector<std::uint8_t>& bytes, std::int32_t width, std::int32_t height,
                   ZEBVision::Image<P>& image) {
  if (!holdsPixels(bytes, width, height, static_cast<int>(sizeof(P)))) return false;
  prepareOutput(image, {width, height});
  std::memcpy(image.data(), bytes.data(),
              static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * sizeof(P));
  return true;
}

template bool copyFromBytes<ZEBVision::RGBPixel>(const std::vector<std::uint8_t>&, std::int32_t,
                                                 std::int32_t, ZEBVision::RGBImage&);
template bool copyFromBytes<ZEBVision::RGBAPixel>(const std::vector<std::uint8_t>&, std::int32_t,
                                                  std::int32_t, ZEBVision::RGBAImage&);

}  // namespace ZEBAPI
