#pragma once
// The SLAM node that regains a lost pose. This build does nothing per frame:
// process() only returns. Runs on a thread of its own when
// "Config.Relocalizer.RunOnBackground" is set.

#include <string>

#include "ZEBSDK/Graph/ProcessNode.h"
#include "ZEBSDK/SLAM/Common/SLAMFrameState.h"
#include "ZEBSDK/SLAM/SLAMNodeParameters.h"

namespace ZEBSDK::SLAM {

class RelocalizerNode : public ProcessNode<SLAMFrameState> {
 public:
  static constexpr const char* kName = "SLAM Relocalizer Node";

  RelocalizerNode(const std::string& name, bool runOnBackground,
                  const SLAMNodeParameters& parameters);
  ~RelocalizerNode() override;

  // After the frame state is set.
  void initialize() {}
  void process() override {}
  bool checkPrecondition() override { return true; }

 private:
  SLAMNodeParameters mParameters;
};

}  // namespace ZEBSDK::SLAM
