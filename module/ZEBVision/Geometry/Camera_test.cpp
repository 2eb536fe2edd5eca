/*
 * Checks the camera model against values worked out by hand and against itself: projecting and
 * undistorting must cancel, and the table path must agree with the Newton path. Comparisons are
 * exact wherever the arithmetic is meant to be repeated bit for bit, and toleranced where
 * iteration or another precision comes in. Most cases share one 640 x 480 calibration and vary
 * only the distortion. The later tests cover rescaling, the single-precision copy and the guarded
 * conversion to integer pixels.
 */
#include "ZEBVision/Geometry/Camera.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace ZEBVision {
namespace {

using Cam = Camera<RadTanModel<5, double>, double>;

// The focal lengths differ and the principal point is not symmetric, so mixing up x and y changes
// the results.
Cam vgaCamera(double k1, double k2, double p1, double p2, double k3) {
  return Cam(640, 480, 500.0, 505.0, 319.5, 241.25, k1, k2, p1, p2, k3);
}

TEST(Camera, ConstructionAndCalibration) {
  const Cam empty;
  EXPECT_EQ(empty.width, 0);
  EXPECT_EQ(empty.K, Eigen::Matrix3d::Identity());
  EXPECT_FALSE(empty.distortion.useLookup);
  EXPECT_TRUE(empty.distortion.lookup.empty());

  const Cam cam = vgaCamera(0.1, -0.2, 0.01, 0.02, 0.05);
  EXPECT_EQ(cam.inverseFocal, Eigen::Vector2d(1.0 / 500.0, 1.0 / 505.0));
  Eigen::Matrix3d K;
  K << 500, 0, 319.5, 0, 505, 241.25, 0, 0, 1;
  EXPECT_EQ(cam.K, K);
  EXPECT_EQ(cam.distortion.inverseSeries[0], -0.1);
  // 3 * k1 * k1 - k2 is 0.03 + 0.2 = 0.23. The production code multiplies in another order, so the
  // last bits may differ.
  EXPECT_DOUBLE_EQ(cam.distortion.inverseSeries[1], 3 * 0.01 + 0.2);
  EXPECT_EQ(cam.distortion.inverseSeries[2], 0.0);
}

TEST(Camera, DistortionFreeProjectAndUndistort) {
  const Cam cam = vgaCamera(0, 0, 0, 0, 0);
  const Eigen::Vector3d P(0.3, -0.2, 2.0);
  const Eigen::Vector2d uv = cam.project(P);
  EXPECT_EQ(uv, Eigen::Vector2d(500.0 * (0.3 / 2.0) + 319.5, 505.0 * (-0.2 / 2.0) + 241.25));
  const Eigen::Vector2d g((100.0 - 319.5) / 500.0, (400.0 - 241.25) / 505.0);
  // With zero coefficients the first residual is exactly zero, so undistort returns normalize's
  // result without a Newton step. That result multiplies by the stored inverse focal length, hence
  // the same form here; the quotient g may differ in the last bit.
  EXPECT_EQ(cam.undistort(100.0, 400.0),
            Eigen::Vector2d((100.0 - 319.5) * (1.0 / 500.0), (400.0 - 241.25) * (1.0 / 505.0)));
  EXPECT_NEAR((cam.undistort(100.0, 400.0) - g).norm(), 0, 1e-16);
}

struct DistortionCase {
  const char* name;
  double k1, k2, p1, p2, k3;
};

const std::vector<DistortionCase> kDistortions = {
    {"barrel", -0.28, 0.07, 0.0, 0.0, 0.0},
    {"pincushion", 0.15, -0.05, 0.0, 0.0, 0.01},
    {"tangential", 0.05, 0.0, 0.002, -0.003, 0.0},
    {"all", -0.2, 0.1, 0.001, 0.002, -0.02},
};

TEST(Camera, UndistortInvertsProjection) {
  const std::vector<Eigen::Vector3d> points = {
      {0, 0, 1}, {0.3, -0.2, 2.0}, {-0.5, 0.35, 1.5}, {0.55, 0.4, 1.0}, {-1.0, -0.8, 3.0}};
  for (const auto& d : kDistortions) {
    SCOPED_TRACE(d.name);
    const Cam cam = vgaCamera(d.k1, d.k2, d.p1, d.p2, d.k3);
    EXPECT_EQ(cam.undistort(cam.principalPoint), Eigen::Vector2d::Zero());
    for (const auto& P : points) {
      const Eigen::Vector2d e = cam.undistort(cam.project(P));
      const Eigen::Vector2d expected(P.x() / P.z(), P.y() / P.z());
      // This bounds the error of the recovered ray: 1e-16 squared is 1e-8 in normalised units, or
      // about 5e-6 pixels at focal length 500. kUndistortTolerance has the same value but applies
      // to the distorted residual.
      EXPECT_LT((e - expected).squaredNorm(), 1e-16) << P.transpose();
    }
  }
}

TEST(Camera, LookupAgreesWithIterativePathAndGuardsItsTable) {
  for (const auto& d : kDistortions) {
    SCOPED_TRACE(d.name);
    const Cam iterative = vgaCamera(d.k1, d.k2, d.p1, d.p2, d.k3);
    // Scale 1 leaves the size unchanged, so the intrinsics are copied and the two cameras differ
    // only by the table.
    const Cam table = iterative.scaled(1.0, true);
    ASSERT_TRUE(table.distortion.useLookup);
    ASSERT_EQ(table.distortion.lookup.size(), 640u * 480u);
    EXPECT_EQ(table.distortion.lookup[0], iterative.undistort(0.0, 0.0));
    for (const Eigen::Vector2d& uv : {Eigen::Vector2d(10.7, 3.2), Eigen::Vector2d(639.9, 479.9),
                                      Eigen::Vector2d(320.25, 100.5), Eigen::Vector2d(0, 0)}) {
      // One Newton step from the pixel's corner: within 0.01 px.
      EXPECT_LT((table.undistort(uv) - iterative.undistort(uv)).norm(), 0.01 / 500.0);
    }
    // Pixels outside the image (and non-numbers) must not index the table.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The size check alone would not be enough: (640, 10) gives index 10 * 640 + 640 = 7040, the
    // first pixel of row 11, and -0.5 would truncate to column 0.
    for (const Eigen::Vector2d& uv :
         {Eigen::Vector2d(-0.5, 10), Eigen::Vector2d(10, -3), Eigen::Vector2d(640.0, 10),
          Eigen::Vector2d(10, 480.0), Eigen::Vector2d(5000, 9000), Eigen::Vector2d(nan, 1)}) {
      const Eigen::Vector2d a = table.undistort(uv), b = iterative.undistort(uv);
      EXPECT_TRUE(a == b || (a.hasNaN() && b.hasNaN())) << uv.transpose();
    }
  }
}

TEST(Camera, LookupIndexIsRowMajorTruncated) {
  Cam cam = vgaCamera(0, 0, 0, 0, 0);
  cam.buildUndistortionLookup();
  // An entry within the tolerance of the answer is returned unchanged.
  const Eigen::Vector2d marker = cam.normalize(10.7, 3.2) + Eigen::Vector2d(1e-9, 0);
  // Pixel (10.7, 3.2) truncates to column 10 of row 3, entry 1930. The 1e-9 offset has a squared
  // residual near 1e-18, below the 1e-16 tolerance, and exact equality then shows that the entry
  // was read rather than recomputed.
  cam.distortion.lookup[3 * 640 + 10] = marker;
  EXPECT_EQ(cam.undistort(10.7, 3.2), marker);
}

TEST(Camera, SingularJacobianKeepsLastEstimate) {
  // k1 = -1 at x = 1 makes ρ = 0 and the Jacobian singular at the start.
  const Cam cam(640, 480, 500, 500, 320, 240, -1, 0, 0, 0, 0);
  const Eigen::Vector2d e = cam.undistort(820.0, 240.0);
  EXPECT_TRUE(e.allFinite());
  // Pixel 820 normalises to (820 - 320) / 500 = 1. There jxx = -2 and jyy = 0, so the determinant
  // is zero, newtonStep refuses and the starting point comes back.
  EXPECT_EQ(e, Eigen::Vector2d(1.0, 0.0));
}

TEST(Camera, Scaling) {
  const Cam cam = Cam(640, 480, 500.0, 505.0, 319.5, 241.25, 0.1, -0.2, 0.01, 0.02, 0.05);
  const Cam half = cam.scaled(0.5, false);
  EXPECT_EQ(half.width, 320);
  EXPECT_EQ(half.height, 240);
  EXPECT_EQ(half.focal, Eigen::Vector2d(250.0, 252.5));
  EXPECT_EQ(half.principalPoint, Eigen::Vector2d(159.75, 120.625));
  EXPECT_EQ(half.inverseFocal, Eigen::Vector2d(1.0 / 250.0, 1.0 / 252.5));
  EXPECT_EQ(half.K(0, 2), 159.75);
  EXPECT_EQ(half.distortion.coefficients, cam.distortion.coefficients);
  EXPECT_FALSE(half.distortion.useLookup);

  // Scale 1 keeps the intrinsics bit for bit; sizes truncate toward zero.
  Cam odd = cam;
  odd.focal.x() = 1.0 / 3.0;
  odd.inverseFocal.x() = 2.9999999999999996;  // deliberately not recomputed
  const Cam same = odd.scaled(1.0, false);
  EXPECT_EQ(std::memcmp(same.focal.data(), odd.focal.data(), sizeof(double) * 2), 0);
  EXPECT_EQ(same.inverseFocal, odd.inverseFocal);
  // K still holds the old focal length 500, so equality also shows that it was copied and not
  // rebuilt from focal.
  EXPECT_EQ(same.K, odd.K);
  const Cam third = cam.scaled(1.0 / 3.0, false);
  EXPECT_EQ(third.width, 213);
  EXPECT_EQ(third.height, 160);
  // The focal length follows the truncated size, not the requested scale: 500 * 213 / 640 =
  // 166.40625, where 500 / 3 would be 166.67.
  EXPECT_DOUBLE_EQ(third.focal.x(), 500.0 * 213.0 / 640.0);

  // Nonsense scales give an empty camera rather than an overflowing size.
  EXPECT_EQ(cam.scaled(-1.0, false).width, 0);
  EXPECT_EQ(cam.scaled(std::numeric_limits<double>::quiet_NaN(), false).width, 0);
  const Cam emptyTable = cam.scaled(0.0, true);
  // The flag is set even for a table without entries. No pixel satisfies 0 <= u < 0, so undistort
  // still takes the iterative path.
  EXPECT_TRUE(emptyTable.distortion.useLookup);
  EXPECT_TRUE(emptyTable.distortion.lookup.empty());
}

TEST(Camera, FloatCopyAndSafePixelProjection) {
  const Cam cam = vgaCamera(-0.2, 0.1, 0.001, 0.002, -0.02);
  Cam withTable = cam.scaled(1.0, true);
  const auto f = withTable.cast<float>();
  EXPECT_FALSE(f.distortion.useLookup);
  // The inverse is recomputed from the float focal length, not rounded from the double inverse.
  EXPECT_EQ(f.inverseFocal.x(), 1.0f / 500.0f);
  const Eigen::Vector2f uf = f.undistort(100.0f, 50.0f);
  EXPECT_LT((uf.cast<double>() - cam.undistort(100.0, 50.0)).norm(), 1e-5);

  Eigen::Vector2i px(-7, -7);
  EXPECT_TRUE(cam.projectToPixel(Eigen::Vector3d(0, 0, 1), px, true));
  // The axis point lands on the principal point (319.5, 241.25). Adding 0.5 gives (320, 241.75),
  // which truncates to (320, 241).
  EXPECT_EQ(px, Eigen::Vector2i(320, 241));
  EXPECT_TRUE(cam.projectToPixel(Eigen::Vector3d(0, 0, 1), px, false));
  EXPECT_EQ(px, Eigen::Vector2i(319, 241));
  px = Eigen::Vector2i(-7, -7);
  const Cam plain = vgaCamera(0, 0, 0, 0, 0);
  // Zero depth, negative depth, and a pixel near 5e17 that no int can hold; each must leave px as
  // it was.
  for (const Eigen::Vector3d& P : {Eigen::Vector3d(0.1, 0.1, 0.0), Eigen::Vector3d(0.1, 0.1, -1.0),
                                   Eigen::Vector3d(1e12, 0, 1e-3)}) {
    EXPECT_FALSE(plain.projectToPixel(P, px)) << P.transpose();
    EXPECT_EQ(px, Eigen::Vector2i(-7, -7));
  }
}

}  // namespace
}  // namespace ZEBVision
