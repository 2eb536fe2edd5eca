/*
 * Runs the search on synthetic pairs whose true homography is known. makePairs builds the lists
 * from one fixed view, detectorSettings gives the base limits, and single tests override them to
 * reach one stop rule at a time. The data comes from fixed seeds but the pool shuffles do not, so
 * exact iteration counts are expected where the limits or an early return force them; elsewhere
 * the tests use bounds or compare with the known view.
 */
#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/HomographyRansac.h"

#include <algorithm>
#include <cfloat>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace ZEBVision {
namespace {

// On the target plane z = 0, so the third rotation column drops out and [r1 r2 t] alone maps
// target points to normalised image coordinates.
Eigen::Matrix3d viewHomography() {
  // A target 0.45 m away, tilted: columns r1, r2, t of the pose.
  const Eigen::Matrix3d R = (Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX()) *
                             Eigen::AngleAxisd(-0.3, Eigen::Vector3d::UnitY()) *
                             Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()))
                                .toRotationMatrix();
  Eigen::Matrix3d H;
  H.col(0) = R.col(0);
  H.col(1) = R.col(1);
  H.col(2) = Eigen::Vector3d(0.02, -0.01, 0.45);
  return H;
}

Eigen::Vector2d mapPoint(const Eigen::Matrix3d& H, const Eigen::Vector2d& p) {
  return (H * p.homogeneous()).hnormalized();
}

// n pairs on a 0.18 x 0.24 target; `outliers` of them (spread over the list
// at random) map to random image points; inliers get noise of `noise`.
HomographyData makePairs(std::mt19937& rng, std::size_t n, std::size_t outliers, double noise,
                         std::vector<bool>* isOutlier = nullptr) {
  const Eigen::Matrix3d H = viewHomography();
  std::uniform_real_distribution<double> x(-0.09, 0.09), y(-0.12, 0.12), view(-0.6, 0.6);
  std::normal_distribution<double> gauss(0.0, noise);
  std::vector<bool> out(n, false);
  // Marking a block and shuffling it keeps the number of outliers exact while their places vary;
  // outliers must not exceed n.
  std::fill(out.begin(), out.begin() + std::ptrdiff_t(outliers), true);
  std::shuffle(out.begin(), out.end(), rng);
  HomographyData d;
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector2d p(x(rng), y(rng));
    d.src.push_back(p);
    d.dst.push_back(
        out[i] ? Eigen::Vector2d(view(rng), view(rng))
               : Eigen::Vector2d(mapPoint(H, p) + Eigen::Vector2d(gauss(rng), gauss(rng))));
  }
  if (isOutlier) *isOutlier = out;
  return d;
}

// The values the detector runs with, at fx = 500.
HomographyRansacSettings detectorSettings(std::size_t n) {
  HomographyRansacSettings s;
  s.normalizationEnabled = false;
  // Three pixels at a focal length of 500, which is 0.006 in normalised coordinates.
  s.errorThreshold = 3.0 / 500.0;
  s.minIterations = 100;
  s.maxIterations = 300;
  // One pool per 30 pairs and one more: 120 pairs give 5, 200 give 7.
  s.poolCount = n / 30 + 1;
  return s;
}

TEST(HomographyRansac, PoolSizes) {
  struct Case {
    std::size_t n;
    std::uint64_t count;
    std::int32_t growth;
    std::vector<std::size_t> sizes;
  };
  // The minimum size of 15 beats 40 / 5 = 8 in the third case and exceeds the whole list of 12 in
  // the fourth, which leaves a single pool. In the doubling case of 1000 the step is 1000 >> 4 =
  // 62 and the last pool jumps to the full list. No pools and growth 2 give an empty list.
  const Case cases[] = {
      {100, 4, 0, {25, 50, 75, 100}},
      {40, 2, 0, {20, 40}},
      {40, 5, 0, {15, 30, 40}},
      {12, 3, 0, {12}},
      {100, 2, 1, {25, 100}},
      {1000, 4, 1, {62, 124, 248, 1000}},
      {100, 1, 0, {100}},
      {100, 0, 0, {}},
      {100, 3, 2, {}},
  };
  for (const Case& c : cases) {
    HomographyRansacSettings s;
    s.poolCount = c.count;
    s.poolGrowth = c.growth;
    EXPECT_EQ(HomographyRansac::poolSizes(c.n, s), c.sizes) << c.n << " " << c.count;
  }
}

