#pragma once
// QR-code target detector. The detector node owns one, replaces its settings
// record, sets the camera and registers the QR-code targets by name; then
// detect() runs once per frame.
//
// detect() blacks out the outline of every registered target in `tracked`
// (pose in code widths), binarises the frame with each threshold in turn
// until one pass yields more than two position-marker candidates (dark
// quadrilaterals whose diagonals cross the finder pattern's rings), groups
// candidates into codes of three whose edges line up with the finder
// patterns' cross ratio, estimates each code's pose from the 12 undistorted
// marker corners (homography, nearest rotation), checks the finder modules,
// refines the pose robustly and identifies the code by sampling its 625
// module centres. Poses are in code widths (the printed code spans -0.5 ..
// 0.5). Results, one per requested name, stay readable until the next call;
// true when at least one requested target was identified.
//
// The first registered target fixes the finder-pattern templates and the
// cross ratio (all version-2 codes share them). Not thread-safe: one thread
// at a time. Nothing throws.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "ZEBSDK/Records/NodeData.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBSDK {

class QRCodeTargetDetectableData;

struct QRCodeDetectorParameter {
  std::string name;
  std::vector<std::uint8_t> binaryThresholdValues;
  double rectThetaThresh = 2.5;
  double physicalLength = 0.12;
  std::int32_t maxCodesPerFrame = 3;
  double maxRefinementRmse = 0.0035;
  bool debugEnabled = false;
  std::filesystem::path debugOutputPath;
  std::int32_t scanLineStrideInterval = 64;  // at least 1
  std::int32_t minContourVertexDist = 5;
  std::int32_t minApproxContourDist = 3;
  std::int32_t minNumContourPoint = 20;
  float lineSlopeThresholdRad = 0.61f;
  std::int32_t minRectDiagonalLength = 14;
  std::int32_t numSlopeChangeThreshold = 8;
};

struct MarkerCandidate {
  std::array<Eigen::Vector2d, 4> mCorners{Eigen::Vector2d::Zero(), Eigen::Vector2d::Zero(),
                                          Eigen::Vector2d::Zero(), Eigen::Vector2d::Zero()};
  Eigen::Vector2d mCenter = Eigen::Vector2d::Zero();
  bool mUsed = false;
  std::vector<std::int32_t> mFirstEdgeNeighbours;
  std::vector<std::int32_t> mSecondEdgeNeighbours;
};

struct QRCodeDetectionResult {
  std::string mName;
  bool mDetected = false;
  double mRmse = 0.0;  // normalised image units
  Eigen::Matrix3d mHomography = Eigen::Matrix3d::Zero();
  ZEBVision::SE3<double> mPose;  // translation in code widths
  TaggedId mFrameId = TaggedId::none();
};

class QRCodeDetectorImpl {
 public:
  QRCodeDetectorImpl() = default;
  virtual ~QRCodeDetectorImpl() = default;

  const QRCodeDetectorParameter& getParameter() const { return mParameter; }
  // False (nothing changed) for a scan interval below 1.
  bool setParameter(const QRCodeDetectorParameter& parameter);
  void setCamera(std::shared_ptr<CameraModel> camera) { mCamera = std::move(camera); }
  const std::shared_ptr<CameraModel>& getCamera() const { return mCamera; }

  // False for a null target; a name registered before keeps its target.
  virtual bool addTarget(const std::string& name, const QRCodeTargetDetectableData* target);
  virtual bool detect(const ZEBVision::GrayImage& frame,
                      const std::map<std::string, ZEBVision::SE3<double>>& trackedPoses,
                      const std::set<std::string>& targetsToDetect, const TaggedId& frameId);
  const std::map<std::string, QRCodeDetectionResult>& getResults() const { return mResults; }

  // Stages, public for tests.
  bool detectImpl(const ZEBVision::GrayImage& frame, const std::set<std::string>& targetsToDetect);
  void searchMarkerCandidatesOverThresholds(const ZEBVision::GrayImage& grey,
                                            ZEBVision::GrayImage& binary,
                                            std::vector<MarkerCandidate>& candidates) const;
  std::vector<MarkerCandidate> searchMarkerCandidates(const ZEBVision::GrayImage& binary) const;
  std::vector<MarkerCandidate> collectRectangleCandidates(const ZEBVision::GrayImage& binary) const;
  std::vector<MarkerCandidate> filterByCornerAngles(const std::vector<MarkerCandidate>& in) const;
  std::vector<MarkerCandidate> filterByDiagonalPattern(
      const ZEBVision::GrayImage& binary, const std::vector<MarkerCandidate>& in) const;
  std::vector<MarkerCandidate> assignCenters(const std::vector<MarkerCandidate>& in) const;
  std::map<std::string, QRCodeDetectionResult> findTargets(
      std::vector<MarkerCandidate>& candidates);
  void findMarkerCandidatesForTargets(std::size_t index,
                                      std::vector<MarkerCandidate>& candidates) const;
  bool estimateCodePose(const std::vector<MarkerCandidate>& markers, Eigen::Matrix3d& H,
                        ZEBVision::SE3<double>& pose) const;
  bool checkFinderPatterns(const ZEBVision::GrayImage& binary,
                           const ZEBVision::SE3<double>& pose) const;
  bool refineCodePose(ZEBVision::SE3<double>& pose, const std::vector<MarkerCandidate>& markers,
                      double& rmse) const;
  bool decode(const std::map<std::string, QRCodeDetectionResult>& codes,
              const ZEBVision::GrayImage& binary, const std::set<std::string>& targetsToDetect);

  static bool isEdgeOnLine(const Eigen::Vector2d& P, const Eigen::Vector2d& Q,
                           const Eigen::Vector3d& line);
  static bool isCrossRatioConsistent(const Eigen::Vector2d& A, const Eigen::Vector2d& B,
                                     const Eigen::Vector2d& C, const Eigen::Vector2d& D,
                                     double expected, double tolerance);
  static void orderMarkerCorners(std::vector<MarkerCandidate>& markers);

  const ZEBVision::GrayImage& binaryImage() const { return mBinaryImage; }
  double crossRatio() const { return mCrossRatio; }

 protected:
  void resetResults(const std::set<std::string>& targetsToDetect);
  // Pixel of a model point at `pose` through the lens; false without a
  // camera, behind it or at no finite position.
  bool projectToPixel(const ZEBVision::SE3<double>& pose, const Eigen::Vector3d& X,
                      Eigen::Vector2d& uv) const;
  // The value of `image` at the pixel nearest to that projection; false
  // when there is none or it lies outside the image.
  bool sampleAt(const ZEBVision::GrayImage& image, const ZEBVision::SE3<double>& pose,
                const Eigen::Vector3d& X, std::uint8_t& value) const;

  std::unordered_map<std::string, const QRCodeTargetDetectableData*> mTargets;
  double mCrossRatio = 0.0;
  std::vector<MarkerCandidate> mPatternTemplates;
  std::shared_ptr<CameraModel> mCamera;
  std::map<std::string, QRCodeDetectionResult> mResults;
  QRCodeDetectorParameter mParameter;
  ZEBVision::GrayImage mBinaryImage;
  TaggedId mFrameId = TaggedId::none();
  const QRCodeTargetDetectableData* mFirstTarget = nullptr;
};

}  // namespace ZEBSDK
