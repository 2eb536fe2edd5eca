/*
 * Checks the edge refiner on synthetic data with a known pose, mostly once in float and once in
 * double. The helpers build a true pose, shift it to get a start pose, and generate
 * correspondences whose first candidate lies exactly on the true projection. The tests then
 * compare the refined pose with the truth, or use tiny hand-made lists whose singular system stops
 * refine after one pass, so that the stored residuals, weights and scale can be checked against
 * numbers worked out by hand.
 */
#include "ZEBVision/Geometry/PoseRefinerByEdge.h"

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace ZEBVision {
namespace {

template <typename T>
using V2 = Eigen::Matrix<T, 2, 1>;
template <typename T>
using V3 = Eigen::Matrix<T, 3, 1>;

// The twist holds translation first, then rotation. A depth near 0.4 with points within 0.05 of
// the origin per axis keeps z well away from 0, so the projections are well defined.
template <typename T>
SE3<T> truePose() {
  Vector6<T> xi;
  xi << T(0.01), T(-0.02), T(0.4), T(0.3), T(-0.2), T(0.1);
  return expSE3<T>(xi);
}

// `pose` moved by `degrees` about a fixed axis and by `mm` millimetres.
template <typename T>
SE3<T> offsetPose(const SE3<T>& pose, double degrees, double mm) {
  const double a = degrees * std::numbers::pi / 180.0;
  const Eigen::Vector3d axis = Eigen::Vector3d(1, 2, -1).normalized();
  const Eigen::Vector3d dir = Eigen::Vector3d(-1, 1, 1).normalized();
  Vector6<T> xi;
  // Poses are in metres: mm = 5 gives a translation part of length 0.005. Negative arguments
  // reverse the direction. The twist acts on the left of the pose, the side on which refine
  // applies its updates.
  xi.template head<3>() = (dir * mm * 1e-3).template cast<T>();
  xi.template tail<3>() = (axis * a).template cast<T>();
  return expSE3<T>(xi) * pose;
}

// Angle in radians of the rotation between the two poses, from 0 to π. The absolute value of w is
// needed because q and −q are the same rotation; atan2 stays accurate for tiny angles, where acos
// of a value near 1 loses digits.
template <typename T>
double rotationError(const SE3<T>& a, const SE3<T>& b) {
  const Eigen::Quaterniond d =
      a.rotation.template cast<double>() * b.rotation.template cast<double>().conjugate();
  return 2.0 * std::atan2(d.vec().norm(), std::abs(d.w()));
}

template <typename T>
double translationError(const SE3<T>& a, const SE3<T>& b) {
  return (a.translation - b.translation).template cast<double>().norm();
}

// Model points of a 10 cm object, each with a random image normal and the
// edge pixel where the true pose puts it, plus a distractor 30 px (at
// f = 600) beyond it along the normal.
template <typename T>
std::vector<EdgeCorrespondence<T>> syntheticCorrespondences(const SE3<T>& pose, int count,
                                                            std::uint32_t seed) {
  // The fixed seed repeats the same data in each run. Values are drawn in double and then rounded
  // to T, so one seed gives both scalar types the same object up to rounding.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> box(-0.05, 0.05), angle(0.0, 2.0 * std::numbers::pi);
  std::vector<EdgeCorrespondence<T>> out;
  for (int i = 0; i < count; ++i) {
    const V3<T> X(T(box(rng)), T(box(rng)), T(box(rng)));
    const double a = angle(rng);
    const V2<T> n(T(std::cos(a)), T(std::sin(a)));
    const V3<T> Xc = pose * X;
    const V2<T> p(Xc.x() / Xc.z(), Xc.y() / Xc.z());
    // 30/600 = 0.05 in normalised units. A start pose that moves the projection more than 0.025
    // along the normal is therefore nearer to the distractor; evaluate chooses again in each pass,
    // so such a match can still be corrected.
    const V2<T> far = p + n * T(30.0 / 600.0);
    out.emplace_back(
        X, n, std::vector<EdgeCandidate<T>>{{p, V2<T>::Zero(), T(1)}, {far, V2<T>::Zero(), T(1)}});
  }
  return out;
}

template <typename T>
typename PoseRefinerByEdge<T>::Parameters trackerSettings() {
  typename PoseRefinerByEdge<T>::Parameters p;
  p.minIterations = 2;
  p.maxIterations = 10;
  // An RMSE of 0.02 px at f = 600, about 3.3e-5 in the normalised units of the residuals.
  p.errorThreshold = T(0.02 / 600.0);
  p.updateEpsilon = T(1e-9);
  return p;
}

template <typename T>
class PoseRefinerByEdgeTest : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(PoseRefinerByEdgeTest, Scalars);

// Compares each Jacobian column with a central difference along one twist axis. The perturbation
// is applied on the left of the pose; on the right it would give the derivative of a different
// parametrisation.
TYPED_TEST(PoseRefinerByEdgeTest, JacobianMatchesNumericDifferences) {
  using T = TypeParam;
  const SE3<double> pose = truePose<double>();
  // The differences are computed in double for both scalar types, as a step of 1e-6 would drown in
  // float rounding.
  const double h = 1e-6;
  for (const Eigen::Vector3d& X :
       {Eigen::Vector3d(0.03, -0.02, 0.01), Eigen::Vector3d(-0.05, 0.04, -0.03)}) {
    const Eigen::Vector3d Xc = pose * X;
    const V2<T> proj(T(Xc.x() / Xc.z()), T(Xc.y() / Xc.z()));
    const auto J = PoseRefinerByEdge<T>::computeJacobian(Xc.cast<T>(), proj);
    for (int k = 0; k < 6; ++k) {
      Vector6<double> xi = Vector6<double>::Zero();
      xi[k] = h;
      const Eigen::Vector3d plus = expSE3<double>(xi) * pose * X;
      xi[k] = -h;
      const Eigen::Vector3d minus = expSE3<double>(xi) * pose * X;
      const Eigen::Vector2d numeric =
          (Eigen::Vector2d(plus.x() / plus.z(), plus.y() / plus.z()) -
           Eigen::Vector2d(minus.x() / minus.z(), minus.y() / minus.z())) /
          (2 * h);
      // Only the analytic side is rounded to T, hence the wider float bound. The factor 1 +
      // |numeric| makes the bound relative for large entries and absolute for those near 0.
      const double tolerance = std::is_same_v<T, float> ? 1e-4 : 1e-7;
      EXPECT_NEAR(double(J(0, k)), numeric.x(), tolerance * (1 + std::abs(numeric.x()))) << k;
      EXPECT_NEAR(double(J(1, k)), numeric.y(), tolerance * (1 + std::abs(numeric.y()))) << k;
    }
  }
}

TYPED_TEST(PoseRefinerByEdgeTest, ConvergesFromTwoDegreesAndFiveMillimetres) {
  using T = TypeParam;
  const SE3<T> truth = truePose<T>();
  const auto correspondences = syntheticCorrespondences<T>(truth, 200, 3);
  // The pairs cover both signs together and rotation against translation. The bounds below, 1e-3
  // rad and 0.5 mm, compare with a start error of about 0.035 rad and 5 mm.
  for (const auto& [deg, mm] : std::vector<std::pair<double, double>>{{2, 5}, {-2, -5}, {2, -5}}) {
    PoseRefinerByEdge<T> refiner(trackerSettings<T>());
    auto huber = std::make_shared<Huber<T>>();
    const SE3<T> refined = refiner.refine(correspondences, offsetPose(truth, deg, mm), huber);
    EXPECT_LT(rotationError(refined, truth), 1e-3) << deg << " " << mm;
    EXPECT_LT(translationError(refined, truth), 0.5e-3) << deg << " " << mm;
    EXPECT_GT(huber->k, T(0));
    EXPECT_EQ(refiner.getResiduals().size(), correspondences.size());
  }
}

// The coordinates are exact binary fractions, which permits EXPECT_EQ. In the second entry x
// projects to 0.25, so the candidates at 0.5, 0 and 1 give distances 0.25, −0.25 and 0.75; the
// first two tie in their squares.
TYPED_TEST(PoseRefinerByEdgeTest, ResidualRecords) {
  using T = TypeParam;
  constexpr T kMax = std::numeric_limits<T>::max();
  const SE3<T> pose;  // identity: projection is (X/Z, Y/Z)
  const V2<T> n(T(1), T(0));
  std::vector<EdgeCorrespondence<T>> c;
  // No candidate: the largest value enters the error sum, weight 0, index 0.
  c.emplace_back(V3<T>(T(0), T(0), T(1)), n, std::vector<EdgeCandidate<T>>{});
  // Equal distances on both sides: the first found is taken.
  c.emplace_back(V3<T>(T(0.25), T(0), T(1)), n,
                 std::vector<EdgeCandidate<T>>{{V2<T>(T(0.5), T(0)), V2<T>::Zero(), T(0.5)},
                                               {V2<T>(T(0), T(0)), V2<T>::Zero(), T(1)},
                                               {V2<T>(T(1), T(0)), V2<T>::Zero(), T(1)}});
  PoseRefinerByEdge<T> refiner(trackerSettings<T>());
  refiner.refine(std::vector<EdgeCorrespondence<T>>{}, pose);  // no effect
  EXPECT_TRUE(refiner.getResiduals().empty());
  EXPECT_EQ(refiner.getRMSE(), kMax);
  // refine sizes the records; its singular system ends after one pass.
  const SE3<T> out = refiner.refine(c, pose);
  // Only the second entry has a non-zero weight, so the normal matrix has rank one.
  EXPECT_EQ(refiner.getIteration(), 1);
  EXPECT_EQ(out.translation, pose.translation);
  const auto& r = refiner.getResiduals();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].squaredResidual, kMax);
  EXPECT_EQ(r[0].weight, T(0));
  EXPECT_EQ(r[0].candidateIndex, 0);
  EXPECT_EQ(r[1].residual, T(0.25));
  EXPECT_EQ(r[1].candidateIndex, 0);
  EXPECT_EQ(r[1].weight, T(0.5));  // without an estimator: the candidate's weight
  // One largest value still leaves the sum finite; two of them would overflow to infinity.
  EXPECT_EQ(refiner.getRMSE(), std::sqrt((kMax + r[1].squaredResidual) / T(2)));
  EXPECT_EQ(refiner.countInliers(T(0.25)), 0);  // strict: 0.25² is not below 0.25²
  EXPECT_EQ(refiner.countInliers(T(0.2501)), 1);
}

