/*
 * Runs the pose refinement from starts displaced by a known amount and checks both the pose it
 * reaches and the state it leaves in the workspace. The cases separate the ways the loop can end:
 * error below its threshold, iteration limit, negligible step, or no solvable step. Several
 * expectations are exact, which works because the helpers repeat the optimizer's arithmetic in the
 * same order.
 */
#include "ZEBVision/Geometry/PoseOptimizer.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestScene.h"

namespace ZEBVision {
namespace {

using testscene::makeScene;
using testscene::somePose;

PoseOptimizer<double> makeOptimizer(std::uint32_t minIt = 2, std::uint32_t maxIt = 20,
                                    double errorThreshold = 1e-14) {
  return PoseOptimizer<double>(SE3d(), Huber<double>(), minIt, maxIt, errorThreshold, 1e-9, true);
}

// Displaces on the left, the side the optimizer updates. The first three entries translate and the
// last three rotate, by 1.5 · amount in total: 0.01 gives 0.015 rad.
SE3d perturb(const SE3d& pose, double amount) {
  Vector6<double> d;
  d << amount, -amount, 2 * amount, -amount, amount, 0.5 * amount;
  return expSE3<double>(d) * pose;
}

// Follows the optimizer's own summation so results can match to the last bit; it has no depth
// check, so the first n points must lie in front of the camera.
double rmsError(const testscene::Scene& s, const SE3d& pose, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d pc = pose * s.points[i];
    sum += (s.observations[i] - Eigen::Vector2d(pc.x() / pc.z(), pc.y() / pc.z())).squaredNorm();
  }
  return std::sqrt(sum / double(n));
}

TEST(PoseOptimizer, PerfectPoseStopsAtOnce) {
  std::mt19937 rng(1);
  const auto s = makeScene(rng, somePose(), 30, 0.0, 0.0);
  auto opt = makeOptimizer();
  // Exact observations under the pose give zero residuals.
  std::vector<Eigen::Vector2d> exact;
  // Projecting with the same operations as the optimizer makes the residuals exactly zero, not
  // merely small.
  for (const auto& p : s.points) {
    const Eigen::Vector3d pc = s.pose * p;
    exact.emplace_back(pc.x() / pc.z(), pc.y() / pc.z());
  }
  opt.refine(s.points, exact, s.pose);
  // The minimum of two iterations does not force a step: the zero step falls under the step
  // threshold, and the loop breaks before counting it.
  EXPECT_EQ(opt.workspace->iteration, 0u);
  EXPECT_EQ(opt.workspace->error, 0.0);
  EXPECT_EQ(opt.huber.k, kHuberPlaceholder<double>);
  EXPECT_EQ(opt.pose.rotation.coeffs(), s.pose.rotation.coeffs());
  EXPECT_EQ(opt.pose.translation, s.pose.translation);
  for (double w : opt.workspace->weights) EXPECT_EQ(w, 1.0);
}

// The robust scale needs more than six points. Below that the weights stay 0, the normal matrix is
// zero and has no full rank, so the loop ends before its first step.
TEST(PoseOptimizer, TooFewPointsLeaveThePose) {
  std::mt19937 rng(2);
  const auto s = makeScene(rng, somePose(), 6, 0.0, 1e-3);
  const SE3d start = perturb(s.pose, 0.01);
  for (std::size_t n : {6u, 3u, 0u}) {
    SCOPED_TRACE(n);
    const std::vector<Eigen::Vector3d> pts(s.points.begin(), s.points.begin() + n);
    const std::vector<Eigen::Vector2d> obs(s.observations.begin(), s.observations.begin() + n);
    auto opt = makeOptimizer();
    opt.refine(pts, obs, start);
    EXPECT_EQ(opt.workspace->iteration, 0u);
    EXPECT_EQ(opt.pose.translation, start.translation);
    if (n == 0)
      EXPECT_TRUE(std::isnan(opt.workspace->error));
    else
      EXPECT_DOUBLE_EQ(opt.workspace->error, rmsError(s, start, n));
  }
}

TEST(PoseOptimizer, RecoversPoseWithNoiseAndOutliers) {
  std::mt19937 rng(3);
  for (double outliers : {0.0, 0.2}) {
    SCOPED_TRACE(outliers);
    const auto s = makeScene(rng, somePose(), 200, outliers, 1e-3);
    auto opt = makeOptimizer();
    opt.refine(s.points, s.observations, perturb(s.pose, 0.05));
    EXPECT_LT(testscene::angleBetween(opt.pose, s.pose), 2e-3);
    EXPECT_LT((opt.pose.translation - s.pose.translation).norm(), 1e-2);
    EXPECT_GT(opt.workspace->iteration, 1u);
    // The scale should follow the noise, not the outliers. Gaussian noise of 1e-3 per axis has a
    // median norm near 1.18e-3; times 1.4826 and 1 + 5/194 that is about 1.8e-3.
    EXPECT_GT(opt.huber.k, 0.5e-3);
    EXPECT_LT(opt.huber.k, 3e-3);
  }
}

TEST(PoseOptimizer, StopRules) {
  std::mt19937 rng(4);
  const auto s = makeScene(rng, somePose(), 50, 0.0, 0.0);
  // Far enough off that the first two steps exceed the 1e-9 step threshold, so the counts below
  // reflect the limits under test.
  const SE3d start = perturb(s.pose, 1e-3);
  struct Case {
    std::uint32_t minIt, maxIt;
    double errorThreshold;
    std::uint32_t expectedIterations;
  };
  const std::vector<Case> cases = {
      {0, 20, 1.0, 0},   // already below the error threshold
      {2, 20, 1.0, 2},   // the minimum is taken regardless of the threshold
      {0, 0, 1e-14, 1},  // max 0 still allows one step (iteration <= max)
      {0, 1, 1e-14, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.minIt << "/" << c.maxIt << " " << c.errorThreshold);
    auto opt = makeOptimizer(c.minIt, c.maxIt, c.errorThreshold);
    opt.refine(s.points, s.observations, start);
    EXPECT_EQ(opt.workspace->iteration, c.expectedIterations);
  }
}

TEST(PoseOptimizer, StepThresholdKeepsLastAcceptedPose) {
  std::mt19937 rng(5);
  const auto s = makeScene(rng, somePose(), 60, 0.0, 1e-3);
  auto opt = makeOptimizer(2, 50);
  opt.refine(s.points, s.observations, perturb(s.pose, 0.02));
  // Converged by the step rule: the workspace holds the rejected candidate,
  // whose predecessor is the kept pose.
  ASSERT_LT(opt.workspace->iteration, 50u);
  // The candidate is evaluated before the step test rejects it, so `error` belongs to the
  // candidate and `previousError` to the kept pose.
  EXPECT_EQ(opt.workspace->previousError, rmsError(s, opt.pose, s.points.size()));
  EXPECT_EQ(opt.workspace->points, nullptr);

  // Passing the optimizer's own pose gives the same result as a copy.
  auto other = makeOptimizer(2, 50);
  other.pose = perturb(s.pose, 0.02);
  other.refine(s.points, s.observations, other.pose);
  EXPECT_EQ(other.pose.translation, opt.pose.translation);
  EXPECT_EQ(other.pose.rotation.coeffs(), opt.pose.rotation.coeffs());
}

TEST(PoseOptimizer, UnweightedRefinementUsesUnitWeights) {
  std::mt19937 rng(6);
  const auto s = makeScene(rng, somePose(), 6, 0.0, 0.0);
  auto opt = makeOptimizer();
  // Six points would not move at all with robust weighting; unit weights let their 12 equations
  // determine the 6 unknowns.
  opt.robust = false;
  opt.refine(s.points, s.observations, perturb(s.pose, 0.01));
  EXPECT_GT(opt.workspace->iteration, 0u);
  EXPECT_LT(testscene::angleBetween(opt.pose, s.pose), 1e-9);
}

TEST(PoseOptimizer, PointsOnOrBehindTheCameraPlaneDoNotPullThePose) {
  // One point of 20 at (or just off) depth 0 in the true pose; the start is
  // about 0.015 rad off. Such a point must not enter the step or the scale.
  for (const double depth : {0.0, 1e-9, 1e-7, -0.3}) {
    SCOPED_TRACE(depth);
    std::mt19937 rng(7);
    auto s = makeScene(rng, somePose(), 20, 0.0, 0.0);
    // Mapping back through the inverse pose fixes the camera depth. All four depths are below
    // kMinDepth (1e-6), so at the true pose this point has weight 0 and the other 19 decide.
    s.points[0] = s.pose.inverse() * Eigen::Vector3d(0.5, 0.5, depth);
    auto opt = makeOptimizer();
    const SE3d start = perturb(s.pose, 0.01);
    // Guards against a start so close that the checks below would pass without any refinement.
    ASSERT_GT(testscene::angleBetween(start, s.pose), 0.01);
    opt.refine(s.points, s.observations, start);
    EXPECT_LT(testscene::angleBetween(opt.pose, s.pose), 1e-6);
    EXPECT_LT((opt.pose.translation - s.pose.translation).norm(), 1e-6);
    EXPECT_TRUE(std::isfinite(opt.workspace->error));
  }
}

}  // namespace
}  // namespace ZEBVision
