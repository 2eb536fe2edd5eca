/*
 * Exercises weighted resampling, the building of hypotheses and the noise applied to poses. Tests
 * that compare drawn noise start a new thread for each sequence, because a seed only counts when
 * it creates the thread's engine. Tests whose result is the same for every draw, through zero
 * sigmas or weights that leave no choice, run on the test thread and don't depend on what ran
 * there before. Noise is measured by undoing the predicted or original pose, which leaves the
 * offset alone.
 */
#include "ZEBVision/Tracking/Particle.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"

namespace ZEBVision {
namespace {

using Vec3 = Eigen::Vector3f;

// Engines are per thread: every case that needs fresh ones runs on its own.
template <typename F>
void onFreshThread(F body) {
  // Joining before returning lets the body capture the caller's locals by reference and lets the
  // caller read what it wrote without a lock. An exception leaving the body would end the process.
  std::thread worker(body);
  worker.join();
}

SE3<float> poseAt(float x, float y, float z, float angle = 0.3f) {
  // The axis is normalised because AngleAxis expects a unit vector. The default tilt keeps the
  // rotation away from identity, so a motion applied on the wrong side of the pose shows up.
  return SE3<float>(
      Eigen::Quaternionf(Eigen::AngleAxisf(angle, Vec3(0.2f, 1.0f, 0.4f).normalized())),
      Vec3(x, y, z));
}

void expectPoseNear(const SE3<float>& a, const SE3<float>& b, float tolerance) {
  // One tolerance serves both parts: model units for the translation, radians for the rotation.
  EXPECT_LT((a.translation - b.translation).norm(), tolerance);
  EXPECT_LT(a.rotation.angularDistance(b.rotation), tolerance);
}

TEST(ResampleIndices, WalkSelectsByCumulativeWeight) {
  struct Case {
    std::vector<float> weights;
    std::vector<std::int32_t> expected;
  };
  // Expected indices hold for every offset u. With weights 1, 0, 0, 1 the running sums are 0.5,
  // 0.5, 0.5, 1 and the positions u, 0.25 + u, 0.5 + u, 0.75 + u with 0 < u < 0.25: the first two
  // stay below 0.5 and select 0, the others lie above it and select 3.
  const Case cases[] = {
      {{1.0f}, {0}},
      {{1.0f, 0.0f, 0.0f, 1.0f}, {0, 0, 3, 3}},
      {{0.0f, 0.0f, 0.0f}, {0, 0, 0}},  // all zero: 0/0 sums, nothing passes
      {{0.0f, 5.0f, 0.0f}, {1, 1, 1}},  // weight 0 never selected
  };
  for (std::uint32_t seed = 0; seed < 20; ++seed)
    for (const Case& c : cases) {
      std::mt19937 engine(seed);
      EXPECT_EQ(drawResampleIndices(c.weights, engine), c.expected) << "seed " << seed;
    }
}

TEST(ResampleIndices, RoundingAboveTheLastSumStaysOnTheLastParticle) {
  // With 56 equal float weights the last position exceeds 1 when the uniform
  // draw is within 2^-24 of its maximum; find such a draw.
  std::mt19937 probe(5);
  // Counts the draws before the first one among the top 256 of 2^32 values, about one draw in
  // 2^24, so the search can take millions of steps.
  unsigned long long skip = 0;
  while (probe() < 0xFFFFFF00u) ++skip;
  std::mt19937 engine(5);
  // The same seed advanced by the same count makes the found draw this engine's next output.
  engine.discard(skip);
  const std::vector<std::int32_t> indices =
      drawResampleIndices(std::vector<float>(56, 1.0f), engine);
  ASSERT_EQ(indices.size(), 56u);
  // Sorted order, a first index of at least 0 and a last index of 55 together keep every index in
  // range.
  EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()));
  EXPECT_GE(indices.front(), 0);
  EXPECT_EQ(indices.back(), 55);
}

TEST(ResampleParticles, CopiesSelectedParticlesWithUnitWeight) {
  std::vector<ParticleState<float>> particles;
  // Position and velocity both carry the index i, so a copy that mixes two particles is noticed.
  for (int i = 0; i < 4; ++i)
    particles.emplace_back(poseAt(float(i), 0.0f, 1.0f), Vector6<float>::Constant(float(i)),
                           i == 0 || i == 3 ? 1.0f : 0.0f);
  // Resampling overwrites the set in place, so the sources are kept for comparison.
  const auto original = particles;
  resampleParticles(particles, std::optional<std::uint32_t>(3));
  const int expected[] = {0, 0, 3, 3};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(particles[k].pose.translation, original[expected[k]].pose.translation);
    EXPECT_EQ(particles[k].velocity, original[expected[k]].velocity);
    EXPECT_EQ(particles[k].weight, 1.0f);
  }
}

