#pragma once
// Robust Gauss-Newton refinement of a camera pose from 3D-2D correspondences.
//
// PoseOptimizer<T>::refine(points, observations, initialPose) starts from
// `initialPose` (which may be the optimizer's own `pose`) and minimises the
// reprojection residuals in normalised image coordinates, observation minus
// (Pc.x/Pc.z, Pc.y/Pc.z) with Pc = R(q)·P + t, updating the pose on the left
// through expSE3. With `robust` set, residuals are Huber-weighted with a
// threshold from `estimateRobustScale` (only for more than six points, so six
// or fewer leave the pose as given). A point whose camera depth is at most
// kMinDepth has no usable projection (its Jacobian grows without bound): it
// gets weight 0, a zero residual, and is left out of the robust scale, of
// the point count and of the error. Results: `pose`, `workspace->error` (RMS
// over the points in front of the camera, NaN for none),
// `workspace->iteration` (accepted steps) and `huber.k` (last scale). A rank-deficient or
// non-finite step ends the loop quietly with the best pose so far; nothing is thrown or logged. An
// optimizer belongs to one thread at a time.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include <Eigen/Core>
#include <Eigen/LU>

#include "ZEBVision/Geometry/MEstimator.h"
#include "ZEBVision/Geometry/RobustScale.h"
#include "ZEBVision/Geometry/SE3.h"

namespace ZEBVision {

template <typename T>
struct BasicPoseRefinementWorkspace {
  using Vector2 = Eigen::Matrix<T, 2, 1>;
  using Vector3 = Eigen::Matrix<T, 3, 1>;

  // The caller's inputs; valid only during refine (reset to null afterwards).
  const std::vector<Vector3>* points = nullptr;
  const std::vector<Vector2>* observations = nullptr;
  std::uint32_t iteration = 0;
  std::uint64_t count = 0;
  std::vector<Vector3> cameraPoints;
  std::vector<Vector2> projections;
  std::vector<Vector2> residuals;
  std::vector<T> squaredNorms;
  std::vector<T> weights;
  T error = std::numeric_limits<T>::max();
  T previousError = std::numeric_limits<T>::max();
};

using PoseRefinementWorkspace = BasicPoseRefinementWorkspace<double>;

template <typename T>
class PoseOptimizer {
 public:
  using Vector2 = Eigen::Matrix<T, 2, 1>;
  using Vector3 = Eigen::Matrix<T, 3, 1>;
  using Workspace = BasicPoseRefinementWorkspace<T>;

  PoseOptimizer() = default;
  PoseOptimizer(const SE3<T>& initial, const Huber<T>& estimator, std::uint32_t minIter,
                std::uint32_t maxIter, T errorThresh, T stepThresh, bool robustWeighting)
      : pose(initial),
        huber(estimator),
        minIterations(minIter),
        maxIterations(maxIter),
        errorThreshold(errorThresh),
        stepThreshold(stepThresh),
        robust(robustWeighting) {}

  void refine(const std::vector<Vector3>& points, const std::vector<Vector2>& observations,
              const SE3<T>& initialPose) {
    const SE3<T> start = initialPose;  // may alias `pose`
    auto ws = std::make_unique<Workspace>();
    const std::size_t n = std::min(points.size(), observations.size());
    ws->points = &points;
    ws->observations = &observations;
    ws->count = n;
    ws->cameraPoints.resize(n);
    ws->projections.resize(n);
    ws->residuals.resize(n);
    ws->squaredNorms.assign(n, T(0));
    ws->weights.assign(n, T(0));
    workspace = std::move(ws);
    pose = start;

    evaluate(pose);
    Workspace& w = *workspace;
    while (w.iteration < minIterations ||
           (!(w.error < errorThreshold) && w.iteration <= maxIterations)) {
      Vector6<T> step;
      if (!solveStep(step)) break;
      const SE3<T> candidate = expSE3<T>(step).inverse() * pose;
      evaluate(candidate);
      if (stepThreshold * stepThreshold > step.squaredNorm()) break;
      pose = candidate;
      ++w.iteration;
    }
    w.points = nullptr;
    w.observations = nullptr;
  }

