/*
 * Seeds a map with a posed keyframe and known 3D points, writing straight into the map's tables.
 * Each accepted point yields a map point and an observation that refer to each other, and three
 * index tables record the link so that it can be found from the keyframe or from the point.
 * Nothing here takes a lock, so the caller must keep other threads off the map.
 */
#include "ZEBSDK/SLAM/MapBuilding.h"

#include <algorithm>
#include <cmath>

namespace ZEBSDK::SLAM {
namespace {

// Advances the counter in place, so the id returned is also the map's new last id: a last value of
// 4 gives 5.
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
  if (!camera || !frame.mImagePyramid) return TaggedId::none();
  const TaggedId keyframeId = nextId(map.mLastKeyframeId);
  map.mKeyframes.emplace(keyframeId, Keyframe(keyframeId, pose, frame.mImagePyramid));
  ++map.mMapVersion;
  for (const KnownPoint& point : points) {
    const Eigen::Vector3d inCamera = pose * point.position;
    if (inCamera.z() <= 0.0) continue;
    const Eigen::Vector2d pixel = camera->project(inCamera);
    // Written as a negated test so that a NaN pixel is rejected too.
    if (!(pixel.x() >= 0.0 && pixel.y() >= 0.0 && pixel.x() < camera->width &&
          pixel.y() < camera->height))
      continue;
    MapPoint mapPoint;
    mapPoint.mId = nextId(map.mLastMapPointId);
    mapPoint.mPosition = point.position;
    mapPoint.mFixed = 1;
    mapPoint.mReferenceKeyframeId = keyframeId;
    Observation observation;
    observation.mId = nextId(map.mLastObservationId);
    observation.mMapPointId = mapPoint.mId;
    observation.mKeyframeId = keyframeId;
    observation.mPixel = pixel;
    observation.mNormalized = inCamera.head<2>() / inCamera.z();
    observation.mDescriptors = point.descriptors;
    mapPoint.mReferenceObservationId = observation.mId;
    map.mMapPoints.emplace(mapPoint.mId, mapPoint);
    map.mObservations.emplace(observation.mId, observation);
    map.mKeyframeObservations[keyframeId].insert(observation.mId);
    map.mMapPointObservations[mapPoint.mId].emplace(keyframeId, observation.mId);
    map.mKeyframeMapPoints[keyframeId].insert(mapPoint.mId);
  }
  return keyframeId;
}

}  // namespace ZEBSDK::SLAM
