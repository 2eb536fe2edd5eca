#pragma once
// Refines a model pose against image edges: iteratively reweighted
// Gauss-Newton on the signed distances, along the projected edge normal and
// in normalised image coordinates, between each projected model sample point
// and the nearest of the edge pixels found for it. The robust estimator's
// scale is re-estimated from the squared residuals in every pass. Updates are
// applied on the left of the pose (camera frame), translation first.
//
// refine(correspondences, pose, estimator) returns the refined pose; the
// residuals, RMSE and pass count of the last evaluation stay readable until
// the next call. With no correspondences it returns `initialPose` and
// changes nothing. A normal matrix with fewer than six significant pivots,
// or one that is not finite, ends the loop with the pose reached so far.
// Nothing is logged or thrown. A refiner and its estimator belong to one
// thread; T is float or double.

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "ZEBVision/Geometry/MEstimator.h"
#include "ZEBVision/Geometry/SE3.h"

namespace ZEBVision {

template <typename T>
struct EdgeCandidate {
  using Vector2 = Eigen::Matrix<T, 2, 1>;

  EdgeCandidate() = default;
  EdgeCandidate(const Vector2& position_, const Vector2& pixel_, T weight_)
      : position(position_), pixel(pixel_), weight(weight_) {}

  Vector2 position = Vector2::Zero();  // undistorted normalised coordinates
  Vector2 pixel = Vector2::Zero();     // (u, v)
  T weight = T(1);
};

template <typename T>
struct EdgeCorrespondence {
  using Vector2 = Eigen::Matrix<T, 2, 1>;
  using Vector3 = Eigen::Matrix<T, 3, 1>;

  EdgeCorrespondence() = default;
  EdgeCorrespondence(const Vector3& point_, const Vector2& normal_,
                     const std::vector<EdgeCandidate<T>>& candidates_)
      : point(point_), normal(normal_), candidates(candidates_) {}

  Vector3 point = Vector3::Zero();   // model coordinates
  Vector2 normal = Vector2::Zero();  // unit normal of the projected edge
  std::vector<EdgeCandidate<T>> candidates;
};

template <typename T>
struct EdgeResidual {
  Eigen::Matrix<T, 3, 1> cameraPoint = Eigen::Matrix<T, 3, 1>::Zero();
  Eigen::Matrix<T, 2, 1> projection = Eigen::Matrix<T, 2, 1>::Zero();
  T residual = T(0);
  T squaredResidual = T(0);
  T weight = T(0);
  std::uint8_t candidateIndex = 0;
};

template <typename T>
class PoseRefinerByEdge {
 public:
  using Vector6 = Eigen::Matrix<T, 6, 1>;
  using Jacobian = Eigen::Matrix<T, 2, 6>;

  struct Parameters {
    std::int32_t minIterations = 2;
    std::int32_t maxIterations = 10;
    T errorThreshold = T(0);
    T updateEpsilon = T(1e-9);
    T fixedScale = T(0);
    bool useFixedScale = false;
  };

  explicit PoseRefinerByEdge(const Parameters& parameters) : mParameters(parameters) {}

  SE3<T> refine(const std::vector<EdgeCorrespondence<T>>& correspondences,
                const SE3<T>& initialPose,
                const std::shared_ptr<MEstimator<T>>& estimator = nullptr);

  // Expects one residual record per correspondence (refine sizes them).
  void evaluate(const std::vector<EdgeCorrespondence<T>>& correspondences, const SE3<T>& pose,
                const std::shared_ptr<MEstimator<T>>& estimator = nullptr);

  // False when the normal matrix has fewer than six significant pivots or
  // is not finite; `update` is then unchanged.
  bool solveUpdate(const std::vector<EdgeCorrespondence<T>>& correspondences,
                   Vector6& update) const;

  // Derivative of (X/Z, Y/Z) for a twist applied on the left of the pose.
  static Jacobian computeJacobian(const Eigen::Matrix<T, 3, 1>& cameraPoint,
                                  const Eigen::Matrix<T, 2, 1>& projection);

  bool shouldContinue() const;

  // Residual records with squaredResidual < threshold².
  int countInliers(T threshold) const;

  void setParameters(const Parameters& parameters) { mParameters = parameters; }
  const Parameters& getParameters() const { return mParameters; }
  T getRMSE() const { return mRmse; }
  const std::vector<EdgeResidual<T>>& getResiduals() const { return mResiduals; }
  std::int32_t getIteration() const { return mIteration; }

 private:
  std::vector<EdgeResidual<T>> mResiduals;
  Parameters mParameters;
  std::int32_t mIteration = 0;
  T mRmse = std::numeric_limits<T>::max();
  std::vector<T> mSquared;  // scratch of the scale estimate
  std::vector<T> mScratch;
};

extern template class PoseRefinerByEdge<float>;
extern template class PoseRefinerByEdge<double>;

}  // namespace ZEBVision
