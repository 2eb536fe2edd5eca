/*
 * Checks the homography model against a known matrix: helpers push chosen source points through it
 * to make exact pairs, and the tests disturb some destinations where they need outliers. The
 * solver tests judge a result by mapping the points again, independently of the estimator's own
 * residuals. Inlier counting is held to the record from residuals, and the LU code to Eigen's
 * FullPivLU. Each test builds its own estimators and pairs, so no result depends on test order.
 */
#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/HomographyEstimator.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

namespace ZEBVision {
namespace {

// Appends w = 1, multiplies, then divides by the third coordinate. The result is finite only while
// that coordinate is not zero, so callers keep their points off the horizon.
Eigen::Vector2d apply(const Eigen::Matrix3d& H, const Eigen::Vector2d& p) {
  const Eigen::Vector3d q = H * p.homogeneous();
  return q.hnormalized();
}

// The last entry is 1, so a solved matrix can be compared with this one directly or after division
// by its own H(2,2). The bottom row is not (0, 0, 1), so the map is truly projective: (10, 1) gets
// w = 0.1 - 0.02 + 1 = 1.08.
Eigen::Matrix3d someHomography() {
  Eigen::Matrix3d H;
  H << 1.2, 0.1, 3.0, -0.2, 0.9, -1.0, 0.01, -0.02, 1.0;
  return H;
}

HomographyData pairsOf(const Eigen::Matrix3d& H, const std::vector<Eigen::Vector2d>& src) {
  HomographyData d;
  d.src = src;
  for (const auto& p : src) d.dst.push_back(apply(H, p));
  return d;
}

// Four points in general position select the minimal solvers. The ten below start with the same
// four and select the overdetermined ones.
const std::vector<Eigen::Vector2d> kQuad = {{0, 0}, {10, 1}, {11, 9}, {-1, 10}};
const std::vector<Eigen::Vector2d> kTen = {{0, 0}, {10, 1}, {11, 9}, {-1, 10}, {5, 5},
                                           {3, 7}, {8, 2},  {2, 3},  {9, 8},   {6, 1}};

TEST(HomographyEstimator, SolversMapEverySourcePointOntoItsDestination) {
  struct Case {
    int method;
    bool normalise;
    const std::vector<Eigen::Vector2d>* src;
  };
  // Two methods, with and without normalisation, on four and on ten pairs: together these reach
  // each of the four solvers both ways.
  const Case cases[] = {{1, false, &kQuad}, {0, false, &kQuad}, {1, true, &kQuad},
                        {0, true, &kQuad},  {1, false, &kTen},  {0, false, &kTen},
                        {1, true, &kTen},   {0, true, &kTen}};
  const Eigen::Matrix3d truth = someHomography();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "method " << c.method << " normalise " << c.normalise
                                    << " pairs " << c.src->size());
    HomographyEstimator<double> est;
    est.method = c.method;
    est.normalizationEnabled = c.normalise;
    const HomographyData d = pairsOf(truth, *c.src);
    Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
    ASSERT_TRUE(est.estimate(H, d, {}));
    // The member must hold the final matrix, after normalisation is undone, and not the solver's
    // intermediate one.
    EXPECT_EQ(H, est.homography);
    for (std::size_t i = 0; i < d.src.size(); ++i)
      EXPECT_LT((apply(H, d.src[i]) - d.dst[i]).norm(), 1e-9);
    // The scale of H shows which path ran: the inhomogeneous solve sets h8 to exactly 1, the null
    // vector has unit length, and undoing the normalisation moves H(2,2) away from 1.
    if (!c.normalise && c.method == 1) {
      EXPECT_EQ(H(2, 2), 1.0);
    } else if (!c.normalise) {
      EXPECT_NEAR(H.norm(), 1.0, 1e-12);
    } else {
      EXPECT_GT(std::abs(H(2, 2) - 1.0), 1e-6);
    }
  }
}

TEST(HomographyEstimator, HomogeneousMinimalSolveIsTheInhomogeneousOneUpToScale) {
  const HomographyData d = pairsOf(someHomography(), kQuad);
  HomographyEstimator<double> a, b;
  a.normalizationEnabled = b.normalizationEnabled = false;
  b.method = 0;
  Eigen::Matrix3d Ha, Hb;
  ASSERT_TRUE(a.estimate(Ha, d, {}));
  ASSERT_TRUE(b.estimate(Hb, d, {}));
  // Division by H(2,2) removes both the free scale and the free sign of the null vector.
  EXPECT_LT((Hb / Hb(2, 2) - Ha).norm(), 1e-9);
}

