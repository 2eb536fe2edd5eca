/*
 * Refines the newest part of a SLAM map by bundle adjustment with Ceres. Data goes from the map
 * into a Window of plain arrays, from there into a Ceres problem whose parameter blocks are those
 * same arrays, and back into the map by id. The map mutex is held for the first and last step
 * only, so the solver never touches the map itself. The window must therefore outlive the problem,
 * and its vectors must not grow after the problem is built.
 */
#include "ZEBSDK/SLAM/Mapper/MapOptimizer.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "ZEBVision/Geometry/SE3.h"

namespace ZEBSDK::SLAM {
namespace {

// With a null mutex the returned lock owns nothing and its destructor does nothing, so callers
// need no branch of their own. The result must be kept in a named variable, or the mutex is
// released at once.
std::unique_lock<std::mutex> lockIf(std::mutex* mutex) {
  return mutex ? std::unique_lock<std::mutex>(*mutex) : std::unique_lock<std::mutex>();
}

ZEBVision::SE3<double> poseOf(const MapOptimizer::Window::Pose& pose) {
  ZEBVision::SE3<double> se3;
  se3.rotation.coeffs() = Eigen::Vector4d(pose.mRotation.data());
  se3.translation = Eigen::Vector3d(pose.mTranslation.data());
  return se3;
}

}  // namespace

MapOptimizer::MapOptimizer(std::shared_ptr<const CameraModel> camera, std::mutex* mapMutex)
    : mCamera(std::move(camera)), mMapMutex(mapMutex) {
  // Tests the member, because the parameter is already empty after the move.
  if (!mCamera) throw std::invalid_argument("MapOptimizer needs a camera");
}

ceres::Solver::Options MapOptimizer::solverOptions() {
  ceres::Solver::Options options;
  options.linear_solver_type = ceres::DENSE_SCHUR;
  options.preconditioner_type = ceres::SCHUR_JACOBI;
  options.max_num_iterations = 15;
  options.gradient_tolerance = 1e-6;
  options.use_inner_iterations = true;
  options.num_threads = 1;
  options.logging_type = ceres::SILENT;
  options.minimizer_progress_to_stdout = true;  // silent logging wins
  return options;
}

MapOptimizer::Window MapOptimizer::copyWindow(const Map& map) const {
  Window window;
  // The empty window makes optimizeMap skip the solve, though writeBack still runs.
  if (map.mKeyframes.size() <= 1) return window;
  window.mPoses.reserve(kMaxWindowKeyframes);

  const TaggedId newest = map.mLastKeyframeId;
  const IdSet& newestPoints = map.mapPointsOfKeyframe(newest);
  // Counts ids tried, not keyframes found. With newest id 20 the walk tries 20 down to 11, and a
  // missing 15 leaves at most nine poses.
  for (std::size_t i = 0; i < kMaxWindowKeyframes; ++i) {
    const auto step = static_cast<std::int64_t>(i);
    // Compares before subtracting, since newest.value - step could overflow a signed integer.
    if (newest.value < std::numeric_limits<std::int64_t>::min() + step) break;
    const TaggedId id{newest.value - step, 0};
    const Keyframe* keyframe = map.findKeyframe(id);
    if (!keyframe) continue;
    Window::Pose pose;
    pose.mKeyframeId = id;
    Eigen::Map<Eigen::Vector4d>(pose.mRotation.data()) = keyframe->mPose.rotation.coeffs();
    Eigen::Map<Eigen::Vector3d>(pose.mTranslation.data()) = keyframe->mPose.translation;
    for (const TaggedId& pointId : newestPoints) {
      const IdToId& seenBy = map.observationsOfMapPoint(pointId);
      const auto it = seenBy.find(id);
      if (it != seenBy.end() && map.findObservation(it->second)) ++pose.mSharedCount;
    }
    window.mPoses.push_back(pose);
    // The first keyframe that shares nothing closes the window.
    if (pose.mSharedCount == 0) break;
  }
  // Must come before the residuals are collected, as they store positions in the sorted order. Ids
  // 9, 8, 7, 6, 5 with counts 40, 25, 30, 25, 0 become 9, 7, 8, 6, 5, so only 5 is held constant.
  std::stable_sort(
      window.mPoses.begin(), window.mPoses.end(),
      [](const Window::Pose& a, const Window::Pose& b) { return a.mSharedCount > b.mSharedCount; });

  std::unordered_map<TaggedId, std::size_t> pointIndex;
  for (std::size_t k = 0; k < window.mPoses.size(); ++k) {
    Window::Pose& pose = window.mPoses[k];
    pose.mConstant = k >= kMaxFreeKeyframes;
    const ZEBVision::SE3<double> se3 = poseOf(pose);
    for (const TaggedId& observationId : map.observationsOfKeyframe(pose.mKeyframeId)) {
      const Observation* observation = map.findObservation(observationId);
      if (!observation) continue;
      const MapPoint* point = map.findMapPoint(observation->mMapPointId);
      if (!point) continue;
      // A point behind the camera (or at depth 0) has no usable projection;
      // a non-finite value would stop the whole solve at its first step.
      const Eigen::Vector3d inCamera = se3 * point->mPosition;
      if (!(inCamera.allFinite() && inCamera.z() > 0.0 && observation->mNormalized.allFinite()))
        continue;
      // The current size is the index the push_back below will fill. A point seen again by another
      // keyframe keeps its first index, so all its residuals share one parameter block.
      auto [it, added] = pointIndex.try_emplace(point->mId, window.mPoints.size());
      if (added) {
        Window::Point copy;
        copy.mMapPointId = point->mId;
        Eigen::Map<Eigen::Vector3d>(copy.mPosition.data()) = point->mPosition;
        copy.mConstant = point->mFixed || !newestPoints.contains(point->mId);
        window.mPoints.push_back(copy);
      }
      // Stores indices, not pointers, because mPoints may still reallocate while it grows.
      window.mResiduals.push_back({k, it->second, observation->mNormalized});
      pose.mInProblem = true;
    }
  }
  return window;
}

void MapOptimizer::buildBundleAdjustment(ceres::Problem& problem, Window& window) const {
  using CostFunction = ceres::AutoDiffCostFunction<ReprojectionError, 2, 4, 3, 3>;
  // Residuals are in normalised coordinates, so the pixel threshold is too: 3 pixels at fx = 600
  // give 0.005.
  const double lossScale = mRobustLossThreshold * mCamera->inverseFocal.x();
  for (const Window::Residual& residual : window.mResiduals) {
    Window::Pose& pose = window.mPoses[residual.mPose];
    Window::Point& point = window.mPoints[residual.mPoint];
    // The problem takes ownership of the cost and loss objects. A null loss means plain squared
    // error.
    ceres::LossFunction* loss = mUseRobustLoss ? new ceres::HuberLoss(lossScale) : nullptr;
    problem.AddResidualBlock(new CostFunction(new ReprojectionError(residual.mNormalized)), loss,
                             pose.mRotation.data(), pose.mTranslation.data(),
                             point.mPosition.data());
  }

  // One manifold for every rotation; the problem owns it once it is set.
  auto manifold = std::make_unique<ceres::EigenQuaternionManifold>();
  bool manifoldUsed = false;
  for (Window::Pose& pose : window.mPoses) {
    // A pose without residuals was never added to the problem, and Ceres aborts on an unknown
    // parameter block.
    if (!pose.mInProblem) continue;
    problem.SetManifold(pose.mRotation.data(), manifold.get());
    manifoldUsed = true;
    if (pose.mConstant) {
      problem.SetParameterBlockConstant(pose.mRotation.data());
      problem.SetParameterBlockConstant(pose.mTranslation.data());
    }
  }
  // Released only after a SetManifold call, as the problem then deletes it; otherwise the
  // unique_ptr still does.
  if (manifoldUsed) manifold.release();

  // Needs no mInProblem test: copyWindow adds a point only together with a residual.
  for (Window::Point& point : window.mPoints)
    if (point.mConstant) problem.SetParameterBlockConstant(point.mPosition.data());
}

void MapOptimizer::writeBack(const Window& window, Map& map) {
  for (const Window::Pose& pose : window.mPoses) {
    if (!pose.mInProblem || pose.mConstant) continue;
    // Looked up again by id, since the map may have changed during the solve.
    if (Keyframe* keyframe = map.findKeyframe(pose.mKeyframeId)) keyframe->mPose = poseOf(pose);
  }
  for (const Window::Point& point : window.mPoints) {
    if (point.mConstant) continue;
    if (MapPoint* mapPoint = map.findMapPoint(point.mMapPointId))
      mapPoint->mPosition = Eigen::Vector3d(point.mPosition.data());
  }
  for (auto& [id, keyframe] : map.mKeyframes) keyframe.mInversePose = keyframe.mPose.inverse();
}

void MapOptimizer::optimizeMap(Map& map, const ceres::Solver::Options& options) const {
  Window window;
  {
    const auto lock = lockIf(mMapMutex);
    window = copyWindow(map);
  }
  // Without residuals there is nothing to solve, but writeBack below still refreshes the inverse
  // poses.
  if (!window.mResiduals.empty()) {
    ceres::Problem problem;
    buildBundleAdjustment(problem, window);
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
  }
  const auto lock = lockIf(mMapMutex);
  writeBack(window, map);
}

}  // namespace ZEBSDK::SLAM
