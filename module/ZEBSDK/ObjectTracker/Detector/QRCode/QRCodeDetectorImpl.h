#pragma once
// QR-code detector. The detector node owns one, replaces its settings record
// as a whole and registers the QR-code targets by name.
//
// This build holds the registration and the result map only: detect()
// records the frame id and reports every requested target as not found.
// Not thread-safe; the node's detection thread uses it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ZEBSDK/Records/NodeData.h"
#include "ZEBVision/Geometry/SE3.h"

namespace ZEBSDK {

class QRCodeTargetDetectableData;

struct QRCodeDetectorSettings {
  std::string name;
  std::vector<std::uint8_t> binaryThresholds;
  double rectThetaThreshold = 2.5;
  double physicalLength = 0.12;
  std::int32_t intSetting = 3;
  double doubleSetting = 0.0035;
  bool flag = false;
  std::filesystem::path debugOutputPath;
  std::int32_t scanLineStride = 64;
  std::int32_t minContourVertexDist = 5;
  std::int32_t minApproxContourDist = 3;
  std::int32_t minNumContourPoint = 20;
  float lineSlopeThresholdRad = 0.61f;
  std::int32_t minRectDiagonalLength = 14;
  std::int32_t numSlopeChangeThreshold = 8;
};

struct QRCodeDetection {
  bool found = false;
  double error = 0.0;
  Eigen::Matrix3d homography = Eigen::Matrix3d::Zero();
  ZEBVision::SE3<double> pose;
  TaggedId frameId = TaggedId::none();
};

class QRCodeDetectorImpl {
 public:
  QRCodeDetectorImpl() = default;
  virtual ~QRCodeDetectorImpl() = default;

  const QRCodeDetectorSettings& getSettings() const { return mSettings; }
  void setSettings(const QRCodeDetectorSettings& settings) { mSettings = settings; }
  void setCamera(std::shared_ptr<CameraModel> camera) { mCamera = std::move(camera); }
  const std::shared_ptr<CameraModel>& getCamera() const { return mCamera; }

  // False for a missing target.
  virtual bool addTarget(const std::string& name,
                         const std::shared_ptr<QRCodeTargetDetectableData>& target);
  virtual void detect(const ZEBVision::GrayImage& image,
                      const std::map<std::string, ZEBVision::SE3<double>>& tracked,
                      const std::set<std::string>& names, const TaggedId& frameId);
  const std::map<std::string, QRCodeDetection>& getResults() const { return mResults; }

 protected:
  QRCodeDetectorSettings mSettings;
  std::shared_ptr<CameraModel> mCamera;
  std::map<std::string, std::shared_ptr<QRCodeTargetDetectableData>> mTargets;
  std::map<std::string, QRCodeDetection> mResults;
  TaggedId mFrameId = TaggedId::none();
};

}  // namespace ZEBSDK
