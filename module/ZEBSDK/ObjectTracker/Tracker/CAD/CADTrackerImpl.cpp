#include "ZEBSDK/ObjectTracker/Tracker/CAD/CADTrackerImpl.h"

#include "targets/Target.h"
#include "targets/TrackableData.h"

namespace ZEBSDK {

bool CADTrackerImpl::addTarget(const std::shared_ptr<const CADTargetTrackableData>& target) {
  if (!target) return false;
  mStates[target->name];
  return true;
}

void CADTrackerImpl::setTargetPose(const std::string& name, const TaggedId& frameId,
                                   const std::vector<CADCandidate>& candidates) {
  CADTrackerState& state = mStates[name];
  state.seedFrameId = frameId;
  state.seeds = candidates;
}

void CADTrackerImpl::track(const ZEBVision::GrayImage& /*image*/, const TaggedId& frameId,
                           const std::unordered_map<std::string, bool>& names) {
  for (const auto& [name, fresh] : names) {
    const auto found = mStates.find(name);
    if (found == mStates.end()) continue;
    found->second.frameId = frameId;
    found->second.tracked = false;
  }
}

const CADTrackerState* CADTrackerImpl::findState(const std::string& name) const {
  const auto found = mStates.find(name);
  return found == mStates.end() ? nullptr : &found->second;
}

}  // namespace ZEBSDK
