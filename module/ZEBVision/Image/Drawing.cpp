/*
 * Draws points, lines, circles, text, pasted images and projected 3D edges straight into an
 * image's pixels, with RGBA support for points and plain lines. Flat shapes end in pointOf or
 * squareOf, which decide what fits. 3D shapes are moved by the pose into the camera frame, cut at
 * the near plane, projected, and passed to drawLine as pixel ends. Lines are clipped to the image,
 * while squares, crosses and pasted images are drawn whole or not at all. Later drawing overwrites
 * earlier drawing, so call order sets what stays visible.
 */
#include "ZEBVision/Image/Drawing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "ZEBVision/Image/Font.h"

namespace ZEBVision {
namespace {

// Takes 64-bit coordinates so that callers can add offsets to 32-bit positions and test the sum
// before narrowing it.
template <typename ImageType>
bool inside(const ImageType& image, std::int64_t x, std::int64_t y) {
  return x >= 0 && y >= 0 && x < image.width() && y < image.height();
}

// Does no bounds check; the caller must have established that the pixel lies inside.
template <typename ImageType, typename PixelType>
void setPixel(ImageType& image, std::int32_t x, std::int32_t y, PixelType color) {
  image(x, y) = color;
}

template <typename ImageType, typename PixelType>
void squareOf(ImageType& image, ImagePoint p, PixelType color, std::int8_t size) {
  if (image.empty() || size < 0) return;
  // The side is 2 * h + 1, so it is odd for even sizes too: 0 and 1 give one pixel, 2 and 3 give 3
  // by 3, 4 and 5 give 5 by 5. A square that would cross the border is skipped entirely; with size
  // 4 and width 10, x must be from 2 to 7.
  const std::int32_t h = size >> 1;
  const std::int64_t x = p.x, y = p.y;
  if (x < h || x >= std::int64_t(image.width()) - h || y < h ||
      y >= std::int64_t(image.height()) - h)
    return;
  for (std::int32_t i = -h; i <= h; ++i)
    for (std::int32_t j = -h; j <= h; ++j)
      setPixel(image, std::int32_t(x + j), std::int32_t(y + i), color);
}

// Sizes 1 to 3 are handled here and the rest go to squareOf, so 0 still draws one pixel, 4 draws 5
// by 5 and negative sizes draw nothing.
template <typename ImageType, typename PixelType>
void pointOf(ImageType& image, ImagePoint p, PixelType color, std::int8_t size) {
  if (image.empty()) return;
  const std::int32_t W = image.width(), H = image.height();
  const std::int32_t x = p.x, y = p.y;
  switch (size) {
    case 1:
      if (inside(image, x, y)) setPixel(image, x, y, color);
      return;
    case 2:
    case 3: {
      // The outermost rows and columns are refused even where the square fits.
      if (x < 1 || x > W - 2 || y < 1 || y > H - 2) return;
      // Size 2 paints a 2 by 2 block with p at its top left; size 3 paints 3 by 3 centred on p.
      // Because of the refusal above, an image narrower or lower than three pixels gets nothing at
      // these sizes.
      const int lo = size == 2 ? 0 : -1;
      for (int i = lo; i <= 1; ++i)
        for (int j = lo; j <= 1; ++j) setPixel(image, x + j, y + i, color);
      return;
    }
    default:
      squareOf(image, p, color, size);
  }
}

// Bresenham steps from p0 to p1, both drawn, after clipping to the image.
template <typename ImageType, typename PixelType>
void plainLine(ImageType& image, ImagePoint p0, ImagePoint p1, PixelType color, std::int8_t size) {
  if (image.empty()) return;
  // Clipping returns whole pixels, so a clipped line is stepped between its new ends and can
  // differ by a pixel from the path of the full line.
  if (!inside(image, p0.x, p0.y) || !inside(image, p1.x, p1.y)) {
    ImagePoint q0, q1;
    if (!clipLine(image.size(), p0, p1, q0, q1)) return;
    p0 = q0;
    p1 = q1;
  }
  // Both ends now lie inside the image, so none of this can overflow.
  const int dx = std::abs(p1.x - p0.x), dy = std::abs(p1.y - p0.y);
  const int sx = p0.x < p1.x ? 1 : -1, sy = p0.y < p1.y ? 1 : -1;
  // The error term decides when the shorter axis moves. From (0, 0) to (4, 2), dx = 4, dy = 2 and
  // err starts at 2; the points drawn are (0, 0), (1, 0), (2, 1), (3, 1), (4, 2).
  int err = dx > dy ? dx / 2 : -(dy / 2);
  ImagePoint cur = p0;
  for (;;) {
    pointOf(image, cur, color, size);
    // Tested after drawing, so the end point is included and a line of equal ends draws one point.
    if (cur == p1) break;
    // Both tests below must see the value from before this step. In the example, err is 2 at
    // first; the x step lowers it to 0, and testing that against dy = 2 would move y one pixel too
    // early.
    const int e2 = err;
    if (e2 > -dx) {
      err -= dy;
      cur.x += sx;
    }
    if (e2 < dy) {
      err += dx;
      cur.y += sy;
    }
  }
}

// Projection rounded to a pixel; nothing for points the camera cannot see.
std::optional<ImagePoint> projectCameraPoint(const CameraRadTan& camera,
                                             const Eigen::Vector3d& pc) {
  Eigen::Vector2i pixel;
  if (!camera.projectToPixel(pc, pixel, /*round=*/true)) return std::nullopt;
  return ImagePoint{pixel.x(), pixel.y()};
}

// The part of the camera-frame line a-b in front of the near plane, projected;
// nothing when all of it is behind, or an end does not project.
void drawProjectedLine(RGBImage& image, const CameraRadTan& camera, Eigen::Vector3d a,
                       Eigen::Vector3d b, RGBPixel color, std::int8_t size) {
  // The negated comparisons make a NaN depth count as behind the plane.
  if (!(a.z() >= kNearPlane) && !(b.z() >= kNearPlane)) return;
  if (!(a.z() >= kNearPlane)) std::swap(a, b);
  // After the swap a is in front and b behind, so the divisor is positive. If the plane were at
  // depth 1, with a at 3 and b at -1, the factor would be 2 / 4 and b would move to the midpoint.
  // The cut must come before projection, since a point behind the camera has no usable pixel.
  if (!(b.z() >= kNearPlane)) b = a + (b - a) * ((a.z() - kNearPlane) / (a.z() - b.z()));
  const auto p = projectCameraPoint(camera, a);
  const auto q = projectCameraPoint(camera, b);
  if (p && q) drawLine(image, *p, *q, color, size, false);
}

}  // namespace

void drawPoint(RGBImage& image, ImagePoint p, RGBPixel color, std::int8_t size) {
  pointOf(image, p, color, size);
}

void drawPoint(RGBAImage& image, ImagePoint p, RGBAPixel color, std::int8_t size) {
  pointOf(image, p, color, size);
}

// Steps through one eighth of the ring and mirrors each point into the other seven. Each point is
// tested separately, so a circle partly outside the image still shows its visible part. Offsets
// are 64-bit, so a large radius cannot wrap.
void drawCircle(RGBImage& image, ImagePoint centre, RGBPixel color, std::int32_t radius,
                std::int8_t size) {
  if (image.empty() || image.data() == nullptr) return;
  const auto plot = [&](std::int64_t dx, std::int64_t dy) {
    const std::int64_t x = centre.x + dx, y = centre.y + dy;
    if (inside(image, x, y))
      drawPoint(image, ImagePoint{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)},
                color, size);
  };
  if (radius > 0) {
    // The variable e is the midpoint error: while it is positive, x shrinks on the next step. For
    // radius 3 the loop visits (3, 1) and then (2, 2), where it stops at the diagonal.
    std::int64_t x = radius, y = 0, e = 1 - static_cast<std::int64_t>(radius);
    for (;;) {
      const std::int64_t nx = e > 0 ? x - 1 : x;
      const std::int64_t ny = y + 1;
      for (const auto& [a, b] : {std::pair{nx, ny}, std::pair{ny, nx}}) {
        plot(a, b);
        plot(-a, b);
        plot(a, -b);
        plot(-a, -b);
      }
      // Uses x and y from before the step and the same sign test that chose nx, so it must stay
      // ahead of the assignments below.
      e += 2 * y + (e <= 0 ? 3 : 5 - 2 * x);
      if (ny >= nx) break;
      x = nx;
      y = ny;
    }
  }
  // The loop starts at y = 1 and leaves out the four points on the axes. Radius 0 skips the loop
  // and paints just the centre here; a negative radius paints just these four points.
  const std::int64_t r = radius;
  plot(r, 0);
  plot(0, r);
  plot(-r, 0);
  plot(0, -r);
}