  static constexpr T kMinDepth = T(1e-6);

  SE3<T> pose;
  std::unique_ptr<Workspace> workspace;
  Huber<T> huber;
  std::uint32_t minIterations = 2;
  std::uint32_t maxIterations = 20;
  T errorThreshold = T(1e-14);
  T stepThreshold = T(1e-9);
  bool robust = true;

 private:
  void evaluate(const SE3<T>& candidate) {
    Workspace& w = *workspace;
    const std::vector<Vector3>& P = *w.points;
    const std::vector<Vector2>& O = *w.observations;
    const std::size_t n = w.count;
    w.previousError = w.error;
    T sum = T(0);
    std::size_t inFront = 0;
    valid_.assign(n, false);
    validSquared_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const Vector3 pc = candidate * P[i];
      w.cameraPoints[i] = pc;
      if (!(pc.z() > kMinDepth)) {
        w.projections[i] = Vector2::Zero();
        w.residuals[i] = Vector2::Zero();
        w.squaredNorms[i] = T(0);
        continue;
      }
      const Vector2 proj(pc.x() / pc.z(), pc.y() / pc.z());
      const Vector2 r = O[i] - proj;
      w.projections[i] = proj;
      w.residuals[i] = r;
      w.squaredNorms[i] = r.squaredNorm();
      sum += w.squaredNorms[i];
      valid_[i] = true;
      validSquared_.push_back(double(w.squaredNorms[i]));
      ++inFront;
    }
    w.error = std::sqrt(sum / T(inFront));
    std::fill(w.weights.begin(), w.weights.end(), T(0));
    if (robust && inFront > 6) {
      T s = T(estimateRobustScale<double>(validSquared_, 6, scratch_));
      if (s == T(0)) s = kHuberPlaceholder<T>;
      huber.k = s;
      for (std::size_t i = 0; i < n; ++i)
        if (valid_[i]) w.weights[i] = huber.weight(std::sqrt(w.squaredNorms[i]));
    } else if (!robust) {
      // Plain least squares: without this every weight stays 0 and no step
      // could ever be taken.
      for (std::size_t i = 0; i < n; ++i)
        if (valid_[i]) w.weights[i] = T(1);
    }
  }

  bool solveStep(Vector6<T>& step) const {
    const Workspace& w = *workspace;
    Eigen::Matrix<T, 6, 6> H = Eigen::Matrix<T, 6, 6>::Zero();
    Vector6<T> g = Vector6<T>::Zero();
    // Two fixed-size outer products per point vectorise well; a 2×6 Jacobian
    // product would go through the general matrix kernel.
    for (std::size_t i = 0; i < w.count; ++i) {
      const T wi = w.weights[i];
      if (wi == T(0)) continue;  // also every point too close to the camera plane
      const T x = w.projections[i].x(), y = w.projections[i].y();
      const T iz = T(1) / w.cameraPoints[i].z();
      Vector6<T> a, b;
      a << iz, T(0), -x * iz, -x * y, T(1) + x * x, -y;
      b << T(0), iz, -y * iz, -(T(1) + y * y), x * y, x;
      const Vector6<T> wa = wi * a, wb = wi * b;
      H.noalias() += wa.lazyProduct(a.transpose());
      H.noalias() += wb.lazyProduct(b.transpose());
      g.noalias() += wa * w.residuals[i].x() + wb * w.residuals[i].y();
    }
    if (!H.allFinite() || !g.allFinite()) return false;
    const Eigen::FullPivLU<Eigen::Matrix<T, 6, 6>> lu(H);
    if (lu.rank() < 6) return false;
    step = -(lu.inverse() * g);
    return step.allFinite();
  }

  std::vector<double> scratch_;
  std::vector<double> validSquared_;
  std::vector<bool> valid_;
};

}  // namespace ZEBVision
