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
  const bool started = setupRecorder();
  mRecording.store(started);
  return started;
}

bool CameraNode::setupRecorder() {
  if (!mRecorder) mRecorder = std::make_unique<ImageSequenceRecorder>();
  RecorderSettings settings = mRecorder->settings;
  settings.outputFolderPath = mConfiguration->recorderOutputFolderPath.current;
  settings.threadedMode = mConfiguration->recorderThreadedMode.current;
  settings.saveGrayImage = mConfiguration->recorderSaveGrayImage.current;
  settings.saveCSV = mConfiguration->recorderSaveCSV.current;
  settings.fixedFrameRate = mConfiguration->recorderFixedFrameRate.current;
  mRecorder->settings = settings;
  if (mFrameState == nullptr || !mFrameState->camera) return false;
  return mRecorder->initialize(*mFrameState->camera);
}

void CameraNode::stopRecording() {
  if (mRecording.exchange(false) && mRecorder) mRecorder->stop();
}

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
  if (mConfiguration->recorderEnabled.current && mRecording.load() && mRecorder)
    mRecorder->pushFrame(frame.colorImage, 0.0);
}

}  // namespace ZEBSDK