TEST(HomographyEstimator, RefusesWhatCannotBeSolved) {
  // A value no solve here would produce, so a write to the output on a failing path shows up.
  const Eigen::Matrix3d sentinel = Eigen::Matrix3d::Constant(7.0);
  struct Case {
    const char* what;
    HomographyData data;
    std::vector<std::size_t> indices;
    bool normalise;
  };
  // Removing one destination leaves 5 sources against 4 destinations. Both lists still hold enough
  // for a solve, so only the length check can refuse them.
  HomographyData five = pairsOf(someHomography(), {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 3}});
  five.dst.pop_back();
  // Collinear sources with x = y give the 8x8 system identical columns, hence an exact zero pivot.
  // Coincident points need normalisation on, since their mean distance of 0 allows no scale. The
  // last case has ten pairs but selects three: the selection counts, not the lists.
  const Case cases[] = {
      {"three pairs", pairsOf(someHomography(), {{0, 0}, {1, 0}, {1, 1}}), {}, false},
      {"five sources, four destinations", five, {}, false},
      {"collinear sources", pairsOf(someHomography(), {{0, 0}, {1, 1}, {2, 2}, {5, 5}}), {}, false},
      {"coincident points",
       pairsOf(someHomography(), {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}),
       {},
       true},
      {"index outside the lists", pairsOf(someHomography(), kQuad), {0, 1, 2, 9}, false},
      {"index list of three", pairsOf(someHomography(), kTen), {0, 1, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HomographyEstimator<double> est;
    est.normalizationEnabled = c.normalise;
    Eigen::Matrix3d H = sentinel;
    EXPECT_FALSE(est.estimate(H, c.data, c.indices));
    EXPECT_EQ(H, sentinel);
  }
}

TEST(HomographyEstimator, ResidualsCoverOnlyTheListedPairs) {
  HomographyData d = pairsOf(Eigen::Matrix3d::Identity(),
                             {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}});
  d.dst[5].x() += 0.5;  // inlier at threshold 1
  d.dst[3].x() += 1.0;  // exactly at the threshold: no inlier
  HomographyEstimator<double> est;
  est.errorThreshold = 1.0;
  HomographyResiduals r = est.residuals(d, Eigen::Matrix3d::Identity(), {2, 5});
  ASSERT_EQ(r.entries.size(), 8u);
  // Pair 3 is displaced by 1.0 yet reads zero here because it was not listed. A zero error
  // therefore does not imply an inlier; the flag must be read.
  for (std::size_t i : {0, 1, 3, 4, 6, 7}) {
    EXPECT_EQ(r.entries[i].squaredNorm, 0.0);
    EXPECT_FALSE(r.entries[i].inlier);
  }
  EXPECT_EQ(r.inliers, (std::vector<std::size_t>{2, 5}));
  // The error is the root mean square over the inliers: pair 2 adds 0 and pair 5 adds 0.25,
  // divided by 2 inliers.
  EXPECT_DOUBLE_EQ(r.error, std::sqrt(0.25 / 2));
  EXPECT_EQ(r.entries[5].residual, Eigen::Vector2d(0.5, 0.0));

  // The empty list evaluates all eight pairs. Pair 3 has squared error 1, which is not strictly
  // below 1, so seven remain.
  r = est.residuals(d, Eigen::Matrix3d::Identity(), {});
  EXPECT_FALSE(r.entries[3].inlier);
  EXPECT_EQ(r.inliers.size(), 7u);

  // Far off everywhere: no inlier, RMSE 0.
  Eigen::Matrix3d shift = Eigen::Matrix3d::Identity();
  // The smallest error is now 9, at pair 3. With no inliers the mean has no divisor, and the error
  // must still be 0 and not NaN.
  shift(0, 2) = 10;
  r = est.residuals(d, shift, {});
  EXPECT_TRUE(r.inliers.empty());
  EXPECT_EQ(r.error, 0.0);
}

