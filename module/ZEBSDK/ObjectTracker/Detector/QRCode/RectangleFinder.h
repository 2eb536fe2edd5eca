#pragma once
// Dark quadrilaterals of a binary image (black 0, white 255), one
// binarisation pass of the QR-code detector.
//
// find() scans every rowStep-th row from row 2 for a white pixel whose right
// neighbour is black, follows the region's boundary on its white side
// (never on the border rows or columns), keeps boundaries of at least
// minNumContourPoint pixels with at least 4 corner-like vertices, drops
// polygons whose sides change slope more than numSlopeChangeThreshold times
// and fits a quadrilateral (P-, Q-, P+, Q+: clockwise on the image) to each
// remaining boundary from its two diagonals. A boundary too small or too
// round for a fit gives an all-zero quadrilateral in its place. Returns the
// number of quadrilaterals.
//
// The binary image must be compact (row stride = width) and of the size the
// finder was made for. A finder serves one pass; not thread-safe.

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "ZEBVision/Image/Image.h"

namespace ZEBSDK {

struct QRCodeDetectorParameter;

class RectangleFinder {
 public:
  using Point = Eigen::Vector2d;
  using Quad = std::array<Point, 4>;
  using Gradient = std::array<std::int32_t, 2>;

  RectangleFinder(std::int32_t width, std::int32_t height, const QRCodeDetectorParameter& p);

  std::int32_t find(const ZEBVision::GrayImage& binary);
  bool traceContour(const ZEBVision::GrayImage& binary, Eigen::Vector2i start);

  std::uint32_t minContourVertexDistU = 5, minApproxContourDistU = 3, minNumContourPointU = 20;
  std::int32_t rowStep = 0;
  std::vector<std::vector<Point>> contours;
  std::vector<std::vector<Point>> polygons;
  std::vector<std::uint8_t> visited;
  std::uint8_t blackValue = 0, whiteValue = 255;
  Gradient prevGradient{0, 0}, currentGradient{0, 0}, nextGradient{0, 0};
  std::int32_t width = 0, height = 0;
  std::int32_t scanLineStrideInterval = 64;
  std::int32_t minContourVertexDist = 5, minApproxContourDist = 3, minNumContourPoint = 20;
  float lineSlopeThresholdRad = 0.61f;
  std::int32_t minRectDiagonalLength = 14;
  std::int32_t numSlopeChangeThreshold = 8;
  float slopeChangeCos2 = 0.0f;
  std::int32_t minDiagonal2 = 196;
  std::vector<Quad> rectangles;

 private:
  Gradient gradient(const std::uint8_t* image, std::int32_t x, std::int32_t y) const;
  void applyVertexRule(const Eigen::Vector2i& point);
  bool polygonIsRagged(const std::vector<Point>& polygon) const;
  Quad fitQuad(const std::vector<Point>& contour) const;
};

}  // namespace ZEBSDK
