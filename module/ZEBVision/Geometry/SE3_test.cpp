/*
 * Checks the SE3 exponential and logarithm, the matrix-to-quaternion conversion, composition,
 * inversion and memory alignment. Results are tested by round trips or by reaching the same value
 * along two routes, within a tolerance; exact equality is used where the result has no rounding
 * error left. Many poses come from expSE3, so an error there shows up in several tests. The tests
 * share no mutable state.
 */
#include "ZEBVision/Geometry/SE3.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace ZEBVision {
namespace {

using Vec6 = Vector6<double>;
constexpr double kPi = std::numbers::pi;
constexpr double kEps = std::numeric_limits<double>::epsilon();

// The first three arguments are the translational part υ, the last three the rotation vector ω, in
// the order expSE3 reads them.
Vec6 twist(double a, double b, double c, double d, double e, double f) {
  Vec6 v;
  v << a, b, c, d, e, f;
  return v;
}

struct RoundTripCase {
  const char* name;
  Vec6 xi;
  // Bound on the largest absolute component error; 0 demands exact recovery.
  double tolerance;
};

TEST(SE3, ExpLogRoundTrip) {
  const Eigen::Vector3d axis = Eigen::Vector3d(1, -2, 0.5).normalized();
  // Rotation vectors must be shorter than π to come back unchanged: "large" has length 2.69 and
  // "near pi" stops 1e-6 short. "tiny rotation", about 3.7e-9 long, is still far above epsilon and
  // takes the trigonometric branches.
  const std::vector<RoundTripCase> cases = {
      {"zero", Vec6::Zero(), 0},
      {"translation only", twist(1, -2, 3, 0, 0, 0), 1e-15},
      {"tiny rotation", twist(0.1, 0.2, 0.3, 1e-9, -2e-9, 3e-9), 1e-12},
      {"moderate", twist(0.5, -0.3, 2.0, 0.3, -0.2, 0.1), 1e-12},
      {"large", twist(-1, 4, 0.2, 2.0, 1.0, -1.5), 1e-10},
      {"near pi", (Vec6() << Eigen::Vector3d(0.3, 0.1, -0.7), (kPi - 1e-6) * axis).finished(),
       1e-7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SE3d pose = expSE3<double>(c.xi);
    EXPECT_NEAR(pose.rotation.norm(), 1.0, 1e-15);
    const Vec6 back = logSE3(pose);
    EXPECT_LE((back - c.xi).cwiseAbs().maxCoeff(), c.tolerance) << back.transpose();
    // The exponential is a rigid motion: check it against a point by hand.
    const Eigen::Vector3d p(0.4, -1.1, 2.5);
    const Eigen::Vector3d expected = pose.rotationMatrix() * p + pose.translation;
    // The point operator works with cross products and forms no matrix, so this compares two
    // separate formulas.
    EXPECT_LE((pose * p - expected).norm(), 1e-13);
  }
}

TEST(SE3, ExpSeriesBranchAndPureTranslation) {
  const SE3d id = expSE3<double>(Vec6::Zero());
  EXPECT_EQ(id.rotation.coeffs(), Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(id.translation, Eigen::Vector3d::Zero());

  // |ω|² just below ε²: series branch, real part 1 and V = R(q) = I.
  const double w = 0.99 * kEps / std::sqrt(3.0);
  const SE3d tiny = expSE3<double>(twist(1, 2, 3, w, w, w));
  // The correction θ²/8 is about 6e-33 and vanishes when subtracted from 1, so exact equality
  // holds.
  EXPECT_EQ(tiny.rotation.w(), 1.0);
  EXPECT_NEAR((tiny.translation - Eigen::Vector3d(1, 2, 3)).norm(), 0, 1e-15);

  // With ω = 0, V is exactly the identity and the translation passes through without rounding.
  const SE3d t = expSE3<double>(twist(0.125, -3.5, 7.25, 0, 0, 0));
  EXPECT_EQ(t.translation, Eigen::Vector3d(0.125, -3.5, 7.25));
}

TEST(SE3, LogSpecialRotations) {
  EXPECT_EQ(logSE3(SE3d()), Vec6::Zero());

  // A quaternion with negative real part names the same rotation as its negation.
  const SE3d pose = expSE3<double>(twist(0.2, 0.1, -0.4, 0.6, -0.3, 0.9));
  SE3d negated = pose;
  // The rotation matrix is quadratic in the quaternion, so the sign cancels before logSE3 extracts
  // its own quaternion.
  negated.rotation.coeffs() = -pose.rotation.coeffs();
  ASSERT_LT(negated.rotation.w(), 0);
  const Vec6 a = logSE3(pose), b = logSE3(negated);
  EXPECT_LE((a - b).cwiseAbs().maxCoeff(), 1e-12);

  // A half turn: |θ| = π from the |w| < ε branch.
  for (const Eigen::Vector3d& axis : {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 0, 1),
                                      Eigen::Vector3d(1, 1, 1).normalized()}) {
    SE3d half(Eigen::Quaterniond(0.0, axis.x(), axis.y(), axis.z()), Eigen::Vector3d(1, 2, 3));
    const Vec6 xi = logSE3(half);
    // Only the length is compared: with w = 0 the logarithm picks −π times the axis, and both
    // signs describe the same half turn.
    EXPECT_NEAR(xi.tail<3>().norm(), kPi, 1e-12);
    const SE3d back = expSE3<double>(xi);
    EXPECT_LE((back.rotationMatrix() - half.rotationMatrix()).norm(), 1e-12);
    EXPECT_LE((back.translation - half.translation).norm(), 1e-12);
  }

  // Drifted (non-unit) quaternions are renormalised through the matrix.
  SE3d drifted = pose;
  drifted.rotation.coeffs() *= 1.0 + 1e-9;
  EXPECT_LE((logSE3(drifted).tail<3>() - a.tail<3>()).norm(), 1e-8);
}

TEST(SE3, QuaternionFromMatrix) {
  // A half turn about x has trace −1, so the largest-diagonal branch runs: s = sqrt(1 + 1 + 1 + 1)
  // = 2 and x = 0.5 · 2 = 1. The coefficients are compared in the order x, y, z, w.
  const auto q0 = quaternionFromRotationMatrix<double>(Eigen::Vector3d(1, -1, -1).asDiagonal());
  EXPECT_EQ(q0.coeffs(), Eigen::Vector4d(1, 0, 0, 0));
  const auto q1 = quaternionFromRotationMatrix<double>(Eigen::Vector3d(-1, 1, -1).asDiagonal());
  EXPECT_EQ(q1.coeffs(), Eigen::Vector4d(0, 1, 0, 0));
  const auto q2 = quaternionFromRotationMatrix<double>(Eigen::Vector3d(-1, -1, 1).asDiagonal());
  EXPECT_EQ(q2.coeffs(), Eigen::Vector4d(0, 0, 1, 0));

  // Every branch (trace positive, each largest diagonal) reproduces the rotation.
  const std::vector<Eigen::AngleAxisd> rotations = {
      {0.3, Eigen::Vector3d(0, 0, 1)},
      {3.0, Eigen::Vector3d(1, 0.1, 0).normalized()},
      {3.0, Eigen::Vector3d(0.1, 1, 0).normalized()},
      {3.0, Eigen::Vector3d(0, 0.1, 1).normalized()},
      {2.5, Eigen::Vector3d(1, -1, 1).normalized()},
  };
  // The trace is 1 + 2 cos θ: 0.3 rad gives 2.91 and takes the trace branch, while 3.0 rad (−0.98)
  // and 2.5 rad (−0.60) go by the largest diagonal.
  for (const auto& aa : rotations) {
    const Eigen::Matrix3d R = aa.toRotationMatrix();
    const auto q = quaternionFromRotationMatrix<double>(R);
    EXPECT_NEAR(q.norm(), 1.0, 1e-14);
    EXPECT_LE((rotationMatrixOf(q) - R).norm(), 1e-14);
    EXPECT_LE((SE3d(R, Eigen::Vector3d::Zero()).rotationMatrix() - R).norm(), 1e-14);
  }
}

TEST(SE3, CompositionAndInverse) {
  const SE3d a = expSE3<double>(twist(0.3, -0.2, 1.0, 0.4, 0.2, -0.7));
  const SE3d b = expSE3<double>(twist(-1.0, 0.5, 0.25, -0.1, 0.9, 0.3));
  const Eigen::Vector3d p(0.7, -0.3, 1.9);
  // In a * b the right operand acts on the point first.
  EXPECT_LE(((a * b) * p - a * (b * p)).norm(), 1e-14);
  const SE3d e = a * a.inverse();
  EXPECT_LE((e.rotation.coeffs() - Eigen::Vector4d(0, 0, 0, 1)).norm(), 1e-15);
  EXPECT_LE(e.translation.norm(), 1e-15);

  // A non-unit quaternion inverts by conj(q)/|q|²; the zero quaternion gives a
  // zero rotation, which leaves the translation merely negated.
  SE3d scaled = a;
  scaled.rotation.coeffs() *= 2.0;
  const SE3d si = scaled.inverse();
  // Doubling q makes |q|² = 4, so the inverse is conj(2q)/4, half the unit one.
  EXPECT_LE((si.rotation.coeffs() - a.inverse().rotation.coeffs() / 2.0).norm(), 1e-15);
  SE3d zero(Eigen::Quaterniond(0, 0, 0, 0), Eigen::Vector3d(1, 2, 3));
  // The n2 > 0 test in inverse() avoids 0/0 here, and rotatePoint with a zero quaternion returns
  // its point unchanged.
  const SE3d zi = zero.inverse();
  EXPECT_EQ(zi.rotation.coeffs(), Eigen::Vector4d::Zero());
  EXPECT_EQ(zi.translation, Eigen::Vector3d(-1, -2, -3));
}

TEST(SE3, FloatMatchesDouble) {
  const Vec6 xi = twist(0.3, -0.2, 1.0, 0.4, 0.2, -0.7);
  const SE3f f = expSE3<float>(xi.cast<float>());
  const SE3d d = expSE3<double>(xi);
  EXPECT_LE((f.rotation.coeffs().cast<double>() - d.rotation.coeffs()).norm(), 1e-6);
  // The bound is wider than for the exponential alone, as the float logarithm adds the matrix
  // round trip and the QR solve.
  EXPECT_LE((logSE3(f).cast<double>() - xi).norm(), 1e-5);
}

TEST(SE3, DoublePosesAre32ByteAligned) {
  static_assert(alignof(SE3d) == 32);
  // The type's alignment alone does not prove this: the vector's allocator must also honour it for
  // heap storage.
  std::vector<SE3d> poses(5);
  for (const auto& p : poses) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&p) % 32, 0u);
}

}  // namespace
}  // namespace ZEBVision
