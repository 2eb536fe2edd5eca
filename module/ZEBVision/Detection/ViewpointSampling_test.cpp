/*
 * Checks the training viewpoints by working backwards from the returned poses: the helpers recover
 * the camera position, its elevation and its roll, and the tests compare these with the configured
 * shell, band and in-plane angles. Further tests cover degenerate roll ranges, models with
 * symmetries, and settings for which sampling must log an error and return nothing. Seeds are
 * fixed, so each run samples from the same configuration.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>

#include "ZEBVision/Detection/LinemodTrainer.h"
#include "ZEBVision/Geometry/ViewSampling.h"
#include "ZEBVision/Image/ObjectModel.h"
#include "tests/support/LogCapture.h"

namespace ZEBVision::Linemod {
namespace {

using ::testing::HasSubstr;
constexpr float kDegree = 3.1415927f / 180.0f;

// A pose maps a model point p to R * p + t. The eye is the point that lands on the camera origin,
// so p = -R^T * t.
Eigen::Vector3f eyeOf(const SE3<float>& pose) {
  return -(pose.rotationMatrix().transpose() * pose.translation);
}

// The roll about the camera axis that turns the plain look-at view from the
// pose's eye into the pose.
float rollOf(const SE3<float>& pose, const Eigen::Vector3f& up) {
  const SE3<float> view = lookAt<float>(eyeOf(pose), Eigen::Vector3f::Zero(), up);
  // Poses are built as roll * view, so multiplying by the transposed view rotation leaves the roll
  // alone.
  const Eigen::Matrix3f roll = pose.rotationMatrix() * view.rotationMatrix().transpose();
  // A pure turn about z has 1 in this corner; anything less means the pose is also tilted against
  // the look-at view.
  EXPECT_NEAR(roll(2, 2), 1.0f, 1e-4f);
  return std::atan2(roll(1, 0), roll(0, 0));
}

// Uses the sampler's own sign convention: an eye straight along `up` gives acos(-1) - pi/2 = +90
// degrees, one level with the origin gives 0. The eye must not be at the origin, where it has no
// direction.
float elevationOf(const Eigen::Vector3f& eye, const Eigen::Vector3f& up) {
  return std::acos(-up.dot(eye.normalized())) - 3.1415927f / 2.0f;
}

LinemodParameter seeded(unsigned seed) {
  LinemodParameter p;
  p.seed = seed;
  return p;
}

TEST(ViewpointSampling, DefaultsGiveFourRollsPerViewpointInTheShellAndBand) {
  for (const Eigen::Vector3f& centre :
       {Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(0.2f, -0.1f, 0.05f)}) {
    const LinemodTrainer trainer(seeded(3));
    ObjectModel<float> model;
    const std::vector<SE3<float>> poses = trainer.sampleViewpoints(centre, model);
    ASSERT_EQ(poses.size(), 2000u);
    for (std::size_t k = 0; k < poses.size(); ++k) {
      // Four rolls of one viewpoint, then the next viewpoint.
      const Eigen::Vector3f eye = eyeOf(poses[k]);
      // k - k % 4 is the first pose of the group: for k = 6 it is 4.
      const float toFirstOfFour = (eye - eyeOf(poses[k - k % 4])).norm();
      if (k % 4 != 0) {
        EXPECT_LT(toFirstOfFour, 1e-5f) << k;
      }
      if (k >= 4 && k % 4 == 0) {
        EXPECT_GT((eye - eyeOf(poses[k - 4])).norm(), 1e-4f) << k;
      }
      // On the shell around the centre, in the band seen from the origin,
      // looking at the origin.
      const float radius = (eye - centre).norm();
      // The radius is measured from `centre`, while the elevation below is measured from the model
      // origin, so the second centre tells the two apart.
      EXPECT_GE(radius, 0.3f - 1e-5f);
      EXPECT_LT(radius, 0.6f + 1e-5f);
      const float elevation = elevationOf(eye, model.upVector);
      EXPECT_GE(elevation, 10 * kDegree - 1e-3f);
      EXPECT_LE(elevation, 70 * kDegree + 1e-3f);
      // The model origin in camera coordinates must lie on the viewing axis, at a depth equal to
      // the eye's distance.
      const Eigen::Vector3f origin = poses[k] * Eigen::Vector3f::Zero();
      EXPECT_NEAR(origin.head<2>().norm(), 0.0f, 1e-5f);
      EXPECT_NEAR(origin.z(), eye.norm(), 1e-5f);
      // k % 4 = 0, 1, 2, 3 expects rolls of -20, -10, 0 and 10 degrees.
      EXPECT_NEAR(rollOf(poses[k], model.upVector), (-20.0f + 10.0f * float(k % 4)) * kDegree,
                  1e-4f)
          << k;
    }
  }
}

TEST(ViewpointSampling, InPlaneRanges) {
  LinemodParameter p = seeded(3);
  p.num_templates = 10;
  // The upper end is exclusive, so equal ends leave no angle at all.
  p.inplane_rotation_range = {0.1f, 0.1f, 0.1f};
  EXPECT_TRUE(LinemodTrainer(p).sampleViewpoints(Eigen::Vector3f::Zero(), {}).empty());
  // A stride of zero repeats the first view until the list is full.
  for (const float stride : {0.0f, -0.1f}) {
    // A negative stride is treated as zero. The angle then stays at 0.1, below 0.2, and only the
    // limit of 10 x 2 = 20 poses ends the loop.
    p.inplane_rotation_range = {0.1f, 0.2f, stride};
    const std::vector<SE3<float>> poses =
        LinemodTrainer(p).sampleViewpoints(Eigen::Vector3f::Zero(), {});
    ASSERT_EQ(poses.size(), 20u);
    for (const SE3<float>& pose : poses) {
      EXPECT_EQ(pose.rotation.coeffs(), poses[0].rotation.coeffs());
      EXPECT_EQ(pose.translation, poses[0].translation);
    }
  }
}

TEST(ViewpointSampling, Symmetries) {
  LinemodParameter p = seeded(5);
  p.num_templates = 100;
  // The stride of 1.0 passes the end of 0.1 after the first angle.
  p.inplane_rotation_range = {0.0f, 0.1f, 1.0f};  // one pose per viewpoint
  for (const auto distribution : {ViewPointDistribution::RANDOM, ViewPointDistribution::EVEN}) {
    p.template_distribution = distribution;
    const LinemodTrainer trainer(p);
    ObjectModel<float> model;
    // The identity maps each point onto itself, so each one counts as its own duplicate and is
    // dropped.
    model.symmetryTransforms = {SE3<float>{}};
    EXPECT_TRUE(trainer.sampleViewpoints(Eigen::Vector3f::Zero(), model).empty());

    // Half a turn about the up axis: every viewpoint is folded to the side of
    // the first one.
    const SE3<float> halfTurn(
        Eigen::Quaternionf(Eigen::AngleAxisf(3.1415927f, Eigen::Vector3f::UnitY())),
        Eigen::Vector3f::Zero());
    model.symmetryTransforms = {halfTurn};
    std::vector<SE3<float>> poses = trainer.sampleViewpoints(Eigen::Vector3f::Zero(), model);
    ASSERT_EQ(poses.size(), 200u);
    std::vector<Eigen::Vector3f> eyes;
    for (const SE3<float>& pose : poses) eyes.push_back(eyeOf(pose));
    // Only RANDOM keeps the sampled order, so only there is eyes[0] known to be the viewpoint the
    // others were folded towards.
    if (distribution == ViewPointDistribution::RANDOM) {
      for (const Eigen::Vector3f& eye : eyes)
        EXPECT_LE((eye - eyes[0]).norm(), (halfTurn * eye - eyes[0]).norm() + 1e-4f);
    }

    // An axis of rotational symmetry: viewpoints in one half plane through it.
    model.symmetryTransforms.clear();
    // The first three numbers are the axis direction. For the y axis the sampler sets z to 0 and
    // drops points with negative x.
    model.symmetryAxes = {{0, 1, 0, 0, 0, 0}};
    poses = trainer.sampleViewpoints(Eigen::Vector3f::Zero(), model);
    ASSERT_FALSE(poses.empty());
    // Besides the dropped half, points whose projection falls below the minimum radius are lost
    // too.
    EXPECT_LT(poses.size(), 200u);  // fewer viewpoints survive than are wanted
    for (const SE3<float>& pose : poses) {
      const Eigen::Vector3f eye = eyeOf(pose);
      EXPECT_NEAR(eye.z(), 0.0f, 1e-5f);
      EXPECT_GE(eye.x(), -1e-5f);
      EXPECT_GE(eye.norm(), 0.3f - 1e-5f);
      EXPECT_LE(eye.norm(), 0.6f + 1e-5f);
    }
  }
}

TEST(ViewpointSampling, RangesThatGiveNoCandidates) {
  struct Case {
    int templates;
    Range<float> elevation;
    const char* message;
  };
  // Each message names the check that must stop the case. With 10 x 2 = 20 wanted views, 0.6 to
  // 0.5 gives pi / -0.1 * 20 = -628.3 candidates; 1100000000 x 2 already exceeds the int32 range;
  // 200000000 views over 0.1 rad pass that check but need about 6.28e9 candidates.
  const Case cases[] = {
      {10, {0.5f, 0.5f}, "The elevation range from 0.5 to 0.5 rad is empty"},
      {10, {0.6f, 0.5f}, "Cannot sample -628.3"},
      {1100000000, {0.1f, 0.2f}, "Cannot sample 1100000000 x 2 viewpoints."},
      {100000000,
       {0.1f, 0.2f},
       "Cannot sample 6283185700 viewpoint candidates for elevations from 0.1 to 0.2 rad."},
      {10, {0.0f, 1e-38f}, "Cannot sample inf"},
      {10, {0.0f, NAN}, "Cannot sample nan"},
  };
  for (const Case& c : cases) {
    LinemodParameter p = seeded(1);
    p.num_templates = c.templates;
    p.minmax_elevation = c.elevation;
    // Starts with one pose, so an empty list afterwards shows that the call returned one.
    std::vector<SE3<float>> poses{SE3<float>{}};
    // Each case returns before the centre is used, so its value does not matter.
    const std::string log =
        zebtest::captureLog([&] { poses = LinemodTrainer(p).sampleViewpoints({}, {}); });
    EXPECT_TRUE(poses.empty()) << c.message;
    EXPECT_THAT(log, HasSubstr(c.message));
    EXPECT_THAT(log, HasSubstr("[error]"));
  }
}

}  // namespace
}  // namespace ZEBVision::Linemod
