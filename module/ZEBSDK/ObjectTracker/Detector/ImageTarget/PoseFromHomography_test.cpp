/*
 * Feeds homographies built from a known pose, or by hand, to the pose recovery and checks rotation
 * and translation apart. One group varies scale and sign, one holds exact special cases, and one
 * has columns that no rigid pose could give.
 */
#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/PoseFromHomography.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

namespace ZEBSDK {
namespace {

// A target point has z = 0, so the third rotation column never enters H.
Eigen::Matrix3d homographyOf(const ZEBVision::SE3d& pose) {
  const Eigen::Matrix3d R = pose.rotationMatrix();
  Eigen::Matrix3d H;
  H.col(0) = R.col(0);
  H.col(1) = R.col(1);
  H.col(2) = pose.translation;
  return H;
}

double angleBetween(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
  return a.angularDistance(b);
}

TEST(PoseFromHomography, RecoversThePoseForAnyScaleAndSign) {
  const ZEBVision::SE3d truth(
      Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d(1, -2, 0.5).normalized())),
      Eigen::Vector3d(0.03, -0.02, 0.5));
  // At -42 the third column has z = -21; the sign flip has to bring back 0.5.
  for (const double scale : {1.0, 3.5, 1e-3, -1.0, -42.0}) {
    SCOPED_TRACE(scale);
    ZEBVision::SE3d pose;
    poseFromHomography(scale * homographyOf(truth), pose);
    EXPECT_LT(angleBetween(pose.rotation, truth.rotation), 1e-12);
    EXPECT_LT((pose.translation - truth.translation).norm(), 1e-12);
    EXPECT_NEAR(pose.rotation.norm(), 1.0, 1e-15);
  }
}

TEST(PoseFromHomography, EdgeCases) {
  struct Case {
    const char* what;
    Eigen::Matrix3d H;
    Eigen::Vector3d t;
  };
  Eigen::Matrix3d planeThrough = Eigen::Matrix3d::Identity();
  planeThrough(2, 2) = 0.0;
  // t becomes (-2, 0, 0). Its z is not below zero, so no flip happens and the sign survives.
  planeThrough(0, 2) = -2.0;
  const Case cases[] = {
      {"identity", Eigen::Matrix3d::Identity(), {0, 0, 1}},
      {"minus identity", -Eigen::Matrix3d::Identity(), {0, 0, 1}},
      {"third column with z = 0 keeps its sign", planeThrough, {-2, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZEBVision::SE3d pose;
    poseFromHomography(c.H, pose);
    EXPECT_LT(angleBetween(pose.rotation, Eigen::Quaterniond::Identity()), 1e-12);
    EXPECT_LT((pose.translation - c.t).norm(), 1e-12);
  }
}

TEST(PoseFromHomography, NoisyOrDegenerateInputStillGivesARotation) {
  Eigen::Matrix3d H;
  H << 1.0, 0.3, 0.1, 0.05, 0.9, -0.2, 0.02, 0.1, 0.8;  // columns far from orthogonal
  ZEBVision::SE3d pose;
  poseFromHomography(H, pose);
  EXPECT_NEAR(pose.rotation.norm(), 1.0, 1e-12);
  const Eigen::Matrix3d R = pose.rotationMatrix();
  // Orthogonality alone would admit a mirror image; the determinant of +1 rules that out.
  EXPECT_LT((R.transpose() * R - Eigen::Matrix3d::Identity()).norm(), 1e-12);
  EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
  // The translation depends on the raw column norms, so repairing the rotation must not change it.
  EXPECT_NEAR(pose.translation.z(), 0.8 / ((H.col(0).norm() + H.col(1).norm()) / 2), 1e-12);

  H.col(0).setZero();  // zero first column: no division, scale from the second
  poseFromHomography(H, pose);
  EXPECT_TRUE(pose.rotation.coeffs().allFinite());
  EXPECT_NEAR(pose.rotation.norm(), 1.0, 1e-12);
  EXPECT_NEAR(pose.translation.z(), 0.8 / (H.col(1).norm() / 2), 1e-12);
}

}  // namespace
}  // namespace ZEBSDK
