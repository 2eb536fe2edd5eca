/*
 * Smooths a stream of poses, one call per pose, with a moving average, an exponential average, or
 * an exponential one whose weights adapt to recent motion. The exponential filters work on six
 * numbers, translation then rotation vector, and turn the result back into a pose; the moving
 * average works on the poses themselves. Filters keep state between calls, so the order of poses
 * matters and reset() must separate unrelated streams.
 */
#include "ZEBSDK/ObjectTracker/Framework/PoseSmoother.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "ZEBVision/Geometry/Rotation.h"
#include "config/FrameworkConfiguration.h"

namespace ZEBSDK {
namespace {

template <typename T>
Eigen::Matrix<T, 6, 1> filterVector(const SE3<T>& pose) {
  Eigen::Matrix<T, 6, 1> x;
  x.template head<3>() = pose.translation;
  x.template tail<3>() = logSE3<T>(pose).template tail<3>();
  return x;
}

// Inverse of filterVector. A rotation vector (0, 0, pi/2) gives a = 0.7071 and b = 0.4502, hence
// the quaternion z = 0.7071. Near zero a series replaces the division by theta, so a zero vector
// gives the identity.
template <typename T>
SE3<T> poseOf(const Eigen::Matrix<T, 6, 1>& x) {
  const Eigen::Matrix<T, 3, 1> phi = x.template tail<3>();
  const T s = phi.squaredNorm();
  T a, b;
  if (s < T(4.930380657631324e-32)) {
    a = T(1) - s / T(8) + s * s / T(384);
    b = T(0.5) - s / T(48) + s * s / T(3840);
  } else {
    const T theta = std::sqrt(s);
    a = std::cos(theta / T(2));
    b = std::sin(theta / T(2)) / theta;
  }
  return SE3<T>(Eigen::Quaternion<T>(a, b * phi.x(), b * phi.y(), b * phi.z()),
                Eigen::Matrix<T, 3, 1>(x.template head<3>()));
}

// A weight of 1 would keep the bias accumulator at 0 during the warm-up.
template <typename T>
T clampWeight(T c) {
  return std::clamp(c, T(0), T(0.999));
}

// The first row whose criterion exceeds the maximum wins, so row order matters. With rows (0.01,
// 0.9) and (0.05, 0.5), 0.02 gives 0.5; 0.05 matches no row and gives 0, which means no smoothing.
template <typename T>
T coefficientFor(const SmootherTable& table, T maximum) {
  for (const auto& [criterion, coefficient] : table)
    if (static_cast<T>(criterion) > maximum) return clampWeight(static_cast<T>(coefficient));
  return T(0);
}

}  // namespace

void checkSmootherCriteria(const std::vector<double>& criteria,
                           const std::vector<double>& coefficients, SmootherTable& table) {
  // Lists of different lengths leave the table as it was, so the previous values stay in force.
  if (criteria.size() != coefficients.size()) return;
  table.clear();
  for (std::size_t i = 0; i < criteria.size(); ++i)
    table.emplace_back(criteria[i], coefficients[i]);
}

SmootherParameters smootherParameters(const FrameworkConfiguration& c) {
  SmootherParameters parameters;
  parameters.windowSizeMA = c.trackerPoseSmootherWindowSizeMA.current;
  parameters.coeffEMA = c.trackerPoseSmootherCoeffEMA.current;
  parameters.diffWindowSizeAEMA = c.trackerPoseSmootherDiffWindowSizeAEMA.current;
  std::vector<double> rotationCriteria;
  // The criteria come in degrees, but the filter compares rotation vector components in radians:
  // 90 becomes 1.5708.
  for (const double degrees : c.trackerPoseSmootherRotCriteria.current)
    rotationCriteria.push_back(std::numbers::pi * degrees / 180.0);
  checkSmootherCriteria(rotationCriteria, c.trackerPoseSmootherRotCoeffs.current,
                        parameters.rotationTable);
  checkSmootherCriteria(c.trackerPoseSmootherTransCriteria.current,
                        c.trackerPoseSmootherTransCoeffs.current, parameters.translationTable);
  return parameters;
}

Eigen::Matrix3d projectToSO3(const Eigen::Matrix3d& m) {
  // A nearly singular mean is projected all the same; there is no better guess.
  Eigen::Matrix3d r;
  ZEBVision::nearestRotation(m, r);
  return r;
}

template <typename T>
SE3<T> SmoothingMethodEMA<T>::smooth(const SE3<T>& pose) {
  this->mResetDue = true;
  const Vector x = filterVector(pose);
  const T c = clampWeight(static_cast<T>(this->mParameters.coeffEMA));
  mState = (T(1) - c) * x + c * mState;
  const std::uint32_t n = mCount++;
  Vector out = mState;
  // The state starts at zero, so early outputs are divided by the weight gathered so far. With a
  // coefficient of 0.9, a first input of 10 gives state 1 and bias 0.1, hence 10 again.
  if (n < this->mParameters.warmUpCount) {
    mBias = c * mBias + (T(1) - c);
    out = mState / mBias;
  }
  mLastOutput = out;
  return poseOf(out);
}

template <typename T>
void SmoothingMethodEMA<T>::reset() {
  this->mResetDue = false;
  mCount = 0;
  mBias = T(0);
  mState.setZero();
}

template <typename T>
SE3<T> SmoothingMethodAEMA<T>::smooth(const SE3<T>& pose) {
  this->mResetDue = true;
  const Vector x = filterVector(pose);
  const std::size_t window =
      static_cast<std::size_t>(std::max<std::int32_t>(this->mParameters.diffWindowSizeAEMA, 1));
  while (mDifferences.size() >= window) mDifferences.pop_front();
  // Each component gets its own weight from its largest change within the window. After a reset
  // mPrevious is zero, so the first difference is the size of the input itself.
  mDifferences.push_back((x - mPrevious).cwiseAbs());
  mPrevious = x;
  mMaxima.setZero();
  for (const Vector& d : mDifferences) mMaxima = mMaxima.cwiseMax(d);
  for (int k = 0; k < 3; ++k) {
    mCoefficients[k] = coefficientFor(this->mParameters.translationTable, mMaxima[k]);
    mCoefficients[k + 3] = coefficientFor(this->mParameters.rotationTable, mMaxima[k + 3]);
  }
  Vector& state = this->mState;
  const Vector one = Vector::Ones();
  state = mCoefficients.cwiseProduct(state) + (one - mCoefficients).cwiseProduct(x);
  const std::uint32_t n = this->mCount++;
  Vector out = state;
  if (n < this->mParameters.warmUpCount) {
    mBiases = mCoefficients.cwiseProduct(mBiases) + (one - mCoefficients);
    out = state.cwiseQuotient(mBiases);
  }
  this->mLastOutput = out;
  return poseOf(out);
}

template <typename T>
void SmoothingMethodAEMA<T>::reset() {
  SmoothingMethodEMA<T>::reset();
  mBiases.setZero();
  mPrevious.setZero();
  mDifferences.clear();
}

// Passes poses through until the window is full. With a size of 3, the third call averages poses 1
// to 3 and drops the first, so the fourth averages 2 to 4.
template <typename T>
SE3<T> SmoothingMethodMA<T>::smooth(const SE3<T>& pose) {
  this->mResetDue = true;
  mWindow.push_back(pose);
  const std::size_t n =
      static_cast<std::size_t>(std::max<std::int32_t>(this->mParameters.windowSizeMA, 1));
  if (mWindow.size() < n) return pose;
  while (mWindow.size() > n) mWindow.pop_front();  // after a smaller window was set
  const SE3<double> mean = meanPose(mWindow.begin(), mWindow.end());
  mWindow.pop_front();
  return mean.template cast<T>();
}

template <typename T>
void SmoothingMethodMA<T>::reset() {
  this->mResetDue = false;
  mWindow.clear();
}

// The member templates are defined in this source file, so other files can link only the types
// instantiated here.
template class SmoothingMethodEMA<double>;
template class SmoothingMethodAEMA<double>;
template class SmoothingMethodMA<double>;

std::unique_ptr<SmoothingMethod<double>> makeSmoothingMethod(const std::string& method) {
  if (method == "AEMA") return std::make_unique<SmoothingMethodAEMA<double>>();
  if (method == "EMA") return std::make_unique<SmoothingMethodEMA<double>>();
  if (method == "MA") return std::make_unique<SmoothingMethodMA<double>>();
  return nullptr;
}

}  // namespace ZEBSDK
