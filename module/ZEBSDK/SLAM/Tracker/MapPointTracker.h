#pragma once
// Follows named SLAM maps from frame to frame by their map points: per map
// and frame, from a start pose (the last tracked one, else a fresh pose from
// setMapPose), coarse to fine over the pyramid, patch search and pose
// refinement. The maps themselves are never changed.
//
// Results: results() holds per map name the outcome of the last track() call
// that handled it (success = level 0's pose update succeeded); a map without
// a usable start pose, or whose restart looks like a false lock, fails.
// Entries are never removed; a name without a map is passed over.
// initialize() must run before track(), with the pyramids' level count and
// scale. Failures are results, never exceptions; messages are only composed
// (lastMessage()).
// Threading: the SLAM tracker node's thread only; not re-entrant. The only
// lock taken is the map mutex, while a map's points are copied.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "ZEBSDK/ObjectTracker/Tracker/Patch8x8Matcher.h"
#include "ZEBSDK/Records/NodeData.h"
#include "ZEBSDK/Records/SLAMMap.h"
#include "ZEBSDK/Records/TaggedId.h"
#include "ZEBSDK/SLAM/Common/MapHelper.h"
#include "ZEBSDK/SLAM/Common/TrackResult.h"
#include "ZEBVision/Geometry/PoseOptimizer.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBSDK::SLAM {

class MapPointTracker {
 public:
  using SE3d = ZEBVision::SE3<double>;
  static constexpr int kMaxLevels = 5;

  struct MapState {
    std::string mName;
    std::shared_ptr<Map> mMap;
    SE3d mPose;             // given by setMapPose; tracking never changes it
    SE3d mLastTrackedPose;  // pose of the last frame in which the map was tracked
    TaggedId mLastTrackedFrameId = TaggedId::none();
    TaggedId mPoseFrameId = TaggedId::none();
    bool mPoseUntried = false;  // mPose given and not yet started from
  };

  // Per level i of the tracker's pyramid: s^i, s^-i and s^2i.
  struct PyramidScales {
    std::vector<double> mScales;
    std::vector<double> mInverseScales;
    std::vector<double> mSquaredScales;
  };

  struct PoseSettings {
    std::int32_t mMinIterations = 5;
    std::int32_t mMaxIterations = 10;
    double mErrorThreshold = 0.0;
    double mStepThreshold = 1e-9;
    bool mRobust = true;
  };

  // What one pose update gives; on failure the caller's pose is unchanged.
  struct PoseUpdate {
    double mErrorSum = 0.0;
    std::uint64_t mNumInliers = 0;
    bool mSuccess = false;
  };

  // Matched position (integer pixel of the level) and score; on failure
  // x = y = -1 and score one of the codes below.
  struct Match {
    double mX = -1.0;
    double mY = -1.0;
    double mScore = -1.0;
  };
  static constexpr double kSearchFailed = -1.0;     // no window found or window off the image
  static constexpr double kWarpRejected = -2.0;     // warp mirrors, degenerates or is not finite
  static constexpr double kLevelOutOfRange = -3.0;  // reference level outside the pyramid
  static constexpr double kPatchOutside = -4.0;     // patch leaves the reference image

  // `camera` is the full-resolution camera (shared with the frame state);
  // `mapMutex` guards the maps and must outlive the tracker.
  MapPointTracker(std::shared_ptr<CameraModel> camera, std::mutex* mapMutex);
  MapPointTracker(const MapPointTracker&) = delete;
  MapPointTracker& operator=(const MapPointTracker&) = delete;

  // The scale tables are made by the first call (levels, scale); later calls
  // keep them and only set up the level cameras, matchers and optimisers
  // again. Without a camera the level cameras stay empty.
  void initialize(std::uint8_t levels, double scale);
  // Ignores a null map.
  void addMap(const std::shared_ptr<Map>& map);
  void setMapPose(const std::string& name, const TaggedId& frameId, const SE3d& pose);
  // Tracks the named maps (in the given order) in frame `frameId`.
  void track(const std::vector<std::string>& names, const TaggedId& frameId,
             const ZEBVision::GrayImagePyramid& pyramid);

