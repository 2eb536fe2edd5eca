#pragma once
// Loaded targets. Every kind derives from Target and reports its kind code
// through getType(); the target manager keeps each kind in its own table,
// held by std::shared_ptr, so users select the class by the code and then
// downcast. Targets are filled completely before they are published and only
// read afterwards (caller's thread and detector thread, no lock).

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ZEBSDK/Records/SLAMMap.h"
#include "ZEBVision/Geometry/Camera.h"
#include "ZEBVision/Image/Image.h"
#include "targets/TargetType.h"

namespace ZEBVision {
template <typename T>
struct ObjectModel;
class EdgeModel;
}  // namespace ZEBVision

namespace ZEBSDK {

namespace QRCodeTargetVer2 {
struct QRCodeTarget;
}  // namespace QRCodeTargetVer2

class Target {
 public:
  Target() = default;
  Target(const Target&) = default;
  Target& operator=(const Target&) = default;
  virtual ~Target() = default;
  virtual TargetType getType() const { return TARGET_TYPE_NONE; }

  std::string mTargetName = "unknown";
  // Width, height and depth along the target's own axes.
  std::array<double, 3> mTargetPhysicalSize{};
};

// One feature point of an image target with its 256-bit descriptor. Plain
// bytes: copied bytewise.
struct ImageTargetKeypoint {
  Eigen::Vector2d mImagePoint{-1.0, -1.0};      // pixel in the target image
  Eigen::Vector2d mAuxiliaryPoint{-1.0, -1.0};  // stored and read back only
  Eigen::Vector2d mObjectPoint{-1.0, -1.0};     // on the target plane
  float mScore = 0.0f;
  std::int32_t mLevel = -1;  // only level 0 is tracked
  std::array<std::uint8_t, 32> mDescriptor{};
};

// A flat printed picture. mImages[0] is the target image (the only one the
// files store); mCamera is the camera of that image.
class ImageTargetDetectableData : public Target {
 public:
  TargetType getType() const override { return TARGET_TYPE_IMAGE; }

  Eigen::Vector2d mTargetLeftTopObjPoint = Eigen::Vector2d::Zero();
  Eigen::Vector2d mTargetCenter = Eigen::Vector2d::Zero();
  Eigen::Vector2d mFactorFromImageToPhysics = Eigen::Vector2d::Zero();
  Eigen::Vector2d mTargetRightBottomObjPoint = Eigen::Vector2d::Zero();
  std::vector<ImageTargetKeypoint> mKeypoints;
  std::vector<ZEBVision::GrayImage> mImages;
  ZEBVision::CameraRadTan mCamera;  // all zero, K the identity
  float mTrackabilityScore = 0.0f;
  float mDetectabilityScore = 0.0f;
};

// A printed code with a registered module pattern.
class QRCodeTargetDetectableData : public Target {
 public:
  TargetType getType() const override { return TARGET_TYPE_QRCODE; }

  ZEBVision::GrayImage mModuleImage;
  Eigen::Vector2d mPhysicalSize = Eigen::Vector2d::Zero();  // metres
  std::int32_t mPixelPerBlock = 15;
  std::shared_ptr<QRCodeTargetVer2::QRCodeTarget> mQRCodeTarget;
  double mCrossRatio = 0.0;  // squared cross ratio of the code's top edge
};

// An object known by its 3D model. The constructor builds the object model
// (model path <dataPath>/MORVA_<name>/MORVA_CAD_TARGET_CAD_MODEL.obj, the
// name, scale 0.001) and reads the folder's files once: the mesh (imported
// with its face adjacency into the model's mesh slot; see
// ZEBVision::meshDefect), the edge model against the mesh (see
// ZEBVision::edgeModelDefect) and the template database against the mesh
// (at least one template; see LinemodTrainer::loadTemplates).
// A file that is missing or cannot serve throws std::runtime_error naming
// the file and the reason.
class CADTargetDetectableData : public Target {
 public:
  CADTargetDetectableData(const std::filesystem::path& dataPath, const std::string& name,
                          const std::filesystem::path& textureFolder = {});
  TargetType getType() const override { return TARGET_TYPE_CAD; }

  std::shared_ptr<const ZEBVision::ObjectModel<float>> mObjectModel;
  std::shared_ptr<ZEBVision::EdgeModel> mEdgeModel;
  Eigen::Vector2f mTrainingFocal = Eigen::Vector2f::Zero();  // of the templates' camera
};

// A saved point map of a scene. mTargetName (the map target's own name, as
// stored in its metadata) hides the base name, which stays "unknown".
// mBoundingBox: x min, x max, y min, y max, z min, z max of the map points.
class MapTargetDetectableData : public Target {
 public:
  MapTargetDetectableData() = default;
  MapTargetDetectableData(const MapTargetDetectableData& other)
      : Target(other),
        mTargetName(other.mTargetName),
        mMap(other.mMap),
        mAxisSize(other.mAxisSize),
        mBoundingBox(other.mBoundingBox),
        mVersion(other.mVersion.load()) {}
  MapTargetDetectableData& operator=(const MapTargetDetectableData& other) {
    if (this == &other) return *this;
    Target::operator=(other);
    mTargetName = other.mTargetName;
    mMap = other.mMap;
    mAxisSize = other.mAxisSize;
    mBoundingBox = other.mBoundingBox;
    mVersion.store(other.mVersion.load());
    return *this;
  }
  TargetType getType() const override { return TARGET_TYPE_MAP; }

  std::string mTargetName = "ZEBMAP_Default";
  SLAM::Map mMap;
  double mAxisSize = 0.1;
  std::array<double, 6> mBoundingBox{};
  std::atomic<std::uint64_t> mVersion{0};
};

}  // namespace ZEBSDK
