#pragma once
// Image-target detector over binary features. The detector node owns one,
// sets its camera, replaces its settings record as a whole, calls
// applySettings, registers the image targets and trains the index once.
//
// detect(names, pyramid, tracked) refills `results` for the named targets on
// one frame: FAST corners with descriptors on level 0, minus those on the
// points the tracker follows (an 11 x 11 square around each point of a
// tracked target), are looked up in the index of all target descriptors;
// targets vote with their matches; for at most 7 targets with more than 15
// votes (most votes first, ties by the larger name) the pooled RANSAC fits a
// homography from target-plane points to undistorted normalised camera
// coordinates over the matches sorted by Hamming distance. A fit with more
// than minInlierForGoodDetect inliers becomes an entry with its homography,
// inlier count, RMSE (normalised units) and pose; a weaker one an entry with
// 0 inliers, a zero homography, the identity pose and the normalised
// threshold as RMSE; a target with 3 or fewer correspondences no entry.
// detect returns false, with `results` empty, when the frame has no levels,
// no camera is set or the frame is not the camera's size, nothing is
// registered or asked for, the corner extraction fails, or too few corners
// or matches remain; otherwise true.
// With writeImageEnabled each accepted detection writes a debug picture
// (writeDetectionImage) into debugOutputPath.
// Not thread-safe: one thread at a time (the node's detection thread). The
// extractor and the index match run OpenMP regions joined before detect
// returns. Nothing throws beyond allocation failure.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <Eigen/Core>

#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/HomographyRansac.h"
#include "ZEBSDK/Records/NodeData.h"
#include "ZEBVision/Feature/BinarySearchTree/DescriptorIndex.h"
#include "ZEBVision/Feature/MultiScaleCornerExtractor.h"
#include "ZEBVision/Geometry/SE3.h"
#include "targets/Target.h"

namespace ZEBSDK {

// Constructor defaults; the node copies the "Detect.ImageTarget" keys over them.
struct DetectorBinarySettings {
  std::int32_t descriptorMinDist = 65;     // exclusive Hamming bound of a match
  std::int32_t fastThresholdSetting = 25;  // kept only: the extractor has its own
  std::uint64_t minInlierForGoodDetect = 15;
  bool guidedMatchingEnabled = false;  // kept only
  std::uint64_t fastExpectedRawCorners = 2500;
  std::int32_t minDistanceBetweenCorners = 2;         // low 8 bits reach the extractor
  std::array<std::int32_t, 2> fastGridBinSize{2, 2};  // columns, rows
  bool writeImageEnabled = false;
  double homographyErrThreshold = 4.0;   // pixels
  std::int64_t homographyMinIter = 500;  // overridden by every detect
  std::int32_t homographyMethod = 1;
  bool homographyNormalizationEnabled = false;
  std::filesystem::path debugOutputPath;
  // Threads of the corner extraction and of the index match. The detector
  // node gives its own thread 1: on a busy machine a team of threads that
  // waits for its slowest member made each detection several times slower.
  std::uint8_t threads = 4;
};

struct ImageDetectionResult {
  std::string name;
  Eigen::Matrix3d homography = Eigen::Matrix3d::Zero();
  double rmse = 0.0;
  std::uint64_t inlierCount = 0;
  ZEBVision::SE3<double> pose;
};

// One keypoint-to-corner pair of a candidate target.
struct TargetCorrespondence {
  Eigen::Vector2d targetPoint = Eigen::Vector2d::Zero();
  Eigen::Vector2d imagePoint = Eigen::Vector2d::Zero();
  double distance = 0.0;
  std::size_t matchIndex = 0;  // into the frame's match list
};

class DetectorBinaryImpl {
 public:
  static constexpr std::uint8_t kMaxRequestedTargets = 100;
  static constexpr std::int32_t kMaskWindow = 11;
  static constexpr std::int32_t kMinCandidateVotes = 15;
  static constexpr std::int32_t kMaxCandidates = 6;  // tried while not above: 7

  DetectorBinaryImpl();
  DetectorBinaryImpl(const DetectorBinaryImpl&) = delete;
  DetectorBinaryImpl& operator=(const DetectorBinaryImpl&) = delete;
  virtual ~DetectorBinaryImpl();

