#include "ZEBAPI/Private/ImageConversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ZEBAPI {

template <typename P>
ZEBVision::Image<P> imageFromBytes(const std::vector<std::uint8_t>& bytes, std::int32_t width,
                                   std::int32_t height) {
  if (width <= 0 || height <= 0) return {};
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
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

void resizeBilinearRGBA(const ZEBVision::RGBAImage& source, ZEBVision::RGBAImage& destination) {
  if (source.empty() || destination.empty()) return;
  const std::int32_t sw = source.width(), sh = source.height();
  const std::int32_t dw = destination.width(), dh = destination.height();
  const double stepX = static_cast<double>(sw) / dw;
  const double stepY = static_cast<double>(sh) / dh;
  double sy = 0.0;
  for (std::int32_t y = 0; y < dh; ++y, sy += stepY) {
    const std::int32_t y0 = std::min(static_cast<std::int32_t>(std::floor(sy)), sh - 1);
    const std::int32_t y1 = std::min(y0 + 1, sh - 1);
    const double fy = sy - y0;
    const ZEBVision::RGBAPixel* top = source.row(y0);
    const ZEBVision::RGBAPixel* bottom = source.row(y1);
    ZEBVision::RGBAPixel* out = destination.row(y);
    double sx = 0.0;
    for (std::int32_t x = 0; x < dw; ++x, sx += stepX) {
      const std::int32_t x0 = std::min(static_cast<std::int32_t>(std::floor(sx)), sw - 1);
      const std::int32_t x1 = std::min(x0 + 1, sw - 1);
      const double fx = sx - x0;
      for (int c = 0; c < 4; ++c) {
        const double t = top[x0][c] + (top[x1][c] - top[x0][c]) * fx;
        const double b = bottom[x0][c] + (bottom[x1][c] - bottom[x0][c]) * fx;
        out[x][c] = static_cast<std::uint8_t>(static_cast<int>(t + (b - t) * fy));
      }
    }
  }
}

}  // namespace ZEBAPI
