#pragma once
// What the trackers work on, derived once per image, QR-code and CAD target
// while it loads and only read afterwards.
//
// ImageTargetTrackableData::initialize fills the object from an image target
// whose first image exists: a pyramid of `levelCount` levels at factor 0.5
// built from it (level 0 shares its pixels), the level-0 keypoints numbered
// 0, 1, 2 ... (tag 255) with their image point scaled by each level's
// `scales` entry (levelFactors use the configured factor, not 0.5), the
// target geometry and the target camera (inverse distortion terms set).
// Keypoints of other levels are passed over and get no number.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "ZEBSDK/Records/TaggedId.h"
#include "ZEBVision/Geometry/Camera.h"
#include "ZEBVision/Image/Image.h"
#include "targets/TargetType.h"

namespace ZEBVision {
template <typename T>
struct ObjectModel;
class EdgeModel;
}  // namespace ZEBVision

namespace ZEBSDK {

class ImageTargetDetectableData;
namespace QRCodeTargetVer2 {
struct QRCodeTarget;
}  // namespace QRCodeTargetVer2

// Per pyramid level i: s^i, 1 / s^i and (s^i)^2.
struct LevelFactors {
  std::vector<double> scales;
  std::vector<double> inverseScales;
  std::vector<double> squaredScales;

  static LevelFactors make(std::uint8_t levels, double factor);
};

struct TrackableKeypoint {
  TaggedId id;
  Eigen::Vector2d objectPoint = Eigen::Vector2d::Zero();
  std::uint64_t reserved = 0;
  std::vector<Eigen::Vector2d> levelPoints;
  double score = 0.0;
};

struct ImageTargetTrackableData {
  void initialize(const ImageTargetDetectableData& target);

  std::int32_t type = TARGET_TYPE_IMAGE;
  std::string name = "Default";
  Eigen::Vector2d physicalSize = Eigen::Vector2d::Zero();
  Eigen::Vector2d leftTopObjPoint = Eigen::Vector2d::Zero();
  Eigen::Vector2d rightBottomObjPoint = Eigen::Vector2d::Zero();
  Eigen::Vector2d center = Eigen::Vector2d::Zero();
  Eigen::Vector2d factorFromImageToPhysics = Eigen::Vector2d::Zero();
  std::unordered_map<TaggedId, TrackableKeypoint> keypoints;
  LevelFactors levelFactors;
  std::vector<ZEBVision::GrayImage> pyramid;
  std::uint8_t levelCount = 0;
  double scaleFactor = 0.0;
  ZEBVision::CameraRadTan camera;
  std::uint64_t reserved = 0;
  // Normalised target-camera coordinates (a, b) lie at the plane point
  // ((a - ox) sx, (b - oy) sy, 0); derived from the target camera, the
  // left-top point and the image-to-physics factor when initialised.
  Eigen::Vector2d planeOffset = Eigen::Vector2d::Zero();
  Eigen::Vector2d planeScale = Eigen::Vector2d::Zero();
  // Plane rectangle (x0, y0, x1, y1): left-top and right-bottom points.
  Eigen::Vector4d planeRect = Eigen::Vector4d::Zero();
};

struct QRCodeTargetTrackableData {
  std::int32_t type = TARGET_TYPE_QRCODE;
  std::string name = "Default";
  Eigen::Vector2d targetPhysicalSize = Eigen::Vector2d::Zero();  // x, y of mTargetPhysicalSize
  Eigen::Vector2d physicalSize = Eigen::Vector2d::Zero();        // metres
  Eigen::Vector2d reservedA = Eigen::Vector2d::Zero();
  Eigen::Vector2d reservedB = Eigen::Vector2d::Zero();
  Eigen::Vector2d modelUnitSize = Eigen::Vector2d::Zero();
  Eigen::Vector2d reservedC = Eigen::Vector2d::Zero();
  LevelFactors levelFactors;
  std::vector<ZEBVision::GrayImage> pyramid;
  std::shared_ptr<QRCodeTargetVer2::QRCodeTarget> model;
  std::uint8_t levelCount = 0;
  double scaleFactor = 0.0;
  ZEBVision::CameraRadTan camera;  // unit camera of the module image
  std::uint64_t reserved = 0;
};

struct CADTargetTrackableData {
  std::string name;
  std::shared_ptr<const ZEBVision::ObjectModel<float>> model;
  std::shared_ptr<ZEBVision::EdgeModel> edgeModel;  // empty when the target has none
};

}  // namespace ZEBSDK