// Differs from drawPoint at size 2, which gives a centred 3 by 3 square here and a 2 by 2 block
// there.
void drawSquare(RGBImage& image, ImagePoint p, RGBPixel color, std::int8_t size) {
  squareOf(image, p, color, size);
}

void drawCross(RGBImage& image, ImagePoint p, RGBPixel color, std::uint32_t arm, std::int8_t size) {
  if (image.empty()) return;
  const std::int64_t a = arm, x = p.x, y = p.y;
  // The whole cross must fit with one pixel to spare on each side, or nothing is drawn. With arm 2
  // and width 10, x must be from 3 to 6. The spare pixel also means that points of size 2 or 3 are
  // not refused at the tips.
  if (x < a + 1 || x >= image.width() - (a + 1) || y < a + 1 || y >= image.height() - (a + 1))
    return;
  for (std::int64_t i = y - a; i <= y + a; ++i)
    drawPoint(image, {std::int32_t(x), std::int32_t(i)}, color, size);
  for (std::int64_t i = x - a; i <= x + a; ++i)
    drawPoint(image, {std::int32_t(i), std::int32_t(y)}, color, size);
}

bool clipLine(const RGBImage& image, ImagePoint p0, ImagePoint p1, ImagePoint& q0, ImagePoint& q1) {
  return clipLine(image.size(), p0, p1, q0, q1);
}

