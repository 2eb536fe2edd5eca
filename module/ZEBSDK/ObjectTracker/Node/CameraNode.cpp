/*
 * Turns each new input frame into one camera record for the nodes that follow, and feeds the image
 * recorder on the way. process() compares the shared current frame id with the one it took up
 * last, waits if a delay is set, fetches the input frame, builds its pyramid and stores the
 * record. The delay is read by initialize(), so that call belongs before the first frame and again
 * after the key changes. Recording hangs on one atomic flag, which startRecording() sets,
 * stopRecording() clears and process() merely reads.
 */
#include "ZEBSDK/ObjectTracker/Node/CameraNode.h"

#include <cerrno>
#include <ctime>

#include "ZEBVision/Image/ImageOP.h"
#include "config/FrameworkConfiguration.h"
#include "config/Profiler.h"

namespace ZEBSDK {
namespace {

// Sleeps the whole time, also across signals.
void sleepMilliseconds(std::int64_t ms) {
  // nanosleep wants the nanosecond part below one billion, hence the split: 1250 ms becomes 1 s
  // and 250000000 ns.
  timespec request{static_cast<std::time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  timespec remaining{};
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

}  // namespace

CameraNode::CameraNode(const std::string& name, bool runOnBackground,
                       FrameworkConfiguration* configuration)
    : ProcessNode<TargetFrameState>(name, runOnBackground), mConfiguration(configuration) {}

void CameraNode::setImageSourceType(const std::int32_t& sourceKind, std::int32_t resolutionCode) {
  mSourceKind = sourceKind;
  mResolutionCode = resolutionCode;
}

bool CameraNode::initialize() {
  ZEB_PROFILE_BLOCK("initialize");
  mFrameDelayMs = mConfiguration->configCameraConstantTimeOffsetInMS.current;
  return true;
}

RecorderSettings configuredRecorderSettings(const FrameworkConfiguration& c) {
  RecorderSettings settings;
  settings.outputFolderPath = c.recorderOutputFolderPath.current;
  settings.threadedMode = c.recorderThreadedMode.current;
  settings.saveGrayImage = c.recorderSaveGrayImage.current;
  settings.saveCSV = c.recorderSaveCSV.current;
  settings.fixedFrameRate = c.recorderFixedFrameRate.current;
  return settings;
}

bool CameraNode::startRecording() {
  return startRecording(configuredRecorderSettings(*mConfiguration));
}

bool CameraNode::startRecording(const RecorderSettings& settings) {
  // An open recording goes on with the settings it was started with; the ones passed here are
  // dropped.
  if (mRecording.load()) return true;
  const bool started = setupRecorder(settings);
  mRecording.store(started);
  return started;
}

// The recorder is made on first use and kept for later recordings. Without a frame state or camera
// this returns false, so the recording flag stays off.
bool CameraNode::setupRecorder(const RecorderSettings& settings) {
  if (!mRecorder) mRecorder = std::make_unique<ImageSequenceRecorder>();
  mRecorder->settings = settings;
  if (mFrameState == nullptr || !mFrameState->camera) return false;
  return mRecorder->initialize(*mFrameState->camera);
}

void CameraNode::stopRecording() {
  // The exchange lets one caller see the flag go from true to false, so a second stop does not
  // reach the recorder.
  if (mRecording.exchange(false) && mRecorder) mRecorder->stop();
}

void CameraNode::process() {
  ZEB_PROFILE_BLOCK("process");
  if (mFrameState == nullptr) return;
  if (mFrameState->currentFrameId.load() == mFrameId) return;
  if (mConfiguration->configCameraConstantTimeOffsetInMS.current > 0 && mFrameDelayMs > 0)
    sleepMilliseconds(mFrameDelayMs);
  // Taken up once, whether or not its input frame is found.
  mFrameId = mFrameState->currentFrameId.load();
  FrameData frame;
  if (!mFrameState->frames.copy(mFrameId, frame)) return;

  // The low 8 bits of the level count, as the trackable data takes them.
  const auto levels =
      static_cast<std::uint8_t>(mConfiguration->trackerImageTargetPyramidLevel.current & 0xFF);
  CameraNodeData data;
  data.frameId = mFrameId;
  data.grayImage = frame.grayImage;
  data.colorImage = frame.colorImage;
  data.path = frame.sourcePath;
  data.frameExtra = frame.attachment;
  // A frame too small for every level keeps the levels that could be built.
  data.pyramid = ZEBVision::makeImagePyramid(
      frame.grayImage, levels, mConfiguration->trackerImageTargetPyramidDownScale.current);
  if (mConfiguration->configDebugEnabled.current)
    mFrameState->displayImage = ZEBVision::convertGrayToRGB(data.pyramid->getImage(0));
  // Time stamp 0: the recorder stamps the frame from its fixed frame rate.
  if (mConfiguration->recorderEnabled.current && mRecording.load() && mRecorder)
    mRecorder->pushFrame(data.colorImage, 0.0);
  // Comes last because the move empties data, which the debug image and the recorder still read
  // above.
  mFrameState->cameraData.store(mFrameId, std::move(data));
}

}  // namespace ZEBSDK