// The vector count against the record's inliers: noisy pairs around the
// threshold, a point on the horizon (w = 0), index lists of every length
// around the four-pair steps, out-of-range and repeated indices, and the
// first pairs read in place.
TEST(HomographyEstimator, InlierCountIsTheRecordsInlierCount) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> coord(-20.0, 20.0), noise(-1.5, 1.5);
  const Eigen::Matrix3d H = someHomography();
  HomographyData d;
  for (int i = 0; i < 41; ++i) {
    const Eigen::Vector2d p(coord(rng), coord(rng));
    d.src.push_back(p);
    d.dst.push_back(apply(H, p) + Eigen::Vector2d(noise(rng), noise(rng)));
  }
  // The division by w = 0 gives an infinite error, which both ways of counting must reject alike.
  // Its destination stays as computed for the earlier source point.
  d.src[7] = Eigen::Vector2d(0.0, 50.0);  // 0.01 * 0 - 0.02 * 50 + 1 = 0
  HomographyEstimator<double> est;
  // At threshold 0 nothing is strictly below the limit, so even a perfect pair would not count.
  for (const double threshold : {0.0, 0.5, 1.0, 2.0}) {
    est.errorThreshold = threshold;
    EXPECT_EQ(est.countInliers(d, H, {}), est.residuals(d, H, {}).inliers.size());
    for (std::size_t length = 1; length <= 13; ++length) {
      HomographyEstimator<double>::Indices indices;
      // Starts 0, 7, 14, 21, 49, 35: the second entry is the horizon point and the fifth lies past
      // the 41 pairs.
      for (std::size_t k = 0; k < length; ++k)
        indices.push_back(k % 5 == 4 ? 45 + k : (k * 7) % 41);  // some past the end
      indices.push_back(indices.front());
      EXPECT_EQ(est.countInliers(d, H, indices), est.residuals(d, H, indices).inliers.size())
          << threshold << " " << length;
    }
    // The first `count` pairs read in place, also past the end of the lists.
    for (std::size_t count = 0; count <= 45; ++count) {
      HomographyEstimator<double>::Indices first;
      for (std::size_t k = 0; k < std::min<std::size_t>(count, 41); ++k) first.push_back(k);
      // residuals takes an empty list to mean all pairs, whereas a count of 0 means none, so this
      // case needs its own expected value.
      const std::size_t expected = first.empty() ? 0 : est.residuals(d, H, first).inliers.size();
      EXPECT_EQ(est.countInliersOfFirst(d, H, count), expected) << threshold << " " << count;
    }
  }
}

TEST(HomographyEstimator, RefineRefitsOnTheInliersOnce) {
  const Eigen::Matrix3d truth = someHomography();
  HomographyData d = pairsOf(truth, kTen);
  d.dst[9] += Eigen::Vector2d(50, 50);
  HomographyEstimator<double> est;
  est.errorThreshold = 0.5;
  Eigen::Matrix3d start = truth;
  // The shift moves mapped points by about 0.01, well inside the threshold of 0.5, so the nine
  // good pairs stay inliers and only the displaced one drops out.
  start(0, 2) += 0.01;
  HomographyResiduals r = est.residuals(d, start, {});
  ASSERT_EQ(r.inliers.size(), 9u);
  const Eigen::Matrix3d H = est.refine(r, d, start);
  // Normalisation is on by default, so the refit has an arbitrary scale that must be divided out.
  EXPECT_LT((H / H(2, 2) - truth).norm(), 1e-8);
  EXPECT_EQ(r.inliers.size(), 9u);
  // refine must also update the record in place: its error now belongs to the refitted matrix, not
  // to the start.
  EXPECT_LT(r.error, 1e-8);

  // Two inliers cannot determine a homography, so the given matrix comes back and the record stays
  // as it was.
  HomographyResiduals few;
  few.inliers = {0, 1};
  EXPECT_EQ(est.refine(few, d, start), start);
  EXPECT_EQ(few.inliers.size(), 2u);
}

