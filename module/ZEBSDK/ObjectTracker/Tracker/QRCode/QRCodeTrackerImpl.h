#pragma once
// Frame-to-frame tracker of QR-code targets. The tracker node owns one,
// bound to the camera model, sets its debug folder, initialises it with the
// pyramid scale 0.5 and adds every QR-code target's trackable data.
//
// This build keeps one entry per added target (in the order added) only:
// setTargetPose() seeds a known target and track() reports the named known
// targets not tracked (status 0). Caller's thread only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZEBSDK/Records/NodeData.h"
#include "ZEBVision/Geometry/SE3.h"

namespace ZEBSDK {

struct QRCodeTargetTrackableData;

struct QRCodeTrackerSettings {
  std::filesystem::path debugOutputPath;
};

struct QRCodeTrackedTarget {
  std::string name;
  std::int32_t status = 0;  // 3 when tracked
  ZEBVision::SE3<double> pose;  // translation in code widths
  double rmse = 0.0;
  double physicalWidth = 0.0;  // metres, of the printed code
  TaggedId seedFrameId = TaggedId::none();
  ZEBVision::SE3<double> seedPose;
};

class QRCodeTrackerImpl {
 public:
  explicit QRCodeTrackerImpl(std::shared_ptr<CameraModel> camera) : mCamera(std::move(camera)) {}
  virtual ~QRCodeTrackerImpl() = default;

  QRCodeTrackerSettings& settings() { return mSettings; }

  virtual void initialize(double scaleFactor);
  virtual bool addTarget(const std::shared_ptr<QRCodeTargetTrackableData>& target);
  virtual void setTargetPose(const std::string& name, const TaggedId& frameId,
                             const ZEBVision::SE3<double>& pose);
  virtual void track(const std::shared_ptr<ZEBVision::GrayImagePyramid>& pyramid,
                     const TaggedId& frameId, const std::map<std::string, bool>& names);

  const std::vector<QRCodeTrackedTarget>& targets() const { return mTargets; }
  double scaleFactor() const { return mScaleFactor; }

 protected:
  QRCodeTrackedTarget* find(const std::string& name);

  std::shared_ptr<CameraModel> mCamera;
  QRCodeTrackerSettings mSettings;
  std::vector<QRCodeTrackedTarget> mTargets;
  double mScaleFactor = 0.0;
};

}  // namespace ZEBSDK