  const DetectorBinarySettings& getSettings() const { return mSettings; }
  void setSettings(const DetectorBinarySettings& settings) { mSettings = settings; }
  // Settings into the RANSAC; with a camera, the tracked-point mask to its
  // size and a corner extractor laid out for its frames, so that the first
  // detection does not build it.
  void applySettings();

  void setCamera(std::shared_ptr<CameraModel> camera) { mCamera = std::move(camera); }
  const std::shared_ptr<CameraModel>& getCamera() const { return mCamera; }

  // Registers the target's descriptors under the next train id (0, 1, ...);
  // with `train` also trains the index. False for a missing target or a name
  // already registered (nothing changes then).
  bool addTarget(const std::shared_ptr<ImageTargetDetectableData>& target, bool train);
  // Trains the index once after all targets are added; false when it holds nothing.
  bool trainIndex(int splitMode);

  // Virtual so that node tests can answer in its place.
  virtual bool detect(const std::unordered_set<std::string>& names,
                      const std::shared_ptr<ZEBVision::GrayImagePyramid>& pyramid,
                      const TrackerNodeData& tracked);
  const std::unordered_map<std::string, ImageDetectionResult>& getResults() const {
    return mResults;
  }

  // Sets the 11 x 11 square around the level-0 position of every point of a
  // tracked target (status above 1) to `value` when the square fits in the
  // mask (0 clears what 255 marked on a blank mask).
  static void markTrackedPoints(ZEBVision::GrayImage& mask, const TrackerNodeData& tracked,
                                std::uint8_t value = 255);

  // Debug picture of one detection: frame (padded to 640 x 480 when it is
  // 640 x 360) and target image side by side with the inlier matches, the
  // pose's axes and the projected target corners, written as
  // "detected_image_%05d.png" into debugOutputPath. The process-wide number
  // advances on every attempt, also when nothing is written.
  void writeDetectionImage(const ImageTargetDetectableData& target,
                           const ZEBVision::GrayImage& frameImage,
                           const std::vector<ZEBVision::MultiScaleCornerExtractor::Corner>& corners,
                           bool drawPose, const ZEBVision::SE3<double>& pose,
                           const std::vector<ZEBVision::DescriptorMatch>& inlierMatches);
  static ZEBVision::GrayImage padTo640x480(const ZEBVision::GrayImage& frameImage);
  // False (and `out` empty) when the two images differ in size.
  bool composeMatchImage(const ZEBVision::GrayImage& frameImage,
                         const ZEBVision::GrayImage& targetImage,
                         const std::vector<ZEBVision::MultiScaleCornerExtractor::Corner>& corners,
                         const std::vector<ImageTargetKeypoint>& keypoints,
                         const std::vector<ZEBVision::DescriptorMatch>& matches,
                         ZEBVision::RGBImage& out) const;
  static std::atomic<std::int32_t> debugImageCounter;

  const ZEBVision::HomographyRansac& ransac() const { return mRansac; }
  const ZEBVision::DescriptorIndex& index() const { return mIndex; }

 protected:
  std::unordered_map<std::string, ImageDetectionResult> mResults;

 private:
  struct Registered {
    std::shared_ptr<ImageTargetDetectableData> target;
    std::uint32_t trainId = 0;
  };

  // A corner extractor from the settings, its grid laid out for `width` x `height`.
  void makeExtractor(std::int32_t width, std::int32_t height);

  std::shared_ptr<CameraModel> mCamera;
  ZEBVision::HomographyRansac mRansac;
  std::unordered_map<std::string, Registered> mTargets;
  ZEBVision::DescriptorIndex mIndex;
  std::vector<ZEBVision::BinaryMatchable*> mQueryMatchables;
  std::vector<ZEBVision::DescriptorMatch> mMatches;
  DetectorBinarySettings mSettings;
  ZEBVision::HomographyRansacSettings mRansacSettings;
  std::unique_ptr<ZEBVision::MultiScaleCornerExtractor> mExtractor;
  ZEBVision::GrayImage mTrackedMask;
  // Per-frame work lists, kept for their capacity.
  std::vector<ZEBVision::MultiScaleCornerExtractor::Corner> mKept;
  std::vector<ZEBVision::BinaryDescriptor> mQueryDescriptors;
  std::vector<TargetCorrespondence> mCorrespondences;
};

}  // namespace ZEBSDK
