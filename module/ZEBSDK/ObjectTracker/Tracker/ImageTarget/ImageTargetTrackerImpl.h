#pragma once
// Frame-to-frame tracker of image targets. The tracker node owns one, bound
// to the frame state's camera model, adds every image target's trackable
// data, initialises it with the pyramid scale factor and then overwrites
// the settings below.
//
// This build keeps the runtime data per target only: setTargetPose() seeds
// a known target, track() records the frame id for every named known target
// and reports it not tracked. Caller's thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "ZEBSDK/Records/NodeData.h"
#include "ZEBVision/Geometry/SE3.h"

namespace ZEBSDK {

struct ImageTargetTrackableData;

struct ImageTrackerSettings {
  static constexpr int kLevels = 5;
  std::array<std::uint8_t, kLevels> searchRanges{3, 5, 5, 5, 0};
  std::array<std::int32_t, kLevels> pointsToTrack{200, 50, 50, 50, 0};
  std::array<std::int32_t, kLevels> minInliers{50, 20, 20, 20, 0};
  double minNCCScore = 0.75;
  double maxRMSEInPixel = 3.0;
  bool useLensDistortionLookup = false;
  bool motionPrediction = true;
};

// What the tracker leaves per target after its last track().
struct ImageTrackerRuntime {
  std::string name;
  TaggedId frameId = TaggedId::none();  // the last frame it worked on
  bool tracked = false;
  ZEBVision::SE3<double> pose;
  std::uint64_t inliers = 0;
  double rmse = 0.0;
  TrackedPointTable points;
  TaggedId seedFrameId = TaggedId::none();
  ZEBVision::SE3<double> seedPose;
};

class ImageTargetTrackerImpl {
 public:
  explicit ImageTargetTrackerImpl(std::shared_ptr<CameraModel> camera)
      : mCamera(std::move(camera)) {}
  virtual ~ImageTargetTrackerImpl() = default;

  ImageTrackerSettings& settings() { return mSettings; }
  const ImageTrackerSettings& settings() const { return mSettings; }

  virtual bool addTarget(const std::shared_ptr<ImageTargetTrackableData>& target);
  virtual void initialize(double scaleFactor);
  // Ignored for a name without runtime data.
  virtual void setTargetPose(const std::string& name, const TaggedId& frameId,
                             const ZEBVision::SE3<double>& pose);
  // `names`: true for a fresh detection, false for a target tracked before.
  virtual void track(const std::shared_ptr<ZEBVision::GrayImagePyramid>& pyramid,
                     const TaggedId& frameId, const std::unordered_map<std::string, bool>& names);

  const ImageTrackerRuntime* findRuntime(const std::string& name) const;
  double scaleFactor() const { return mScaleFactor; }

 protected:
  std::shared_ptr<CameraModel> mCamera;
  ImageTrackerSettings mSettings;
  std::unordered_map<std::string, ImageTrackerRuntime> mRuntime;
  double mScaleFactor = 0.0;
};

}  // namespace ZEBSDK
