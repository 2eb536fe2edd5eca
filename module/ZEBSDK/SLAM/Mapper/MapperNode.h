#pragma once
// The SLAM node that grows the maps, on a thread of its own when
// "Config.Mapper.RunOnBackground" is set, else on the caller's thread after
// the tracker node.
//
// initialize() makes the keyframe creator and the map optimiser from the
// frame state's camera (replacing earlier ones). Without a camera it makes
// neither, and the node then only indexes.
//
// process(), one step:
//   1. while the keyframe index has no tree, adds the newest keyframe of the
//      first map (by name) that holds exactly one keyframe to it, so that a
//      map built from a target can be relocalised;
//   2. with "Config.Mapper.CreateKeyframe.Enabled" set and the creator idle,
//      processKeyframeCandidates(); when it made a keyframe, every map of
//      more than 2 keyframes is bundle-adjusted and its version raised by 1.
// Every exception is caught and logged: a node thread must not throw.
//
// processKeyframeCandidates() takes all candidates out of the frame state
// and, by map name and then in the order proposed, turns each into a
// keyframe with the creator, raises the map's version by 1 and adds the
// keyframe to the index. A candidate is dropped when its map is not
// registered, its frame's track result or input frame is no longer stored,
// the stored track result is another map's (a frame tracked in two maps
// keeps the first map's result), or its tracked pose is no longer a
// candidate against the map's newest keyframe (KeyframeCandidateRule): the
// tracker proposes every frame until a keyframe is made, so the frames
// proposed while the creator worked would otherwise become keyframes a
// frame or two apart, each costing a creation and giving new points too
// short a baseline, and a creator slower than the camera would fall ever
// further behind. True when a keyframe was made. Exceptions propagate.
//
// Locks: mMapMutex (the frame state's, not recursive, must outlive the
// node) is held to take the candidates, for each index addition and to read
// a map's keyframe count; the creator and the optimiser take it themselves
// while they change a map, so it is never held around them. The frame-table
// mutexes are held only to copy one entry. On a background node process()
// runs with the node mutex held (see BaseNode), so two steps never overlap.

#include <memory>
#include <mutex>
#include <string>

#include "ZEBSDK/Graph/ProcessNode.h"
#include "ZEBSDK/SLAM/Common/KeyframeCandidateRule.h"
#include "ZEBSDK/SLAM/Common/SLAMFrameState.h"
#include "ZEBSDK/SLAM/Mapper/KeyframeCreator.h"
#include "ZEBSDK/SLAM/Mapper/MapOptimizer.h"
#include "ZEBSDK/SLAM/SLAMNodeParameters.h"

namespace ZEBSDK::SLAM {

class MapperNode : public ProcessNode<SLAMFrameState> {
 public:
  static constexpr const char* kName = "SLAM Mapper Node";

  MapperNode(const std::string& name, bool runOnBackground, const SLAMNodeParameters& parameters,
             std::mutex* mapMutex);
  ~MapperNode() override;

  // After the frame state is set.
  void initialize();
  void process() override;
  bool checkPrecondition() override { return true; }
  bool processKeyframeCandidates();

  // Null until initialize() found a camera.
  KeyframeCreator* keyframeCreator() const { return mKeyframeCreator.get(); }
  MapOptimizer* mapOptimizer() const { return mMapOptimizer.get(); }
  const SLAMNodeParameters& parameters() const { return mParameters; }
  // The last message composed for the SDK log; read it while no step runs.
  const std::string& lastMessage() const { return mLastMessage; }

 private:
  void indexFirstKeyframes();

  std::unique_ptr<KeyframeCreator> mKeyframeCreator;
  std::unique_ptr<MapOptimizer> mMapOptimizer;
  KeyframeCandidateRule mCandidateRule;
  SLAMNodeParameters mParameters;
  std::mutex* mMapMutex = nullptr;
  std::string mLastMessage;
};

}  // namespace ZEBSDK::SLAM