TEST(HomographyRansac, DrawSampleHandsOutDisjointRunsOfOneShuffle) {
  IndexPool pool;
  pool.indices = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  pool.cursor = pool.indices.size();
  std::vector<std::size_t> seen;
  for (int k = 0; k < 2; ++k) {
    const auto s = HomographyRansac::drawSample(pool, 4);
    ASSERT_EQ(s.size(), 4u);
    seen.insert(seen.end(), s.begin(), s.end());
  }
  // Sorting puts equal indices side by side, so unique reaches the end just when all eight differ.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(pool.cursor, 8u);
  HomographyRansac::drawSample(pool, 4);  // two left: reshuffle
  EXPECT_EQ(pool.cursor, 4u);

  // The form that writes into the caller's list takes the same runs.
  std::vector<std::size_t> into = {99, 99, 99, 99, 99, 99};
  // The list comes in with six entries, so equality with a run of four also shows that old entries
  // go.
  HomographyRansac::drawSample(pool, 4, into);
  EXPECT_EQ(into, std::vector<std::size_t>(pool.indices.begin() + 4, pool.indices.begin() + 8));
  EXPECT_EQ(pool.cursor, 8u);
  IndexPool small;
  small.indices = {0, 1, 2};
  HomographyRansac::drawSample(small, 4, into);  // no run fits: nothing of the last draw stays
  EXPECT_TRUE(into.empty());
}

TEST(HomographyRansac, ExactDataStopsInTheFirstPoolAndRefits) {
  std::mt19937 rng(1);
  HomographyRansac ransac;
  ransac.settings = detectorSettings(120);
  const HomographyData d = makePairs(rng, 120, 0, 0.0);
  ASSERT_TRUE(ransac.estimateHomographyRansac(d));
  // The first pool has 24 pairs and stops at int(24 * 0.9) = 21 inliers, which one usable sample
  // reaches on exact data, well before the minimum of 50 draws.
  EXPECT_LT(ransac.result.iterations, ransac.settings.poolMinIterations);
  EXPECT_EQ(ransac.result.residuals.inliers.size(), 120u);
  EXPECT_EQ(ransac.result.residuals.entries.size(), 120u);
  EXPECT_LT(ransac.result.residuals.error, 1e-12);
  // A homography is defined up to scale, so both are divided by their last entry before they are
  // compared.
  const Eigen::Matrix3d H = ransac.result.homography / ransac.result.homography(2, 2);
  const Eigen::Matrix3d truth = viewHomography() / viewHomography()(2, 2);
  EXPECT_LT((H - truth).norm(), 1e-9);
}

TEST(HomographyRansac, RefusesWhatItCannotRun) {
  std::mt19937 rng(2);
  const HomographyData four = makePairs(rng, 4, 0, 0.0);
  HomographyRansac ransac;
  EXPECT_FALSE(ransac.estimateHomographyRansac(four));  // at most 4 inliers
  EXPECT_LE(ransac.result.residuals.inliers.size(), 4u);

  const HomographyData many = makePairs(rng, 40, 0, 0.0);
  HomographyData three = many;
  // Both lists shrink together, so the refusal comes from the count and not from unequal lengths.
  three.src.resize(3);
  three.dst.resize(3);
  EXPECT_FALSE(ransac.estimateHomographyRansac(three));
  HomographyData uneven = many;
  uneven.dst.pop_back();
  EXPECT_FALSE(ransac.estimateHomographyRansac(uneven));
  ransac.settings.poolCount = 0;
  EXPECT_FALSE(ransac.estimateHomographyRansac(many));
  ransac.settings.poolCount = 2;
  ransac.settings.poolGrowth = 2;
  EXPECT_FALSE(ransac.estimateHomographyRansac(many));
  // The counters are cleared before the settings are checked, so a refused run shows no draws of
  // an earlier one.
  EXPECT_EQ(ransac.result.iterations, 0u);
}

TEST(HomographyRansac, WithoutRefitTheResultHoldsOnlyTheInlierList) {
  std::mt19937 rng(3);
  HomographyRansac ransac;
  ransac.settings = detectorSettings(60);
  ransac.settings.refitOnInliers = false;
  ASSERT_TRUE(ransac.estimateHomographyRansac(makePairs(rng, 60, 10, 0.0)));
  EXPECT_GE(ransac.result.residuals.inliers.size(), 50u);
  // The search copies just the inlier indices into result; entries and error keep their defaults
  // until a refit fills them.
  EXPECT_TRUE(ransac.result.residuals.entries.empty());
  EXPECT_EQ(ransac.result.residuals.error, DBL_MAX);
}