TEST(ResampleParticles, EmptySetIsReportedAndLeftAlone) {
  // The seed line is logged only when the engine is made, which needs a thread that has not
  // resampled yet.
  onFreshThread([] {
    std::vector<ParticleState<double>> none;
    const std::string text = zebtest::captureLog([&] { resampleParticles(none, std::nullopt); });
    EXPECT_NE(text.find("Resample seed set to "), std::string::npos) << text;
    EXPECT_NE(text.find("No particles to resample"), std::string::npos) << text;
    EXPECT_TRUE(none.empty());
  });
}

TEST(ParticleHypothesis, WithoutVelocityAndNoiseAllPosesAreTheParticle) {
  const ParticleState<float> particle(poseAt(0.1f, -0.2f, 0.5f), Vector6<float>::Zero(), 1.0f);
  // Zero sigmas cancel whatever is drawn, so the engine's earlier use does not matter.
  const ParticleHypothesis<float> h(particle, 7, Vec3::Zero(), Vec3::Zero(), 1u);
  EXPECT_EQ(h.particleIndex, 7);
  EXPECT_TRUE(h.active);
  EXPECT_EQ(h.visiblePointCount, 0);
  for (const SE3<float>* pose :
       {&h.previousPose, &h.predictedState, &h.sampledState, &h.currentPose})
    expectPoseNear(*pose, particle.pose, 1e-6f);
}

TEST(ParticleHypothesis, PredictionIsTheVelocityOnTheRight) {
  Vector6<double> velocity;
  velocity << 0.01, -0.02, 0.03, 0.05, -0.01, 0.02;
  // Double precision is what makes the 1e-12 bounds below reachable.
  const ParticleState<double> particle(poseAt(0.1f, 0.0f, 0.4f).cast<double>(), velocity, 1.0);
  const ParticleHypothesis<double> h(particle, 0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(),
                                     1u);
  const SE3<double> expected = particle.pose * expSE3<double>(velocity);
  EXPECT_LT((h.predictedState.translation - expected.translation).norm(), 1e-12);
  EXPECT_LT(h.predictedState.rotation.angularDistance(expected.rotation), 1e-12);
  const SE3<double> viaModel =
      predictConstantVelocity(particle, MotionModel::ConstantVelocity, 1.0);
  EXPECT_LT((viaModel.translation - expected.translation).norm(), 1e-12);
  // Any other selector leaves the pose as it is.
  const SE3<double> unchanged = predictConstantVelocity(particle, static_cast<MotionModel>(2), 1.0);
  // Compared exactly: even a multiplication by an identity motion could change the last bits.
  EXPECT_EQ(unchanged.translation, particle.pose.translation);
  EXPECT_EQ(unchanged.rotation.coeffs(), particle.pose.rotation.coeffs());
}

// Noise offsets (rotation angle-axis, translation) of hypotheses built on a
// fresh thread with one seed.
std::vector<SE3<float>> sampledOffsets(const std::vector<ParticleState<float>>& particles,
                                       std::optional<std::uint32_t> seed) {
  std::vector<SE3<float>> offsets;
  onFreshThread([&] {
    for (std::size_t i = 0; i < particles.size(); ++i) {
      const ParticleHypothesis<float> h(particles[i], std::int32_t(i), Vec3::Constant(0.05f),
                                        Vec3::Constant(0.003f), seed);
      // Undoing the prediction leaves only the noise, in the predicted pose's own frame.
      offsets.push_back(h.predictedState.inverse() * h.sampledState);
    }
  });
  return offsets;
}

TEST(ParticleHypothesis, SeedRepeatsOnAFreshThreadAndContinuesOnTheSameOne) {
  const std::vector<ParticleState<float>> particles(
      3, ParticleState<float>(poseAt(0.0f, 0.0f, 0.4f), Vector6<float>::Zero(), 1.0f));
  // Each call has its own thread, so seed 11 starts the sequence anew and the results must match
  // bit for bit.
  const auto first = sampledOffsets(particles, 11u);
  const auto second = sampledOffsets(particles, 11u);
  for (std::size_t i = 0; i < particles.size(); ++i) {
    EXPECT_EQ(first[i].translation, second[i].translation);
    EXPECT_EQ(first[i].rotation.coeffs(), second[i].rotation.coeffs());
  }
  // The same particle twice on one thread: the sequence goes on.
  EXPECT_NE(first[0].translation, first[1].translation);
  // A later seed on a thread whose engine exists has no effect.
  onFreshThread([&] {
    const ParticleHypothesis<float> a(particles[0], 0, Vec3::Constant(0.05f),
                                      Vec3::Constant(0.003f), 11u);
    // Seed 99 comes too late: b takes the second set of draws of seed 11, which is what first[1]
    // was made from.
    const ParticleHypothesis<float> b(particles[0], 1, Vec3::Constant(0.05f),
                                      Vec3::Constant(0.003f), 99u);
    EXPECT_EQ((b.predictedState.inverse() * b.sampledState).translation, first[1].translation);
  });
}

