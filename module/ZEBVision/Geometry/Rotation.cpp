#include "ZEBVision/Geometry/Rotation.h"

#include <Eigen/LU>
#include <Eigen/SVD>

namespace ZEBVision {

void nearestRotation(const Eigen::Matrix3d& M, Eigen::Matrix3d& R) {
  // A degenerate input is still projected; callers judge the candidate by its
  // reprojection, so a note here would only be noise.
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(M, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d& U = svd.matrixU();
  const Eigen::Matrix3d& V = svd.matrixV();
  Eigen::Vector3d d(1.0, 1.0, (U * V.transpose()).determinant());
  R = U * d.asDiagonal() * V.transpose();
}

}  // namespace ZEBVision
