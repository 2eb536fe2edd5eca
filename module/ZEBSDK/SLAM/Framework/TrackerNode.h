#pragma once
// The first node of the SLAM framework: follows the maps of the SLAM frame
// state in every frame, on the caller's thread.
//
// initialize() makes the map-point tracker (4 levels at 0.5) from the frame
// state's camera, replacing an earlier one; without a camera the node stays
// without a tracker and process() only composes "SLAM Tracker node is not
// initialized.". It also makes the keyframe-candidate rule (0.25 map units
// or a tenth of the scene depth, 5 degrees; KeyframeCandidateRule.h).
//
// process(), for the frame state's current frame:
//   1. copies the frame (a frame without pyramid counts as missing) and a
//      snapshot of the maps, taken under mMapMutex;
//   2. follows the map named mCurrentMapName while mTracked is set, else
//      every active map, in name order; the newest relocalisation result
//      is handed to the tracker as the pose of a followed map of its name
//      (on every frame; the tracker restarts a lost map from each new one
//      once and never from an old one);
//   3. publishResults() with the tracker's results.
// publishResults(): for every result that belongs to this frame (a map not
// followed keeps an older result in the tracker's table; that one is not
// stored, counted or used), in name order, stores it under the frame id
// (the first stored for a frame stays) and counts a success with more
// inliers than the best so far (starting at 0) as the best; publishes the
// best map's name (empty: not tracked); then proposes the frame as a
// keyframe candidate of every active map whose result succeeded and
// isKeyframeCandidate().
// isKeyframeCandidate(): the rule against the map's newest keyframe
// (mLastKeyframeId) and the result's pose; false when that keyframe is
// missing. Reads the map under mMapMutex.
//
// Locks: mMapMutex, mInputFramesMutex, mRelocalizationResultsMutex and
// mTrackResultsMutex are each taken alone and briefly (the map-point
// tracker takes mMapMutex while it copies a map's neighbourhood). Failures
// are messages (lastMessage()), never exceptions apart from std::bad_alloc.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ZEBSDK/Graph/ProcessNode.h"
#include "ZEBSDK/Records/SLAMMap.h"
#include "ZEBSDK/Records/TaggedId.h"
#include "ZEBSDK/SLAM/Common/KeyframeCandidateRule.h"
#include "ZEBSDK/SLAM/Common/SLAMFrameState.h"
#include "ZEBSDK/SLAM/Common/TrackResult.h"
#include "ZEBSDK/SLAM/SLAMNodeParameters.h"
#include "ZEBSDK/SLAM/Tracker/MapPointTracker.h"

namespace ZEBSDK::SLAM {

class TrackerNode : public ProcessNode<SLAMFrameState> {
 public:
  static constexpr const char* kName = "SLAM Tracker Node";
  static constexpr std::uint8_t kPyramidLevels = kKeyframePyramidLevels;
  static constexpr double kPyramidScale = kKeyframePyramidScale;

  explicit TrackerNode(const SLAMNodeParameters& parameters);
  ~TrackerNode() override;

  // After the frame state is set.
  void initialize();
  void process() override;
  bool checkPrecondition() override { return true; }

  // The last step of process(), public for the SLAM tests: `results` by map
  // name, `frame` the current frame.
  void publishResults(const std::map<std::string, TrackResult>& results,
                      const SLAMFrameData& frame);
  bool isKeyframeCandidate(const Map& map, const TrackResult& result);

  // Null until initialize() found a camera.
  MapPointTracker* mapPointTracker() const { return mMapPointTracker.get(); }
  // Null until initialize().
  const KeyframeCandidateRule* keyframeCandidateRule() const {
    return mKeyframeCandidateRule.get();
  }
  const SLAMNodeParameters& parameters() const { return mParameters; }
  const std::string& lastMessage() const { return mLastMessage; }

 private:
  std::unique_ptr<MapPointTracker> mMapPointTracker;
  std::unique_ptr<KeyframeCandidateRule> mKeyframeCandidateRule;
  SLAMNodeParameters mParameters;
  std::string mLastMessage;
};

}  // namespace ZEBSDK::SLAM
