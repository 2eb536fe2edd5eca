#pragma once
// Helpers over one SLAM map, shared by the map-point tracker and the
// keyframe creator, and the point triangulation and refinement they use.
// Only refineMapPoint changes the map.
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
// triangulatePoint and refinePoint estimate a point from normalised
// undistorted measurements (what a camera at a pose map -> camera sees at
// (x/z, y/z)); refineMapPoint re-estimates a stored map point with them.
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

// Median depth, in `keyframe`'s camera, of the map points it observes in
// front of it: how far away the scene it looks at lies. 0 without such
// points. The caller holds what the map's writers require.
double medianObservedDepth(const Map& map, const Keyframe& keyframe);

struct TriangulationSettings {
  std::int8_t mMaxIterations = 3;       // refinement updates after triangulation
  double mMinParallaxDegrees = 2.0;     // angle between the viewing rays; <= 0: no test
  double mMinBaselineSquared = 0.01;    // squared distance of the camera centres; <= 0: no test
  double mTolerance = 1e-4;             // unused
  double mConvergenceThreshold = 1e-7;  // refinement stops when its square exceeds the mean loss
};

// Two-view triangulation of the normalised undistorted measurements u1, u2
// seen by cameras `pose1`, `pose2` (map -> camera). False, with X
// untouched, when the centres are closer than the baseline setting or the
// two viewing rays meet at less than the parallax setting; false (X holding
// the linear solution) when that solution is not finite or not strictly in
// front of both cameras. With `refine` the point is then refined by
// refinePoint (settings' iterations, estimated scale) and its result
// returned.
bool triangulatePoint(const TriangulationSettings& settings, const ZEBVision::SE3<double>& pose1,
                      const Eigen::Vector2d& u1, const ZEBVision::SE3<double>& pose2,
                      const Eigen::Vector2d& u2, Eigen::Vector3d& X, bool refine);

// Gauss-Newton refinement of X from one normalised measurement per pose, at
// most `maxIterations` updates (none and true when below 1). With more than
// three views the residuals are weighted by Tukey's biweight of scale
// `robustScale`, or, when it is 0, of the robust spread of the residuals
// re-estimated every iteration. True when X converged or took all its
// updates; false (X holding the last update) when the normal matrix is not
// of full rank. `poses` and `measurements` have equal sizes.
bool refinePoint(const TriangulationSettings& settings,
                 const std::vector<ZEBVision::SE3<double>>& poses,
                 const std::vector<Eigen::Vector2d>& measurements, Eigen::Vector3d& X,
                 std::int8_t maxIterations, double robustScale);

// Re-estimates the position of map point `mapPointId` from all its
// observations whose observation and keyframe records exist, with
// refinePoint (default settings, at most 3 updates, estimated scale), and
// stores it when that succeeds. False, with nothing changed, for a fixed
// point, a point with fewer than 3 observations, an id that names no map
// point, or a failed refinement. The caller holds what the map's writers
// require.
bool refineMapPoint(Map& map, const TaggedId& mapPointId);

}  // namespace ZEBSDK::SLAM
