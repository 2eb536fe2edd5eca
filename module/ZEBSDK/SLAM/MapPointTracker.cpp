/*
 * Keeps one state per map name. Either method creates a missing entry and leaves the other's
 * fields alone, so they may be called in either order.
 */
#include "ZEBSDK/SLAM/MapPointTracker.h"

namespace ZEBSDK::SLAM {

void MapPointTracker::addMap(const std::shared_ptr<Map>& map) {
  if (!map) return;
  TrackedMapState& state = mMaps[map->mName];
  state.name = map->mName;
  state.map = map;
}

void MapPointTracker::setMapPose(const std::string& name, const ZEBVision::SE3<double>& pose,
                                 const TaggedId& frameId) {
  TrackedMapState& state = mMaps[name];
  state.name = name;
  state.pose = pose;
  state.frameId = frameId;
}

}  // namespace ZEBSDK::SLAM
