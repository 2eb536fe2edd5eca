#pragma once
// The SLAM pipeline and the process-wide slot that holds the one SLAM
// framework of the process.
//
// SLAMFramework owns the SLAM frame state and three nodes over it: the
// tracker node on the caller's thread, then the mapper and the relocaliser,
// each on a thread of its own when "Config.Mapper.RunOnBackground" /
// "Config.Relocalizer.RunOnBackground" are set.
//   initialize(): with "Track.Enabled" off, false and nothing built. Else
//     makes the nodes (set up after the frame state, so the frame state's
//     camera must be set before), links tracker -> mapper and tracker ->
//     relocaliser and orders them tracker, mapper, relocaliser; true. A
//     second call once the nodes exist is refused (false, nothing changes).
//   run(): one pass for the frame just pushed: the foreground nodes run now;
//     a background node is woken, or misses the frame when it is still busy
//     with an earlier one (nothing is queued, run() never waits).
//   stop(): background nodes leave their loops once their current step is
//     done; no wait. Nothing to do before initialize().
//   addMap(): registers a map under its name (under mMapMutex, replacing a
//     map of that name) and hands it to the map-point tracker;
//     addIndexedMap() also puts its keyframes into the keyframe index (a map
//     loaded from a file, which the relocaliser must find).
//   Questions about a named map (hasMap, mapVersion, mapPoints, readMap,
//     saveMap) are answered here, with the lookup and mMapMutex inside:
//     nobody else walks the map table. No such map: false, 0, no points, no
//     call, NoMap.
//   holdMapName(): registers an empty map under the name unless a map of
//     that name is registered (the name then counts as taken; addMap
//     replaces it); the empty map goes to no node.
//   setCamera() (before initialize) and pushFrame() feed the frame state.
// Destruction stops the background nodes, destroys the nodes (joining their
// threads) and then the frame state, so no node outlives the state it uses.
// Everything but the background nodes' process() runs on the caller's
// thread.
//
// slamFrameworkInstance: the framework in the slot, created from
// `parameters` when the slot is empty (later parameters are ignored); with
// `reset` the slot is emptied (its framework stopped and destroyed) and null
// is returned. resetSLAMFramework empties the slot the same way and needs no
// memory, so that a set-up that failed for want of it can still clean up.
// Caller's thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZEBSDK/Graph/Framework.h"
#include "ZEBSDK/Records/SLAMMap.h"
#include "ZEBSDK/SLAM/Common/SLAMFrameState.h"
#include "ZEBSDK/SLAM/Framework/MapPointElement.h"
#include "ZEBSDK/SLAM/Framework/MapTargetSaving.h"
#include "ZEBSDK/SLAM/Framework/TrackerNode.h"
#include "ZEBSDK/SLAM/Mapper/MapperNode.h"
#include "ZEBSDK/SLAM/Relocalizer/RelocalizerNode.h"
#include "ZEBSDK/SLAM/SLAMNodeParameters.h"

namespace zebtest {
struct SLAMFrameworkAccess;
}  // namespace zebtest

namespace ZEBSDK {

namespace SLAM {

class SLAMFramework : public Framework {
 public:
  explicit SLAMFramework(const SLAMNodeParameters& parameters);
  ~SLAMFramework() override;

  bool initialize() override;
  void run() override;
  void stop();
  void addMap(const std::shared_ptr<Map>& map);
  void addIndexedMap(const std::shared_ptr<Map>& map);
  void holdMapName(const std::string& name);
  void setCamera(const std::shared_ptr<CameraModel>& camera) { mFrameState->mCamera = camera; }
  // SLAM::pushFrame on the frame state; caller's thread.
  void pushFrame(SLAMFrameData frame);

  bool hasMap(const std::string& name);
  // The map's version (atomic; the lookup under the lock).
  std::int64_t mapVersion(const std::string& name);
  // Points whose id value is a multiple of `step` (a step below 1 counts as 1).
  std::vector<MapPointElement> mapPoints(const std::string& name, std::int64_t step);
  // Calls `read` with the map, the lock held throughout; false without it.
  bool readMap(const std::string& name, const std::function<void(const Map&)>& read);
  // saveMapIfChanged on the named map, the lock held through copy and write.
  MapSaveOutcome saveMap(const std::string& name, const std::string& targetName,
                         const std::string& outputPath);
  MapSaveOutcome saveMap(const std::string& name, const std::string& targetName,
                         const std::string& outputPath, const MapTargetWriter& write);

  const SLAMNodeParameters& parameters() const { return mParameters; }
  // Null until a successful initialize().
  TrackerNode* trackerNode() const { return mTrackerNode.get(); }
  MapperNode* mapperNode() const { return mMapperNode.get(); }
  RelocalizerNode* relocalizerNode() const { return mRelocalizerNode.get(); }
  // The tracker node's; null without one.
  MapPointTracker* mapPointTracker() const {
    return mTrackerNode ? mTrackerNode->mapPointTracker() : nullptr;
  }
  const std::string& lastMessage() const { return mLastMessage; }

 protected:
  // Node factories, overridable by tests; each node gets its own copy of the
  // options.
  virtual std::unique_ptr<TrackerNode> createTrackerNode();
  virtual std::unique_ptr<MapperNode> createMapperNode(bool runOnBackground);
  virtual std::unique_ptr<RelocalizerNode> createRelocalizerNode(bool runOnBackground);
  // For the mapper the factories make.
  std::mutex& mapMutex() { return mFrameState->mMapMutex; }

 private:
  friend struct ::zebtest::SLAMFrameworkAccess;
  SLAMFrameState& frameState() { return *mFrameState; }

  // Forgets the graph and destroys the nodes (their destructors stop them).
  void discardNodes() noexcept;

  // `use` with the named map (null without one) while mMapMutex is held.
  template <typename Use>
  auto withMap(const std::string& name, Use&& use);

  // First, so that it is destroyed last.
  std::shared_ptr<SLAMFrameState> mFrameState = std::make_shared<SLAMFrameState>();
  SLAMNodeParameters mParameters;
  std::unique_ptr<TrackerNode> mTrackerNode;
  std::unique_ptr<RelocalizerNode> mRelocalizerNode;
  std::unique_ptr<MapperNode> mMapperNode;
  std::string mLastMessage;
};

}  // namespace SLAM

SLAM::SLAMFramework* slamFrameworkInstance(const SLAMNodeParameters& parameters, bool reset);
void resetSLAMFramework() noexcept;

// The slot itself. Reaching it constructs it, which fixes the exit order of
// process-wide objects built later (they are destroyed before it).
class SLAMFrameworkSlot {
 public:
  ~SLAMFrameworkSlot();
  std::unique_ptr<SLAM::SLAMFramework> framework;
};
SLAMFrameworkSlot& slamFrameworkSlot();

}  // namespace ZEBSDK
