#pragma once
// Read-only helpers over one SLAM map, shared by the map-point tracker and
// the keyframe creator.
//
// findNeighborKeyframes: keyframes whose viewing axis is within the angle of
// the pose's (an axis pointing the opposite way counts as aligned) and whose
// camera centre is strictly closer than the distance; nearest first, no
// limit. findNeighborMapPoints: the points seen by the keyframes, the first
// keyframes' first, at most maxCount. extractTrackDataFromMap: holds `mutex`
// for the neighbour search and the copy, and copies each neighbour's points
// with their reference keyframe's pose, pyramid (shared) and reference pixel;
// the count is tested between keyframes only, so the table may exceed it by
// one keyframe's points. verifyMapByReprojection: every observation must
// reproject within `threshold` (normalised units) of its measurement; gives
// the last error tested (threshold when none); false for a map without
// keyframes and for an error that is not a number. isMapInitialized: at
// least 2 keyframes and more than 100 points.
//
// Links naming records the map lacks are passed over. Only
// extractTrackDataFromMap locks; callers of the others hold what the map's
// writers require. The returned tables share pyramids with the map, nothing
// else.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "ZEBSDK/Records/SLAMMap.h"
#include "ZEBSDK/Records/TaggedId.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBSDK::SLAM {

// One map point as the tracker needs it, with what it looked like when made.
struct alignas(32) TrackData {
  MapPoint mMapPoint;
  Eigen::Vector2d mReferencePixel = Eigen::Vector2d::Zero();
  ZEBVision::SE3<double> mReferencePose;  // reference keyframe, map -> camera
  std::shared_ptr<ZEBVision::GrayImagePyramid> mReferencePyramid;
};

using TrackDataTable = std::unordered_map<TaggedId, TrackData>;

// Third column of the rotation of `inverseRotation` (camera -> map), used
// as stored.
Eigen::Vector3d viewingAxis(const Eigen::Quaterniond& inverseRotation);

std::vector<TaggedId> findNeighborKeyframes(const Map& map, const ZEBVision::SE3<double>& pose,
                                            double maximumAngleDegrees, double maximumDistance);

std::unordered_set<TaggedId> findNeighborMapPoints(const Map& map,
                                                   const std::vector<TaggedId>& keyframeIds,
                                                   std::uint64_t maximumCount);

TrackDataTable extractTrackDataFromMap(const Map& map, std::mutex& mutex,
                                       const ZEBVision::SE3<double>& pose,
                                       std::uint64_t maximumCount, double maximumAngleDegrees,
                                       double maximumDistance);

std::pair<bool, double> verifyMapByReprojection(const Map& map, double threshold);

bool isMapInitialized(const Map& map);

}  // namespace ZEBSDK::SLAM
