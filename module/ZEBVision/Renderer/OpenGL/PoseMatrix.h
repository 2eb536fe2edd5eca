#pragma once
// The 4 x 4 model-view matrix of a pose: the quaternion's rotation (not
// renormalised) and the translation, column-major as GL takes it.

#include <Eigen/Core>

#include "ZEBVision/Geometry/SE3.h"

namespace ZEBVision::OpenGL {

inline Eigen::Matrix4f poseMatrix(const SE3<float>& pose) {
  Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
  m.topLeftCorner<3, 3>() = rotationMatrixOf(pose.rotation);
  m.topRightCorner<3, 1>() = pose.translation;
  return m;
}

}  // namespace ZEBVision::OpenGL
