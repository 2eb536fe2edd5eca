#pragma once
// The SLAM map data model: keyframes, map points and observations keyed by
// TaggedId, the tables that link them, the last id issued of each kind and a
// version raised with every new keyframe and every bundle adjustment.
//
// Map-target files carry it, so it sits below the pipeline. Copy assignment
// is a deep copy of every table, the id generators and the version (the image
// pyramids of keyframes stay shared). The map has no lock of its own: the
// SLAM state's map-table mutex guards it; only mMapVersion may be read
// without that mutex.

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

struct Keyframe {
  struct Keypoint {
    Eigen::Vector2d mPosition = Eigen::Vector2d::Zero();
    double mScore = 0.0;
    std::uint8_t mFlag = 0;
    std::vector<Descriptor> mDescriptors;
  };

  Keyframe() = default;
  Keyframe(const TaggedId& id, const ZEBVision::SE3<double>& pose,
           std::shared_ptr<ZEBVision::GrayImagePyramid> pyramid)
      : mId(id), mPose(pose), mInversePose(pose.inverse()), mImagePyramid(std::move(pyramid)) {}

  TaggedId mId = TaggedId::none();
  ZEBVision::SE3<double> mPose;
  ZEBVision::SE3<double> mInversePose;
  std::shared_ptr<ZEBVision::GrayImagePyramid> mImagePyramid;
  std::vector<Keypoint> mKeypoints;
};

struct MapPoint {
  TaggedId mId = TaggedId::none();
  Eigen::Vector3d mPosition = Eigen::Vector3d::Zero();
  std::uint8_t mKnownPoint = 0;
  std::uint8_t mFlag = 0;
  TaggedId mAuxiliaryId1 = TaggedId::none();
  TaggedId mAuxiliaryId2 = TaggedId::none();
};

struct Observation {
  TaggedId mId = TaggedId::none();
  TaggedId mMapPointId = TaggedId::none();
  TaggedId mKeyframeId = TaggedId::none();
  Eigen::Vector2d mImagePosition = Eigen::Vector2d::Zero();
  Eigen::Vector2d mNormalizedPosition = Eigen::Vector2d::Zero();
  std::uint8_t mFlag = 0;
  std::vector<Descriptor> mDescriptors;
};

class Map {
 public:
  Map() = default;
  Map(const Map& other);
  Map& operator=(const Map& other);
  ~Map() = default;

  std::uint8_t mFlag = 1;
  std::string mName;
  std::unordered_map<TaggedId, Keyframe> mKeyframes;
  std::unordered_map<TaggedId, MapPoint> mMapPoints;
  std::unordered_map<TaggedId, Observation> mObservations;
  std::unordered_map<TaggedId, std::unordered_map<TaggedId, TaggedId>> mMapPointObservations;
  std::unordered_map<TaggedId, std::unordered_set<TaggedId>> mKeyframeObservations;
  std::unordered_map<TaggedId, std::unordered_set<TaggedId>> mKeyframeMapPoints;
  TaggedId mLastMapPointId{0, 0};
  TaggedId mLastKeyframeId{0, 0};
  TaggedId mLastObservationId{0, 0};
  std::atomic<std::int64_t> mMapVersion{0};
};

}  // namespace ZEBSDK::SLAM
