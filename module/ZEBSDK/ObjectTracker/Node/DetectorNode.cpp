#include "ZEBSDK/ObjectTracker/Node/DetectorNode.h"

#include "ZEBSDK/ObjectTracker/Detector/Relocator/Relocator.h"
#include "config/FrameworkConfiguration.h"

namespace ZEBSDK {

DetectorNode::DetectorNode(const std::string& name, bool runOnBackground,
                           FrameworkConfiguration* configuration)
    : ProcessNode<TargetFrameState>(name, runOnBackground), mConfiguration(configuration) {}

// The thread must be gone before the members it reads are.
DetectorNode::~DetectorNode() { stop(); }

bool DetectorNode::checkPrecondition() {
  if (mFrameState == nullptr) return false;
  const TaggedId id = mFrameState->currentFrameId.load();
  if (mBusy.load() || id == mFrameId) return false;
  if (mBusy.exchange(true)) return false;
  mFrameId = id;
  mOutput = DetectorNodeData{};
  return true;
}

void DetectorNode::process() {
  mOutput.name = name();
  mOutput.id = mFrameId;
  storeFrameRecord(mFrameState->detectorData, mFrameState->detectorDataMutex, mFrameId, mOutput);
}

bool DetectorNode::initalize() { return mConfiguration->configMapTargetTrackerEnabled.current; }

}  // namespace ZEBSDK
