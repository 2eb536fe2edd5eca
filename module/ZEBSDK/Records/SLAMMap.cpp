/*
 * Creates, links, looks up and copies the records of a SLAM map. An insertion draws the next id of
 * its kind, stores the record under it and hands the id back; an observation is also entered in
 * three link tables, keyed by the keyframe and point ids the caller passes. Those ids are not
 * checked, so links may name records the map does not hold.
 */
#include "ZEBSDK/Records/SLAMMap.h"

#include "config/Profiler.h"

namespace ZEBSDK::SLAM {
namespace {

// A const table yields a pointer to const, so one template serves both overloads of each lookup.
template <typename Table, typename Id>
auto* findIn(Table& table, const Id& id) {
  const auto it = table.find(id);
  return it == table.end() ? nullptr : &it->second;
}

// Returns a reference, so `empty` has to outlive the caller's use of it; a temporary passed here
// would dangle.
template <typename Table, typename Id, typename Empty>
const auto& linksOf(const Table& table, const Id& id, const Empty& empty) {
  const auto it = table.find(id);
  return it == table.end() ? empty : it->second;
}

}  // namespace

// Written out because the atomic version member cannot be copied; members take their defaults
// before the assignment fills them.
Map::Map(const Map& other) { *this = other; }

Map& Map::operator=(const Map& other) {
  ZEB_PROFILE_BLOCK("SLAM::Map assign operation");
  // Without this, clearing the keyframes below would empty the source as well.
  if (this == &other) return *this;
  mActive = other.mActive;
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

TaggedId Map::insertKeyframe(const ZEBVision::SE3<double>& pose,
                             std::shared_ptr<ZEBVision::GrayImagePyramid> pyramid) {
  const TaggedId id = nextKeyframeId();
  // The id appears twice: as the table key and as the first constructor argument. If the key is
  // taken, no keyframe is built.
  mKeyframes.try_emplace(id, id, pose, std::move(pyramid));
  return id;
}

TaggedId Map::insertMapPoint(const Eigen::Vector3d& position, bool fixed) {
  const TaggedId id = nextMapPointId();
  MapPoint point;
  point.mId = id;
  point.mPosition = position;
  point.mFixed = fixed ? 1 : 0;
  mMapPoints.try_emplace(id, point);
  return id;
}

TaggedId Map::insertObservation(const TaggedId& keyframeId, const TaggedId& mapPointId,
                                const Eigen::Vector2d& pixel, const Eigen::Vector2d& normalized) {
  const TaggedId id = nextObservationId();
  if (mObservations.find(id) == mObservations.end()) {
    Observation observation;
    observation.mId = id;
    observation.mMapPointId = mapPointId;
    observation.mKeyframeId = keyframeId;
    observation.mPixel = pixel;
    observation.mNormalized = normalized;
    mObservations.emplace(id, std::move(observation));
  }
  mKeyframeObservations[keyframeId].insert(id);
  // try_emplace keeps an existing entry: after observations 1 and 2 of one point in one keyframe,
  // the keyframe's set above holds both, this table only 1.
  mMapPointObservations[mapPointId].try_emplace(keyframeId, id);
  mKeyframeMapPoints[keyframeId].insert(mapPointId);
  return id;
}

Keyframe* Map::findKeyframe(const TaggedId& id) { return findIn(mKeyframes, id); }
const Keyframe* Map::findKeyframe(const TaggedId& id) const { return findIn(mKeyframes, id); }
MapPoint* Map::findMapPoint(const TaggedId& id) { return findIn(mMapPoints, id); }
const MapPoint* Map::findMapPoint(const TaggedId& id) const { return findIn(mMapPoints, id); }
Observation* Map::findObservation(const TaggedId& id) { return findIn(mObservations, id); }
const Observation* Map::findObservation(const TaggedId& id) const {
  return findIn(mObservations, id);
}

const IdSet& Map::observationsOfKeyframe(const TaggedId& keyframeId) const {
  return linksOf(mKeyframeObservations, keyframeId, emptyDefaultMapA);
}

const IdToId& Map::observationsOfMapPoint(const TaggedId& mapPointId) const {
  return linksOf(mMapPointObservations, mapPointId, emptyDefaultMapB);
}

const IdSet& Map::mapPointsOfKeyframe(const TaggedId& keyframeId) const {
  return linksOf(mKeyframeMapPoints, keyframeId, emptyDefaultMapC);
}

}  // namespace ZEBSDK::SLAM
