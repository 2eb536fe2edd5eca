#include "ZEBSDK/SLAM/Common/MapHelper.h"

#include <algorithm>
#include <cmath>

#include "config/Profiler.h"

namespace ZEBSDK::SLAM {

Eigen::Vector3d viewingAxis(const Eigen::Quaterniond& q) {
  return {2.0 * (q.x() * q.z() + q.w() * q.y()), 2.0 * (q.y() * q.z() - q.w() * q.x()),
          1.0 - 2.0 * (q.x() * q.x() + q.y() * q.y())};
}

std::vector<TaggedId> findNeighborKeyframes(const Map& map, const ZEBVision::SE3<double>& pose,
                                            double maximumAngleDegrees, double maximumDistance) {
  ZEB_PROFILE_BLOCK("findNeighborKeyframes");
  const double minimumCosine = std::cos(maximumAngleDegrees * 3.141592653589793 / 180.0);
  const double maximumSquared = maximumDistance * maximumDistance;
  const ZEBVision::SE3<double> inverse = pose.inverse();
  const Eigen::Vector3d axis = viewingAxis(inverse.rotation);
  const Eigen::Vector3d centre = inverse.translation;

  std::vector<std::pair<TaggedId, double>> candidates;
  for (const auto& [id, keyframe] : map.mKeyframes) {
    const Eigen::Vector3d other = viewingAxis(keyframe.mInversePose.rotation);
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
  std::lock_guard<std::mutex> lock(mutex);
  const std::vector<TaggedId> neighbours =
      findNeighborKeyframes(map, pose, maximumAngleDegrees, maximumDistance);

  ZEB_PROFILE_BLOCK("CopyNeighbor");
  TrackDataTable table;
  table.max_load_factor(1.0f);
  for (const TaggedId& keyframeId : neighbours) {
    for (const TaggedId& pointId : map.mapPointsOfKeyframe(keyframeId)) {
      const MapPoint* point = map.findMapPoint(pointId);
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
        break;
      }
    }
  }
  return {ok, error};
}

bool isMapInitialized(const Map& map) {
  return map.mKeyframes.size() >= 2 && map.mMapPoints.size() > 100;
}

}  // namespace ZEBSDK::SLAM
