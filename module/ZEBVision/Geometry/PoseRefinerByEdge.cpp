/*
 * Moves a pose in steps until the projected model points lie on their edge pixels. Each pass of
 * refine runs evaluate, which fills mResiduals and mRmse for the current pose, then solveUpdate,
 * which turns those records into one weighted 6×6 system whose solution moves the pose. The order
 * matters: solveUpdate, shouldContinue and countInliers read what the last evaluate stored.
 */
#include "ZEBVision/Geometry/PoseRefinerByEdge.h"

#include <cmath>

#include <Eigen/LU>

#include "ZEBVision/Geometry/RobustScale.h"
#include "config/Profiler.h"

namespace ZEBVision {

// When shouldContinue ends the loop, the returned pose is one update ahead of the stored residuals
// and RMSE. The other two exits leave before the update, so there the records belong to the
// returned pose.
template <typename T>
SE3<T> PoseRefinerByEdge<T>::refine(const std::vector<EdgeCorrespondence<T>>& correspondences,
                                    const SE3<T>& initialPose,
                                    const std::shared_ptr<MEstimator<T>>& estimator) {
  ZEB_PROFILE_BLOCK("refine");
  // Nothing to measure against: the mean error and the robust scale of an
  // empty list have no value.
  if (correspondences.empty()) return initialPose;
  mResiduals.resize(correspondences.size());
  SE3<T> pose = initialPose;
  mIteration = 0;
  for (;;) {
    ++mIteration;
    evaluate(correspondences, pose, estimator);
    Vector6 delta;
    if (!solveUpdate(correspondences, delta)) break;
    // The comparison is strict, so updateEpsilon = 0 never ends the loop here.
    if (delta.squaredNorm() < mParameters.updateEpsilon * mParameters.updateEpsilon) break;
    // exp(δ)⁻¹ on the left moves the pose by +H⁻¹g in the Jacobian's twist.
    pose = expSE3<T>(delta).inverse() * pose;
    if (!shouldContinue()) break;
  }
  return pose;
}

template <typename T>
void PoseRefinerByEdge<T>::evaluate(const std::vector<EdgeCorrespondence<T>>& correspondences,
                                    const SE3<T>& pose,
                                    const std::shared_ptr<MEstimator<T>>& estimator) {
  ZEB_PROFILE_BLOCK("evaluate");
  const std::size_t n = correspondences.size();
  if (n == 0) return;
  constexpr T kLargest = std::numeric_limits<T>::max();
  const Eigen::Matrix<T, 3, 3> R = pose.rotationMatrix();
  T sum = T(0);
  for (std::size_t i = 0; i < n; ++i) {
    const EdgeCorrespondence<T>& c = correspondences[i];
    EdgeResidual<T>& r = mResiduals[i];
    r.cameraPoint = R * c.point + pose.translation;
    r.projection = Eigen::Matrix<T, 2, 1>(r.cameraPoint.x() / r.cameraPoint.z(),
                                          r.cameraPoint.y() / r.cameraPoint.z());
    // These values stay if no candidate is usable. A NaN or infinite distance fails the strict
    // comparison below, so squaredResidual is finite and can be ordered by the scale estimate.
    r.residual = kLargest;
    r.squaredResidual = kLargest;
    r.weight = T(0);
    r.candidateIndex = 0;
    for (std::size_t j = 0; j < c.candidates.size(); ++j) {
      const EdgeCandidate<T>& candidate = c.candidates[j];
      const T d = (candidate.position.x() - r.projection.x()) * c.normal.x() +
                  (candidate.position.y() - r.projection.y()) * c.normal.y();
      if (d * d < r.squaredResidual) {
        r.residual = d;
        r.squaredResidual = d * d;
        r.candidateIndex = static_cast<std::uint8_t>(j);
        r.weight = candidate.weight;
      }
    }
    sum += r.squaredResidual;
  }
  mRmse = std::sqrt(sum / static_cast<T>(n));
  if (!estimator) return;

  T scale;
  if (mParameters.useFixedScale) {
    scale = mParameters.fixedScale;
  } else {
    mSquared.resize(n);
    for (std::size_t i = 0; i < n; ++i) mSquared[i] = mResiduals[i].squaredResidual;
    scale = estimateRobustScale(mSquared, 6, mScratch);
  }
  // Reached when fixedScale or the middle squared residual is 0. A Huber threshold of 0 would give
  // weight 0 to each non-zero residual.
  if (scale == T(0)) scale = kHuberPlaceholder<T>;
  // The scale is the Huber threshold; other estimators have none to set.
  if (auto* huber = dynamic_cast<Huber<T>*>(estimator.get())) huber->k = scale;
  for (EdgeResidual<T>& r : mResiduals) r.weight = estimator->weight(r.residual) * r.weight;
}

template <typename T>
bool PoseRefinerByEdge<T>::solveUpdate(const std::vector<EdgeCorrespondence<T>>& correspondences,
                                       Vector6& update) const {
  ZEB_PROFILE_BLOCK("solveUpdate");
  Eigen::Matrix<T, 6, 6> H = Eigen::Matrix<T, 6, 6>::Zero();
  Vector6 g = Vector6::Zero();
  const std::size_t n = std::min(correspondences.size(), mResiduals.size());
  for (std::size_t i = 0; i < n; ++i) {
    const EdgeResidual<T>& r = mResiduals[i];
    // The skip is more than a shortcut: with z = 0 the row holds infinities, and 0 · ∞ would put
    // NaN into H. A NaN weight is not equal to 0 and goes on to the finite check.
    if (r.weight == T(0)) continue;
    const Jacobian J = computeJacobian(r.cameraPoint, r.projection);
    const Eigen::Matrix<T, 2, 1>& normal = correspondences[i].normal;
    // Only motion along the normal is measured, one row per entry, so full rank needs at least six
    // contributing entries.
    const Eigen::Matrix<T, 1, 6> j = normal.x() * J.row(0) + normal.y() * J.row(1);
    H.noalias() += r.weight * j.transpose() * j;
    g.noalias() += (r.weight * r.residual) * j.transpose();
  }
  // A point on the camera plane or a non-finite weight would turn the whole
  // pose into NaN; such a system is not solved.
  if (!H.allFinite() || !g.allFinite()) return false;
  // FullPivLU's default rank threshold is the pivot test: pivots above
  // |largest| · 6 · epsilon of T.
  const Eigen::FullPivLU<Eigen::Matrix<T, 6, 6>> lu(H);
  if (lu.rank() < 6) return false;
  // The minimiser of Σ w(r − j·x)² is x = H⁻¹g. The minus sign is undone by the inverse in refine;
  // change both or neither.
  update = -(lu.inverse() * g);
  return true;
}

template <typename T>
typename PoseRefinerByEdge<T>::Jacobian PoseRefinerByEdge<T>::computeJacobian(
    const Eigen::Matrix<T, 3, 1>& cameraPoint, const Eigen::Matrix<T, 2, 1>& projection) {
  const T iz = T(1) / cameraPoint.z();
  const T x = projection.x(), y = projection.y();
  Jacobian J;
  // Translation columns come first, then rotation. For the point (0, 0, 2) the rows are (0.5, 0,
  // 0, 0, 1, 0) and (0, 0.5, 0, −1, 0, 0): a shift of 0.01 along x moves the projection by 0.005.
  J << iz, T(0), -x * iz, -x * y, T(1) + x * x, -y,  //
      T(0), iz, -y * iz, -(T(1) + y * y), x * y, x;
  return J;
}

template <typename T>
bool PoseRefinerByEdge<T>::shouldContinue() const {
  // Tested first, so neither the error threshold nor maxIterations can end the loop before
  // minIterations passes.
  if (mIteration < mParameters.minIterations) return true;
  if (mParameters.errorThreshold > mRmse) return false;
  return mIteration <= mParameters.maxIterations;
}

template <typename T>
int PoseRefinerByEdge<T>::countInliers(T threshold) const {
  const T t2 = threshold * threshold;
  int count = 0;
  for (const EdgeResidual<T>& r : mResiduals)
    if (r.squaredResidual < t2) ++count;
  return count;
}

// The member definitions are visible only here, so another scalar type needs its own instantiation
// to link.
template class PoseRefinerByEdge<float>;
template class PoseRefinerByEdge<double>;

}  // namespace ZEBVision
