#include "ZEBSDK/SLAM/MapBuilding.h"

#include <algorithm>
#include <cmath>

namespace ZEBSDK::SLAM {
namespace {

TaggedId nextId(TaggedId& last) {
  ++last.value;
  return last;
}

}  // namespace

TaggedId createAndAddFromKnownPoints(KeyframeCreator& creator, Map& map,
                                     const SLAMFrameData& frame,
                                     const ZEBVision::SE3<double>& pose,
                                     const std::vector<KnownPoint>& points) {
  const std::shared_ptr<CameraModel>& camera = creator.camera();
  if (!camera || !frame.pyramid) return TaggedId::none();
  const TaggedId keyframeId = nextId(map.mLastKeyframeId);
  map.mKeyframes.emplace(keyframeId, Keyframe(keyframeId, pose, frame.pyramid));
  ++map.mMapVersion;
  for (const KnownPoint& point : points) {
    const Eigen::Vector3d inCamera = pose * point.position;
    if (inCamera.z() <= 0.0) continue;
    const Eigen::Vector2d pixel = camera->project(inCamera);
    if (!(pixel.x() >= 0.0 && pixel.y() >= 0.0 && pixel.x() < camera->width &&
          pixel.y() < camera->height))
      continue;
    MapPoint mapPoint;
    mapPoint.mId = nextId(map.mLastMapPointId);
    mapPoint.mPosition = point.position;
    mapPoint.mKnownPoint = 1;
    Observation observation;
    observation.mId = nextId(map.mLastObservationId);
    observation.mMapPointId = mapPoint.mId;
    observation.mKeyframeId = keyframeId;
    observation.mImagePosition = pixel;
    observation.mNormalizedPosition = inCamera.head<2>() / inCamera.z();
    observation.mDescriptors = point.descriptors;
    map.mMapPoints.emplace(mapPoint.mId, mapPoint);
    map.mObservations.emplace(observation.mId, observation);
    map.mKeyframeObservations[keyframeId].insert(observation.mId);
    map.mMapPointObservations[mapPoint.mId].emplace(keyframeId, observation.mId);
    map.mKeyframeMapPoints[keyframeId].insert(mapPoint.mId);
  }
  return keyframeId;
}

std::pair<bool, double> verifyMapByReprojection(const Map& map, double threshold) {
  double largest = 0.0;
  for (const auto& [id, observation] : map.mObservations) {
    const auto keyframe = map.mKeyframes.find(observation.mKeyframeId);
    const auto point = map.mMapPoints.find(observation.mMapPointId);
    if (keyframe == map.mKeyframes.end() || point == map.mMapPoints.end()) continue;
    const Eigen::Vector3d inCamera = keyframe->second.mPose * point->second.mPosition;
    const double error =
        (inCamera.head<2>() / inCamera.z() - observation.mNormalizedPosition).norm();
    if (!(error <= threshold)) return {false, error};
    largest = std::max(largest, error);
  }
  return {true, largest};
}

bool addKeyframeToIndex(KeyframeIndex& index, const Keyframe& keyframe) {
  if (!index.keyframes.insert(keyframe.mId).second) return false;
  for (const Keyframe::Keypoint& keypoint : keyframe.mKeypoints)
    index.descriptorCount += keypoint.mDescriptors.size();
  return true;
}

}  // namespace ZEBSDK::SLAM
