#pragma once
// Small pure helpers of detection: a stable arg-sort by descending score,
// non-maximum suppression by intersection over union, and the camera-frame
// translation of a detection from its template's training box and the box
// where it was found.
//
// Boxes are (x, y, width, height) and cover [x, x + width) x [y, y + height).
// Everything here is pure and may run on any thread; nothing throws except
// allocation failures.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <vector>

#include <Eigen/Core>

namespace ZEBVision {

template <typename T>
using DetectionBox = std::array<T, 4>;

// Indices 0..n-1 by descending score; equal scores keep ascending index.
inline std::vector<std::size_t> argsortByScore(const std::vector<float>& scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  return order;
}

// Intersection over union in double; 0 for two empty boxes (no union).
template <typename T>
double intersectionOverUnion(const DetectionBox<T>& a, const DetectionBox<T>& b) {
  const T height = std::min(a[1] + a[3], b[1] + b[3]) - std::max(a[1], b[1]);
  const T width = std::min(a[0] + a[2], b[0] + b[2]) - std::max(a[0], b[0]);
  const T intersection = (height <= T(0) || width <= T(0)) ? T(0) : width * height;
  const T unionArea = a[2] * a[3] + b[2] * b[3] - intersection;
  if (unionArea == T(0)) return 0.0;
  return static_cast<double>(intersection) / static_cast<double>(unionArea);
}

// Keep flags in input order: going down the scores, a kept box drops every
// later kept box that overlaps it by more than `threshold`. A dropped box
// drops nothing.
template <typename T>
std::vector<bool> nonMaximumSuppression(const std::vector<DetectionBox<T>>& boxes,
                                        const std::vector<float>& scores, float threshold) {
  const std::vector<std::size_t> order = argsortByScore(scores);
  std::vector<bool> keep(order.size(), true);
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    const std::size_t a = order[i];
    if (!keep[a]) continue;
    for (std::size_t j = i + 1; j < order.size(); ++j) {
      const std::size_t b = order[j];
      if (keep[b] && intersectionOverUnion(boxes[a], boxes[b]) > static_cast<double>(threshold))
        keep[b] = false;
    }
  }
  return keep;
}

// Depth from the ratio of the box diagonals and the focal lengths; x and y
// from the box centres' offsets to the principal points at that depth.
// F is the scalar of the principal points and focal lengths; the result is
// in F.
template <typename F>
Eigen::Matrix<F, 3, 1> translationFromBoundingBox(const DetectionBox<int>& templateBox,
                                                  const DetectionBox<int>& detectedBox,
                                                  const Eigen::Matrix<F, 2, 1>& cTrain,
                                                  const Eigen::Matrix<F, 2, 1>& cTest,
                                                  float zTemplate, F fTrain, F fTest) {
  const auto diagonal = [](const DetectionBox<int>& box) {
    return std::sqrt(static_cast<F>(box[2] * box[2] + box[3] * box[3]));
  };
  const F z =
      static_cast<F>(zTemplate) * diagonal(templateBox) * fTest / (fTrain * diagonal(detectedBox));
  const auto centre = [](int position, int size) {
    return static_cast<F>(2 * position + size) * F(0.5);
  };
  Eigen::Matrix<F, 3, 1> t;
  t.x() = ((centre(detectedBox[0], detectedBox[2]) - cTest.x()) -
           (centre(templateBox[0], templateBox[2]) - cTrain.x())) *
          z / fTest;
  t.y() = ((centre(detectedBox[1], detectedBox[3]) - cTest.y()) -
           (centre(templateBox[1], templateBox[3]) - cTrain.y())) *
          z / fTest;
  t.z() = z;
  return t;
}

}  // namespace ZEBVision
