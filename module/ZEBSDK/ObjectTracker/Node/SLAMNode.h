#pragma once
// Drives the process-wide SLAM framework from the object-tracking pipeline.
// initializeSLAMNode(followMapTarget): false sets the node up to create a map
// target from an image target, true to follow loaded map targets; both read
// "Config.ExtendedTrackerConfigFile" (when it names a file) into the node's
// SLAM options and obtain the SLAM framework with them, creating it when the
// slot is empty. A missing or malformed option file is logged and the
// options keep their values.
// The node knows its active map name (empty until a map target is active)
// and whether it holds its map target. Building and following maps is not
// part of this build: no map becomes active yet.

#include <string>

#include "ZEBSDK/Graph/ProcessNode.h"
#include "ZEBSDK/Records/TargetFrameState.h"
#include "ZEBSDK/SLAM/SLAMNodeParameters.h"

class FrameworkConfiguration;

namespace ZEBSDK {

class SLAMNode : public ProcessNode<TargetFrameState> {
 public:
  SLAMNode(const std::string& name, bool runOnBackground, FrameworkConfiguration* configuration);
  ~SLAMNode() override;

  bool checkPrecondition() override { return true; }
  void process() override;

  virtual bool initializeSLAMNode(bool followMapTarget);

  const SLAMNodeParameters& parameters() const { return mParameters; }
  const std::string& activeMapName() const { return mActiveMapName; }
  bool hasMapTarget() const { return mHasMapTarget; }

 protected:
  FrameworkConfiguration* mConfiguration = nullptr;
  SLAMNodeParameters mParameters;
  std::string mActiveMapName;
  bool mHasMapTarget = false;
};

}  // namespace ZEBSDK
