#include "ZEBSDK/SLAM/Mapper/MapperNode.h"

#include <exception>

#include "config/Logger.h"

namespace ZEBSDK::SLAM {

MapperNode::MapperNode(const std::string& name, bool runOnBackground,
                       const SLAMNodeParameters& parameters, std::mutex* mapMutex)
    : ProcessNode<SLAMFrameState>(name, runOnBackground), mMapMutex(mapMutex) {
  mParameters.copyValuesFrom(parameters);
}

// The thread must not run process() while the members go.
MapperNode::~MapperNode() { stop(); }

void MapperNode::initialize() {
  mKeyframeCreator.reset();
  mMapOptimizer.reset();
  // The optimiser cannot work without the focal length; the framework's
  // set-up must not throw.
  if (mFrameState == nullptr || !mFrameState->mCamera) {
    mLastMessage = "SLAM Mapper node has no camera: it only indexes.";
    return;
  }
  mKeyframeCreator = std::make_unique<KeyframeCreator>(mFrameState->mCamera, mMapMutex);
  mMapOptimizer = std::make_unique<MapOptimizer>(mFrameState->mCamera, mMapMutex);
}

void MapperNode::process() {
  try {
    if (mFrameState == nullptr || mMapMutex == nullptr) return;
    indexFirstKeyframes();
    if (mParameters.configMapperCreateKeyframeEnabled.current && mKeyframeCreator &&
        mMapOptimizer && !mKeyframeCreator->busy() && processKeyframeCandidates()) {
      // Every map grown enough is adjusted, also one that got no keyframe now.
      for (const auto& [name, map] : copyMaps(*mFrameState)) {
        if (!map) continue;
        std::size_t keyframes = 0;
        {
          std::lock_guard<std::mutex> lock(*mMapMutex);
          keyframes = map->mKeyframes.size();
        }
        if (keyframes <= 2) continue;
        mMapOptimizer->optimizeMap(*map);
        map->mMapVersion.fetch_add(1);
      }
    }
    mLastMessage = "Mapper is running.";
  } catch (...) {  // the step is abandoned; the next one starts afresh
    reportCurrentException();
  }
}

void MapperNode::indexFirstKeyframes() {
  for (const auto& [name, map] : copyMaps(*mFrameState)) {
    if (!map) continue;
    std::lock_guard<std::mutex> lock(*mMapMutex);
    // Later maps wait for their keyframes from the candidate step.
    if (mFrameState->mKeyframeIndex.hasTree()) return;
    if (map->mKeyframes.size() != 1) continue;
    if (const Keyframe* keyframe = map->findKeyframe(map->mLastKeyframeId))
      mFrameState->mKeyframeIndex.addKeyframeToIndex(*keyframe);
  }
}

bool MapperNode::processKeyframeCandidates() {
  if (mFrameState == nullptr || mMapMutex == nullptr || !mKeyframeCreator) return false;
  SLAMFrameState& state = *mFrameState;
  bool created = false;
  for (const auto& [name, frameId] : takeKeyframeCandidates(state)) {
    const std::shared_ptr<Map> map = findMap(state, name);
    if (!map) continue;
    TrackResult tracked;
    // With two maps tracked in one frame the table holds the first map's
    // result; another map's pose would put the keyframe in the wrong place.
    if (!copyTrackResult(state, frameId, tracked) || tracked.mName != name) continue;
    {
      std::lock_guard<std::mutex> lock(*mMapMutex);
      if (!isKeyframeCandidate(mCandidateRule, *map, tracked.mPose).value_or(true)) continue;
    }
    SLAMFrameData frame;
    if (!copyInputFrame(state, frameId, frame)) continue;
    if (!mKeyframeCreator->createFromFrame(*map, frame, tracked)) continue;
    created = true;
    map->mMapVersion.fetch_add(1);
    std::lock_guard<std::mutex> lock(*mMapMutex);
    if (const Keyframe* keyframe = map->findKeyframe(map->mLastKeyframeId))
      state.mKeyframeIndex.addKeyframeToIndex(*keyframe);
  }
  return created;
}

}  // namespace ZEBSDK::SLAM