// Cohen-Sutherland clipping: each end gets a bit for every side it lies beyond, and ends are moved
// onto the boundary until both codes are zero. The outputs are written only when the result is
// true.
bool clipLine(ImageSize area, ImagePoint p0, ImagePoint p1, ImagePoint& q0, ImagePoint& q1) {
  constexpr int kLeft = 1, kRight = 2, kTop = 4, kBottom = 8;
  const std::int64_t xMax = std::int64_t(area.width) - 1;
  const std::int64_t yMax = std::int64_t(area.height) - 1;
  auto code = [&](std::int64_t x, std::int64_t y) {
    int c = 0;
    if (x < 0)
      c |= kLeft;
    else if (x > xMax)
      c |= kRight;
    if (y < 0)
      c |= kTop;
    else if (y > yMax)
      c |= kBottom;
    return c;
  };
  std::int64_t x0 = p0.x, y0 = p0.y, x1 = p1.x, y1 = p1.y;
  int c0 = code(x0, y0), c1 = code(x1, y1);
  // Each pass moves one end onto a boundary it was outside of; four per end
  // at most, the bound only guards against an empty rectangle.
  for (int pass = 0; pass < 16; ++pass) {
    if ((c0 | c1) == 0) {
      q0 = {std::int32_t(x0), std::int32_t(y0)};
      q1 = {std::int32_t(x1), std::int32_t(y1)};
      return true;
    }
    // A shared bit puts both ends beyond the same side, so the line cannot touch the area. Past
    // this test the other end is not beyond the side being cut, so dy or dx in the matching
    // division is not zero.
    if (c0 & c1) return false;
    const int c = c0 != 0 ? c0 : c1;
    const double dx = double(x1 - x0), dy = double(y1 - y0);
    std::int64_t x, y;
    if (c & kBottom) {
      y = yMax;
      // The cut is truncated toward zero. In a 20 by 20 area, the line from (-10, 0) to (10, 10)
      // is cut at x = 0 with y = 0 + 10 * 10 / 20 = 5.
      x = std::int64_t(double(x0) + dx * double(yMax - y0) / dy);
    } else if (c & kTop) {
      y = 0;
      x = std::int64_t(double(x0) + dx * double(0 - y0) / dy);
    } else if (c & kRight) {
      x = xMax;
      y = std::int64_t(double(y0) + dy * double(xMax - x0) / dx);
    } else {
      x = 0;
      y = std::int64_t(double(y0) + dy * double(0 - x0) / dx);
    }
    // The codes cannot be equal here, as equal nonzero codes share a bit and have returned
    // already, so this identifies the end being moved.
    if (c == c0) {
      x0 = x;
      y0 = y;
      c0 = code(x0, y0);
    } else {
      x1 = x;
      y1 = y;
      c1 = code(x1, y1);
    }
  }
  return false;
}

