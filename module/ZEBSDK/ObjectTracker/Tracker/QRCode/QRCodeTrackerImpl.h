#pragma once
// Frame-to-frame tracker of QR-code targets. The tracker node owns one,
// bound to the full-resolution camera, calls initialize(0.5) and adds every
// QR-code target's trackable data; per frame it seeds targets from
// detections (setTargetPose), calls track() and reads the runtime records.
//
// Per named target, track() first moves the pose to where the whole code,
// drawn at it, best matches the coarse level (findCodeShift), or failing
// that to the image motion predictor's translation (its rotation, from a box
// mostly of background, is not taken); then on pyramid levels 1 and 0 it
// matches 8 x 8 patches of the
// module image, warped by the current pose, around the projected meeting
// points of trackable 2 x 2 block groups (random order) and refines the pose
// robustly from them; a level's pose is kept when its error is below
// maxRmseInPixel; an error is not accepted when the plane's normal turned
// more than maxFrameTurn from the frame before (the mirrored tilt a small
// code also fits). The target counts as tracked (status 3) when the error is
// accepted and the projected module pattern agrees with the frame, or, with
// a predictor, when the pattern agrees on its own (counted in
// mVerifiedWithoutUpdate) over at least a quarter of the code's blocks: on
// a few blocks at the edge of the view chance agreement passes, and a code
// leaving the view was reported 10 % of its distance off. Poses are in code
// widths. Records never go away;
// targets not named get status 0.
//
// The pyramid must have at least topPyramidLevel + 1 levels of the level
// cameras' sizes. Caller's thread only; nothing throws.

#include <cfloat>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "ZEBSDK/ObjectTracker/Tracker/ImageMotionPredictor.h"
#include "ZEBSDK/ObjectTracker/Tracker/PastFrame.h"
#include "ZEBSDK/ObjectTracker/Tracker/Patch8x8Matcher.h"
#include "ZEBSDK/Records/NodeData.h"
#include "ZEBVision/Geometry/PoseOptimizer.h"
#include "ZEBVision/Geometry/SE3.h"

namespace ZEBSDK {

struct QRCodeTargetTrackableData;
namespace QRCodeTargetVer2 {
struct QRCodeTarget;
}

struct QRCodeTrackerParameter {
  bool debugEnabled = false;
  bool motionPredictionEnabled = true;
  std::filesystem::path debugOutputPath;
  std::int8_t topPyramidLevel = 1;
  std::array<std::uint8_t, 5> searchRadius{5, 5, 5, 5, 5};
  std::array<double, 5> minNccScore{0.75, 0.75, 0.75, 0.75, 0.75};
  std::array<std::int32_t, 5> maxCorrespondences{200, 100, 50, 50, 50};
  std::int32_t minCorrespondences = 15;
  bool useLensDistortionLookup = false;
  double maxRmseInPixel = 4.0;
  // The whole code is first searched for on this level, this many pixels
  // around where the pose puts it (times the frames since the pose, up to
  // 3), and accepted at this correlation.
  std::int8_t coarseLevel = 2;
  std::int32_t coarseRadius = 12;
  double minCoarseScore = 0.4;
  // Largest turn (radians) of the code's plane normal from one frame to the
  // next; beyond it the refinement settled on the mirrored tilt.
  double maxFrameTurn = 0.35;
};

struct QRCodeTargetRuntimeData {
  std::string mName;
  ZEBVision::SE3<double> mPose;          // code widths
  TaggedId mFrameId = TaggedId::none();  // of the seed or the last frame tracked
  std::vector<ZEBVision::GrayImage> mTemplatePyramid;
  std::int32_t mStatus = 1;
  std::shared_ptr<QRCodeTargetVer2::QRCodeTarget> mModel;
  std::vector<std::array<std::int32_t, 2>> mTrackableBlocks;  // (column, row) of the top-left block
  const QRCodeTargetTrackableData* mTrackableData = nullptr;
  std::uint8_t mVerifiedWithoutUpdate = 0;
  double mRmse = DBL_MAX;  // pixels of the last level refined
};

struct BlockCorrespondence {
  Eigen::Vector3d model = Eigen::Vector3d::Zero();
  Eigen::Vector2d image = Eigen::Vector2d::Zero();
};

class QRCodeTrackerImpl {
 public:
  explicit QRCodeTrackerImpl(std::shared_ptr<CameraModel> camera);
  virtual ~QRCodeTrackerImpl() = default;

