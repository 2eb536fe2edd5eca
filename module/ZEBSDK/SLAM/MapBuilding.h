#pragma once
// Building a map's first keyframe from known 3D points, checking a map by
// reprojection, and the keyframe index that relocalisation searches.
//
// createAndAddFromKnownPoints: adds a keyframe with the frame's pyramid and
// the given pose (target to camera) under the id after the map's last
// keyframe id, then a map point (a known point) and its observation for
// every point in front of the camera that projects into the image. Returns
// the new keyframe's id, or none when the frame has no pyramid or the
// creator no camera. This build detects no corners: the keyframe gets no
// keypoints. The creator's map lock is not taken for the first keyframe.
// verifyMapByReprojection: every observation's point, moved into its
// keyframe and normalised, against the observed normalised position; fails
// at the first error above the threshold (reports that error, else the
// largest seen).
// addKeyframeToIndex: false for a keyframe already indexed.

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ZEBSDK/Records/NodeData.h"
#include "ZEBSDK/Records/SLAMMap.h"

namespace ZEBSDK::SLAM {

struct KnownPoint {
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  std::vector<Descriptor> descriptors;
};

// One input frame of the SLAM framework.
struct SLAMFrameData {
  TaggedId frameId = TaggedId::none();
  std::shared_ptr<ZEBVision::GrayImagePyramid> pyramid;
  ZEBVision::SE3<double> pose;
  std::vector<KnownPoint> knownPoints;
};

struct KeyframeIndex {
  std::unordered_set<TaggedId> keyframes;
  std::size_t descriptorCount = 0;
};

class KeyframeCreator {
 public:
  KeyframeCreator(std::shared_ptr<CameraModel> camera, std::mutex* mapLock)
      : mCamera(std::move(camera)), mMapLock(mapLock) {}

  const std::shared_ptr<CameraModel>& camera() const { return mCamera; }
  std::mutex* mapLock() const { return mMapLock; }

 private:
  std::shared_ptr<CameraModel> mCamera;
  std::mutex* mMapLock = nullptr;
};

TaggedId createAndAddFromKnownPoints(KeyframeCreator& creator, Map& map,
                                     const SLAMFrameData& frame,
                                     const ZEBVision::SE3<double>& pose,
                                     const std::vector<KnownPoint>& points);

std::pair<bool, double> verifyMapByReprojection(const Map& map, double threshold);

bool addKeyframeToIndex(KeyframeIndex& index, const Keyframe& keyframe);

}  // namespace ZEBSDK::SLAM
