#include "ZEBAPI/Private/ImageConversion.h"

#include <cstring>

namespace ZEBAPI {

template <typename P>
ZEBVision::Image<P> imageFromBytes(const std::vector<std::uint8_t>& bytes, std::int32_t width,
                                   std::int32_t height) {
  if (width <= 0 || height <= 0) return {};
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (pixels > bytes.size() / sizeof(P)) return {};
  ZEBVision::Image<P> image(width, height);
  std::memcpy(image.data(), bytes.data(), pixels * sizeof(P));
  return image;
}

template ZEBVision::RGBImage imageFromBytes<ZEBVision::RGBPixel>(const std::vector<std::uint8_t>&,
                                                                 std::int32_t, std::int32_t);
template ZEBVision::RGBAImage imageFromBytes<ZEBVision::RGBAPixel>(const std::vector<std::uint8_t>&,
                                                                   std::int32_t, std::int32_t);

}  // namespace ZEBAPI