  QRCodeTrackerParameter& parameter() { return mParameter; }

  virtual void initialize(double scale);
  virtual void addTarget(const std::shared_ptr<QRCodeTargetTrackableData>& target);
  virtual void setTargetPose(const std::string& name, const TaggedId& frameId,
                             const ZEBVision::SE3<double>& pose);
  virtual void track(const ZEBVision::GrayImagePyramid& pyramid, const TaggedId& frameId,
                     const std::map<std::string, bool>& targets);
  // Carries the seed of `name` over `frames` (oldest first; frames before
  // the seed's are passed over): the code is tracked on each, and every
  // frame it is found on becomes its seed, so that a detection landing
  // frames after the frame it was made on is followed through the motion
  // since. Called before track() on the current frame.
  virtual void catchUp(
      const std::string& name,
      const std::vector<PastFrame<std::shared_ptr<const ZEBVision::GrayImagePyramid>>>& frames);

  std::vector<BlockCorrespondence> searchBlocks(const QRCodeTargetRuntimeData& runtime,
                                                const ZEBVision::GrayImage& levelImage,
                                                std::uint8_t level, int maxCount, double minScore,
                                                const ZEBVision::SE3<double>& pose);
  // Moves `pose` in the image plane so that the code, drawn at that pose on
  // pyramid level `level`, matches `levelImage` best within `radius` pixels
  // (scored on the drawn pixels a shift keeps in view, at least three
  // quarters of them); false (pose unchanged) when the code is too small or
  // too large there or no shift correlates above minCoarseScore.
  bool findCodeShift(const QRCodeTargetRuntimeData& runtime, const ZEBVision::GrayImage& levelImage,
                     int level, int radius, ZEBVision::SE3<double>& pose);
  // `blocksInView`, when given, receives the number of blocks compared.
  bool isTargetPoseVerifiedWithPattern(const QRCodeTargetRuntimeData& runtime,
                                       const ZEBVision::GrayImage& grey,
                                       std::size_t* blocksInView = nullptr) const;
  static void collectTrackableBlocks(QRCodeTargetRuntimeData& runtime);

  const std::unordered_map<std::string, QRCodeTargetRuntimeData>& runtimeData() const {
    return mRuntimeData;
  }
  std::unordered_map<std::string, QRCodeTargetRuntimeData>& runtimeData() { return mRuntimeData; }
  const CameraModel& levelCamera(int level) const { return mLevelCameras[level]; }
  // Null until the first target is added with motion prediction on.
  ImageMotionPredictor* motionPredictor() { return mMotionPredictor.get(); }
  // Reproducible block order for tests.
  void seedShuffle(std::uint32_t seed) { mShuffleEngine.seed(seed); }

 private:
  // One code on one frame: the body of track().
  void trackTarget(QRCodeTargetRuntimeData& record, const ZEBVision::GrayImagePyramid& pyramid,
                   const TaggedId& frameId);
  void dropPredictorTemplates();
  std::unique_ptr<ImageMotionPredictor> makeMotionPredictor() const;

  std::vector<std::uint8_t> mPatternThresholds{127, 177, 77};
  std::unique_ptr<ImageMotionPredictor> mMotionPredictor;
  std::unordered_map<std::string, QRCodeTargetRuntimeData> mRuntimeData;
  std::shared_ptr<CameraModel> mCamera;
  std::array<CameraModel, 5> mLevelCameras{};
  std::array<Patch8x8Matcher, 5> mPatchMatchers;
  Patch8x8 mTemplatePatch{};
  std::vector<std::array<float, 3>> mCodeView;  // x, y, value of the drawn code
  ZEBVision::PoseOptimizer<double> mPoseOptimizer;
  QRCodeTrackerParameter mParameter;
  std::mt19937 mShuffleEngine;
};

}  // namespace ZEBSDK
