#pragma once
// The rules by which the edge tracker judges and scores one refined particle.
//
// PixelOwnershipGrid: the image divided by `divisor` in each direction
// (integer division); each cell remembers the particle that claimed it
// last. A particle's inlier explains a new pixel when its cell does not
// already hold that particle's index, so the grid needs no clearing between
// particles. Cells are relaxed atomics: the workers of one batch claim
// cells at once, and a cell may pass between two particles while both count.
//
// The remaining helpers are pure.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "ZEBVision/Geometry/SE3.h"

namespace ZEBVision {

class PixelOwnershipGrid {
 public:
  // Zero cells when the divisor is below 1 or larger than a side.
  PixelOwnershipGrid(std::int32_t imageWidth, std::int32_t imageHeight, std::int32_t divisor)
      : mWidth(divisor >= 1 ? imageWidth / divisor : 0),
        mHeight(divisor >= 1 ? imageHeight / divisor : 0) {
    if (mWidth <= 0 || mHeight <= 0) {
      mWidth = mHeight = 0;
      return;
    }
    mScaleX = static_cast<float>(mWidth) / static_cast<float>(imageWidth);
    mScaleY = static_cast<float>(mHeight) / static_cast<float>(imageHeight);
    const std::size_t n = static_cast<std::size_t>(mWidth) * static_cast<std::size_t>(mHeight);
    mCells = std::make_unique<std::atomic<std::int32_t>[]>(n);
    for (std::size_t i = 0; i < n; ++i) mCells[i].store(-1, std::memory_order_relaxed);
  }

  std::int32_t width() const { return mWidth; }
  std::int32_t height() const { return mHeight; }
  float scaleX() const { return mScaleX; }
  float scaleY() const { return mScaleY; }
  bool empty() const { return mWidth == 0; }

  // Row-major index of the cell of pixel (u, v), clamped to the grid.
  std::int32_t cellIndex(float u, float v) const {
    const std::int32_t cx = std::clamp(static_cast<std::int32_t>(u * mScaleX), 0, mWidth - 1);
    const std::int32_t cy = std::clamp(static_cast<std::int32_t>(v * mScaleY), 0, mHeight - 1);
    return cy * mWidth + cx;
  }

  // True when the cell did not hold `particle`; it holds it afterwards.
  bool claim(float u, float v, std::int32_t particle) {
    std::atomic<std::int32_t>& cell = mCells[static_cast<std::size_t>(cellIndex(u, v))];
    if (cell.load(std::memory_order_relaxed) == particle) return false;
    cell.store(particle, std::memory_order_relaxed);
    return true;
  }

 private:
  std::int32_t mWidth;
  std::int32_t mHeight;
  float mScaleX = 0.0f;
  float mScaleY = 0.0f;
  std::unique_ptr<std::atomic<std::int32_t>[]> mCells;
};

// Count and ratio tests of a particle: enough when count >= minCount and the
// ratio is not below minRatio. A ratio that is not a number (0 of 0) passes,
// leaving the decision to the count.
template <typename R>
bool enoughMatches(std::int32_t count, R ratio, std::int32_t minCount, float minRatio) {
  return !(count < minCount || ratio < static_cast<R>(minRatio));
}

// Search range of the next iteration: the box rule in the first iteration
// (fraction of the box diagonal, at least minRange; minRange without a
// visible point), the decay in later ones, never below minRange. Values
// beyond int32 are taken as its largest instead of being converted, a value
// that is not a number as minRange. The box rule never searches farther
// than `maxRange` (the image's diagonal): a box of infinite extent would
// reserve candidates for the whole int32 range.
inline std::int32_t truncatedRange(float value, std::int32_t minRange) {
  if (std::isnan(value)) return minRange;
  if (value >= 2147483520.0f) return std::numeric_limits<std::int32_t>::max();
  return std::max(minRange, static_cast<std::int32_t>(value));
}
inline std::int32_t searchRangeFromBox(float boxWidth, float boxHeight, float fraction,
                                       std::int32_t minRange, std::int32_t maxRange) {
  const std::int32_t range =
      truncatedRange(std::sqrt(boxWidth * boxWidth + boxHeight * boxHeight) * fraction, minRange);
  return std::max(minRange, std::min(range, maxRange));
}
inline std::int32_t decayedSearchRange(std::int32_t range, float decay, std::int32_t minRange) {
  return truncatedRange(static_cast<float>(range) * decay, minRange);
}

// Weight of an accepted particle: pixelsExplainedWeight · explained pixels
// per sqrt(image area) + inliers, in double.
inline double particleWeight(std::int32_t pixelsExplained, std::int32_t imageWidth,
                             std::int32_t imageHeight, std::int32_t inliers,
                             double pixelsExplainedWeight) {
  const double normalized = pixelsExplained / std::sqrt(static_cast<double>(imageWidth) *
                                                        static_cast<double>(imageHeight));
  return pixelsExplainedWeight * normalized + inliers;
}

// Motion of this frame on the right of the previous pose, times `factor`;
// zero in the first frame after the particles were set (their previous pose
// is then a seed, not a refined one). From the second on it is a refined
// frame's motion, so a fast target is predicted from its third frame.
template <typename T>
Vector6<T> particleVelocity(std::int32_t frameIndex, const SE3<T>& previous, const SE3<T>& current,
                            float factor) {
  if (frameIndex <= 0) return Vector6<T>::Zero();
  return static_cast<T>(factor) * logSE3<T>(previous.inverse() * current);
}

}  // namespace ZEBVision
