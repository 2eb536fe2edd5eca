/*
 * Works from the bottom up: the iteration bound, the minimal solver, the RANSAC model, then the
 * driver that combines them. Poses are checked against a known truth: target points are projected
 * through it and the recovered pose must agree. Scenes come from fixed seeds, but the driver
 * reseeds its sampling from the random device, so a driver test has to assert something that does
 * not depend on which samples are drawn, or leave a wide margin.
 */
#include "ZEBVision/Geometry/PnPEstimator.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestScene.h"

namespace ZEBVision {
namespace {

using testscene::angleBetween;
using testscene::makeObjectScene;

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// The bound is log(1 - confidence) / log(1 - w⁴) for samples of four. For 0.99 and 0.5 the
// quotient is about 71.4 and 71 is expected, so it is not rounded up.
TEST(RansacIterationBound, FiniteForEveryRatio) {
  struct Case {
    double confidence, inlierRatio;
    std::uint64_t expected;
  };
  // NaN goes opposite ways: as confidence it demands no iterations, as inlier ratio it gives no
  // bound.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {0.99, 0.5, 71},  // log(0.01)/log(0.9375)
      {0.99, 0.9, 4},   // log(0.01)/log(1 - 0.6561)
      {0.99, 1.0, 0},   // every sample is clean
      {1.0, 1.0, 0},
      {1.0, 0.5, kUnbounded},    // certainty needs every sample
      {0.99, 0.0, kUnbounded},   // no inliers: no bound
      {0.99, 1e-5, kUnbounded},  // w⁴ vanishes against 1
      {0.0, 0.5, 0},
      {nan, 0.5, 0},
      {0.99, nan, kUnbounded},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ransacIterationBound(c.confidence, c.inlierRatio), c.expected)
        << c.confidence << " " << c.inlierRatio;
}

// Divides by depth unchecked, so callers must choose poses that keep the points off the camera
// plane.
std::vector<Eigen::Vector2d> project(const SE3d& pose, const std::vector<Eigen::Vector3d>& pts) {
  std::vector<Eigen::Vector2d> out;
  for (const auto& p : pts) {
    const Eigen::Vector3d pc = pose * p;
    out.emplace_back(pc.x() / pc.z(), pc.y() / pc.z());
  }
  return out;
}

SE3d poseFrom(const Eigen::AngleAxisd& r, const Eigen::Vector3d& t) {
  return SE3d(r.toRotationMatrix(), t);
}

// The first three points produce the candidates and the fourth picks among them. The poses cover
// no rotation, quarter turns, an oblique axis and a half turn, each with positive depths: under
// the last, z becomes 3 - z, giving depths 3, 3, 2 and 4.
TEST(P3P, RecoversHandBuiltPoses) {
  const std::vector<Eigen::Vector3d> pts = {{1, 0, 0}, {0, 1, 0}, {-1, -1, 1}, {0.5, -0.5, -1}};
  const std::vector<SE3d> poses = {
      poseFrom(Eigen::AngleAxisd(0, Eigen::Vector3d::UnitX()), {0, 0, 5}),
      poseFrom(Eigen::AngleAxisd(std::numbers::pi / 2, Eigen::Vector3d::UnitZ()), {0.3, 0, 4}),
      poseFrom(Eigen::AngleAxisd(std::numbers::pi / 2, Eigen::Vector3d::UnitY()), {0, 0.2, 6}),
      poseFrom(Eigen::AngleAxisd(2.5, Eigen::Vector3d(1, 1, 0).normalized()), {-0.4, 0.3, 7}),
      poseFrom(Eigen::AngleAxisd(std::numbers::pi, Eigen::Vector3d::UnitX()), {0, 0, 3}),
  };
  for (std::size_t k = 0; k < poses.size(); ++k) {
    SCOPED_TRACE(k);
    const SE3d& truth = poses[k];
    const auto obs = project(truth, pts);
    std::vector<PnPSolution> raw;
    ASSERT_TRUE(solveP3P(pts, obs, raw));
    // Three points admit at most four poses, one for each real root of a quartic.
    ASSERT_LE(raw.size(), 4u);
    // Every candidate explains the three points it was built from.
    for (const auto& sol : raw)
      for (int i = 0; i < 3; ++i) {
        const Eigen::Vector3d pc = sol.rotation * pts[i] + sol.translation;
        EXPECT_LT((Eigen::Vector2d(pc.x() / pc.z(), pc.y() / pc.z()) - obs[i]).norm(), 1e-9);
      }
    // Ordering may be asserted only because exactly four correspondences were passed; with any
    // other count the candidates stay in root order.
    for (std::size_t i = 1; i < raw.size(); ++i) EXPECT_LE(raw[i - 1].error, raw[i].error);

    std::vector<SE3d> found;
    ASSERT_TRUE(solveMinimalPose(pts, obs, found));
    EXPECT_LT(angleBetween(found.front(), truth), 1e-9);
    EXPECT_LT((found.front().translation - truth.translation).norm(), 1e-9);
    // Checks the quaternion length: unlike the raw candidates above, these rotations were
    // projected onto SO(3).
    EXPECT_NEAR(found.front().rotation.norm(), 1.0, 1e-12);
  }
}

TEST(P3P, DegenerateSamplesFail) {
  const SE3d pose = poseFrom(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY()), {0, 0, 5});
  struct Case {
    const char* name;
    std::vector<Eigen::Vector3d> pts;
  };
  const std::vector<Case> cases = {
      {"collinear", {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {0, 1, 0}}},
      {"coincident", {{1, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
      {"too few", {{1, 0, 0}, {0, 1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One element is placed in the output beforehand, so a failed call that cleared or appended to
    // it would show in the size check.
    std::vector<SE3d> out(1);
    EXPECT_FALSE(solveMinimalPose(c.pts, project(pose, c.pts), out));
    EXPECT_EQ(out.size(), 1u);
  }
  // Two points on one viewing ray: parallel bearings.
  const std::vector<Eigen::Vector3d> ray = {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
  // With this pose the first two points lie at depths 5 and 6 on the optical axis, so both project
  // to (0, 0) although they are distinct points.
  const SE3d axial(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, 5));
  std::vector<SE3d> out;
  EXPECT_FALSE(solveMinimalPose(ray, project(axial, ray), out));
  // Non-numbers never come back as a pose.
  auto obs = project(pose, cases[1].pts);
  obs[2].x() = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Eigen::Vector3d> ok = {{1, 0, 0}, {0, 1, 0}, {-1, -1, 1}, {0.5, -0.5, -1}};
  EXPECT_FALSE(solveMinimalPose(ok, obs, out));
}

TEST(PnPEstimator, IndexListsAndResiduals) {
  std::mt19937 rng(11);
  const SE3d truth =
      poseFrom(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()), {0.2, -0.1, 6});
  const auto s = makeObjectScene(rng, truth, 12, 0.0, 0.0);
  const PnPCorrespondences data{s.points, s.observations};
  PnPEstimator<double> est;
  SE3d pose;
  // A recognisable pose far from the truth, to show that a failed estimate leaves its output
  // alone.
  const SE3d untouched(Eigen::Quaterniond(0, 1, 0, 0), Eigen::Vector3d(9, 9, 9));
  pose = untouched;
  EXPECT_FALSE(est.estimate(pose, data, {0, 1, 2}));
  EXPECT_EQ(pose.translation, untouched.translation);
  // An empty index list means all correspondences, so three points in total must fail just as
  // three indices do.
  const PnPCorrespondences three{{s.points.begin(), s.points.begin() + 3},
                                 {s.observations.begin(), s.observations.begin() + 3}};
  EXPECT_FALSE(est.estimate(pose, three, {}));
  // Index 99 is past the 12 correspondences and must be rejected rather than read.
  EXPECT_FALSE(est.estimate(pose, data, {0, 1, 2, 99}));

  // Unordered indices check that points and observations are picked in step: 3, 7 and 1 build the
  // candidates, 9 ranks them.
  ASSERT_TRUE(est.estimate(pose, data, {3, 7, 1, 9}));
  EXPECT_LT(angleBetween(pose, truth), 1e-8);
  // With more than four points the first root's candidate is taken, unscored.
  ASSERT_TRUE(est.estimate(pose, data, {}));
  std::vector<SE3d> candidates;
  // Five points are enough to turn off the fourth-point ranking, and the solver builds from the
  // first three either way, so the result must equal the 12-point one exactly.
  ASSERT_TRUE(solveMinimalPose({s.points.begin(), s.points.begin() + 5},
                               {s.observations.begin(), s.observations.begin() + 5}, candidates));
  EXPECT_EQ(pose.translation, candidates.front().translation);
  EXPECT_TRUE(est.isValidSample(data, {}));

  // Residuals: unvisited entries stay zero; inliers in visiting order; strict threshold.
  PnPCorrespondences noisy = data;
  // Moves one observation by twice the threshold set below, so only point 4 drops out. The
  // residual is observation minus projection, hence the positive 0.02.
  noisy.observations[4].x() += 0.02;
  est.inlierThreshold = 0.01;
  const PnPData rec = est.residuals(noisy, truth, {5, 4, 2});
  ASSERT_EQ(rec.entries.size(), 12u);
  EXPECT_EQ(rec.inliers, (std::vector<std::size_t>{5, 2}));
  EXPECT_FALSE(rec.entries[4].inlier);
  EXPECT_NEAR(rec.entries[4].residual.x(), 0.02, 1e-12);
  // A zero norm does not imply an inlier: entries that were not visited also hold zero, with the
  // flag unset.
  EXPECT_EQ(rec.entries[0].squaredNorm, 0.0);
  EXPECT_FALSE(rec.entries[0].inlier);
  // The outlier's squared residual of 4e-4 would far exceed this limit, so the error covers
  // inliers only.
  EXPECT_LT(rec.error, 1e-12);
  est.inlierThreshold = 0.0;  // strict: even exact points are not below 0
  const PnPData strict = est.residuals(noisy, truth, {});
  EXPECT_TRUE(strict.inliers.empty());
  EXPECT_EQ(strict.error, 0.0);
  const PnPData none = est.residuals(PnPCorrespondences{}, truth, {});
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.error, 0.0);
  // A record that was never evaluated carries the largest error, whereas an evaluated one without
  // inliers carries 0.
  EXPECT_EQ(PnPData().error, std::numeric_limits<double>::max());
}

PnPRansac relocalizerRansac(double fx) {
  PnPRansac r;
  // Turns a 3.5 pixel tolerance into normalised units; a focal length of 500 gives 0.007.
  r.inlierThreshold = 3.5 / fx;
  r.maxIterations = 300;
  return r;
}

TEST(PnPRansac, StopRulesAndFailures) {
  std::mt19937 rng(12);
  const SE3d truth = poseFrom(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()), {0.1, 0.2, 6});
  const auto clean = makeObjectScene(rng, truth, 50, 0.0, 0.0);
  PnPRansac r = relocalizerRansac(500);

  // Clean data: the first good sample reaches the 90% target at once.
  EXPECT_TRUE(r.estimate(clean.points, clean.observations));
  EXPECT_EQ(r.iterations, 1u);
  EXPECT_EQ(r.failures, 0u);
  // All 50 points are inliers, a ratio of 1.0 against the 0.9 target, which is why one iteration
  // was enough.
  EXPECT_EQ(r.bestEvaluation.inliers.size(), 50u);
  EXPECT_LT(angleBetween(r.bestPose, truth), 1e-9);

  // An unreachable target with all inliers: the bound drops to 0, so the
  // loop runs exactly the minimum.
  r.stopInlierRatio = 1.5;
  EXPECT_TRUE(r.estimate(clean.points, clean.observations));
  EXPECT_EQ(r.iterations, 10u);

  // Too few correspondences: every iteration fails, no sample past the pool.
  r.stopInlierRatio = 0.9;
  const std::vector<Eigen::Vector3d> p3(clean.points.begin(), clean.points.begin() + 3);
  const std::vector<Eigen::Vector2d> o3(clean.observations.begin(), clean.observations.begin() + 3);
  EXPECT_FALSE(r.estimate(p3, o3));
  // With no successful sample the bound keeps its starting value from the default outlier ratio of
  // 0.5: 71, between the minimum of 10 and the cap of 300.
  EXPECT_EQ(r.iterations, 71u);
  EXPECT_EQ(r.failures, 71u);
  EXPECT_FALSE(r.estimate({}, {}));

  // Only four consistent points cannot pass (needs more than four inliers).
  auto sparse = makeObjectScene(rng, truth, 40, 0.9, 0.0);
  r.inlierThreshold = 1e-6;  // exact inliers; no outlier lands near a wrong pose by chance
  EXPECT_FALSE(r.estimate(sparse.points, sparse.observations));
  // Results remain readable after a failure. This is an upper limit because the random samples may
  // never hit the four consistent points together.
  EXPECT_LE(r.bestEvaluation.inliers.size(), 4u);

  // Without refinement the raw RANSAC pose and record are kept.
  auto noisy = makeObjectScene(rng, truth, 100, 0.3, 1e-3);
  r.inlierThreshold = 3.5 / 500;
  r.refineBest = false;
  EXPECT_TRUE(r.estimate(noisy.points, noisy.observations));
  PnPEstimator<double> est;
  // The model's own default threshold is 1.0, so the driver's value must be copied for the two
  // inlier lists to be comparable.
  est.inlierThreshold = r.inlierThreshold;
  const PnPData check = est.residuals({noisy.points, noisy.observations}, r.bestPose, {});
  EXPECT_EQ(check.inliers, r.bestEvaluation.inliers);
}

// The halving is integer division: 9 / 2 is 4, so 4 of 9 passes, while 10 requires 5. Up to 7 the
// limit is a fixed 4, and gaining inliers passes too.
TEST(PnPRansac, RefinementSuccessRule) {
  struct Case {
    std::size_t before, after;
    bool ok;
  };
  for (const Case c : {Case{5, 4, true}, Case{7, 4, true}, Case{7, 3, false}, Case{8, 4, true},
                       Case{8, 3, false}, Case{9, 4, true}, Case{10, 4, false}, Case{10, 5, true},
                       Case{100, 49, false}, Case{100, 120, true}})
    EXPECT_EQ(PnPRansac::refinementKeepsEnough(c.before, c.after), c.ok)
        << c.before << " -> " << c.after;
}

// With 40% outliers about 180 of 300 points fit, so the 0.9 stop ratio is out of reach and the
// adaptive bound ends the search, near 33 iterations for a ratio of 0.6. The inlier tolerance is
// seven times the noise, so the limit of 160 leaves room for chance losses.
TEST(PnPRansac, RecoversPoseUnderOutliersAndNoise) {
  const double fx = 500.0;
  const double noise = 0.5 / fx;  // half a pixel
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> angle(-0.6, 0.6), shift(-0.5, 0.5), dist(5.0, 8.0);
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    const Eigen::Vector3d axis = Eigen::Vector3d(angle(rng), angle(rng), angle(rng));
    // The random vector is a rotation vector: its length is the angle, at most 0.6·√3 or about
    // 1.04 rad, and its direction the axis.
    const SE3d truth(Eigen::AngleAxisd(axis.norm(), axis.normalized()).toRotationMatrix(),
                     Eigen::Vector3d(shift(rng), shift(rng), dist(rng)));
    const auto s = makeObjectScene(rng, truth, 300, 0.4, noise);
    PnPRansac r = relocalizerRansac(fx);
    ASSERT_TRUE(r.estimate(s.points, s.observations));
    EXPECT_LT(angleBetween(r.bestPose, truth) * 180.0 / std::numbers::pi, 0.2);
    EXPECT_LT((r.bestPose.translation - truth.translation).norm(), 0.01 * truth.translation.norm());
    EXPECT_GE(r.bestEvaluation.inliers.size(), 160u);
  }
}

}  // namespace
}  // namespace ZEBVision
