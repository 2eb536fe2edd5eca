#pragma once
// Frame-to-frame tracker of image targets.
//
// The tracker node owns one, bound to the frame state's camera model; it
// copies the configured settings, adds every image target's trackable data
// and initialises the tracker with the pyramid scale. Per frame the node
// seeds new detections with setTargetPose and calls track.
//
// For every requested target, track() starts from the last frame's pose
// (pre-aligned on the coarse level; on failure the motion predictor's ESM
// prediction is tried once) or from the seed pose, then refines the pose
// level by level down to level 0 by matching warped 8x8 templates of the
// target keypoints and a robust pose update. A seed made on an earlier frame
// is searched from the top level with the search radius widened by its age
// (at most kMaxSeedWidening frames); a pose tracked from a seed that turned
// more than maxSeedTurn away from it counts as a failed level 0, as does a
// pose whose plane normal turned more than maxFrameTurn from the last
// frame's (both are the mirrored pose that a target seen small or only in
// part also fits). Each level-0 update also tries that mirrored pose
// (preferBetterMirror).
// catchUp() first carries such a seed over the stored frames since it was
// made. A target whose level 0 fails is lost for the frame: identity pose,
// cleared results and the nominal RMSE maxRmseInPixel / fx. A pyramid with
// fewer than topLevel + 1 levels (or fewer than the predictor reads) leaves
// the target lost for that frame. Nothing throws; messages are composed,
// not written. Not thread-safe: the owner's thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "ZEBSDK/ObjectTracker/Tracker/ImageMotionPredictor.h"
#include "ZEBSDK/ObjectTracker/Tracker/PastFrame.h"
#include "ZEBSDK/ObjectTracker/Tracker/Patch8x8Matcher.h"
#include "ZEBSDK/ObjectTracker/Tracker/TargetRuntimeData.h"
#include "ZEBSDK/Records/NodeData.h"
#include "ZEBVision/Geometry/SE3.h"

namespace ZEBSDK {

struct ImageTargetTrackableData;

struct ImageTrackerSettings {
  static constexpr int kLevels = 5;
  std::int8_t topLevel = 2;
  std::int8_t coarseLevel = 2;
  std::array<std::int8_t, kLevels> nccSearchRange{3, 5, 5, 5, 0};  // < 0 searches radius 0
  std::array<std::int32_t, kLevels> maxPointsToTrack{200, 50, 50, 50, 0};
  std::array<std::int32_t, kLevels> minInliersForGoodTrack{50, 20, 20, 20, 0};
  double nccMinThreshold = 0.75;
  double maxRmseInPixel = 3.0;
  std::uint8_t candidateFactor = 3;
  bool useLensDistortionLookup = false;
  double minPatchVariance = 100.0;
  bool motionPredictionEnabled = true;
  std::uint8_t coarseCandidateFactor = 2;
  double earlyStopFraction = 0.2;
  // Largest turn (radians) from a seed to the pose tracked from it.
  double maxSeedTurn = 0.35;
  // Largest turn (radians) of the target plane's normal from one tracked
  // frame to the next.
  double maxFrameTurn = 0.35;
};

// What the node reads per target after track().
struct ImageTrackerRuntime {
  std::string name;
  TaggedId frameId = TaggedId::none();  // the last frame it worked on
  bool tracked = false;
  ZEBVision::SE3<double> pose;
  std::uint64_t inliers = 0;
  double rmse = 0.0;
  SharedTrackedPoints points;  // the keypoint states of that frame
  TaggedId seedFrameId = TaggedId::none();
  ZEBVision::SE3<double> seedPose;
};

class ImageTargetTrackerImpl {
 public:
  using Camera = CameraModel;
  using SE3d = ZEBVision::SE3<double>;

  explicit ImageTargetTrackerImpl(std::shared_ptr<CameraModel> camera);
  virtual ~ImageTargetTrackerImpl();

  ImageTrackerSettings& settings() { return mSettings; }
  const ImageTrackerSettings& settings() const { return mSettings; }

  // A null target is refused (message only). A second target of a known name
  // keeps the first record (its name is registered with the predictor again).
  virtual void addTarget(const std::shared_ptr<ImageTargetTrackableData>& target);
  // Level cameras and matcher radii from the settings current at the call.
  virtual void initialize(double scaleFactor);
  // Ignored for a name without runtime data.
  virtual void setTargetPose(const std::string& name, const TaggedId& frameId,
                             const ZEBVision::SE3<double>& pose);
  // Tracks the targets named in `names` (only the keys are read); the others
  // lose their results.
  virtual void track(const std::shared_ptr<ZEBVision::GrayImagePyramid>& pyramid,
                     const TaggedId& frameId, const std::unordered_map<std::string, bool>& names);
  void track(const ZEBVision::GrayImagePyramid& pyramid, const TaggedId& frameId,
             const std::unordered_map<std::string, bool>& names);
  // Carries the seed of a target that is not tracked over `frames` (oldest
  // first; frames before the seed's are passed over): the target is tracked
  // on each from the seed, and every frame it is found on becomes its seed.
  // Called before track() on the current frame, which then goes on from the
  // last frame found, so that a detection landing frames after the frame it
  // was made on is followed through the motion since rather than searched
  // for around a position the target has left.
  virtual void catchUp(
      const std::string& name,
      const std::vector<PastFrame<std::shared_ptr<const ZEBVision::GrayImagePyramid>>>& frames);