// Mixes the colour with the eight surrounding pixels; the old centre has weight 0 and is lost.
// Neighbours outside the image add nothing. The sum is complete before drawPoint writes, but later
// calls read what earlier ones wrote, so the order of calls affects the result.
void blendPoint(RGBImage& image, ImagePoint p, RGBPixel color, std::int8_t size) {
  if (image.empty()) return;
  static constexpr float kWeights[3][3] = {
      {kBlendCornerWeight, kBlendEdgeWeight, kBlendCornerWeight},
      {kBlendEdgeWeight, 0.0f, kBlendEdgeWeight},
      {kBlendCornerWeight, kBlendEdgeWeight, kBlendCornerWeight}};
  unsigned char sum[3] = {0, 0, 0};
  for (int i = -1; i <= 1; ++i) {
    for (int j = -1; j <= 1; ++j) {
      const std::int64_t x = std::int64_t(p.x) + j, y = std::int64_t(p.y) + i;
      if (!inside(image, x, y)) continue;
      const RGBPixel& old = image(std::int32_t(x), std::int32_t(y));
      // Each product is cut to an integer before it is added, so fractions are dropped per
      // neighbour and not once at the end.
      for (int k = 0; k < 3; ++k)
        sum[k] = static_cast<unsigned char>(sum[k] + int(float(old[k]) * kWeights[i + 1][j + 1]));
    }
  }
  for (int k = 0; k < 3; ++k)
    sum[k] = static_cast<unsigned char>(sum[k] + int(float(color[k]) * kBlendColorWeight));
  drawPoint(image, p, RGBPixel{{sum[0], sum[1], sum[2]}}, size);
}

void drawLine(RGBImage& image, ImagePoint p0, ImagePoint p1, RGBPixel color, std::int8_t size,
              bool smooth) {
  if (image.empty()) return;
  if (!inside(image, p0.x, p0.y) || !inside(image, p1.x, p1.y)) {
    ImagePoint q0, q1;
    if (!clipLine(image, p0, p1, q0, q1)) return;
    p0 = q0;
    p1 = q1;
  }
  // Both ends now lie inside the image, so none of this can overflow.
  const int dx = std::abs(p1.x - p0.x), dy = std::abs(p1.y - p0.y);
  if (!smooth) {
    plainLine(image, p0, p1, color, size);
    return;
  }

  // From here a is the longer axis, walked pixel by pixel, and b the shorter one. This keeps the
  // gradient between -1 and 1, so the line has no gaps.
  const bool steep = dy > dx;
  float a0 = float(steep ? p0.y : p0.x), b0 = float(steep ? p0.x : p0.y);
  float a1 = float(steep ? p1.y : p1.x), b1 = float(steep ? p1.x : p1.y);
  if (a0 > a1) {
    std::swap(a0, a1);
    std::swap(b0, b1);
  }
  const float da = a1 - a0;
  // As a is the longer axis, da is zero only when both ends coincide. The value 1 then merely
  // avoids a division by zero, because the inner loop does not run.
  const float gradient = da == 0.0f ? 1.0f : (b1 - b0) / da;
  auto blend = [&](int a, int b) {
    blendPoint(image, steep ? ImagePoint{b, a} : ImagePoint{a, b}, color, size);
  };
  // The ends are whole pixels, so for coordinates below 2^23 this returns a0 and bEnd equals b0.
  const float aEnd = std::floor(a0 + 0.5f);
  const float bEnd = b0 + gradient * (aEnd - a0);
  const int aStart = int(aEnd);
  blend(aStart, int(std::floor(bEnd)));
  blend(aStart, int(std::floor(bEnd)) + 1);
  float intery = bEnd + gradient;

  const float aEnd2 = std::floor(a1 + 0.5f);
  const float bEnd2 = b1 + gradient * (aEnd2 - a1);
  const int aStop = int(aEnd2);
  blend(aStop, int(std::floor(bEnd2)));
  blend(aStop, int(std::floor(bEnd2)) + 1);

  // Each column blends the pixel at floor(b) and the one after it, both with the same weights
  // whatever the fraction. From (0, 0) to (4, 2), a = 1 touches b = 0 and 1, while a = 2 and a = 3
  // touch 1 and 2. The end columns are left out because blending them again would change their
  // colour.
  for (int a = aStart + 1; a <= aStop - 1; ++a) {
    const int b = int(std::floor(intery));
    blend(a, b);
    blend(a, b + 1);
    intery += gradient;
  }
}

