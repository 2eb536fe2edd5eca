#include "ZEBSDK/ObjectTracker/Node/SLAMNode.h"

#include <exception>

#include "ZEBSDK/SLAM/SLAMFramework.h"
#include "config/FileSystem.h"
#include "config/Logger.h"
#include "config/FrameworkConfiguration.h"

namespace ZEBSDK {

SLAMNode::SLAMNode(const std::string& name, bool runOnBackground,
                   FrameworkConfiguration* configuration)
    : ProcessNode<TargetFrameState>(name, runOnBackground), mConfiguration(configuration) {}

SLAMNode::~SLAMNode() { stop(); }

bool SLAMNode::initializeSLAMNode(bool /*followMapTarget*/) {
  // A missing or malformed option file is no reason to stop: the options
  // keep their values.
  const std::string& file = mConfiguration->configExtendedTrackerConfigFile.current;
  bool loaded = false;
  try {
    loaded = mParameters.loadFromJsonFile(file);
  } catch (const std::exception&) {
  }
  if (!loaded)
    ZEBVision::log(4,
                   "Failed to load an extended tracker configuration file {}. The system will use "
                   "the default configuration.",
                   file);
  SLAM::SLAMFramework* slam = slamFrameworkInstance(mParameters, false);
  return slam != nullptr && slam->initialize();
}

void SLAMNode::process() {
  if (SLAM::SLAMFramework* slam = slamFrameworkInstance(mParameters, false)) slam->run();
}

}  // namespace ZEBSDK