// All five entries share one point and one normal, so the normal matrix has rank one and refine
// stops in its first pass. The threshold and weights seen below therefore belong to the given
// pose.
TYPED_TEST(PoseRefinerByEdgeTest, RobustScaleFixedAndEstimated) {
  using T = TypeParam;
  const SE3<T> pose;
  const V2<T> n(T(0), T(1));
  std::vector<EdgeCorrespondence<T>> c;
  // Residuals 1 to 5 (times 0.01) along y.
  for (int i = 1; i <= 5; ++i)
    c.emplace_back(
        V3<T>(T(0), T(0), T(1)), n,
        std::vector<EdgeCandidate<T>>{{V2<T>(T(0), T(0.01) * T(i)), V2<T>::Zero(), T(1)}});
  // The start value 7 shows that refine writes the threshold into the caller's estimator.
  auto huber = std::make_shared<Huber<T>>(T(7));
  auto p = trackerSettings<T>();
  p.useFixedScale = true;
  p.fixedScale = T(0);
  PoseRefinerByEdge<T> fixed(p);
  fixed.refine(c, pose, huber);
  EXPECT_EQ(huber->k, kHuberPlaceholder<T>);

  // Five residuals: no small-sample correction; the median is the third.
  PoseRefinerByEdge<T> estimated(trackerSettings<T>());
  estimated.refine(c, pose, huber);
  // The middle squared residual is 0.03², giving a threshold of about 0.0445. The residual 0.01
  // lies below it; 0.05 gets a weight of about 0.0445/0.05 = 0.89.
  EXPECT_NEAR(double(huber->k), 1.4826 * 0.03, 1e-6);
  // Weights: 1 up to the threshold, k/|r| above it.
  const auto& r = estimated.getResiduals();
  EXPECT_EQ(r[0].weight, T(1));
  EXPECT_NEAR(double(r[4].weight), double(huber->k / r[4].residual), 1e-6);
}