  const ImageTrackerRuntime* findRuntime(const std::string& name) const;
  TargetRuntimeData* runtimeData(const std::string& name);
  double scaleFactor() const { return mScaleFactor; }
  const Camera& levelCamera(int level) const {
    return mLevelCameras[static_cast<std::size_t>(level)];
  }
  const Patch8x8Matcher& matcher(int level) const {
    return mMatchers[static_cast<std::size_t>(level)];
  }
  ImageMotionPredictor* motionPredictor() { return mMotionPredictor.get(); }
  // Keypoint states carried into the next track() (consumed by its first
  // tracked target).
  TrackedPointTable pendingKeypointStates;

  // One level step: match keypoints from `pose`, refine it; true when the
  // level is tracked (then `pose` is refined, else unchanged).
  bool trackLevel(TargetRuntimeData& runtime, int level, const Camera& camera,
                  const ZEBVision::GrayImage& image, int searchRange, SE3d& pose);
  // The matched position (x, y) and score, or (-1, -1, -1).
  std::array<double, 3> findCorrespondence(TargetRuntimeData& runtime, const Camera& camera,
                                           const ZEBVision::GrayImage& image, std::uint64_t id,
                                           const Eigen::Vector2d& projected, const SE3d& pose,
                                           int level);
  // Steps of the warp from the frame's level pixels to target pixels; false
  // for a warp that is not finite or mirrors (determinant <= 0).
  bool computePatchWarp(const ImageTargetTrackableData& target, const Camera& camera,
                        std::uint64_t id, const Eigen::Vector2d& projected, const SE3d& pose,
                        PatchWarp& warp, double& determinant) const;
  // A plane seen small fits a second pose nearly as well (its normal
  // mirrored about the line of sight); after a level-0 update the other one
  // is refined from the same matches and kept when it explains them clearly
  // better, or about as well and its normal is nearer the last frame's (or
  // the seed's).
  void preferBetterMirror(TargetRuntimeData& runtime, const std::vector<std::uint64_t>& matchedIds,
                          const std::vector<Eigen::Vector2d>& matchedPoints, SE3d& pose);
  bool updatePose(TargetRuntimeData& runtime, const std::vector<std::uint64_t>& matchedIds,
                  const std::vector<Eigen::Vector2d>& matchedPoints, int level, SE3d& pose);

 protected:
  // One target on one frame: the body of track().
  void trackTarget(TargetRuntimeData& runtime, const ZEBVision::GrayImagePyramid& pyramid,
                   const TaggedId& frameId);
  bool estimateInitialPose(const ZEBVision::GrayImagePyramid& pyramid, const TaggedId& frameId,
                           TargetRuntimeData& runtime, SE3d& pose);
  // Matches on `level` through a matcher of `radius` until the level is done.
  void useWideSearch(int level, int radius);
  bool seedVerified(const TargetRuntimeData& runtime, const SE3d& pose) const;
  void publish(const TargetRuntimeData& runtime);

  std::shared_ptr<CameraModel> mCamera;
  ImageTrackerSettings mSettings;
  std::unordered_map<std::string, std::unique_ptr<TargetRuntimeData>> mRuntimeTable;
  std::vector<std::string> mOrder;  // names in the order they were added
  std::unordered_map<std::string, ImageTrackerRuntime> mRuntime;
  std::unordered_map<std::string, std::shared_ptr<ImageTargetTrackableData>> mTargets;
  std::array<Camera, 5> mLevelCameras;
  alignas(32) Patch8x8 mTemplateBuffer{};
  std::array<Patch8x8Matcher, 5> mMatchers;
  // At most this many frames of a seed's age widen its search.
  static constexpr std::int64_t kMaxSeedWidening = 3;
  Patch8x8Matcher mWideMatcher;
  // The pose the current track continues: the last frame's or the seed.
  SE3d mReference;
  int mWideLevel = -1;
  std::unique_ptr<ImageMotionPredictor> mMotionPredictor;
  double mScaleFactor = 0.0;
  std::string mLastMessage;
};

}  // namespace ZEBSDK
