/*
 * Runs the tracking step of each frame and publishes what it finds. A pass copies the newest frame
 * and the map table out of the shared frame state, chooses which maps to look for, seeds the
 * map-point tracker with a relocalised pose if one fits, and tracks. The results then go back into
 * the frame state, where a good view may also be proposed as a keyframe. A pass that lacks a
 * tracker, a frame or a map ends early with a message and publishes nothing.
 */
#include "ZEBSDK/SLAM/Framework/TrackerNode.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "config/Profiler.h"

namespace ZEBSDK::SLAM {

TrackerNode::TrackerNode(const SLAMNodeParameters& parameters)
    : ProcessNode<SLAMFrameState>(kName, false) {
  mParameters.copyValuesFrom(parameters);
}

TrackerNode::~TrackerNode() { stop(); }

void TrackerNode::initialize() {
  // Without a camera at this point no map-point tracker is made, and process() gives up on every
  // frame until initialize() runs again with one set.
  if (mFrameState != nullptr && mFrameState->mCamera)
    mMapPointTracker =
        std::make_unique<MapPointTracker>(mFrameState->mCamera, &mFrameState->mMapMutex);
  if (mMapPointTracker) mMapPointTracker->initialize(kPyramidLevels, kPyramidScale);
  mKeyframeCandidateRule = std::make_unique<KeyframeCandidateRule>();
}

void TrackerNode::process() {
  if (!mMapPointTracker || mFrameState == nullptr) {
    mLastMessage = "SLAM Tracker node is not initialized.";
    return;
  }
  SLAMFrameState& state = *mFrameState;
  SLAMFrameData frame;
  if (!copyCurrentFrame(state, frame) || !frame.mImagePyramid) {
    mLastMessage = "Could not obtain the current frame data.";
    return;
  }
  const NamedMaps maps = copyMaps(state);
  if (maps.empty()) {
    mLastMessage = "No maps to track";
    return;
  }

  std::vector<std::string> names;
  if (state.mTracked.load()) {
    // While tracking holds, only the current map is searched; otherwise each active map is a
    // candidate.
    names.push_back(state.mCurrentMapName);
  } else {
    for (const auto& [name, map] : maps)
      if (map && map->mActive) names.push_back(name);
  }

  // A relocalised pose counts only if its map was chosen above, and it must be set before track()
  // to serve this frame.
  TrackResult relocalized;
  if (copyNewestRelocalizationResult(state, relocalized))
    for (const std::string& name : names)
      if (name == relocalized.mName)
        mMapPointTracker->setMapPose(name, relocalized.mFrameId, relocalized.mPose);

  {
    ZEB_PROFILE_BLOCK("TrackImpl");
    mMapPointTracker->track(names, frame.mFrameId, *frame.mImagePyramid);
  }
  publishResults(mMapPointTracker->results(), frame);
}

void TrackerNode::publishResults(const std::map<std::string, TrackResult>& results,
                                 const SLAMFrameData& frame) {
  if (mFrameState == nullptr) return;
  SLAMFrameState& state = *mFrameState;
  // A result of an earlier frame would put a stale pose under this frame's
  // id and could make a keyframe from the wrong view.
  auto current = [&frame](const TrackResult& result) {
    return result.mFrameId.value == frame.mFrameId.value;
  };
  std::string best;
  // Starting from 0 with a strict comparison, a success with 0 inliers never wins and a tie keeps
  // the earlier name: "hall" 40, "room" 40 gives "hall". Without a winner, best stays empty.
  std::uint64_t bestInliers = 0;
  for (const auto& [name, result] : results) {
    if (!current(result)) continue;
    storeTrackResult(state, result);
    if (result.mSuccess && result.mNumInliers > bestInliers) {
      best = name;
      bestInliers = result.mNumInliers;
    }
  }
  publishTrackingOutcome(state, best);

  ZEB_PROFILE_BLOCK("UpdateTrackResult");
  if (!mKeyframeCandidateRule) return;
  for (const auto& [name, map] : copyMaps(state)) {
    if (!map || !map->mActive) continue;
    const auto found = results.find(name);
    if (found == results.end() || !found->second.mSuccess || !current(found->second)) continue;
    if (!isKeyframeCandidate(*map, found->second)) continue;
    proposeKeyframe(state, name, frame.mFrameId);
    mLastMessage = fmt::format("A new keyframe candidate is detected. {}", frame.mFrameId.value);
  }
}

bool TrackerNode::isKeyframeCandidate(const Map& map, const TrackResult& result) {
  if (!mKeyframeCandidateRule || mFrameState == nullptr) return false;
  // std::mutex is not recursive, so callers must not hold mMapMutex here.
  std::lock_guard<std::mutex> lock(mFrameState->mMapMutex);
  const std::optional<bool> candidate =
      SLAM::isKeyframeCandidate(*mKeyframeCandidateRule, map, result.mPose);
  if (!candidate) {
    mLastMessage = fmt::format("Could not find the last keyframe. {}", map.mName);
    return false;
  }
  return *candidate;
}

}  // namespace ZEBSDK::SLAM