  // The steps of track(), public for the SLAM tests.
  TrackResult trackSingleMapImpl(const std::string& name, const TrackDataTable& data,
                                 const SE3d& startPose, const ZEBVision::GrayImagePyramid& pyramid);
  Match findCorrespondence(const TrackData& data, const CameraModel& levelCamera,
                           const ZEBVision::GrayImage& image, const Eigen::Vector2d& predicted,
                           const SE3d& pose, int level);
  // Sets mNormalized, mError and mInlier of every correspondence; on success
  // `pose` becomes the refined pose.
  PoseUpdate updatePose(std::vector<MapPointCorrespondence>& correspondences, int level,
                        SE3d& pose);

  // Warp of offsets from the current level image to the reference view
  // (columns: reference step per current pixel in x and in y) for the plane
  // through `point` facing the reference camera, from the pinhole part of
  // `levelCamera`; `determinant` is that of the forward warp. False when the
  // plane's normal has no x component to speak of, the determinant is not
  // positive or the inverse is not finite.
  static bool computePatchWarp(const Eigen::Vector3d& point, const SE3d& referencePose,
                               const SE3d& currentPose, const CameraModel& levelCamera,
                               Eigen::Matrix2d& inverseWarp, double& determinant);
  // Offset of the reference level whose squared scale best matches a warp
  // determinant: 0 above the first, the last below the last, else the nearest
  // of the others (the first on ties). 0 for an empty list.
  static std::size_t referenceLevelOffset(double determinant,
                                          const std::vector<double>& squaredScales);
  // The keyframe observing `mapPointId` whose camera centre is nearest to
  // `reference`, with its observation; none when the point has no
  // observation in the map. The caller holds what the map's writers require.
  static std::optional<std::pair<TaggedId, Observation>> nearestObservingKeyframe(
      const Map& map, const TaggedId& mapPointId, const Eigen::Vector3d& reference);

  const std::map<std::string, TrackResult>& results() const { return mResults; }
  const std::map<std::string, MapState>& mapStates() const { return mMapStates; }
  const PyramidScales* pyramidScales() const { return mPyramidScales.get(); }
  const CameraModel& levelCamera(int level) const {
    return mLevelCameras[static_cast<std::size_t>(level)];
  }
  const PoseSettings& poseSettings(int level) const {
    return mPoseSettings[static_cast<std::size_t>(level)];
  }
  const std::string& lastMessage() const { return mLastMessage; }

  // Fixed at construction.
  const double mNeighborAngle = 90.0;
  const double mNeighborDistance = 5.0;
  const std::uint64_t mMaxMapPoints = 500;
  const std::int8_t mStartLevel = 3;
  const std::array<std::uint8_t, kMaxLevels> mSearchRadius{5, 5, 5, 5, 0};
  const std::array<std::uint32_t, kMaxLevels> mMaxPointsPerLevel{300, 250, 150, 50, 0};
  const std::array<std::int32_t, kMaxLevels> mMinCorrespondencesPerLevel{30, 15, 10, 10, 0};
  const double mMinNCCScore = 0.75;
  const double mMaxReprojectionErrorPixel = 3.0;
  const double mMinPatchVariance = 10.0;
  const double mMinRestartInlierShare = 0.7;
  const double mMaxRestartErrorPixel = 1.7;

 private:
  std::shared_ptr<CameraModel> mCamera;
  std::map<std::string, MapState> mMapStates;
  std::unique_ptr<PyramidScales> mPyramidScales;
  double mScale = 0.0;
  std::array<CameraModel, kMaxLevels> mLevelCameras;
  alignas(32) Patch8x8 mPatchBuffer{};
  std::array<Patch8x8Matcher, kMaxLevels> mMatchers;
  std::array<ZEBVision::PoseOptimizer<double>, kMaxLevels> mPoseOptimizers;
  std::array<PoseSettings, kMaxLevels> mPoseSettings;
  std::map<std::string, TrackResult> mResults;
  std::mutex* mMapMutex = nullptr;
  std::string mLastMessage;
};

}  // namespace ZEBSDK::SLAM