// (x, y, z) angles of R = Rz·Ry·Rx, for angles well inside (-pi/2, pi/2).
Eigen::Vector3f zyxAngles(const Eigen::Matrix3f& R) {
  // In this product R(2,0) is -sin y, while the other entries used are sines and cosines of x or z
  // times cos y. That factor is positive in the stated range and cancels in atan2.
  return Eigen::Vector3f(std::atan2(R(2, 1), R(2, 2)), -std::asin(R(2, 0)),
                         std::atan2(R(1, 0), R(0, 0)));
}

TEST(ParticleHypothesis, NoiseGrowsWithTheDistance) {
  const ParticleState<float> near(SE3<float>(Eigen::Quaternionf::Identity(), Vec3(0, 0, 0.5f)),
                                  Vector6<float>::Zero(), 1.0f);
  const ParticleState<float> far(SE3<float>(Eigen::Quaternionf::Identity(), Vec3(0, 0, 1.0f)),
                                 Vector6<float>::Zero(), 1.0f);
  // Equal seeds on fresh threads give both particles the same draws, so only the distance, 0.5
  // against 1.0, separates the offsets.
  const SE3<float> a = sampledOffsets({near}, 4u)[0];
  const SE3<float> b = sampledOffsets({far}, 4u)[0];
  // Without this check, noise that is zero throughout would pass the doubling test.
  EXPECT_GT(a.translation.norm(), 0.0f);
  EXPECT_LT((b.translation - 2.0f * a.translation).norm(), 1e-6f);
  // Noise rotation angles double as well (Rz·Ry·Rx of the drawn angles).
  const Eigen::Vector3f ra = zyxAngles(a.rotationMatrix());
  // The three angles are compared one by one because doubling them does not exactly double the
  // angle of the combined rotation.
  const Eigen::Vector3f rb = zyxAngles(b.rotationMatrix());
  EXPECT_GT(ra.norm(), 0.0f);
  EXPECT_LT((rb - 2.0f * ra).norm(), 1e-5f);
}

TEST(NoiseRotation, IsZThenYThenX) {
  // Three different angles with mixed signs make a swapped order or a flipped axis change the
  // matrix.
  const Vec3 r(0.1f, -0.2f, 0.3f);
  const Eigen::Matrix3f expected =
      (Eigen::AngleAxisf(r.z(), Vec3::UnitZ()) * Eigen::AngleAxisf(r.y(), Vec3::UnitY()) *
       Eigen::AngleAxisf(r.x(), Vec3::UnitX()))
          .toRotationMatrix();
  EXPECT_TRUE(noiseRotation<float>(r).toRotationMatrix().isApprox(expected, 1e-6f));
}

TEST(PerturbPose, ScaleMultipliesTheDrawnNoise) {
  SE3<double> unit, doubled;
  const SE3<double> pose = poseAt(0.0f, 0.1f, 0.3f).cast<double>();
  // Separate threads let seed 8 take effect twice, leaving the scale as the only difference.
  onFreshThread([&] {
    unit = perturbPose<double>(pose, Eigen::Vector3d::Constant(0.01),
                               Eigen::Vector3d::Constant(0.002), 8u, 1.0);
  });
  onFreshThread([&] {
    doubled = perturbPose<double>(pose, Eigen::Vector3d::Constant(0.01),
                                  Eigen::Vector3d::Constant(0.002), 8u, 2.0);
  });
  // The offset's translation is scale · t, untouched by the rotation noise, so it must double
  // exactly up to rounding.
  const Eigen::Vector3d t1 = (pose.inverse() * unit).translation;
  const Eigen::Vector3d t2 = (pose.inverse() * doubled).translation;
  EXPECT_GT(t1.norm(), 0.0);
  EXPECT_LT((t2 - 2.0 * t1).norm(), 1e-12);
}

}  // namespace
}  // namespace ZEBVision
