/*
 * Manages the framework's life from copied options through node visits to shutdown, and keeps one
 * instance in a function-local static slot. Destroying either the framework or the slot goes
 * through stop().
 */
#include "ZEBSDK/SLAM/SLAMFramework.h"

namespace ZEBSDK {
namespace SLAM {

SLAMFramework::SLAMFramework(const SLAMNodeParameters& parameters) {
  mParameters.copyValuesFrom(parameters);
}

SLAMFramework::~SLAMFramework() { stop(); }

bool SLAMFramework::initialize() {
  if (!mParameters.trackEnabled.current) return false;
  // A repeated call keeps the existing tracker and the maps it was given.
  if (!mMapPointTracker) mMapPointTracker = std::make_unique<MapPointTracker>();
  return true;
}

void SLAMFramework::run() {
  for (BaseNode* node : mExecutionOrder) visit(*node);
}

void SLAMFramework::stop() {
  for (BaseNode* node : mExecutionOrder)
    if (node->runsOnBackground()) node->stop();
  mState = 3;
}

void SLAMFramework::addMap(const std::shared_ptr<Map>& map) {
  if (!map) return;
  mFrameState.maps[map->mName] = map;
  // Only a tracker that already exists receives the map, so initialize() has to come first.
  if (mMapPointTracker) mMapPointTracker->addMap(map);
}

}  // namespace SLAM

SLAMFrameworkSlot::~SLAMFrameworkSlot() {
  if (framework) framework->stop();
}

SLAMFrameworkSlot& slamFrameworkSlot() {
  static SLAMFrameworkSlot slot;
  return slot;
}

SLAM::SLAMFramework* slamFrameworkInstance(const SLAMNodeParameters& parameters, bool reset) {
  SLAMFrameworkSlot& slot = slamFrameworkSlot();
  if (reset) {
    // The destructor run by reset() calls stop() again, so stop() must tolerate repetition.
    if (slot.framework) slot.framework->stop();
    slot.framework.reset();
    return nullptr;
  }
  if (!slot.framework) slot.framework = std::make_unique<SLAM::SLAMFramework>(parameters);
  return slot.framework.get();
}

}  // namespace ZEBSDK
