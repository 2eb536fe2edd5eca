#include "ZEBSDK/SLAM/Mapper/MapperNode.h"

namespace ZEBSDK::SLAM {

MapperNode::MapperNode(const std::string& name, bool runOnBackground,
                       const SLAMNodeParameters& parameters, std::mutex* mapMutex)
    : ProcessNode<SLAMFrameState>(name, runOnBackground), mMapMutex(mapMutex) {
  mParameters.copyValuesFrom(parameters);
}

// The thread must not run process() while the members go.
MapperNode::~MapperNode() { stop(); }

void MapperNode::initialize() {}

void MapperNode::process() {
  if (mFrameState == nullptr || mMapMutex == nullptr) return;
  SLAMFrameState& state = *mFrameState;
  for (const auto& [name, map] : copyMaps(state)) {
    if (!map) continue;
    std::lock_guard<std::mutex> lock(*mMapMutex);
    if (state.mKeyframeIndex.hasTree()) break;
    if (map->mKeyframes.size() != 1) continue;
    if (const Keyframe* keyframe = map->findKeyframe(map->mLastKeyframeId))
      state.mKeyframeIndex.addKeyframeToIndex(*keyframe);
  }
  processKeyframeCandidates();
}

bool MapperNode::processKeyframeCandidates() { return false; }

}  // namespace ZEBSDK::SLAM
