#pragma once
// Turn of a planar target between two poses, shared by the image and
// QR-code trackers.

#include <cmath>

#include <Eigen/Core>

#include "ZEBVision/Geometry/SE3.h"

namespace ZEBSDK {

// Angle between the target plane's normals in two poses. The mirrored pose
// that a target seen small or in part also fits differs in its normal; a
// fast turn about the line of sight leaves the normal alone.
inline double normalTurn(const ZEBVision::SE3<double>& a, const ZEBVision::SE3<double>& b) {
  const Eigen::Vector3d na = a.rotation * Eigen::Vector3d::UnitZ();
  const Eigen::Vector3d nb = b.rotation * Eigen::Vector3d::UnitZ();
  return std::atan2(na.cross(nb).norm(), na.dot(nb));
}

}  // namespace ZEBSDK
