#pragma once
// Per-target state of the image-target tracker between frames.
//
// Construction orders the target's keypoints over a 12 x 10 grid of their
// level-0 target-image positions: the best-scored keypoint of every occupied
// cell (row by row), then the second best of each, and so on; every level's
// candidate list starts as the first maxCandidates (1000) of that order, and
// those keypoints get default states (KeypointState is the pipeline's
// TrackedPoint; its `states` are 0 untried, 1 correlation rejected, 3
// outlier, 4 inlier). A keypoint extent of 0 counts as 1; a target without
// keypoints gets empty lists.
// prepare(top) rebuilds the lists of levels 0..top from the states (inliers
// of the last frame first, untried next, the others last), resets every
// state whose level-0 status is not 0, and clears the per-frame results.
// The record borrows the target (which must outlive it) and is used by one
// thread at a time. Nothing fails.

#include <array>
#include <cfloat>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ZEBSDK/Records/NodeData.h"
#include "ZEBSDK/Records/TaggedId.h"
#include "ZEBVision/Geometry/SE3.h"
#include "targets/TrackableData.h"

namespace ZEBSDK {

using KeypointState = TrackedPoint;

struct LevelCounters {
  std::uint64_t nccRejected = 0;
  std::uint64_t patchFailed = 0;
  std::uint64_t spareCounter = 0;
  std::uint64_t behindCamera = 0;
  std::uint64_t outsideImage = 0;
};

struct KeypointGrid {
  std::int32_t columns = 0;
  std::int32_t rows = 0;
  Eigen::Vector2d origin = Eigen::Vector2d::Zero();
  Eigen::Vector2d extent = Eigen::Vector2d::Zero();
  Eigen::Vector2d cellScale = Eigen::Vector2d::Zero();
  std::vector<std::vector<const TrackableKeypoint*>> cells;  // row-major
};

struct KeypointSelector {
  KeypointSelector(const ImageTargetTrackableData& target);

  std::uint8_t columns = 12;
  std::uint8_t rows = 10;
  const ImageTargetTrackableData* target = nullptr;
  std::unique_ptr<KeypointGrid> grid;
  std::vector<std::int64_t> selection;
};

class TargetRuntimeData {
 public:
  static constexpr int kLevels = TrackedPoint::kLevels;

  TargetRuntimeData(const std::string& name, const ImageTargetTrackableData& target,
                    const std::shared_ptr<CameraModel>& camera);

  void prepare(int topLevel);
  void getCandidates(int level);
  void resetResults();

  std::int64_t maxCandidates = 1000;
  const std::string* name = nullptr;
  const ImageTargetTrackableData* target = nullptr;
  TaggedId lastFrameId = TaggedId::none();
  std::array<std::uint64_t, kLevels> inliers{};
  std::array<bool, kLevels> levelTracked{};
  std::array<double, kLevels> rmse{DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX};
  std::array<LevelCounters, kLevels> counters{};
  TrackedPointTable keypointStates;
  ZEBVision::SE3<double> pose;
  TaggedId seedFrameId = TaggedId::none();
  ZEBVision::SE3<double> seedPose;
  std::unique_ptr<KeypointSelector> selector;
  std::array<std::vector<std::int64_t>, kLevels> candidates;
};

}  // namespace ZEBSDK
