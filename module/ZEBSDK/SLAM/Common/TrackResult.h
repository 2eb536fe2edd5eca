#pragma once
// What tracking one map in one frame gives: the refined pose, the level-0
// correspondences with their inlier flags, the inlier count and error sum.
// Plain values; the SLAM frame state keeps copies per frame.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ZEBSDK/Records/SLAMMap.h"
#include "ZEBSDK/Records/TaggedId.h"
#include "ZEBVision/Geometry/SE3.h"

namespace ZEBSDK::SLAM {

struct MapPointCorrespondence {
  MapPoint mMapPoint;
  Eigen::Vector2d mPixel = Eigen::Vector2d::Zero();       // integer pixel of the tracked level
  Eigen::Vector2d mNormalized = Eigen::Vector2d::Zero();  // set by the pose update
  std::uint8_t mInlier = 0;
  double mScore = 0.0;
  // Squared normalised reprojection error after the pose update.
  double mError = std::numeric_limits<double>::max();
};

struct TrackResult {
  std::string mName;
  TaggedId mFrameId = TaggedId::none();
  ZEBVision::SE3<double> mPose;  // map -> camera
  std::vector<MapPointCorrespondence> mCorrespondences;
  double mErrorSum = 0.0;
  std::uint64_t mNumInliers = 0;
  bool mSuccess = false;
};

}  // namespace ZEBSDK::SLAM