TYPED_TEST(PoseRefinerByEdgeTest, LoopStopsAsConfigured) {
  using T = TypeParam;
  const SE3<T> truth = truePose<T>();
  const auto c = syntheticCorrespondences<T>(truth, 60, 5);

  // At the solution the first update is below updateEpsilon: not applied.
  {
    PoseRefinerByEdge<T> refiner(trackerSettings<T>());
    auto p = trackerSettings<T>();
    // Wide enough to cover the small non-zero update that rounding can leave at the true pose.
    p.updateEpsilon = T(1e-3);
    refiner.setParameters(p);
    const SE3<T> out = refiner.refine(c, truth, std::make_shared<Huber<T>>());
    EXPECT_EQ(refiner.getIteration(), 1);
    // Exact equality holds only because the pose is returned as given; even a tiny update could
    // change the last digits.
    EXPECT_EQ(out.translation, truth.translation);
    EXPECT_EQ(out.rotation.coeffs(), truth.rotation.coeffs());
  }
  // A threshold that every error meets stops only after minIterations
  // updates.
  for (const int minIterations : {1, 2, 4}) {
    auto p = trackerSettings<T>();
    p.minIterations = minIterations;
    // With minIterations = 4, passes 1 to 3 go on without looking at the error and pass 4 meets
    // the threshold.
    p.errorThreshold = T(1e6);
    PoseRefinerByEdge<T> refiner(p);
    refiner.refine(c, offsetPose(truth, 2, 5), std::make_shared<Huber<T>>());
    EXPECT_EQ(refiner.getIteration(), minIterations);
  }
  // Without an error threshold the loop runs until the update is small, at
  // most maxIterations + 1 passes.
  {
    auto p = trackerSettings<T>();
    p.errorThreshold = T(0);
    // Both early exits are off: no squared norm is below 0, and a threshold of 0 never exceeds the
    // RMSE. Pass 3 goes on because 3 <= 3, and pass 4 ends the loop.
    p.updateEpsilon = T(0);
    p.maxIterations = 3;
    PoseRefinerByEdge<T> refiner(p);
    refiner.refine(c, offsetPose(truth, 2, 5), std::make_shared<Huber<T>>());
    EXPECT_EQ(refiner.getIteration(), 4);
  }
}

