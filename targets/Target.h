#pragma once
// Loaded targets. Each kind's detectable data derives from Target and is held
// by std::shared_ptr in the target manager. The kinds whose file readers are
// not built yet are declared only; the registry holds them by pointer.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ZEBSDK/Records/SLAMMap.h"
#include "targets/TargetType.h"

namespace ZEBSDK {

class Target {
 public:
  Target() = default;
  virtual ~Target() = default;
  virtual TargetType getType() const = 0;

  std::string mName = "unknown";
  std::array<float, 3> mSize{};
};

// A recorded point map saved or loaded as a target.
class MapTargetDetectableData : public Target {
 public:
  TargetType getType() const override { return TARGET_TYPE_MAP; }

  std::string mTargetName = "ZEBMAP_Default";
  SLAM::Map mMap;
  double mAxisSize = 0.1;
  std::int64_t mVersion = 0;
};

// One feature point of an image target: pixel position, position on the
// target plane and its 256-bit descriptor. Copied bytewise.
struct ImageTargetKeypoint {
  Eigen::Vector2d mImagePoint = Eigen::Vector2d::Zero();
  Eigen::Vector2d mAuxiliaryPoint = Eigen::Vector2d::Zero();
  Eigen::Vector2d mObjectPoint = Eigen::Vector2d::Zero();
  float mScore = 0.0f;
  std::int32_t mLevel = 0;
  std::array<std::uint8_t, 32> mDescriptor{};
};

// A flat printed picture.
class ImageTargetDetectableData : public Target {
 public:
  TargetType getType() const override { return TARGET_TYPE_IMAGE; }

  std::vector<ImageTargetKeypoint> mKeypoints;
};

// A printed code with a registered module pattern; width and height in metres.
class QRCodeTargetDetectableData : public Target {
 public:
  TargetType getType() const override { return TARGET_TYPE_QRCODE; }

  Eigen::Vector2d mPhysicalSize = Eigen::Vector2d::Zero();
};

// An object known by its 3D model.
class CADTargetDetectableData : public Target {
 public:
  TargetType getType() const override { return TARGET_TYPE_CAD; }
};

// What the trackers work on, one record per image, QR-code and CAD target.
struct ImageTargetTrackableData {
  std::int32_t type = TARGET_TYPE_IMAGE;
  std::string name = "Default";
};

struct QRCodeTargetTrackableData {
  std::int32_t type = TARGET_TYPE_QRCODE;
  std::string name = "Default";
  Eigen::Vector2d physicalSize = Eigen::Vector2d::Zero();  // metres
};

struct CADTargetTrackableData {
  std::int32_t type = TARGET_TYPE_CAD;
  std::string name = "Default";
};

}  // namespace ZEBSDK
