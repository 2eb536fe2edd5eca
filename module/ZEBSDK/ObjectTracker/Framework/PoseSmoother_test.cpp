/*
 * Checks the pose filters, the pose mean, the projection onto rotations and the criteria tables
 * against values that can be worked out by hand. The filter tests feed a short pose sequence
 * through smooth() and compare what comes back, so the order of calls matters: a result depends on
 * what earlier calls left in the filter. Filters are local to their test and get their parameters
 * before the first pose, so no history passes from one test to another.
 */
#include "ZEBSDK/ObjectTracker/Framework/PoseSmoother.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace ZEBSDK {
namespace {

// The axis is normalized here because AngleAxisd expects a unit axis, so callers may pass one such
// as {1, 2, 3}.
SE3<double> poseOf(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& t) {
  return SE3<double>(Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())), t);
}

// The absolute dot product makes q and -q, the same rotation, count as equal. The gap is 1 -
// cos(angle / 2), which grows with the square of the angle: a tolerance of 1e-12 admits about
// 2.8e-6 rad.
double rotationGap(const SE3<double>& a, const SE3<double>& b) {
  return std::abs(std::abs(a.rotation.dot(b.rotation)) - 1.0);
}

void expectPoseNear(const SE3<double>& actual, const SE3<double>& expected, double tol) {
  EXPECT_NEAR((actual.translation - expected.translation).norm(), 0.0, tol);
  EXPECT_NEAR(rotationGap(actual, expected), 0.0, tol);
}

TEST(PoseSmoother, FirstOutputEqualsInputForEveryMethodAndAfterReset) {
  const SE3<double> pose = poseOf(0.7, {1, 2, 3}, {0.3, -0.2, 1.5});
  const SE3<double> other = poseOf(-0.4, {0, 1, 0}, {2.0, 1.0, -1.0});
  for (const char* method : {"EMA", "AEMA", "MA"}) {
    SCOPED_TRACE(method);
    auto filter = makeSmoothingMethod(method);
    ASSERT_TRUE(filter);
    EXPECT_FALSE(filter->resetDue());
    expectPoseNear(filter->smooth(pose), pose, 1e-12);
    EXPECT_TRUE(filter->resetDue());
    // Moves the filter on to a second, distant pose, so that history surviving reset() would pull
    // the next EMA or AEMA output away from its input.
    filter->smooth(other);
    filter->reset();
    EXPECT_FALSE(filter->resetDue());
    expectPoseNear(filter->smooth(other), other, 1e-12);
  }
  EXPECT_FALSE(makeSmoothingMethod("ema"));
}

TEST(PoseSmoother, EMAWithCoefficientZeroFollowsTheInput) {
  SmoothingMethodEMA<double> filter;
  SmootherParameters p;
  // With weight 0 the state is replaced by the input on each call and the bias is 1, so even large
  // steps pass through without lag.
  p.coeffEMA = 0.0;
  filter.setParameters(p);
  for (int i = 0; i < 4; ++i) {
    const SE3<double> pose = poseOf(0.1 * i, {0, 0, 1}, {double(i), 0.5, -1.0});
    expectPoseNear(filter.smooth(pose), pose, 1e-12);
  }
}

TEST(PoseSmoother, EMAIsTheBiasCorrectedWeightedMean) {
  SmoothingMethodEMA<double> filter;
  SmootherParameters p;
  p.coeffEMA = 0.5;
  filter.setParameters(p);
  const SE3<double> a(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, 0));
  const SE3<double> b(Eigen::Quaterniond::Identity(), Eigen::Vector3d(3, 0, 0));
  // Leaves state 0 and bias 0.5, which the next call builds on.
  filter.smooth(a);
  // state 0.5*3 = 1.5, bias 0.75: (0.5*3 + 0.25*0) / 0.75 = 2.
  EXPECT_NEAR(filter.smooth(b).translation.x(), 2.0, 1e-12);
}

TEST(PoseSmoother, AEMAFollowsTheInputWhileTheFirstJumpIsInItsWindow) {
  SmoothingMethodAEMA<double> filter;  // default window 5, default tables
  const Eigen::Vector3d axis(0, 0, 1);
  // Far from the origin: the first difference is the whole vector (>= 0.01),
  // so the translation weights are 0 until it leaves the window.
  for (int i = 0; i < 5; ++i) {
    const SE3<double> pose = poseOf(0.2, axis, {1.0 + 1e-5 * i, 2.0, 3.0});
    EXPECT_NEAR(filter.smooth(pose).translation.x(), pose.translation.x(), 1e-12) << i;
  }
  const SE3<double> sixth = poseOf(0.2, axis, {1.0 + 1e-4, 2.0, 3.0});
  // Now only changes below 0.0005 remain: weight 0.9 pulls towards the past.
  const double out = filter.smooth(sixth).translation.x();
  // The fifth call left the state at its input, 1.00004. The sixth gives about 0.9 * 1.00004 + 0.1
  // * 1.0001 = 1.000046, which lies between the two bounds.
  EXPECT_LT(out, sixth.translation.x());
  EXPECT_GT(out, 1.0);
}

