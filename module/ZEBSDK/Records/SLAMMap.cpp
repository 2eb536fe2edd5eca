#include "ZEBSDK/Records/SLAMMap.h"

namespace ZEBSDK::SLAM {

Map::Map(const Map& other) { *this = other; }

Map& Map::operator=(const Map& other) {
  if (this == &other) return *this;
  mFlag = other.mFlag;
  mName = other.mName;
  mKeyframes.clear();
  for (const auto& [id, keyframe] : other.mKeyframes) {
    // The inverse is derived, so it is rebuilt rather than trusted.
    Keyframe copy(keyframe.mId, keyframe.mPose, keyframe.mImagePyramid);
    copy.mKeypoints = keyframe.mKeypoints;
    mKeyframes.emplace(id, std::move(copy));
  }
  mMapPoints = other.mMapPoints;
  mObservations = other.mObservations;
  mMapPointObservations = other.mMapPointObservations;
  mKeyframeObservations = other.mKeyframeObservations;
  mKeyframeMapPoints = other.mKeyframeMapPoints;
  mLastMapPointId = other.mLastMapPointId;
  mLastKeyframeId = other.mLastKeyframeId;
  mLastObservationId = other.mLastObservationId;
  mMapVersion.store(other.mMapVersion.load());
  return *this;
}

}  // namespace ZEBSDK::SLAM
