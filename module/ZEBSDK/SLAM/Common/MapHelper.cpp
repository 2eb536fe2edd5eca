/*
 * Searches a SLAM map for keyframes and points near a camera pose, checks how its points reproject
 * and how far away they lie, and computes point positions from several views. The neighbour search
 * feeds the table copied for tracking. The two-view solution can pass its result to an iterative
 * refinement, which also serves stored points. Projections are in normalised units, x/z and y/z in
 * the camera's frame.
 */
#include "ZEBSDK/SLAM/Common/MapHelper.h"

#include <algorithm>
#include <cmath>

#include <Eigen/LU>
#include <Eigen/QR>

#include "ZEBVision/Geometry/PoseOptimizer.h"
#include "config/Profiler.h"

namespace ZEBSDK::SLAM {
namespace {

using SE3d = ZEBVision::SE3<double>;

constexpr double kPi = 3.141592653589793;

Eigen::Vector2d normalisedProjection(const SE3d& pose, const Eigen::Vector3d& X) {
  const Eigen::Vector3d Y = pose * X;
  return Eigen::Vector2d(Y.x() / Y.z(), Y.y() / Y.z());
}

}  // namespace

// Expands only the third column of the rotation matrix, R times (0, 0, 1). The formula holds for a
// unit quaternion; nothing is normalised here.
Eigen::Vector3d viewingAxis(const Eigen::Quaterniond& q) {
  return {2.0 * (q.x() * q.z() + q.w() * q.y()), 2.0 * (q.y() * q.z() - q.w() * q.x()),
          1.0 - 2.0 * (q.x() * q.x() + q.y() * q.y())};
}

std::vector<TaggedId> findNeighborKeyframes(const Map& map, const ZEBVision::SE3<double>& pose,
                                            double maximumAngleDegrees, double maximumDistance) {
  ZEB_PROFILE_BLOCK("findNeighborKeyframes");
  const double minimumCosine = std::cos(maximumAngleDegrees * kPi / 180.0);
  const double maximumSquared = maximumDistance * maximumDistance;
  const ZEBVision::SE3<double> inverse = pose.inverse();
  const Eigen::Vector3d axis = viewingAxis(inverse.rotation);
  const Eigen::Vector3d centre = inverse.translation;

  std::vector<std::pair<TaggedId, double>> candidates;
  for (const auto& [id, keyframe] : map.mKeyframes) {
    const Eigen::Vector3d other = viewingAxis(keyframe.mInversePose.rotation);
    // The cosine turns the angle limit into a lower bound: 30 degrees gives 0.866, so an axis 40
    // degrees off (0.766) is dropped, while one 180 degrees off passes through abs. Between 90 and
    // 180 degrees the bound is negative and drops nothing.
    if (std::abs(axis.dot(other)) < minimumCosine) continue;
    const double squared = (keyframe.mInversePose.translation - centre).squaredNorm();
    if (squared < maximumSquared) candidates.emplace_back(id, squared);
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<TaggedId> ids;
  ids.reserve(candidates.size());
  for (const auto& candidate : candidates) ids.push_back(candidate.first);
  return ids;
}

std::unordered_set<TaggedId> findNeighborMapPoints(const Map& map,
                                                   const std::vector<TaggedId>& keyframeIds,
                                                   std::uint64_t maximumCount) {
  ZEB_PROFILE_BLOCK("findNeighborMapPoints");
  std::unordered_set<TaggedId> points;
  if (map.mMapPoints.empty() || keyframeIds.empty()) return points;
  for (const TaggedId& keyframeId : keyframeIds)
    for (const TaggedId& pointId : map.mapPointsOfKeyframe(keyframeId)) {
      // Tested before the insertion, so a limit of 0 gives an empty set and the size never passes
      // the limit.
      if (points.size() >= maximumCount) return points;
      points.insert(pointId);
    }
  return points;
}

TrackDataTable extractTrackDataFromMap(const Map& map, std::mutex& mutex,
                                       const ZEBVision::SE3<double>& pose,
                                       std::uint64_t maximumCount, double maximumAngleDegrees,
                                       double maximumDistance) {
  ZEB_PROFILE_BLOCK("extractTrackDataFromMap");
  // Held until the return, so the neighbour list and the records copied from it belong to one
  // state of the map, and the pointers found below stay valid as long as writers take the same
  // mutex.
  std::lock_guard<std::mutex> lock(mutex);
  const std::vector<TaggedId> neighbours =
      findNeighborKeyframes(map, pose, maximumAngleDegrees, maximumDistance);

  ZEB_PROFILE_BLOCK("CopyNeighbor");
  TrackDataTable table;
  table.max_load_factor(1.0f);
  for (const TaggedId& keyframeId : neighbours) {
    for (const TaggedId& pointId : map.mapPointsOfKeyframe(keyframeId)) {
      const MapPoint* point = map.findMapPoint(pointId);
      // A point shared by several keyframes is copied once, at the nearest of them.
      if (point == nullptr || table.count(pointId) != 0) continue;
      TrackData& data = table[pointId];
      data.mMapPoint = *point;
      if (const Keyframe* reference = map.findKeyframe(point->mReferenceKeyframeId)) {
        data.mReferencePose = reference->mPose;
        data.mReferencePyramid = reference->mImagePyramid;
        if (const Observation* seen = map.findObservation(point->mReferenceObservationId))
          data.mReferencePixel = seen->mPixel;
      }
    }
    // With a limit of 500 and 600 points in the first keyframe the table ends at 600; at exactly
    // 500 the next keyframe would still be read.
    if (table.size() > maximumCount) break;
  }
  return table;
}

std::pair<bool, double> verifyMapByReprojection(const Map& map, double threshold) {
  if (map.mKeyframes.empty()) return {false, threshold};
  bool ok = true;
  double error = threshold;
  for (const auto& [keyframeId, keyframe] : map.mKeyframes) {
    for (const TaggedId& observationId : map.observationsOfKeyframe(keyframeId)) {
      const Observation* observation = map.findObservation(observationId);
      if (observation == nullptr) continue;
      const MapPoint* point = map.findMapPoint(observation->mMapPointId);
      if (point == nullptr) continue;
      const Eigen::Vector3d x = keyframe.mPose * point->mPosition;
      error = (Eigen::Vector2d(x.x() / x.z(), x.y() / x.z()) - observation->mNormalized).norm();
      if (!(error <= threshold)) {  // a NaN error is a failure too
        ok = false;
        // Ends the current keyframe only. Later keyframes are still checked and overwrite error,
        // while ok stays false.
        break;
      }
    }
  }
  return {ok, error};
}

bool isMapInitialized(const Map& map) {
  return map.mKeyframes.size() >= 2 && map.mMapPoints.size() > 100;
}

double medianObservedDepth(const Map& map, const Keyframe& keyframe) {
  std::vector<double> depths;
  for (const TaggedId& observationId : map.observationsOfKeyframe(keyframe.mId)) {
    const Observation* observation = map.findObservation(observationId);
    if (observation == nullptr) continue;
    const MapPoint* point = map.findMapPoint(observation->mMapPointId);
    if (point == nullptr) continue;
    const double z = (keyframe.mPose * point->mPosition).z();
    if (z > 0.0 && std::isfinite(z)) depths.push_back(z);
  }
  if (depths.empty()) return 0.0;
  // For an even count this picks the upper of the two middle values: of 1, 2, 3, 4 it gives 3. The
  // empty case must return first, since middle would then be the end iterator.
  const auto middle = depths.begin() + std::ptrdiff_t(depths.size() / 2);
  std::nth_element(depths.begin(), middle, depths.end());
  return *middle;
}

bool triangulatePoint(const TriangulationSettings& settings, const SE3d& pose1,
                      const Eigen::Vector2d& u1, const SE3d& pose2, const Eigen::Vector2d& u2,
                      Eigen::Vector3d& X, bool refine) {
  const bool testBaseline = settings.mMinBaselineSquared > 0.0;
  const bool testParallax = settings.mMinParallaxDegrees > 0.0;
  if (testBaseline || testParallax) {
    const SE3d inverse1 = pose1.inverse(), inverse2 = pose2.inverse();
    if (testBaseline &&
        (inverse1.translation - inverse2.translation).squaredNorm() < settings.mMinBaselineSquared)
      return false;
    if (testParallax) {
      // The angle at which the two viewing rays meet.
      Eigen::Vector3d d1 =
          SE3d::rotatePoint(inverse1.rotation, Eigen::Vector3d(u1.x(), u1.y(), 1.0));
      Eigen::Vector3d d2 =
          SE3d::rotatePoint(inverse2.rotation, Eigen::Vector3d(u2.x(), u2.y(), 1.0));
      if (d1.squaredNorm() > 0.0) d1.normalize();
      if (d2.squaredNorm() > 0.0) d2.normalize();
      // Both rays are normalised and in the map frame, so their dot product is the cosine of the
      // angle between them. At 2 degrees the bound is 0.99939, and a larger cosine means too small
      // an angle. The negated test also rejects a value that is not a number.
      if (!(d1.dot(d2) <= std::cos(settings.mMinParallaxDegrees * kPi / 180.0))) return false;
    }
  }

  Eigen::Matrix<double, 3, 4> P1, P2;
  P1.leftCols<3>() = pose1.rotationMatrix();
  P1.col(3) = pose1.translation;
  P2.leftCols<3>() = pose2.rotationMatrix();
  P2.col(3) = pose2.translation;
  Eigen::Matrix4d A;
  // Each view gives two equations linear in the homogeneous point: y = (row 1 * X) / (row 2 * X)
  // becomes (y * row 2 - row 1) * X = 0, and x likewise.
  A.row(0) = u1.y() * P1.row(2) - P1.row(1);
  A.row(1) = u1.x() * P1.row(2) - P1.row(0);
  A.row(2) = u2.y() * P2.row(2) - P2.row(1);
  A.row(3) = u2.x() * P2.row(2) - P2.row(0);
  // The transpose is factorised, so the last column of Q is orthogonal to the three rows of A
  // picked first as pivots. It solves those exactly; noise shows up in the remaining equation
  // alone.
  const Eigen::ColPivHouseholderQR<Eigen::Matrix4d> qr(A.transpose());
  const Eigen::Matrix4d Q = qr.householderQ();
  const Eigen::Vector4d h = Q.col(3);
  X = h.head<3>() / h(3);
  // h3 = 0 (a point at infinity) would pass the depth test as inf.
  if (!X.allFinite()) return false;
  if (!((pose1 * X).z() > 0.0) || !((pose2 * X).z() > 0.0)) return false;
  if (!refine) return true;
  return refinePoint(settings, {pose1, pose2}, {u1, u2}, X, settings.mMaxIterations, 0.0) &&
         X.allFinite();
}

bool refinePoint(const TriangulationSettings& settings, const std::vector<SE3d>& poses,
                 const std::vector<Eigen::Vector2d>& measurements, Eigen::Vector3d& X,
                 std::int8_t maxIterations, double robustScale) {
  if (maxIterations < 1) return true;
  const std::size_t n = std::min(poses.size(), measurements.size());
  const bool robust = n > 3;
  double c = robustScale;
  std::vector<Eigen::Matrix3d> rotations;
  rotations.reserve(n);
  for (std::size_t i = 0; i < n; ++i) rotations.push_back(poses[i].rotationMatrix());
  std::vector<Eigen::Vector2d> residuals(n);
  std::vector<double> squared(n), scratch;
  const double threshold2 = settings.mConvergenceThreshold * settings.mConvergenceThreshold;

  for (int iteration = 1;; ++iteration) {
    for (std::size_t i = 0; i < n; ++i) {
      residuals[i] = normalisedProjection(poses[i], X) - measurements[i];
      squared[i] = residuals[i].squaredNorm();
    }
    if (robust && robustScale == 0.0) {
      c = ZEBVision::estimateRobustScale(squared, 3, scratch);
      // A zero scale would make q = 0 / 0 for an exact view. With this tiny one an exact view
      // keeps weight 1 and the others drop to 0.
      if (c == 0.0) c = 1e-31;
    }
    std::vector<double> weights(n, 1.0);
    double loss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double r = std::sqrt(squared[i]);
      if (robust) {
        const double q = r / c;
        // At r = c / 2 the weight is 0.75 squared, 0.5625. From c on it is 0 and the loss stays at
        // c * c / 6, so a far outlier no longer pulls on X.
        weights[i] = r <= c ? (1.0 - q * q) * (1.0 - q * q) : 0.0;
        const double t = 1.0 - squared[i] / (c * c);
        loss += r < c ? (c * c / 6.0) * (1.0 - t * t * t) : c * c / 6.0;
      } else {
        loss += r;
      }
    }
    // With no view the mean is not a number and the test fails.
    if (threshold2 > loss / double(n)) return true;

    Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
    Eigen::Vector3d g = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < n; ++i) {
      const Eigen::Vector3d Y = poses[i] * X;
      const double px = Y.x() / Y.z(), py = Y.y() / Y.z();
      const Eigen::Matrix3d& R = rotations[i];
      Eigen::Matrix<double, 2, 3> J;
      // Derivative of x / z by the map point, from the quotient rule; the rows of R are the
      // derivatives of the camera coordinates.
      J.row(0) = (R.row(0) - px * R.row(2)) / Y.z();
      J.row(1) = (R.row(1) - py * R.row(2)) / Y.z();
      H += weights[i] * J.transpose() * J;
      g += weights[i] * J.transpose() * residuals[i];
    }
    const Eigen::FullPivLU<Eigen::Matrix3d> lu(H);
    // One view constrains only two directions, so the rank is 2 at most; with no view, or with all
    // weights 0, it is 0.
    if (lu.rank() < 3) return false;
    X -= lu.solve(g);
    // Checked after the update, so a limit of 3 means up to three updates, and the last one is
    // accepted without testing its loss.
    if (iteration >= maxIterations) return true;
  }
}

bool refineMapPoint(Map& map, const TaggedId& mapPointId) {
  MapPoint* point = map.findMapPoint(mapPointId);
  if (point == nullptr || point->mFixed != 0) return false;
  const IdToId& observations = map.observationsOfMapPoint(mapPointId);
  // Counts links, not usable views: with three links and one record gone, two views still go into
  // the refinement.
  if (observations.size() < 3) return false;
  std::vector<SE3d> poses;
  std::vector<Eigen::Vector2d> measurements;
  poses.reserve(observations.size());
  measurements.reserve(observations.size());
  for (const auto& [keyframeId, observationId] : observations) {
    const Observation* observation = map.findObservation(observationId);
    const Keyframe* keyframe = map.findKeyframe(keyframeId);
    if (observation == nullptr || keyframe == nullptr) continue;
    poses.push_back(keyframe->mPose);
    measurements.push_back(observation->mNormalized);
  }
  // Refining a copy keeps the stored position intact on failure, as refinePoint can change its
  // argument and still return false.
  Eigen::Vector3d X = point->mPosition;
  if (!refinePoint(TriangulationSettings{}, poses, measurements, X, 3, 0.0)) return false;
  point->mPosition = X;
  return true;
}

}  // namespace ZEBSDK::SLAM
