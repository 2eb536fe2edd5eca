#pragma once
// Follows the SLAM maps in the frames the SLAM framework runs on. The SLAM
// framework's tracker node owns one after a successful initialize().
//
// addMap() finds or creates the per-map state by the map's name and stores
// the map; setMapPose() sets a map's current pose (creating its state).
// latestResults holds one entry per map tracked in the last run, by name;
// this build runs no tracking, so it stays as the last writer left it.
// Guarded by the SLAM state's map-table mutex like the maps it holds.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZEBSDK/Records/SLAMMap.h"
#include "ZEBSDK/Records/TaggedId.h"
#include "ZEBVision/Geometry/SE3.h"

namespace ZEBSDK::SLAM {

struct MapTrackedPoint {
  std::int64_t id = 0;
  double x = 0.0;
  double y = 0.0;
  bool inlier = false;
  double score = 0.0;
  double squaredError = 0.0;
};

struct MapTrackingResult {
  ZEBVision::SE3<double> pose;
  std::vector<MapTrackedPoint> points;
  double rmse = 0.0;
  std::uint64_t inliers = 0;
  bool tracked = false;
};

struct TrackedMapState {
  std::string name;
  std::shared_ptr<Map> map;
  ZEBVision::SE3<double> pose;
  TaggedId frameId = TaggedId::none();
};

class MapPointTracker {
 public:
  void addMap(const std::shared_ptr<Map>& map);
  void setMapPose(const std::string& name, const ZEBVision::SE3<double>& pose,
                  const TaggedId& frameId);

  const std::map<std::string, TrackedMapState>& maps() const { return mMaps; }
  std::map<std::string, MapTrackingResult> latestResults;

 private:
  std::map<std::string, TrackedMapState> mMaps;
};

}  // namespace ZEBSDK::SLAM
