#pragma once
// First node of every frame, on the caller's thread. For each new frame id
// process() sleeps "Config.Camera.ConstantTimeOffsetInMS" (taken by
// initialize(); only when positive), takes up the id (once, even when its
// input frame is missing, which stores nothing), builds the grey pyramid
// (level count: low 8 bits of "Tracker.ImageTarget.PyramidLevel"; factor
// "Tracker.ImageTarget.PyramidDownScale"; a frame too small for every level
// keeps the levels built) and stores the camera record under the id. With
// "Config.Debug.Enabled" the frame state's display image becomes level 0 as
// RGB. No pixel is copied: the record shares the input frame's images.
// Recording: startRecording(settings) opens a recording of the owned
// recorder with those settings and the frame state's camera (true at once
// when one is open); startRecording() does so with the "Recorder.*" keys
// (configuredRecorderSettings). While it is on (and "Recorder.Enabled"),
// every processed colour frame is pushed with the recorder's clock.
// stopRecording and the destructor write the recording out;
// lastRecordingOutcome then says which files could not be written.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ZEBSDK/Graph/ProcessNode.h"
#include "ZEBSDK/Records/TargetFrameState.h"
#include "recording/ImageSequenceRecorder.h"

class FrameworkConfiguration;

namespace ZEBSDK {

class CameraNode : public ProcessNode<TargetFrameState> {
 public:
  CameraNode(const std::string& name, bool runOnBackground, FrameworkConfiguration* configuration);
  ~CameraNode() override = default;

  void process() override;

  // Source kind 1 image sequence, 0 camera; resolution code 0 "VGA", 4 "P360".
  void setImageSourceType(const std::int32_t& sourceKind, std::int32_t resolutionCode);
  // Takes the frame delay from "Config.Camera.ConstantTimeOffsetInMS"; never fails.
  bool initialize();
  bool startRecording();
  bool startRecording(const RecorderSettings& settings);
  void stopRecording();
  bool isRecording() const { return mRecording.load(); }
  RecordingOutcome lastRecordingOutcome() const {
    return mRecorder ? mRecorder->lastOutcome() : RecordingOutcome{};
  }

  std::int32_t sourceKind() const { return mSourceKind; }
  std::int32_t resolutionCode() const { return mResolutionCode; }
  std::int64_t frameDelayMs() const { return mFrameDelayMs; }

 protected:
  TaggedId mFrameId = TaggedId::none();
  std::atomic<bool> mRecording{false};
  std::int64_t mFrameDelayMs = 0;
  std::int32_t mSourceKind = 1;
  std::int32_t mResolutionCode = 0;
  FrameworkConfiguration* mConfiguration = nullptr;
  std::unique_ptr<ImageSequenceRecorder> mRecorder;

 private:
  bool setupRecorder(const RecorderSettings& settings);
};

// The recorder settings the "Recorder.*" keys give.
RecorderSettings configuredRecorderSettings(const FrameworkConfiguration& configuration);

}  // namespace ZEBSDK
