#pragma once
// Target pose from a homography that maps target-plane points (z = 0, the
// target's units) to undistorted normalised camera coordinates.
//
// The first two columns of H, each scaled to unit length, give the first two
// rotation axes, the third column over their mean norm the translation; the
// signs are flipped when that puts the target behind the camera (t.z < 0).
// The written rotation is the nearest proper rotation to [r1 r2 r1×r2] as a
// unit quaternion, so the pose is rigid even for a noisy H. Any non-zero
// scale of H gives the same pose. No state, no failure; any thread.

#include <Eigen/Core>

#include "ZEBVision/Geometry/SE3.h"

namespace ZEBSDK {

void poseFromHomography(const Eigen::Matrix3d& H, ZEBVision::SE3<double>& pose);

}  // namespace ZEBSDK