TEST(PoseSmoother, AEMACriterionMustBeStrictlyGreater) {
  // Translation x changes by exactly 0.5 each call: the first criterion 0.5
  // does not qualify, so the second coefficient applies.
  SmootherParameters p;
  // A window of one keeps just the newest difference, so each call picks its weight from its own
  // step.
  p.diffWindowSizeAEMA = 1;
  p.warmUpCount = 0;  // raw state, no bias correction
  // With 0.5 not strictly greater than the step 0.5, the scan goes on to criterion 1.0 and weight
  // 0.5. Accepting equality would use 0.9 and end at 0.145 instead of 0.625.
  p.translationTable = {{0.5, 0.9}, {1.0, 0.5}};
  // An empty table matches nothing, so the rotation gets weight 0 and follows the input.
  p.rotationTable = {};
  SmoothingMethodAEMA<double> filter;
  filter.setParameters(p);
  const auto at = [](double x) {
    return SE3<double>(Eigen::Quaterniond::Identity(), Eigen::Vector3d(x, 0, 0));
  };
  filter.smooth(at(0.5));  // difference 0.5: weight 0.5, state 0.25
  const double out = filter.smooth(at(1.0)).translation.x();
  EXPECT_NEAR(out, 0.5 * 0.25 + 0.5 * 1.0, 1e-12);
}

TEST(PoseSmoother, MovingAverageWarmsUpThenAveragesTheLastN) {
  SmoothingMethodMA<double> filter;  // window 5
  std::vector<double> xs{1, 2, 4, 8, 16, 32};
  // The first four calls return their input. The fifth fills the window and gives 31 / 5 = 6.2;
  // the sixth drops the 1 and gives 62 / 5 = 12.4.
  std::vector<double> expected{1, 2, 4, 8, (1 + 2 + 4 + 8 + 16) / 5.0, (2 + 4 + 8 + 16 + 32) / 5.0};
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const SE3<double> pose(Eigen::Quaterniond::Identity(), Eigen::Vector3d(xs[i], -xs[i], 0));
    const SE3<double> out = filter.smooth(pose);
    EXPECT_NEAR(out.translation.x(), expected[i], 1e-12) << i;
    EXPECT_NEAR(out.translation.y(), -expected[i], 1e-12) << i;
  }
}

TEST(PoseSmoother, MovingAverageTreatsQAndMinusQAlike) {
  SmoothingMethodMA<double> filter;
  SmootherParameters p;
  // With a window of two, the second call already averages, so the flipped quaternion meets the
  // original in the mean.
  p.windowSizeMA = 2;
  filter.setParameters(p);
  const SE3<double> pose = poseOf(1.1, {1, -1, 0.5}, {0, 0, 1});
  SE3<double> flipped = pose;
  // Negating all four coefficients keeps the rotation. Adding the quaternions themselves would
  // give zero, while their matrices are equal and average to the same rotation.
  flipped.rotation.coeffs() = -pose.rotation.coeffs();
  filter.smooth(pose);
  expectPoseNear(filter.smooth(flipped), pose, 1e-12);
}

TEST(PoseSmoother, MeanPoseOfNoneAndOne) {
  std::vector<SE3<double>> poses;
  const SE3<double> none = meanPose(poses.begin(), poses.end());
  EXPECT_EQ(none.rotation.w(), 1.0);
  EXPECT_EQ(none.translation.norm(), 0.0);
  poses.push_back(poseOf(0.3, {0, 1, 0}, {1, 2, 3}));
  const SE3<double> one = meanPose(poses.begin(), poses.end());
  // Exact equality holds because a single pose is returned as it is, without the round trip
  // through a matrix that the mean of several poses takes.
  EXPECT_EQ(one.rotation.coeffs(), poses[0].rotation.coeffs());
  EXPECT_EQ(one.translation, poses[0].translation);
}

TEST(PoseSmoother, ProjectToSO3CorrectsReflections) {
  const Eigen::Matrix3d reflection = Eigen::Vector3d(1, 1, -1).asDiagonal();
  // The doubled reflection has determinant -8, so both scale and handedness must be corrected. Its
  // three singular values are equal, which leaves open the axis to flip; hence the checks ask for
  // a proper rotation, not a particular one.
  const Eigen::Matrix3d r = projectToSO3(reflection * 2.0);
  EXPECT_NEAR(r.determinant(), 1.0, 1e-12);
  EXPECT_NEAR((r * r.transpose() - Eigen::Matrix3d::Identity()).norm(), 0.0, 1e-12);
}

TEST(PoseSmoother, CriteriaTablesNeedEqualLengths) {
  const SmootherParameters defaults;
  SmootherTable table = defaults.rotationTable;
  checkSmootherCriteria({0.1, 0.2}, {0.9, 0.8, 0.7}, table);
  EXPECT_EQ(table, defaults.rotationTable);
  // The default is the float 0.92f widened to double, which differs from the double 0.92, so the
  // cast is needed for an exact match.
  EXPECT_EQ(table[0].second, static_cast<double>(0.92f));
  checkSmootherCriteria({0.2, 0.1}, {0.5, 0.6}, table);  // kept in the given order
  EXPECT_EQ(table, (SmootherTable{{0.2, 0.5}, {0.1, 0.6}}));
  // Two empty lists have equal lengths and therefore replace the table, unlike the mismatched
  // lists above.
  checkSmootherCriteria({}, {}, table);
  EXPECT_TRUE(table.empty());
}

}  // namespace
}  // namespace ZEBSDK