bool drawChar(RGBImage& image, ImagePoint p, RGBPixel color, char ch) {
  // The cast makes bytes from 128 up negative whether or not the platform's char is signed, which
  // puts them on the low side of the range.
  const int code = static_cast<signed char>(ch);
  if (code < kFontFirstChar) return false;
  // Comes after the code test, so an empty image accepts the same characters as a real one and
  // drawText returns the same cursor for both.
  if (image.empty()) return true;
  const GrayImage& font = fontImage();
  // Glyphs lie side by side in one strip, starting with kFontFirstChar. The strip must reach code
  // 127, the largest value that gets here.
  const int column0 = (code - kFontFirstChar) * kFontGlyphWidth;
  for (int row = 0; row < kFontGlyphHeight; ++row) {
    const std::int64_t y = std::int64_t(p.y) + row;
    for (int col = 0; col < kFontGlyphWidth; ++col) {
      const std::int64_t x = std::int64_t(p.x) + col;
      // Zero font pixels leave the image untouched, so text has no background, and a glyph
      // crossing the border is cut pixel by pixel.
      if (font(column0 + col, row)[0] != 0 && inside(image, x, y))
        setPixel(image, std::int32_t(x), std::int32_t(y), color);
    }
  }
  return true;
}

// Returns the position after the last accepted character, so a caller can continue there. The
// first refused character ends the text, and what follows it is not drawn.
ImagePoint drawText(RGBImage& image, ImagePoint p, RGBPixel color, std::string_view text) {
  ImagePoint cursor = p;
  for (const char ch : text) {
    if (!drawChar(image, cursor, color, ch)) break;
    // Nothing lies past the largest column; stop rather than wrap around.
    if (cursor.x > std::numeric_limits<std::int32_t>::max() - kFontGlyphWidth) break;
    cursor.x += kFontGlyphWidth;
  }
  return cursor;
}

// The corners must follow the outline in order, since edges join neighbours and the last corner to
// the first. Each edge is cut and projected by itself, so one that cannot be drawn does not remove
// the others.
void drawProjectedQuad(const CameraRadTan& camera, const SE3<double>& pose,
                       const std::array<Eigen::Vector3d, 4>& corners, RGBPixel color,
                       RGBImage& image, std::int8_t size) {
  if (image.empty()) return;
  std::array<Eigen::Vector3d, 4> q;
  for (int i = 0; i < 4; ++i) q[i] = pose * corners[i];
  drawProjectedLine(image, camera, q[0], q[1], color, size);
  drawProjectedLine(image, camera, q[1], q[2], color, size);
  drawProjectedLine(image, camera, q[2], q[3], color, size);
  drawProjectedLine(image, camera, q[0], q[3], color, size);
}

// Each axis is one straight line between two projected ends. Where lens distortion should bend it,
// drawSubdividedAxes follows the curve more closely.
void drawAxes(const CameraRadTan& camera, const SE3<double>& pose, RGBImage& image,
              std::int8_t size, double length) {
  if (image.empty()) return;
  const Eigen::Vector3d origin = pose * Eigen::Vector3d::Zero();
  drawProjectedLine(image, camera, origin, pose * Eigen::Vector3d(length, 0, 0), Colors::Red, size);
  drawProjectedLine(image, camera, origin, pose * Eigen::Vector3d(0, length, 0), Colors::Green,
                    size);
  drawProjectedLine(image, camera, origin, pose * Eigen::Vector3d(0, 0, length), Colors::Blue,
                    size);
}

