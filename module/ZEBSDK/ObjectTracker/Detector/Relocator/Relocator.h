#pragma once
// Carries late image-target detections onto the newest frame. Shared by the
// framework, the detector node (restoring, possibly on the detector thread)
// and the tracker node (buffering, caller's thread); no lock of its own.
//
// Built with its default settings; initialize() takes the image targets'
// tracking data, the camera model and the scale for its own image-target
// tracker. The tracker and the frame buffering are not built yet: the
// relocator keeps its inputs and relocates nothing.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "ZEBSDK/Records/NodeData.h"
#include "targets/Target.h"
#include "targets/TrackableData.h"

namespace ZEBSDK {

using ImageTrackableTable =
    std::unordered_map<std::string, std::shared_ptr<ImageTargetTrackableData>>;

class Relocator {
 public:
  Relocator() = default;

  void initialize(const ImageTrackableTable& targets, std::shared_ptr<CameraModel> camera,
                  double trackerScale);

  bool isInitialized() const { return mCamera != nullptr; }
  std::size_t targetCount() const { return mTargets.size(); }

  std::int32_t mMinFramesBehind = 1;
  std::int32_t mMaxBufferedFrames = 40;
  double mRatio0 = 0.85;
  double mRatio1 = 0.97;
  double mThreshold0 = 0.02;
  double mThreshold1 = 0.03;
  std::uint8_t mLevels0 = 2;
  double mScale = 3.0;
  std::uint8_t mLevels1 = 2;
  std::uint8_t mLevels2 = 4;
  std::uint8_t mLevels3 = 5;
  std::int32_t mPoints0 = 80;
  std::int32_t mPoints1 = 50;
  std::int32_t mPoints2 = 40;
  std::int32_t mPoints3 = 40;
  std::int32_t mPoints4 = 20;
  std::int32_t mPoints5 = 15;
  std::int32_t mStep = 1;
  std::deque<CameraNodeData> mBufferedFrames;
  std::int64_t mLastFrameValue = -1;

 private:
  ImageTrackableTable mTargets;
  std::shared_ptr<CameraModel> mCamera;
  double mTrackerScale = 0.0;
};

}  // namespace ZEBSDK
