#pragma once
// Per-target state of the image-target tracker between frames: the order in
// which keypoints are tried per pyramid level, the outcome of each keypoint
// per level in the last frame (KeypointState), the last tracked pose, a seed
// pose handed in from outside, and the per-frame results.
//
// Keypoints are ordered over a 12 x 10 grid of their level-0 target-image
// positions: the best-scored keypoint of every occupied cell (row-major),
// then the second best of every cell, and so on, at most maxCandidates.
// A zero extent counts as 1; a target without keypoints gets an empty
// selection. prepare() rebuilds each level's list (former inliers first,
// untried next, rejected last, in selection order), resets the states of
// keypoints tried at level 0 and clears the results.
// Owned by the tracker; one thread at a time.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ZEBSDK/Records/NodeData.h"
#include "ZEBSDK/Records/TaggedId.h"
#include "ZEBVision/Geometry/SE3.h"

namespace ZEBSDK {

struct ImageTargetTrackableData;

// Outcome codes of KeypointState::states.
inline constexpr std::int32_t kKeypointUntried = 0;
inline constexpr std::int32_t kKeypointNccRejected = 1;
inline constexpr std::int32_t kKeypointOutlier = 3;
inline constexpr std::int32_t kKeypointInlier = 4;

using KeypointState = TrackedPoint;

struct LevelCounters {
  std::uint64_t nccRejected = 0;
  std::uint64_t patchFailed = 0;
  std::uint64_t spareCounter = 0;
  std::uint64_t behindCamera = 0;
  std::uint64_t outsideImage = 0;
};

class TargetRuntimeData {
 public:
  static constexpr int kLevels = 5;

  TargetRuntimeData(const std::string* name, const ImageTargetTrackableData* target);

  void prepare(int topLevel);
  void getCandidates(int level);
  // Clears inliers, level flags, RMSE and counters.
  void resetResults();

  std::int64_t maxCandidates = 1000;
  const std::string* name = nullptr;
  const ImageTargetTrackableData* target = nullptr;
  TaggedId lastFrameId = TaggedId::none();
  std::array<std::uint64_t, kLevels> inliers{};
  std::array<bool, kLevels> levelTracked{};
  std::array<double, kLevels> rmse{};
  std::array<LevelCounters, kLevels> counters{};
  TrackedPointTable keypointStates;
  ZEBVision::SE3<double> pose;
  TaggedId seedFrameId = TaggedId::none();
  ZEBVision::SE3<double> seedPose;
  std::vector<std::uint64_t> selection;
  std::array<std::vector<std::uint64_t>, kLevels> candidates;
};

}  // namespace ZEBSDK
