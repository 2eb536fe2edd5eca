#pragma once
// Pixel lists of segments and per-row column spans of closed polygons. The
// image only gives the rectangle [0, width - 1] x [0, height - 1].
//
// rasterizeLine lists the pixels from p0 to p1, both included: vertical and
// horizontal segments in ascending order, others by Bresenham steps from p0
// with strict error tests. Unless `noClip`, a segment with an end outside
// the image is first clipped to it (nothing when wholly outside). An empty
// image gives an empty list.
//
// polygonRowSpans rasterises the closed outline (unclipped) and keeps, per
// image row, the smallest and largest column the outline touches there;
// rows touched by one pixel only are left out. Spans are clamped to the
// image columns (a row left of the image keeps end < start). Without spans
// the bounds read firstRow = lastRow = -1, minX = width, maxX = -1.
// Both are pure functions.

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "ZEBVision/Image/Image.h"

namespace ZEBVision {

struct PolygonSpans {
  std::int32_t firstRow = -1;
  std::int32_t lastRow = -1;
  std::int32_t minX = 0;
  std::int32_t maxX = -1;
  std::vector<Eigen::Vector2i> spans;  // inclusive (start, end) per row from firstRow
};

std::vector<Eigen::Vector2i> rasterizeLine(const GrayImage& image, const Eigen::Vector2i& p0,
                                           const Eigen::Vector2i& p1, bool noClip);

PolygonSpans polygonRowSpans(const GrayImage& image, const std::vector<Eigen::Vector2i>& polygon);

}  // namespace ZEBVision
