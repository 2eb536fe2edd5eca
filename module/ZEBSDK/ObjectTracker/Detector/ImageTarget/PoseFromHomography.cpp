/*
 * Reads a scaled pose out of H column by column and then turns the two measured axes into a full,
 * proper rotation.
 */
#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/PoseFromHomography.h"

#include "ZEBVision/Geometry/Rotation.h"

namespace ZEBSDK {

void poseFromHomography(const Eigen::Matrix3d& H, ZEBVision::SE3<double>& pose) {
  const Eigen::Vector3d h1 = H.col(0), h2 = H.col(1), h3 = H.col(2);
  const double n1 = h1.norm(), n2 = h2.norm();
  const double s = (n1 + n2) / 2.0;
  // A zero column stays zero instead of turning into NaN.
  Eigen::Vector3d r1 = h1.squaredNorm() > 0.0 ? Eigen::Vector3d(h1 / n1) : h1;
  Eigen::Vector3d r2 = h2.squaredNorm() > 0.0 ? Eigen::Vector3d(h2 / n2) : h2;
  Eigen::Vector3d t = h3 / s;
  if (t.z() < 0.0) {
    // Negating both axes leaves r1 x r2 as it was, so the third axis needs no flip.
    r1 = -r1;
    r2 = -r2;
    t = -t;
  }
  Eigen::Matrix3d M;
  M.col(0) = r1;
  M.col(1) = r2;
  M.col(2) = r1.cross(r2);
  Eigen::Matrix3d R;
  ZEBVision::nearestRotation(M, R);
  Eigen::Quaterniond q = ZEBVision::quaternionFromRotationMatrix<double>(R);
  q.normalize();
  pose.rotation = q;
  pose.translation = t;
}

}  // namespace ZEBSDK
