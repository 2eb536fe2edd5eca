#pragma once
// Per-frame records that the object-tracking pipeline exchanges through the
// shared frame state: the input frame, and the camera, detector and tracker
// outputs of one frame. All are values; images share their pixel buffers.
// A record under a frame id is written by one node and only copied by others.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "ZEBSDK/Records/TaggedId.h"
#include "ZEBVision/Geometry/Camera.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBSDK {

using CameraModel = ZEBVision::Camera<ZEBVision::RadTanModel<5, double>, double>;

// One input frame as the frame intake stores it.
struct FrameData {
  TaggedId id = TaggedId::none();
  double timeStamp = -1.0;  // -1 when the caller gave none
  ZEBVision::GrayImage grayImage;
  ZEBVision::RGBImage colorImage;
  std::filesystem::path sourcePath;
  std::shared_ptr<void> attachment;
};

// The camera node's output for one frame.
struct CameraNodeData {
  std::string name;
  TaggedId id = TaggedId::none();
  ZEBVision::GrayImage grayImage;
  ZEBVision::RGBImage colorImage;
  std::shared_ptr<ZEBVision::GrayImagePyramid> pyramid;
  std::shared_ptr<CameraModel> camera;
  std::filesystem::path sourcePath;
};

// A fixed-size per-point record that a node may attach to a target result
// (tracked point: image position, inlier flag, match score, squared error).
struct ResultPoint {
  double x = 0.0;
  double y = 0.0;
  std::uint8_t inlier = 0;
  double score = 0.0;
  double squaredError = 0.0;
};

using ResultPointTable = std::unordered_map<std::int64_t, ResultPoint>;

struct DetectorTargetResult {
  std::int32_t targetType = 0;  // 1 image, 2 QR code, 3 CAD, 4 map
  std::uint64_t inlierCount = 0;
  double rmse = 0.0;
  ZEBVision::SE3<double> pose;
  std::int32_t status = 0;  // 0: not found
  ResultPointTable extras;
};

struct TrackerTargetResult {
  std::string targetName;
  std::int32_t targetType = 0;
  std::uint64_t inlierCount = 0;
  double rmse = 0.0;
  ZEBVision::SE3<double> pose;
  std::int32_t status = 0;  // 0: lost
  ResultPointTable extras;
};

struct DetectorNodeData {
  std::string name;
  TaggedId id = TaggedId::none();
  std::map<std::string, DetectorTargetResult> results;  // by target name
};

struct TrackerNodeData {
  std::string name;
  TaggedId id = TaggedId::none();
  std::map<std::string, TrackerTargetResult> results;
};

}  // namespace ZEBSDK