// A plain TEST needs a suite name other than that of the typed fixture, since GoogleTest rejects
// different fixture classes within one suite.
TEST(PoseRefinerByEdge, FloatAndDoubleAgree) {
  const auto cd = syntheticCorrespondences<double>(truePose<double>(), 100, 9);
  const auto cf = syntheticCorrespondences<float>(truePose<float>(), 100, 9);
  PoseRefinerByEdge<double> rd(trackerSettings<double>());
  PoseRefinerByEdge<float> rf(trackerSettings<float>());
  const SE3<double> d =
      rd.refine(cd, offsetPose(truePose<double>(), 1, 3), std::make_shared<Huber<double>>());
  const SE3<float> f =
      rf.refine(cf, offsetPose(truePose<float>(), 1, 3), std::make_shared<Huber<float>>());
  EXPECT_LT(rotationError(f.cast<double>(), d), 1e-4);
  EXPECT_LT(translationError(f.cast<double>(), d), 1e-4);
}

TEST(PoseRefinerByEdge, NonFiniteSystemIsNotSolved) {
  // One candidate weight that is not a number poisons the normal equations;
  // the pose stays as given instead of turning into NaN.
  const SE3<double> truth = truePose<double>();
  auto c = syntheticCorrespondences<double>(truth, 40, 11);
  // The weight takes effect only if this candidate is chosen as the nearest, so the start offset
  // has to stay small enough not to favour the distractor. No estimator is passed, so the NaN
  // reaches solveUpdate directly.
  c[7].candidates[0].weight = std::numeric_limits<double>::quiet_NaN();
  PoseRefinerByEdge<double> refiner(trackerSettings<double>());
  const SE3<double> start = offsetPose(truth, 1, 2);
  const SE3<double> out = refiner.refine(c, start);
  EXPECT_EQ(refiner.getIteration(), 1);
  EXPECT_EQ(out.translation, start.translation);
  EXPECT_EQ(out.rotation.coeffs(), start.rotation.coeffs());
}

}  // namespace
}  // namespace ZEBVision
