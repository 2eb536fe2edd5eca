#include "ZEBSDK/ObjectTracker/Node/SLAMNode.h"

#include <exception>

#include "ZEBSDK/SLAM/SLAMFramework.h"
#include "config/FileSystem.h"
#include "config/FrameworkConfiguration.h"

namespace ZEBSDK {

SLAMNode::SLAMNode(const std::string& name, bool runOnBackground,
                   FrameworkConfiguration* configuration)
    : ProcessNode<TargetFrameState>(name, runOnBackground), mConfiguration(configuration) {}

SLAMNode::~SLAMNode() { stop(); }

bool SLAMNode::initializeSLAMNode(bool /*followMapTarget*/) {
  const std::string& file = mConfiguration->configExtendedTrackerConfigFile.current;
  try {
    if (!file.empty() && ZEBVision::isRegularFile(file) && !mParameters.loadFromJsonFile(file))
      return false;
  } catch (const std::exception&) {
    return false;
  }
  SLAM::SLAMFramework* slam = slamFrameworkInstance(mParameters, false);
  return slam != nullptr && slam->initialize();
}

void SLAMNode::process() {
  if (SLAM::SLAMFramework* slam = slamFrameworkInstance(mParameters, false)) slam->run();
}

}  // namespace ZEBSDK