TEST(HomographyEstimator, SampleOrientationAndCollinearity) {
  const std::vector<Eigen::Vector2d> square = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  struct Case {
    const char* what;
    std::vector<Eigen::Vector2d> src, dst;
    bool valid;
  };
  // All four triangles of the square turn counter-clockwise. Moving the last point to (0.6, 0.4)
  // takes it across the diagonal 0-2: that cross product becomes 0.4 - 0.6 = -0.2 while the other
  // three stay positive, so one flips.
  const Case cases[] = {
      {"same orientation", square, square, true},
      {"mirror image: all four flip", square, {{0, 0}, {-1, 0}, {-1, 1}, {0, 1}}, true},
      {"one triangle flips", square, {{0, 0}, {1, 0}, {1, 1}, {0.6, 0.4}}, false},
      {"two triangles flip", square, {{0, 0}, {1, 0}, {1, 1}, {1.5, 0.4}}, false},
      {"three triangles flip", square, {{0, 0}, {1, 0}, {1, 1}, {1.5, -0.4}}, false},
      {"sources 0,1,2 collinear are not tested",
       {{0, 0}, {1, 0}, {2, 0}, {0, 1}},
       {{0, 0}, {1, 0}, {2, 0}, {0, 1}},
       true},
      {"sources collinear through the last", {{0, 0}, {1, 1}, {3, 0}, {2, 2}}, square, false},
      {"destinations collinear through the last", square, {{0, 0}, {1, 1}, {3, 0}, {2, 2}}, false},
  };
  HomographyEstimator<double> est;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HomographyData d{c.src, c.dst};
    EXPECT_EQ(est.isValidSample(d, {0, 1, 2, 3}), c.valid);
  }
}

// The minimal solve's decomposition and inverse give Eigen's FullPivLU and
// its inverse() * b to the last bit, on systems of homography rows (targets
// in metres, normalised image points) and on general ones, ill-conditioned,
// singular, with ties for the pivot and with an infinite or NaN entry
// included.
TEST(HomographyEstimator, MinimalLuIsEigensFullPivLuToTheBit) {
  using M8 = Eigen::Matrix<double, 8, 8>;
  using V8 = Eigen::Matrix<double, 8, 1>;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> unit(-1.0, 1.0), target(-0.1, 0.1), image(-0.8, 0.8);
  std::uniform_int_distribution<int> small(-2, 2);
  int solved = 0;
  for (int n = 0; n < 20000; ++n) {
    M8 A;
    V8 b = V8::NullaryExpr([&] { return unit(rng); });
    if (n % 2 == 0) {
      for (int p = 0; p < 4; ++p) {
        const double x = target(rng), y = target(rng), u = image(rng), v = image(rng);
        // Comes from u = (h0 x + h1 y + h2) / (h6 x + h7 y + 1), multiplied out with the h6 and h7
        // terms moved left. The next row does the same for v.
        A.row(2 * p) << x, y, 1, 0, 0, 0, -x * u, -y * u;
        A.row(2 * p + 1) << 0, 0, 0, x, y, 1, -x * v, -y * v;
        b(2 * p) = u;
        b(2 * p + 1) = v;
      }
    } else if (n % 10 == 3) {
      // Five possible values over 64 entries make equal magnitudes certain, so the choice among
      // tied pivots must follow Eigen's order.
      A = M8::NullaryExpr([&] { return double(small(rng)); });  // ties, often singular
    } else {
      A = M8::NullaryExpr([&] { return unit(rng); });
      if (n % 10 == 1)
        A.row(7) =
            A.row(6) + 1e-6 * Eigen::Matrix<double, 1, 8>::NullaryExpr([&] { return unit(rng); });
      if (n % 10 == 5) A.row(7) = A.row(6);
      if (n % 10 == 7) A(n % 8, (n / 8) % 8) = n % 20 == 7 ? NAN : INFINITY;
    }
    const Eigen::FullPivLU<M8> eigen(A);
    const MinimalLU ours = decomposeMinimal(A);
    // Bytes are compared because == would fail on equal NaNs and would let -0 pass for 0.
    ASSERT_EQ(std::memcmp(ours.lu.data(), eigen.matrixLU().data(), sizeof(M8)), 0) << n;
    const double eigenMaxPivot = eigen.maxPivot();
    ASSERT_EQ(std::memcmp(&ours.maxPivot, &eigenMaxPivot, sizeof(double)), 0) << n;
    ASSERT_EQ(ours.p.indices(), eigen.permutationP().indices()) << n;
    ASSERT_EQ(ours.q.indices(), eigen.permutationQ().indices()) << n;
    // luInverseTimes requires full rank. The skip comes after the decomposition checks, so
    // singular matrices are still compared there.
    if (eigen.rank() < 8) continue;
    ++solved;
    const V8 expected = eigen.inverse() * b, got = luInverseTimes(ours, b);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(got(i), expected(i)) << n << " " << i;
  }
  // Guards against the skip hiding the inverse check: the 10000 homography systems alone cannot
  // reach this number, so general ones must be solved too.
  EXPECT_GT(solved, 15000);
}

}  // namespace
}  // namespace ZEBVision
