/*
 * Turns segments into pixel lists and closed outlines into one column range per image row.
 * polygonRowSpans sends each edge through rasterizeLine without clipping, collects the smallest
 * and largest column per row, and only then limits the ranges to the image. Nothing is kept
 * between calls.
 */
#include "ZEBVision/Image/LineRaster.h"

#include <algorithm>
#include <cstdlib>

#include "ZEBVision/Image/Drawing.h"

namespace ZEBVision {

std::vector<Eigen::Vector2i> rasterizeLine(const GrayImage& image, const Eigen::Vector2i& p0,
                                           const Eigen::Vector2i& p1, bool noClip) {
  std::vector<Eigen::Vector2i> out;
  if (image.empty()) return out;
  // A segment inside the image has at most max(width, height) pixels; an unclipped one may be
  // longer and lets the list grow.
  out.reserve(static_cast<std::size_t>(image.width()) + static_cast<std::size_t>(image.height()));
  Eigen::Vector2i a = p0, b = p1;
  auto inside = [&](const Eigen::Vector2i& p) {
    return p.x() >= 0 && p.x() < image.width() && p.y() >= 0 && p.y() < image.height();
  };
  if (!noClip && !(inside(a) && inside(b))) {
    ImagePoint q0, q1;
    if (!clipLine(image.size(), {a.x(), a.y()}, {b.x(), b.y()}, q0, q1)) return out;
    a = {q0.x, q0.y};
    b = {q1.x, q1.y};
  }
  if (a.x() == b.x()) {
    // The 64-bit counter can step past an end at the largest 32-bit value, where a 32-bit one
    // would overflow.
    for (std::int64_t y = std::min(a.y(), b.y()); y <= std::max(a.y(), b.y()); ++y)
      out.emplace_back(a.x(), static_cast<std::int32_t>(y));
    return out;
  }
  if (a.y() == b.y()) {
    for (std::int64_t x = std::min(a.x(), b.x()); x <= std::max(a.x(), b.x()); ++x)
      out.emplace_back(static_cast<std::int32_t>(x), a.y());
    return out;
  }
  // 64-bit so that unclipped ends far apart cannot overflow the error terms.
  const std::int64_t adx = std::llabs(std::int64_t(b.x()) - a.x());
  const std::int64_t ady = std::llabs(std::int64_t(b.y()) - a.y());
  const std::int32_t sx = b.x() > a.x() ? 1 : -1, sy = b.y() > a.y() ? 1 : -1;
  std::int64_t err = adx - ady;
  Eigen::Vector2i cur = a;
  for (;;) {
    out.push_back(cur);
    if (cur == b) break;
    // Both tests use the error from before the step. For (0, 0) to (4, 1), err starts at 3 and e2
    // runs 6, 4, 2, 8: y moves only at 2 < 4, giving (3, 1), as 4 < 4 fails.
    const std::int64_t e2 = 2 * err;
    if (e2 > -ady) {
      err -= ady;
      cur.x() += sx;
    }
    if (e2 < adx) {
      err += adx;
      cur.y() += sy;
    }
  }
  return out;
}

PolygonSpans polygonRowSpans(const GrayImage& image, const std::vector<Eigen::Vector2i>& polygon) {
  PolygonSpans result;
  result.minX = image.width();
  if (polygon.size() < 2 || image.empty()) return result;
  const std::int32_t w = image.width(), h = image.height();
  std::vector<Eigen::Vector2i> rows(static_cast<std::size_t>(h), Eigen::Vector2i(-1, -1));
  auto touch = [&](const Eigen::Vector2i& p) {
    if (p.y() < 0 || p.y() >= h) return;
    Eigen::Vector2i& s = rows[static_cast<std::size_t>(p.y())];
    const std::int32_t x = p.x();
    // -1 marks a free slot. The first two touches fill start and end in order, later ones only
    // widen the range. A corner is touched by both of its edges, so a tip of one pixel still gets
    // a range.
    if (s.x() == -1) {
      s.x() = x;
    } else if (s.y() == -1) {
      s.y() = x;
      if (x < s.x()) std::swap(s.x(), s.y());
    } else if (x >= s.x()) {
      s.y() = std::max(s.y(), x);
    } else {
      s.x() = x;
    }
  };
  const std::size_t n = polygon.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = polygon[i];
    const auto& q = polygon[(i + 1) % n];
    // Clipping would move edge ends and lose the true columns outside; touch drops rows outside
    // the image instead.
    for (const auto& px : rasterizeLine(image, p, q, true)) touch(px);
  }
  for (std::int32_t y = 0; y < h; ++y) {
    Eigen::Vector2i s = rows[static_cast<std::size_t>(y)];
    if (s.y() == -1) continue;
    if (result.firstRow == -1) result.firstRow = y;
    result.lastRow = y;
    // A row spanning -6 to -2 becomes (0, -2), so loops from start to end do nothing there.
    s.x() = std::max(s.x(), 0);
    if (s.y() >= w) s.y() = w - 1;
    result.minX = std::min(result.minX, s.x());
    result.maxX = std::max(result.maxX, s.y());
    result.spans.push_back(s);
  }
  return result;
}

}  // namespace ZEBVision
