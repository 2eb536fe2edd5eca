#include "ZEBSDK/ObjectTracker/Node/CameraNode.h"

#include "config/FrameworkConfiguration.h"

namespace ZEBSDK {

CameraNode::CameraNode(const std::string& name, bool runOnBackground,
                       FrameworkConfiguration* configuration)
    : ProcessNode<TargetFrameState>(name, runOnBackground), mConfiguration(configuration) {}

void CameraNode::setImageSourceType(const std::int32_t& sourceKind, std::int32_t resolutionCode) {
  mSourceKind = sourceKind;
  mResolutionCode = resolutionCode;
}

bool CameraNode::initialize() {
  mFrameDelayMs = mConfiguration->configCameraConstantTimeOffsetInMS.current;
  return true;
}

bool CameraNode::startRecording() {
  if (mRecording.load()) return true;
  return false;  // no recorder in this build
}

void CameraNode::stopRecording() { mRecording.store(false); }

void CameraNode::process() {
  if (mFrameState == nullptr) return;
  const TaggedId id = mFrameState->currentFrameId.load();
  if (id == mFrameId) return;
  FrameData frame;
  if (!copyFrameRecord(mFrameState->frames, mFrameState->framesMutex, id, frame)) return;
  mFrameId = id;
  CameraNodeData data;
  data.name = name();
  data.id = id;
  data.grayImage = frame.grayImage;
  data.colorImage = frame.colorImage;
  data.camera = mFrameState->camera;
  data.sourcePath = frame.sourcePath;
  storeFrameRecord(mFrameState->cameraData, mFrameState->cameraDataMutex, id, std::move(data));
  if (mConfiguration->configDebugEnabled.current) mFrameState->displayImage = frame.colorImage;
}

}  // namespace ZEBSDK
