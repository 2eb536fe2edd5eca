#pragma once
// Regains the camera pose against a SLAM map while the tracker has lost it.
//
// Each process() call while the frame state's mTracked is false makes one
// attempt on the newest input frame:
//   1. corners with 256-bit descriptors on mPyramidLevels levels of the
//      frame (a 2 x 2 grid, mExpectedCorners, mMinCornerDistance apart);
//   2. a vote of their descriptors in the keyframe index (pairs closer than
//      mMaxDescriptorDistance); the first record of the score-sorted list is
//      the starting best and only strictly more votes replace it;
//   3. the chosen keyframe id in the first map, by name, that holds it; its
//      observations (map point id, descriptors, point position) are copied;
//   4. brute-force matching of every corner against every copied
//      observation (see matchObservations);
//   5. with at least mMinMatches matches, PnP in RANSAC (3.5 px at the
//      camera's fx, at most 300 iterations, refined on the inliers);
//   6. the pose is kept only when at least mMinInliers of its inliers lie
//      in front of the camera. RANSAC calls five inliers a pose, and the
//      loose matching of step 4 pairs most corners with something: on a
//      view the map does not cover, 5 to 20 of some 600 matches agree by
//      chance with poses tens of centimetres and degrees off, while a view
//      the map covers gives 50 or more.
// A pose found is stored as a TrackResult (map to camera, mSuccess false,
// no correspondences) in mRelocalizationResults under the id of the frame
// that was processed; the smallest id goes when 5 are stored, and an entry
// already under that id stays. No failure changes the frame state, a map or
// the index; lastMessage() says why an attempt ended.
//
// Locks: mInputFramesMutex for the frame copy; mMapMutex for the emptiness
// test of the index and from the index query to the end of the copy in
// step 3 (so the keyframe creator and bundle adjustment never show a
// half-written map); matching and RANSAC run without it; then briefly
// mRelocalizationResultsMutex. The node never writes a map.
//
// process() never throws: every exception is caught and logged, since it
// runs on the node's own thread when "Config.Relocalizer.RunOnBackground"
// is set. The frame state pointer must be set before initialize(); the
// camera (mCamera) is read at initialize() and at every attempt.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ZEBSDK/Graph/ProcessNode.h"
#include "ZEBSDK/Records/SLAMMap.h"
#include "ZEBSDK/Records/TaggedId.h"
#include "ZEBSDK/SLAM/Common/KeyframeIndex.h"
#include "ZEBSDK/SLAM/Common/SLAMFrameState.h"
#include "ZEBSDK/SLAM/SLAMNodeParameters.h"
#include "ZEBVision/Feature/BinarySearchTree/types/binary_tree.h"
#include "ZEBVision/Feature/MultiScaleCornerExtractor.h"
#include "ZEBVision/Geometry/PnPEstimator.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBSDK::SLAM {

using KeyframeVote = srrg_hbst::KeyframeVote;

// One query keypoint that found an observation of the chosen keyframe.
struct RelocalizationMatch {
  std::uint64_t mKeypointIndex = 0;
  std::uint64_t mEntryIndex = 0;  // into the observation entries
  std::uint64_t mDistance = 0;    // Hamming
};

// One observation of the chosen keyframe, copied out of the map.
struct RelocalizationEntry {
  TaggedId mMapPointId = TaggedId::none();
  std::vector<Descriptor> mDescriptors;
  bool mHasPoint = false;  // the map held the point when it was copied
  Eigen::Vector3d mPosition = Eigen::Vector3d::Zero();
};

class RelocalizerNode : public ProcessNode<SLAMFrameState> {
 public:
  static constexpr const char* kName = "SLAM Relocalizer Node";
  // A keypoint and an observation match when one of their descriptor pairs
  // is at most this far apart.
  static constexpr std::uint32_t kMaxMatchDistance = 79;

