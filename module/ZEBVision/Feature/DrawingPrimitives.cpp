/*
 * Walks one octant of a circle with an integer error term and mirrors each step eight ways; the
 * walk starts at y = 1, so the four axis points are stamped separately.
 */
#include "ZEBVision/Feature/DrawingPrimitives.h"

#include "ZEBVision/Image/Drawing.h"

namespace ZEBVision {

void drawCircle(RGBImage& image, ImagePoint centre, RGBPixel color, int radius, std::int8_t brush) {
  if (image.empty()) return;
  auto stamp = [&](std::int64_t dx, std::int64_t dy) {
    const std::int64_t x = centre.x + dx, y = centre.y + dy;
    if (x < 0 || y < 0 || x >= image.width() || y >= image.height()) return;
    drawPoint(image, {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)}, color, brush);
  };
  std::int64_t x = radius, y = 0, d = 1 - static_cast<std::int64_t>(radius);
  if (radius > 0) {
    for (;;) {
      const std::int64_t nx = d > 0 ? x - 1 : x, ny = y + 1;
      stamp(nx, ny);
      stamp(ny, nx);
      stamp(-ny, nx);
      stamp(-nx, ny);
      stamp(-nx, -ny);
      stamp(-ny, -nx);
      stamp(ny, -nx);
      stamp(nx, -ny);
      // Reads the old x and y, so it must precede their update: for radius 2, d goes from -1 to 2
      // and x then drops to 1.
      d += d <= 0 ? 2 * y + 3 : 2 * y + 5 - 2 * x;
      if (ny >= nx) break;
      x = nx;
      y = ny;
    }
  }
  stamp(radius, 0);
  stamp(0, radius);
  stamp(-static_cast<std::int64_t>(radius), 0);
  stamp(0, -static_cast<std::int64_t>(radius));
}

}  // namespace ZEBVision