TEST(HomographyRansac, RefitCheck) {
  const struct {
    std::size_t k0, k;
    bool keeps;
  } cases[] = {{5, 4, true},  {7, 4, true},   {7, 3, false},  {9, 4, true},  {9, 3, false},
               {10, 5, true}, {10, 4, false}, {21, 10, true}, {21, 9, false}};
  // Integer halving rounds down, so 9 inliers need 4 and 21 need 10; up to 7 the floor stays at 4.
  for (const auto& c : cases)
    EXPECT_EQ(HomographyRansac::refitKeepsEnough(c.k0, c.k), c.keeps) << c.k0 << " " << c.k;
}

TEST(HomographyRansac, PoolsWithoutUpdateEndTheSearch) {
  // 15 exact pairs first, then only outliers: pool 0 finds the model at once,
  // pools 1 to 4 (10 samples each) cannot beat it, and the fourth ends it.
  std::mt19937 rng(4);
  HomographyData d = makePairs(rng, 15, 0, 0.0);
  const HomographyData noise = makePairs(rng, 135, 135, 0.0);
  d.src.insert(d.src.end(), noise.src.begin(), noise.src.end());
  d.dst.insert(d.dst.end(), noise.dst.begin(), noise.dst.end());
  HomographyRansac ransac;
  ransac.settings = detectorSettings(150);
  ransac.settings.poolCount = 10;
  // Equal limits pin each losing pool to 10 draws. The totals of 41 and 91 stay under
  // minIterations = 100, so the adaptive bound cannot end the run first.
  ransac.settings.poolMinIterations = ransac.settings.poolMaxIterations = 10;
  ransac.settings.maxIterations = 5000;
  ransac.estimateHomographyRansac(d);
  EXPECT_EQ(ransac.result.iterations, 1u + 4u * 10u);

  ransac.settings.maxPoolsWithoutUpdate = 0;  // every pool runs
  ransac.estimateHomographyRansac(d);
  EXPECT_EQ(ransac.result.iterations, 1u + 9u * 10u);
}

TEST(HomographyRansac, BudgetBoundsTheLastPool) {
  // Pure outliers never reach a stop share: 125 + 125, then the 50 left.
  std::mt19937 rng(5);
  const HomographyData d = makePairs(rng, 90, 90, 0.0);
  HomographyRansac ransac;
  ransac.settings = detectorSettings(90);
  ransac.settings.poolCount = 3;
  ransac.settings.poolMinIterations = ransac.settings.poolMaxIterations = 125;
  ransac.settings.minIterations = 300;
  ransac.settings.maxPoolsWithoutUpdate = 0;
  ransac.estimateHomographyRansac(d);
  EXPECT_EQ(ransac.result.iterations, 300u);

  // A minimum above the budget still stops at the budget.
  ransac.settings.minIterations = 100000;
  // Five pools of 125 ask for 625 draws. The third gets the 50 left, and the budget test ends the
  // loop where the minimum blocks the adaptive one.
  ransac.settings.poolCount = 5;
  ransac.estimateHomographyRansac(makePairs(rng, 150, 150, 0.0));
  EXPECT_EQ(ransac.result.iterations, 300u);
}

TEST(HomographyRansac, FindsTheModelAtHalfOutliersNearlyAlways) {
  // 200 pairs best first, as the detector sorts them: the chance that a pair
  // is an outlier grows from 20% to 80% along the list (half in all).
  std::mt19937 rng(6);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int successes = 0;
  for (int run = 0; run < 100; ++run) {
    std::vector<bool> outlier;
    HomographyData d = makePairs(rng, 200, 0, 0.5 / 500.0);
    HomographyData noise = makePairs(rng, 200, 200, 0.0);
    std::size_t inliers = 0;
    for (std::size_t i = 0; i < 200; ++i) {
      outlier.push_back(unit(rng) < 0.2 + 0.6 * double(i) / 199.0);
      if (outlier.back())
        d.dst[i] = noise.dst[i];
      else
        ++inliers;
    }
    HomographyRansac ransac;
    ransac.settings = detectorSettings(200);
    if (!ransac.estimateHomographyRansac(d)) continue;
    std::size_t found = 0;
    for (std::size_t i : ransac.result.residuals.inliers) found += outlier[i] ? 0 : 1;
    double sum = 0.0;
    const Eigen::Matrix3d& H = ransac.result.homography;
    for (std::size_t i = 0; i < d.src.size(); ++i)
      if (!outlier[i])
        sum += (mapPoint(H, d.src[i]) - mapPoint(viewHomography(), d.src[i])).squaredNorm();
    // A success needs 90% of the true inliers and a root mean square error below one pixel at a
    // focal length of 500, taken over the true inliers whether found or not.
    if (found * 10 >= inliers * 9 && std::sqrt(sum / double(inliers)) < 1.0 / 500.0) ++successes;
  }
  EXPECT_GE(successes, 99);
}

}  // namespace
}  // namespace ZEBVision