  // Grid corner detection: the extractor is set up on the first run and
  // its grid laid out for that frame's level-0 size, which later frames
  // keep. run() gives the corners of the pyramid's level-0 image on
  // `levels` levels at the pyramid's own scale factor, or an empty list
  // when the extraction fails. The list stays valid until the next run.
  class CornerDetector {
   public:
    CornerDetector(std::uint64_t expectedCorners, std::int32_t gridColumns, std::int32_t gridRows,
                   std::uint8_t minCornerDistance);
    const std::vector<ZEBVision::MultiScaleCornerExtractor::Corner>& run(
        const ZEBVision::GrayImagePyramid& pyramid, std::uint8_t levels);

    std::unique_ptr<ZEBVision::MultiScaleCornerExtractor> mExtractor;

   private:
    bool mGridReady = false;
    std::vector<ZEBVision::MultiScaleCornerExtractor::Corner> mNone;
  };

  RelocalizerNode(const std::string& name, bool runOnBackground,
                  const SLAMNodeParameters& parameters);
  ~RelocalizerNode() override;

  // Sets the RANSAC threshold from the camera's fx (left at its
  // constructed value without a camera), the iteration cap and refinement.
  void initialize();
  void process() override;
  bool checkPrecondition() override { return true; }

  // One attempt; see the top of this file. Exceptions propagate.
  void relocalizeByCoarseToFineMethod(std::map<std::string, std::shared_ptr<Map>>& maps);
  // Steps 2 to 5 of an attempt for keypoints detected in frame `frameId`;
  // true when a pose was found (and stored unless that frame has a result).
  bool relocalizeFromKeypoints(std::map<std::string, std::shared_ptr<Map>>& maps,
                               const TaggedId& frameId,
                               const std::vector<Keyframe::Keypoint>& keypoints);

  // Number of `inliers` (indices into `points`) that `pose` puts in front
  // of the camera: a point behind it can still reproject onto its corner.
  static std::size_t inliersInFront(const ZEBVision::SE3d& pose,
                                    const std::vector<Eigen::Vector3d>& points,
                                    const std::vector<std::size_t>& inliers);
  // Votes of every indexed keyframe for the keypoints' descriptors (pairs
  // closer than maxDistance), highest score first. Caller holds mMapMutex.
  static std::vector<KeyframeVote> queryKeyframeIndex(
      const KeyframeIndex& index, const std::vector<Keyframe::Keypoint>& keypoints,
      std::uint8_t maxDistance);
  // Position in `votes` of the first record with the most votes; 0 for an
  // empty list.
  static std::size_t chooseKeyframe(const std::vector<KeyframeVote>& votes);
  // For each keypoint in order: each entry's distance is that of the first
  // descriptor pair (keypoint's descriptors outer, entry's inner) within
  // kMaxMatchDistance; the closest entry wins, the earlier one on a tie.
  // At most one match per keypoint; entries may be matched many times.
  static std::vector<RelocalizationMatch> matchObservations(
      const std::vector<Keyframe::Keypoint>& keypoints,
      const std::vector<RelocalizationEntry>& entries);
  // Hamming distances from `a` to the n descriptors at b, into out[0, n).
  static void hammingDistances(const Descriptor& a, const Descriptor* b, std::size_t n,
                               std::uint16_t* out);

  // Why the last attempt ended; read on the thread that runs process().
  const std::string& lastMessage() const { return mLastMessage; }

  SLAMNodeParameters mParameters;
  std::uint64_t mExpectedCorners = 1000;
  std::uint8_t mPyramidLevels = 2;
  std::uint8_t mMinCornerDistance = 5;
  std::uint8_t mMaxDescriptorDistance = 65;
  std::int32_t mGridColumns = 2;
  std::int32_t mGridRows = 2;
  std::uint64_t mMinMatches = 40;
  std::uint64_t mMinInliers = 30;  // step 6
  double mInlierThresholdPixel = 3.5;
  std::uint64_t mRansacMaxIterations = 300;
  bool mRefinePose = true;
  ZEBVision::PnPRansac mPnPRansac;
  std::unique_ptr<CornerDetector> mCornerDetector;

 private:
  std::string mLastMessage;
};

}  // namespace ZEBSDK::SLAM
