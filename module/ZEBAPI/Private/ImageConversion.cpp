#include "ZEBAPI/Private/ImageConversion.h"

#include <algorithm>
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

void rgbaToRGB(const ZEBVision::RGBAImage& source, ZEBVision::RGBImage& destination) {
  if (destination.empty()) destination = ZEBVision::RGBImage(source.width(), source.height());
  if (source.empty()) return;
  const std::size_t n = std::min<std::size_t>(
      static_cast<std::size_t>(source.width()) * static_cast<std::size_t>(source.height()),
      destination.buffer()->size());
  const ZEBVision::RGBAPixel* s = source.data();
  ZEBVision::RGBPixel* d = destination.data();
  for (std::size_t i = 0; i < n; ++i) {
    d[i][0] = s[i][0];
    d[i][1] = s[i][1];
    d[i][2] = s[i][2];
  }
}

}  // namespace ZEBAPI
