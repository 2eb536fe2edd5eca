#include "ZEBAPI/Private/ImageConversion.h"

#include <immintrin.h>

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
  // Four pixels per shuffle; each 16-byte store runs 4 bytes into the next
  // group, so the vector loop stops 6 pixels short of the end.
  const __m128i drop = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  auto* in = reinterpret_cast<const unsigned char*>(s);
  auto* out = reinterpret_cast<unsigned char*>(d);
  std::size_t i = 0;
  for (; i + 6 <= n; i += 4)
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out + 3 * i),
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i)), drop));
  for (; i < n; ++i) {
    d[i][0] = s[i][0];
    d[i][1] = s[i][1];
    d[i][2] = s[i][2];
  }
}

}  // namespace ZEBAPI
