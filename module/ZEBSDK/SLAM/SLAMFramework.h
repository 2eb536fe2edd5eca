#pragma once
// The SLAM pipeline and the process-wide slot that holds the one SLAM
// framework of the process.
//
// SLAMFramework is a node-graph framework over SLAMFrameState. Its tracker,
// mapper and relocaliser nodes are not built yet: initialize() accepts the
// options ("Track.Enabled" must be true) and creates the map-point tracker,
// run() walks whatever nodes are installed (none yet), stop() applies the
// node stop protocol to every background node and sets state 3. The named
// maps of the state (and the map-point tracker) are guarded by mapsMutex; a
// map's version may be read without it. The input frames (at most 5, the
// smallest id goes first) have their own mutex, and so has the keyframe
// index. Where two are held, mapsMutex comes first.
//
// slamFrameworkInstance: the framework in the slot, created from `parameters`
// when the slot is empty; with `reset` the slot is emptied (the framework in
// it is stopped and destroyed) and null is returned. Caller's thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ZEBSDK/Graph/Framework.h"
#include "ZEBSDK/Graph/ProcessNode.h"
#include "ZEBSDK/Records/NodeData.h"
#include "ZEBSDK/Records/SLAMMap.h"
#include "ZEBSDK/Records/TaggedId.h"
#include "ZEBSDK/SLAM/MapBuilding.h"
#include "ZEBSDK/SLAM/MapPointTracker.h"
#include "ZEBSDK/SLAM/SLAMNodeParameters.h"

namespace ZEBSDK {
namespace SLAM {

struct SLAMFrameState {
  TaggedId currentFrameId = TaggedId::none();
  TaggedId previousFrameId = TaggedId::none();
  std::shared_ptr<CameraModel> camera;
  std::map<std::string, std::shared_ptr<Map>> maps;
  std::mutex mapsMutex;
  std::map<TaggedId, SLAMFrameData> inputFrames;
  std::mutex inputFramesMutex;
  KeyframeIndex keyframeIndex;
  std::mutex keyframeIndexMutex;
};

class SLAMFramework : public Framework {
 public:
  explicit SLAMFramework(const SLAMNodeParameters& parameters);
  ~SLAMFramework() override;

  bool initialize() override;
  void run() override;
  void stop();
  // Registers `map` under its name (replacing one of that name) and hands it
  // to the map-point tracker when there is one; the caller holds mapsMutex.
  void addMap(const std::shared_ptr<Map>& map);
  // Null until a successful initialize().
  MapPointTracker* mapPointTracker() { return mMapPointTracker.get(); }

  SLAMFrameState& frameState() { return mFrameState; }
  const SLAMNodeParameters& parameters() const { return mParameters; }
  std::int32_t state() const { return mState; }

 private:
  SLAMNodeParameters mParameters;
  SLAMFrameState mFrameState;
  std::unique_ptr<MapPointTracker> mMapPointTracker;
  std::int32_t mState = 0;
};

}  // namespace SLAM

SLAM::SLAMFramework* slamFrameworkInstance(const SLAMNodeParameters& parameters, bool reset);

// The slot itself. Reaching it constructs it, which fixes the exit order of
// process-wide objects built later (they are destroyed before it).
class SLAMFrameworkSlot {
 public:
  ~SLAMFrameworkSlot();
  std::unique_ptr<SLAM::SLAMFramework> framework;
};
SLAMFrameworkSlot& slamFrameworkSlot();

}  // namespace ZEBSDK
