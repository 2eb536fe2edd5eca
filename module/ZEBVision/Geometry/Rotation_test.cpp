/*
 * Runs nearestRotation on exact, scaled, mirrored, noisy and singular matrices and requires a
 * proper rotation from each: determinant +1 and orthonormal columns. Where the answer is known,
 * the result is compared with it as well.
 */
#include "ZEBVision/Geometry/Rotation.h"

#include <limits>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

namespace ZEBVision {
namespace {

TEST(NearestRotation, AlwaysProperRotation) {
  const Eigen::Matrix3d R0 =
      Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -2, 1).normalized()).toRotationMatrix();
  Eigen::Matrix3d noisy = R0;
  noisy(0, 1) += 1e-3;
  noisy(2, 0) -= 2e-3;
  // A zero column makes the determinant 0, so the input itself no longer tells a rotation from a
  // reflection.
  Eigen::Matrix3d rankTwo = R0;
  rankTwo.col(2).setZero();
  struct Case {
    const char* name;
    Eigen::Matrix3d M;
    Eigen::Matrix3d expected;  // NaN entries: only check properness
  };
  const Eigen::Matrix3d any = Eigen::Matrix3d::Constant(std::numeric_limits<double>::quiet_NaN());
  const std::vector<Case> cases = {
      {"rotation", R0, R0},
      {"scaled rotation", 3.0 * R0, R0},
      {"reflection", Eigen::Vector3d(1, 1, -1).asDiagonal(), any},
      {"noisy", noisy, any},
      {"rank two", rankTwo, any},
      {"zero", Eigen::Matrix3d::Zero(), any},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::Matrix3d R;
    nearestRotation(c.M, R);
    EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
    EXPECT_LT((R.transpose() * R - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    // Scaling by 3 changes only the singular values, which the projection drops, so R0 must come
    // back.
    if (!c.expected.hasNaN()) {
      EXPECT_LT((R - c.expected).norm(), 1e-12);
    }
  }
  // A small perturbation moves the projection only a little.
  Eigen::Matrix3d R;
  nearestRotation(noisy, R);
  // The perturbation has norm √(0.001² + 0.002²) ≈ 2.24e-3, a little below the bound.
  EXPECT_LT((R - R0).norm(), 3e-3);
}

}  // namespace
}  // namespace ZEBVision
