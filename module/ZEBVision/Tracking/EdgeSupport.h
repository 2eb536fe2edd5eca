#pragma once
// How well a pose of a CAD model is supported by the edges of a grey image,
// compared with poses near it. Support is the share of the pose's visible
// sample points (sharp edges and silhouette) that have an image edge of
// agreeing orientation within a pixel along the projected edge normal.
// Against a background full of edges a wrong pose still finds support, but
// no more than the poses a few pixels or degrees beside it do; the edges of
// the object itself give the right pose a clear peak. The nearby poses move
// the model's centre a few pixels across the image and turn it a few
// degrees about its centre.
//
// Runs on the thread whose GL context the tracker's occlusion tester uses,
// like refinePose(), and searches on the tracker's workers once it has them;
// reads the image and the tracker's model only.

#include <cstdint>
#include <limits>
#include <vector>

#include "ZEBVision/Geometry/PoseRefinerByEdge.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/Image.h"
#include "ZEBVision/Tracking/EdgeTracker.h"

namespace ZEBVision {

struct EdgeSupport {
  std::int32_t visiblePoints = 0;  // at the pose
  float atPose = 0.0f;             // share of the visible points, 0 to 1
  float nearby = 0.0f;             // mean share of the nearby poses
  // How loosely the supporting edges pin the pose's rotation
  // (rotationSpreadDegrees of the points that support the pose); infinite
  // without support.
  float rotationSpreadDeg = std::numeric_limits<float>::infinity();
  // atPose over nearby; 0 without visible points.
  float contrast() const { return nearby > 0.0f ? atPose / nearby : (atPose > 0.0f ? 1e3f : 0.0f); }
};

// A pixel is about as far as the search can tell a right pose from a
// shifted one; six pixels and four degrees leave the object's own edges.
inline constexpr float kSupportShiftPx = 6.0f;
inline constexpr float kSupportTurnRadians = 4.0f * 3.14159265f / 180.0f;
// How far a pose may lie from the pose of the view it is checked with. A
// change of depth scales the picture but hides nothing else: it may be
// larger than the pixels across.
inline constexpr float kViewReachPx = 2.0f;
inline constexpr float kViewReachDepth = 0.03f;
inline constexpr float kViewReachRadians = 2.0f * 3.14159265f / 180.0f;

// Whether a view made at `viewPose` serves `pose`: the model point `centre`
// moved at most kViewReachPx across the image (at focal length `focal`) and
// kViewReachDepth of its depth, and the model turned at most
// kViewReachRadians. False when either pose has the centre behind the
// camera.
bool viewReaches(const SE3<float>& viewPose, const SE3<float>& pose, const Eigen::Vector3f& centre,
                 float focal);

// The nearby poses of `pose`: `shiftPx` pixels across the image each way,
// then turned by `turnRadians` about the model point `centre`, about each of
// the camera's axes (seven poses).
std::vector<SE3<float>> nearbyPoses(const SE3<float>& pose, const Eigen::Vector3f& centre,
                                    float focal, float shiftPx, float turnRadians);

// The standard deviation, in degrees, of the pose's rotation about its
// least pinned axis, were each correspondence's distance along its normal
// off by an independent pixel (at focal length `focal`): the rotation block
// of the inverse normal matrix of the edge refinement, translation left
// free. An elongated model seen along its body, whose outline barely moves
// as it turns about its long axis, has a large spread; over a background
// full of edges such a turn is pulled off by them unnoticed. Infinite when
// the correspondences do not pin all six degrees of freedom.
float rotationSpreadDegrees(const std::vector<EdgeCorrespondence<float>>& correspondences,
                            const SE3<float>& pose, float focal);

using ParticleView = EdgeTracker<float>::ParticleView;

// The support of each pose, in order; all zero without an edge model, an
// image of the camera's size or a ready occlusion tester. `views[k]`, when
// given, holds what pose k was refined with (EdgeTracker::lastViewOf): its
// visible points are taken as they are when the view reaches pose k
// (viewReaches, about the mean of the sharp sample points). The other poses
// are rendered, in one call of the occlusion tester. The nearby poses are
// searched with their pose's visible points.
std::vector<EdgeSupport> edgeSupport(const EdgeTracker<float>& tracker, const GrayImage& image,
                                     const std::vector<SE3<float>>& poses,
                                     const std::vector<const ParticleView*>& views = {});

}  // namespace ZEBVision
