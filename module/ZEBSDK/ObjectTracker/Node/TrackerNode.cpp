#include "ZEBSDK/ObjectTracker/Node/TrackerNode.h"

#include "ZEBSDK/ObjectTracker/Detector/Relocator/Relocator.h"
#include "config/FrameworkConfiguration.h"

namespace ZEBSDK {

TrackerNode::TrackerNode(const std::string& name, bool runOnBackground,
                         FrameworkConfiguration* configuration)
    : ProcessNode<TargetFrameState>(name, runOnBackground), mConfiguration(configuration) {}

TrackerNode::~TrackerNode() { stop(); }

bool TrackerNode::checkPrecondition() {
  if (mFrameState == nullptr) return false;
  const TaggedId id = mFrameState->currentFrameId.load();
  if (id == mFrameId) return false;
  mFrameId = id;
  return true;
}

void TrackerNode::process() {
  mOutput = TrackerNodeData{};
  mOutput.name = name();
  mOutput.id = mFrameId;
  storeFrameRecord(mFrameState->trackerData, mFrameState->trackerDataMutex, mFrameId, mOutput);
}

bool TrackerNode::initialize() { return true; }

}  // namespace ZEBSDK
