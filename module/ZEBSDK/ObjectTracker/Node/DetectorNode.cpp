#include "ZEBSDK/ObjectTracker/Node/DetectorNode.h"

#include "ZEBSDK/ObjectTracker/Detector/Relocator/Relocator.h"
#include "config/FrameworkConfiguration.h"
#include "targets/TargetManager.h"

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
  mBusy.store(false);
}

// True when there is something to detect, or map targets are followed.
bool DetectorNode::initalize() {
  if (mConfiguration->configMapTargetTrackerEnabled.current) return true;
  const TargetManager* targets = mFrameState ? mFrameState->targetManager.get() : nullptr;
  if (targets == nullptr) return false;
  const FrameworkConfiguration& c = *mConfiguration;
  return (c.detectImageTargetEnabled.current && !targets->imageTargets.empty()) ||
         (c.detectQRCodeEnabled.current && !targets->qrCodeTargets.empty()) ||
         (c.detectCADTargetEnabled.current && !targets->cadTargets.empty());
}

}  // namespace ZEBSDK
