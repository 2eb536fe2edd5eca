#pragma once
// Image-target detector over binary features. The detector node owns one,
// replaces its settings record as a whole and registers the image targets.
//
// addTarget() puts the target's keypoint descriptors into the detector's
// descriptor index under the next train id; trainIndex() trains the index
// once all are added (false when there is nothing to train). Matching and
// pose estimation are not built yet: detect() empties the result table and
// finds nothing. Not thread-safe; the node's detection thread uses it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <Eigen/Core>

#include "ZEBSDK/Records/NodeData.h"
#include "ZEBVision/Feature/BinarySearchTree/DescriptorIndex.h"
#include "ZEBVision/Geometry/SE3.h"

namespace ZEBSDK {

class ImageTargetDetectableData;

struct DetectorBinarySettings {
  bool writeImages = false;
  bool guidedMatching = true;
  std::int32_t descriptorMinDist = 50;
  double homographyErrThreshold = 3.0;
  std::int64_t homographyMinIter = 100;
  std::int32_t fastThreshold = 20;
  std::int64_t minInliers = 20;
  std::int32_t homographyMethod = 0;
  bool homographyNormalization = true;
  std::int64_t expectedRawCorners = 1000;
  std::array<std::int32_t, 2> gridBins{8, 6};
  std::uint8_t minCornerDistance = 3;
  std::filesystem::path debugOutputPath;
};

// One target's estimate in the last detection.
struct ImageDetection {
  Eigen::Matrix3d homography = Eigen::Matrix3d::Zero();
  std::uint64_t inliers = 0;
  double rmse = 0.0;
  ZEBVision::SE3<double> pose;
};

class DetectorBinaryImpl {
 public:
  DetectorBinaryImpl() = default;
  virtual ~DetectorBinaryImpl() = default;

  const DetectorBinarySettings& getSettings() const { return mSettings; }
  void setSettings(const DetectorBinarySettings& settings) { mSettings = settings; }
  // Makes the detector's parts use the current settings record.
  virtual void applySettings() {}

  void setCamera(std::shared_ptr<CameraModel> camera) { mCamera = std::move(camera); }
  const std::shared_ptr<CameraModel>& getCamera() const { return mCamera; }

  // Registers the target with the next train id; false for a missing target.
  virtual bool addTarget(const std::shared_ptr<ImageTargetDetectableData>& target, bool train);
  // Trains the descriptor index with the leaf split mode (0 to 3).
  virtual bool trainIndex(int splitMode);

  // Refills the result table for the named targets on the frame's pyramid;
  // `tracked` is the newest tracker record.
  virtual void detect(const std::unordered_set<std::string>& names,
                      const std::shared_ptr<ZEBVision::GrayImagePyramid>& pyramid,
                      const TrackerNodeData& tracked);
  const std::unordered_map<std::string, ImageDetection>& getResults() const { return mResults; }

 protected:
  DetectorBinarySettings mSettings;
  std::shared_ptr<CameraModel> mCamera;
  std::unordered_map<std::string, ImageDetection> mResults;
  ZEBVision::DescriptorIndex mIndex;
  std::int32_t mNextTrainId = 0;
};

}  // namespace ZEBSDK