void drawProjectedSegment(RGBImage& image, const CameraRadTan& camera, const SE3<double>& pose,
                          const Eigen::Vector3d& start, const Eigen::Vector3d& end,
                          std::uint32_t subdivisions, RGBPixel color, std::int8_t size) {
  if (image.empty()) return;
  const Eigen::Vector3d S = pose * start;
  const Eigen::Vector3d E = pose * end;
  // n subdivisions make n + 1 pieces, so 0 draws a single line and 3 gives quarters. Adding 1 in
  // double, and in 64 bits in the loop, keeps the largest count from wrapping to zero.
  const Eigen::Vector3d step = (E - S) / (double(subdivisions) + 1.0);
  Eigen::Vector3d previous = S;
  // Points are computed from S and not by repeated addition, and the last one is E itself, so
  // rounding does not build up. A piece that is hidden or does not project is dropped alone.
  for (std::uint64_t i = 1; i <= std::uint64_t(subdivisions) + 1; ++i) {
    const Eigen::Vector3d P =
        i == std::uint64_t(subdivisions) + 1 ? E : Eigen::Vector3d(S + double(i) * step);
    drawProjectedLine(image, camera, previous, P, color, size);
    previous = P;
  }
}

void drawSubdividedAxes(const CameraRadTan& camera, const SE3<double>& pose, RGBImage& image,
                        std::uint32_t subdivisions, std::int8_t size, double length) {
  const Eigen::Vector3d o = Eigen::Vector3d::Zero();
  drawProjectedSegment(image, camera, pose, o, Eigen::Vector3d(length, 0, 0), subdivisions,
                       Colors::Red, size);
  drawProjectedSegment(image, camera, pose, o, Eigen::Vector3d(0, length, 0), subdivisions,
                       Colors::Green, size);
  drawProjectedSegment(image, camera, pose, o, Eigen::Vector3d(0, 0, length), subdivisions,
                       Colors::Blue, size);
}

// The outputs are reset first, then count and errorSum cover every record with status 4, drawn or
// not. The sum is not divided, so a mean is left to the caller, who must allow for a count of 0.
void drawTrackedPoints(RGBImage& image, std::span<const TrackedPointRecord> points,
                       std::int32_t& count, double& errorSum, bool ids) {
  count = 0;
  errorSum = 0.0;
  constexpr double kMin = double(std::numeric_limits<std::int32_t>::min());
  constexpr double kMax = double(std::numeric_limits<std::int32_t>::max());
  for (const TrackedPointRecord& point : points) {
    if (point.status != 4) continue;
    errorSum += point.error;
    ++count;
    // Adding a half before the conversion rounds non-negative positions to the nearest pixel: 10.4
    // becomes 10.9 and then 10, 10.6 becomes 11.1 and then 11.
    const double x = 0.5 + point.u, y = 0.5 + point.v;
    // A position that is no pixel number is counted but not drawn.
    if (!(x > kMin - 1.0 && x < kMax + 1.0 && y > kMin - 1.0 && y < kMax + 1.0)) continue;
    // The range test above also rejects NaN and must come first, because converting a double that
    // does not fit is undefined.
    const ImagePoint p{std::int32_t(x), std::int32_t(y)};
    // Arm 0 reduces the cross to a 2 by 2 block with p at its top left. A score of exactly 0.9
    // counts as the lower class.
    drawCross(image, p, point.score > 0.9 ? Colors::Magenta : Colors::Cyan, 0, 2);
    if (ids) drawText(image, p, Colors::Yellow, fmt::format("{}", point.id));
  }
}

void pasteImage(RGBImage& image, const RGBImage& source, ImagePoint p) {
  if (image.empty() || source.empty()) return;
  const std::int64_t x = p.x, y = p.y;
  if (x < 0 || y < 0 || x + source.width() > image.width() || y + source.height() > image.height())
    return;
  // Copies row by row because the two images may have different row steps. The source must not
  // overlap the target pixels, as std::copy does not allow the output to begin inside its input.
  for (std::int32_t r = 0; r < source.height(); ++r) {
    const RGBPixel* in = source.row(r);
    RGBPixel* out = image.row(std::int32_t(y) + r) + x;
    std::copy(in, in + source.width(), out);
  }
}

// Has no smooth variant, since blendPoint works on RGB alone; the colour's four channels, alpha
// included, replace the old pixel.
void drawLine(RGBAImage& image, ImagePoint p0, ImagePoint p1, RGBAPixel color, std::int8_t size) {
  plainLine(image, p0, p1, color, size);
}

}  // namespace ZEBVision
