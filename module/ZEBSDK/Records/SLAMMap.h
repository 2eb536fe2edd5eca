#pragma once
// The SLAM map data model: keyframes, map points and observations keyed by
// TaggedId, the tables that link them, the last id issued of each kind and a
// version raised with every new keyframe and every bundle adjustment.
//
// Map-target files carry it, so it sits below the pipeline. The map issues
// its own ids: each kind has its own counter, so the first keyframe, map
// point and observation of a new map are all {1, 0}. Insertions never
// replace a record already stored under an id; insertObservation updates the
// link tables even then. The link-table lookups create nothing: an absent key
// gives a reference to one of the empty containers below, which callers can
// iterate. find* return null for an absent id.
//
// Copy assignment makes this map equal to the source (every table, the id
// counters and the version); keyframes' image pyramids stay shared and
// keyframe inverses are recomputed from the poses.
//
// No lock of its own: the SLAM frame state's map mutex guards every change
// and every read off the changing thread; only mMapVersion may be read
// without it. Nothing here throws except std::bad_alloc.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <Eigen/Core>

#include "ZEBSDK/Records/TaggedId.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBSDK::SLAM {

using Descriptor = std::array<std::uint8_t, 32>;

// The shape of every keyframe's pyramid: the SLAM tracker's, 4 levels each
// half the size of the one before (a keyframe's pyramid is the frame's).
inline constexpr std::uint8_t kKeyframePyramidLevels = 4;
inline constexpr double kKeyframePyramidScale = 0.5;
using IdSet = std::unordered_set<TaggedId>;
using IdToId = std::unordered_map<TaggedId, TaggedId>;

struct alignas(32) Keyframe {
  struct alignas(16) Keypoint {
    Eigen::Vector2d mPosition = Eigen::Vector2d::Zero();  // full-resolution pixels
    double mScore = 0.0;
    std::uint8_t mFromKnownPoint = 0;
    std::vector<Descriptor> mDescriptors;
  };

  Keyframe() = default;
  Keyframe(const TaggedId& id, const ZEBVision::SE3<double>& pose,
           std::shared_ptr<ZEBVision::GrayImagePyramid> pyramid)
      : mId(id), mPose(pose), mInversePose(pose.inverse()), mImagePyramid(std::move(pyramid)) {}

  // The inverse is derived, never set on its own.
  void setPose(const ZEBVision::SE3<double>& pose) {
    mPose = pose;
    mInversePose = pose.inverse();
  }

  TaggedId mId = TaggedId::none();
  ZEBVision::SE3<double> mPose;         // map -> camera
  ZEBVision::SE3<double> mInversePose;  // camera -> map; translation is the camera centre
  std::shared_ptr<ZEBVision::GrayImagePyramid> mImagePyramid;
  std::vector<Keypoint> mKeypoints;  // position in the vector = keypoint index
};

struct MapPoint {
  TaggedId mId = TaggedId::none();
  Eigen::Vector3d mPosition = Eigen::Vector3d::Zero();
  std::uint8_t mFixed = 0;  // known in advance (from a target): refinement leaves it
  std::uint8_t mExtraFlag = 0;
  TaggedId mReferenceKeyframeId = TaggedId::none();
  TaggedId mReferenceObservationId = TaggedId::none();
};

struct alignas(16) Observation {
  TaggedId mId = TaggedId::none();
  TaggedId mMapPointId = TaggedId::none();
  TaggedId mKeyframeId = TaggedId::none();
  Eigen::Vector2d mPixel = Eigen::Vector2d::Zero();       // distorted, full resolution
  Eigen::Vector2d mNormalized = Eigen::Vector2d::Zero();  // undistorted x/z, y/z
  std::uint8_t mExtraByte = 0;
  std::vector<Descriptor> mDescriptors;
};

// What the lookups return for absent keys; never modified.
namespace {
const IdSet emptyDefaultMapA;
const IdToId emptyDefaultMapB;
const IdSet emptyDefaultMapC;
}  // namespace

class Map {
 public:
  Map() = default;
  Map(const Map& other);
  Map& operator=(const Map& other);
  ~Map() = default;

  TaggedId nextMapPointId() { return next(mLastMapPointId); }
  TaggedId nextKeyframeId() { return next(mLastKeyframeId); }
  TaggedId nextObservationId() { return next(mLastObservationId); }

  // The version is left alone; the mapper raises it.
  TaggedId insertKeyframe(const ZEBVision::SE3<double>& pose,
                          std::shared_ptr<ZEBVision::GrayImagePyramid> pyramid);
  // Reference ids start as none; the creator sets them.
  TaggedId insertMapPoint(const Eigen::Vector3d& position, bool fixed);
  // The caller stores the descriptors in the observation afterwards. The
  // keyframe -> observation link keeps the first observation of a point per
  // keyframe.
  TaggedId insertObservation(const TaggedId& keyframeId, const TaggedId& mapPointId,
                             const Eigen::Vector2d& pixel, const Eigen::Vector2d& normalized);

  // Finds the keyframe or stores a default one (id none, identity poses)
  // under `id`.
  Keyframe& keyframe(const TaggedId& id) { return mKeyframes[id]; }

  Keyframe* findKeyframe(const TaggedId& id);
  const Keyframe* findKeyframe(const TaggedId& id) const;
  MapPoint* findMapPoint(const TaggedId& id);
  const MapPoint* findMapPoint(const TaggedId& id) const;
  Observation* findObservation(const TaggedId& id);
  const Observation* findObservation(const TaggedId& id) const;

  const IdSet& observationsOfKeyframe(const TaggedId& keyframeId) const;
  const IdToId& observationsOfMapPoint(const TaggedId& mapPointId) const;
  const IdSet& mapPointsOfKeyframe(const TaggedId& keyframeId) const;

  bool mActive = true;  // only active maps are tracked; not stored in map files
  std::string mName;
  std::unordered_map<TaggedId, Keyframe> mKeyframes;
  std::unordered_map<TaggedId, MapPoint> mMapPoints;
  std::unordered_map<TaggedId, Observation> mObservations;
  std::unordered_map<TaggedId, IdToId> mMapPointObservations;  // point -> keyframe -> observation
  std::unordered_map<TaggedId, IdSet> mKeyframeObservations;
  std::unordered_map<TaggedId, IdSet> mKeyframeMapPoints;
  TaggedId mLastMapPointId{0, 0};
  TaggedId mLastKeyframeId{0, 0};
  TaggedId mLastObservationId{0, 0};
  std::atomic<std::int64_t> mMapVersion{0};

 private:
  static TaggedId next(TaggedId& last) {
    ++last.value;
    return last;
  }
};

}  // namespace ZEBSDK::SLAM
