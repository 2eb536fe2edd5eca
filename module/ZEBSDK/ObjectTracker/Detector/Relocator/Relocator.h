#pragma once
// Carries late image-target detections onto the newest frame. Shared by the
// framework, the detector node (restoring, possibly on the detector thread)
// and the tracker node (buffering, caller's thread): buffer(),
// restorePosition() and the good-detection count take the relocator's own
// mutex, so the two threads never use it at once.
//
// Built with its default settings; initialize() takes the image targets'
// tracking data, the camera model and the scale for its own image-target
// tracker. buffer() keeps the last mMaxBufferedFrames frames with the
// tracker's results. The tracker that carries them forward is not built
// yet: restorePosition() returns no frame and no results.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "ZEBSDK/Records/NodeData.h"
#include "targets/Target.h"
#include "targets/TrackableData.h"

namespace ZEBSDK {

using ImageTrackableTable =
    std::unordered_map<std::string, std::shared_ptr<ImageTargetTrackableData>>;

// Detections carried onto one frame, by target name.
struct RelocatedResults {
  TaggedId frameId = TaggedId::none();
  std::map<std::string, TrackerResult> results;
};

// One buffered frame: its pyramid and the tracker's results on it.
struct RelocatorFrame {
  TaggedId frameId = TaggedId::none();
  std::shared_ptr<ZEBVision::GrayImagePyramid> pyramid;
  std::map<std::string, TrackerResult> results;
};

class Relocator {
 public:
  Relocator() = default;
  virtual ~Relocator() = default;

  // Appends the frame (tracker node, after each image step with targets).
  virtual void buffer(const TaggedId& frameId,
                      const std::shared_ptr<ZEBVision::GrayImagePyramid>& pyramid,
                      const std::map<std::string, TrackerResult>& results, int mode);
  // Results for those of `names` that could be carried onto `frame`.
  virtual RelocatedResults restorePosition(const CameraNodeData& frame,
                                           const std::unordered_set<std::string>& names);
  void addGoodDetection();
  std::uint64_t goodDetections() const;
  std::size_t bufferedFrameCount() const;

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
  std::int64_t mLastFrameValue = -1;

 protected:
  // Held by each public call that touches the buffer or the count.
  mutable std::mutex mMutex;
  std::deque<RelocatorFrame> mFrames;
  std::uint64_t mGoodDetections = 0;

 private:
  ImageTrackableTable mTargets;
  std::shared_ptr<CameraModel> mCamera;
  double mTrackerScale = 0.0;
};

}  // namespace ZEBSDK
