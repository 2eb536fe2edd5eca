#pragma once
// The SLAM node that grows the maps, on a thread of its own when
// "Config.Mapper.RunOnBackground" is set, else on the caller's thread after
// the tracker node.
//
// This build only indexes: process() adds the newest keyframe of every map
// that holds exactly one keyframe to the keyframe index while the index has
// no tree yet (so a map built from a target can be relocalised), under the
// map mutex. processKeyframeCandidates() makes no keyframe yet: it leaves
// the candidates in the frame state and returns false.
//
// The map mutex is the frame state's mMapMutex; it must outlive the node.
// process() runs with the node mutex held on a background node (see
// BaseNode), so two steps never overlap.

#include <mutex>
#include <string>

#include "ZEBSDK/Graph/ProcessNode.h"
#include "ZEBSDK/SLAM/Common/SLAMFrameState.h"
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
  // True when a keyframe was made.
  bool processKeyframeCandidates();

  const SLAMNodeParameters& parameters() const { return mParameters; }

 private:
  SLAMNodeParameters mParameters;
  std::mutex* mMapMutex = nullptr;
};

}  // namespace ZEBSDK::SLAM
