#pragma once
// Growing a SLAM map keyframe by keyframe.
//
// A KeyframeCreator is given the map it works on with every call and holds
// no map itself. It detects the corners that become a new keyframe's
// keypoints, records in a new keyframe the map points it sees (the tracker's
// inliers and a few map points of its neighbours found by patch search),
// and turns unobserved corners into new map points by matching them in up to
// two neighbour keyframes and triangulating. createAndAddFromKnownPoints
// makes a map's first keyframe from 3D points known in advance (an image
// target's), as fixed map points.
//
// Threads: one creator serves one thread at a time. Map changes made by
// createFromFrame, addObservation and addNewMapPointsFast happen under the
// map mutex given at construction; their searches read the map without it,
// so the calling thread must be the map's only writer (the mapper's).
// createAndAddFromKnownPoints and detectCorners take no lock: the first
// keyframe goes into a map nobody else sees yet. busy() may be read from any
// thread. The corner extractor runs OpenMP threads of its own, joined before
// detectCorners returns.
//
// Failures are quiet: operations add what they can (possibly nothing) and
// return the ids they added. Nothing throws except std::bad_alloc.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ZEBSDK/ObjectTracker/Tracker/Patch8x8Matcher.h"
#include "ZEBSDK/Records/NodeData.h"
#include "ZEBSDK/Records/SLAMMap.h"
#include "ZEBSDK/Records/TaggedId.h"
#include "ZEBSDK/SLAM/Common/MapHelper.h"
#include "ZEBSDK/SLAM/Common/SLAMFrameState.h"
#include "ZEBSDK/SLAM/Common/TrackResult.h"
#include "ZEBVision/Feature/MultiScaleCornerExtractor.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBSDK::SLAM {

// A 3D point known in advance, in map coordinates, with its descriptors.
struct KnownPoint {
  Eigen::Vector3d mPosition = Eigen::Vector3d::Zero();
  std::vector<Descriptor> mDescriptors;
};

class KeyframeCreator {
 public:
  using Corner = ZEBVision::MultiScaleCornerExtractor::Corner;

  // `camera` is the full-resolution camera of every frame handed to this
  // creator; `mapMutex` guards the maps it changes. Both must outlive it.
  KeyframeCreator(std::shared_ptr<const CameraModel> camera, std::mutex* mapMutex);
  KeyframeCreator(const KeyframeCreator&) = delete;
  KeyframeCreator& operator=(const KeyframeCreator&) = delete;

  // Corners of level 0 (2 levels, the pyramid's scale factor), valid until
  // the next call. The extractor is laid out for the first frame's size and
  // again whenever the size changes. Empty when the pyramid has no level 0
  // or extraction fails.
  const std::vector<Corner>& detectCorners(const ZEBVision::GrayImagePyramid& pyramid);

  // Records in `keyframe` (already in `map`) the map points it sees: the
  // inliers of `tracked` and matches of up to mMaxNeighborKeyframes map
  // points of its neighbour keyframes. An observation needs a descriptor at
  // its rounded pixel (18 pixels from the border). Refreshes the observed
  // mask from the observations added. Returns their ids in the order added;
  // empty (mask untouched) for a map without map points.
  std::vector<TaggedId> addObservation(Map& map, Keyframe& keyframe, const TrackResult& tracked);

  // Inserts the keyframe of `frame` at `pose` (map -> camera) with its
  // corners as keypoints, then, for each known point in front of the camera
  // whose rounded pixel is inside level 0, a fixed map point, its
  // observation (the point's descriptors) and a keypoint (score 1). Returns
  // the keyframe id; none, with nothing inserted, when the frame has no
  // pyramid or the creator no camera.
  TaggedId createAndAddFromKnownPoints(Map& map, const SLAMFrameData& frame,
                                       const ZEBVision::SE3<double>& pose,
                                       const std::vector<KnownPoint>& points);

  // Level 0 of the keyframe in colour with its keypoints (cyan) and its
  // observations (red) as crosses. Debug view.
  ZEBVision::RGBImage drawKeyframe(const Map& map, const Keyframe& keyframe) const;

  // The keyframe step for a frame tracked in `map`: a keyframe at the
  // tracked pose with its corners, observations of existing map points and
  // new map points. The keyframe and its keypoints are inserted under the
  // map mutex. Always true; busy() is true meanwhile. The map's version is
  // left to the caller.
  bool createFromFrame(Map& map, const SLAMFrameData& frame, const TrackResult& tracked);

  // New map points from the keypoints of `keyframe` off the observed mask
  // (at most mMaxNewPointCandidates, picked evenly over the keypoint list),
  // each searched at the keyframe's median observed depth (clamped to
  // 0.3-1.5) in its nearest two other neighbours until one matches,
  // triangulated, kept when the mean reprojection error is at most 2 pixels
  // and a descriptor exists at the match. Each gets an observation in
  // `keyframe` (its reference, the corner's descriptors) and one in the
  // neighbour. Nothing without another neighbour or without a mask. Ids in
  // insertion order.
  std::vector<TaggedId> addNewMapPointsFast(Map& map, Keyframe& keyframe);

  bool busy() const { return mBusy.load(); }
  const ZEBVision::MultiScaleCornerExtractor* cornerExtractor() const {
    return mCornerExtractor.get();
  }
  // The last message composed for the SDK log.
  const std::string& lastMessage() const { return mLastMessage; }

  // 255 in the 3 x 3 pixels around each observation of the newest keyframe,
  // at the resolution of its pyramid level 1.
  ZEBVision::Image<ZEBVision::Pixel<unsigned char, 1>> mObservedMask;
  TriangulationSettings mTriangulationSettings;
  std::uint64_t mExpectedCorners = 2000;
  std::uint8_t mMinCornerDistance = 5;
  std::int32_t mGridColumns = 3;
  std::int32_t mGridRows = 2;
  std::uint8_t mSpareByte1 = 5;
  std::uint8_t mSpareByte2 = 1;
  // Neighbour keyframes kept in addObservation and map points taken from
  // them; 0 keeps every neighbour and takes no map point.
  std::uint8_t mMaxNeighborKeyframes = 3;
  std::uint64_t mSpareCount1 = 500;
  std::uint64_t mSpareCount2 = 80;
  double mSpareValue = 625.0;
  double mNeighborAngle = 90.0;    // degrees
  double mNeighborDistance = 0.5;  // map units
  std::uint64_t mMaxNewPointCandidates = 200;
  std::uint8_t mMinNeighborKeyframes = 2;  // the keyframe itself included

 private:
  void refreshObservedMask(const Map& map, const Keyframe& keyframe,
                           const std::vector<TaggedId>& observations);
  // The rounded pixel's descriptor on level 0 of `keyframe`.
  bool descriptorAt(const Keyframe& keyframe, const Eigen::Vector2d& pixel,
                    Descriptor& descriptor) const;

  std::unique_ptr<ZEBVision::MultiScaleCornerExtractor> mCornerExtractor;
  ZEBVision::ImageSize mGridSize;  // frame size the extractor is laid out for
  std::unique_ptr<Patch8x8Matcher> mMatcher;
  std::shared_ptr<const CameraModel> mCamera;
  std::mutex* mMapMutex = nullptr;
  std::atomic<bool> mBusy{false};
  // Pattern of the per-observation descriptors (no rotated-pattern cache).
  std::unique_ptr<ZEBVision::DescriptorPatternTable> mPatternTable;
  std::vector<Corner> mNoCorners;
  std::string mLastMessage;
};

}  // namespace ZEBSDK::SLAM
