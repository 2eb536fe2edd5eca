#pragma once
// Per-target pose filters and the pose helpers they use.
//
// smooth(pose) returns the filtered pose and marks the filter as holding
// state (resetDue()); reset() forgets the history. Three filters:
//   EMA  exponential moving average of the six-vector (translation, rotation
//        vector) with a fixed weight c of the previous state; the first
//        warm-up outputs are bias-corrected, so the first output equals the
//        input.
//   AEMA the same with one weight per component, looked up from the largest
//        absolute change of that component over the last few inputs
//        (first table entry whose criterion is strictly greater wins; none:
//        weight 0, the output follows the input).
//   MA   mean of the last N poses (translation arithmetically, rotation as
//        the nearest rotation to the mean matrix, so q and -q agree); the
//        first N-1 calls return their input.
// Weights are taken in [0, 1): a weight of 1 or more, or below 0, is clamped
// into [0, 0.999]; window sizes below 1 count as 1. No locks: one thread.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "ZEBVision/Geometry/SE3.h"

class FrameworkConfiguration;

namespace ZEBSDK {

using ZEBVision::SE3;

// (criterion, coefficient) pairs, scanned in stored order.
using SmootherTable = std::vector<std::pair<double, double>>;

struct SmootherParameters {
  std::int32_t windowSizeMA = 5;
  double coeffEMA = static_cast<double>(0.4f);
  std::uint32_t warmUpCount = 100;
  std::int32_t diffWindowSizeAEMA = 5;
  SmootherTable rotationTable{{0.008726646192371845, static_cast<double>(0.92f)},
                              {0.01745329238474369, static_cast<double>(0.6f)},
                              {0.0872664675116539, static_cast<double>(0.4f)}};
  SmootherTable translationTable{{static_cast<double>(0.0005f), static_cast<double>(0.9f)},
                                 {static_cast<double>(0.001f), static_cast<double>(0.6f)},
                                 {0.01, 0.1}};
};

// Replaces `table` by the pairs (criteria[i], coefficients[i]) when both
// lists have the same length; otherwise leaves it as it is.
void checkSmootherCriteria(const std::vector<double>& criteria,
                           const std::vector<double>& coefficients, SmootherTable& table);

// The "Tracker.PoseSmoother" parameters of `configuration` (rotation
// criteria in degrees there, radians here); a criteria list whose length
// differs from its coefficients' keeps the default table.
SmootherParameters smootherParameters(const FrameworkConfiguration& configuration);

// Nearest rotation matrix (SVD with determinant correction).
Eigen::Matrix3d projectToSO3(const Eigen::Matrix3d& m);

// Mean of the poses in [first, last): identity for none, the pose for one.
template <typename Iterator>
SE3<double> meanPose(Iterator first, Iterator last);

template <typename T>
class SmoothingMethod {
 public:
  using Vector = Eigen::Matrix<T, 6, 1>;

  virtual ~SmoothingMethod() = default;
  virtual SE3<T> smooth(const SE3<T>& pose) = 0;
  virtual void reset() = 0;

  void setParameters(const SmootherParameters& parameters) { mParameters = parameters; }
  const SmootherParameters& parameters() const { return mParameters; }
  bool resetDue() const { return mResetDue; }

 protected:
  SmootherParameters mParameters;
  bool mResetDue = false;
};

template <typename T>
class SmoothingMethodEMA : public SmoothingMethod<T> {
 public:
  using typename SmoothingMethod<T>::Vector;
  SE3<T> smooth(const SE3<T>& pose) override;
  void reset() override;

 protected:
  std::uint32_t mCount = 0;
  T mBias = T(0);
  Vector mState = Vector::Zero();
  Vector mLastOutput = Vector::Zero();
};

template <typename T>
class SmoothingMethodAEMA : public SmoothingMethodEMA<T> {
 public:
  using typename SmoothingMethod<T>::Vector;
  SE3<T> smooth(const SE3<T>& pose) override;
  void reset() override;

 protected:
  Vector mBiases = Vector::Zero();
  std::deque<Vector> mDifferences;
  Vector mMaxima = Vector::Zero();
  Vector mPrevious = Vector::Zero();
  Vector mCoefficients = Vector::Zero();
};

template <typename T>
class SmoothingMethodMA : public SmoothingMethod<T> {
 public:
  SE3<T> smooth(const SE3<T>& pose) override;
  void reset() override;

 protected:
  std::deque<SE3<T>> mWindow;
};

// Filter for `method` ("AEMA", "EMA" or "MA", case-sensitive); null for any
// other name.
std::unique_ptr<SmoothingMethod<double>> makeSmoothingMethod(const std::string& method);

template <typename Iterator>
SE3<double> meanPose(Iterator first, Iterator last) {
  const auto n = std::distance(first, last);
  if (n <= 0) return SE3<double>();
  if (n == 1) return *first;
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Zero();
  for (Iterator it = first; it != last; ++it) {
    translation += it->translation;
    // The round trip through the matrix removes drift from unit length.
    const Eigen::Quaterniond q =
        ZEBVision::quaternionFromRotationMatrix<double>(it->rotationMatrix());
    rotation += ZEBVision::rotationMatrixOf<double>(q);
  }
  const double scale = 1.0 / static_cast<double>(n);
  return SE3<double>(
      ZEBVision::quaternionFromRotationMatrix<double>(projectToSO3(rotation * scale)),
      Eigen::Vector3d(translation * scale));
}

}  // namespace ZEBSDK
