#pragma once
// What the SLAM tests look at inside a SLAM framework: its frame state, and
// changes of a registered map made under the map lock, as the SLAM threads
// make theirs.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "ZEBSDK/SLAM/Framework/SLAMFramework.h"

namespace zebtest {

struct SLAMFrameworkAccess {
  static ZEBSDK::SLAM::SLAMFrameState& state(ZEBSDK::SLAM::SLAMFramework& framework) {
    return framework.frameState();
  }
  // The registered map, or null; for reading once the SLAM threads are idle.
  static std::shared_ptr<ZEBSDK::SLAM::Map> map(ZEBSDK::SLAM::SLAMFramework& framework,
                                                const std::string& name) {
    return ZEBSDK::SLAM::findMap(framework.frameState(), name);
  }
  static std::size_t mapCount(ZEBSDK::SLAM::SLAMFramework& framework) {
    return ZEBSDK::SLAM::copyMaps(framework.frameState()).size();
  }
  // False without such a map.
  static bool setMapActive(ZEBSDK::SLAM::SLAMFramework& framework, const std::string& name,
                           bool active) {
    ZEBSDK::SLAM::SLAMFrameState& state = framework.frameState();
    std::lock_guard<std::mutex> lock(state.mMapMutex);
    const auto found = state.mMaps.find(name);
    if (found == state.mMaps.end()) return false;
    found->second->mActive = active;
    return true;
  }
  static std::size_t indexedKeypoints(ZEBSDK::SLAM::SLAMFramework& framework) {
    ZEBSDK::SLAM::SLAMFrameState& state = framework.frameState();
    std::lock_guard<std::mutex> lock(state.mMapMutex);
    return state.mKeyframeIndex.mKeypointLookup.size();
  }
};

}  // namespace zebtest
