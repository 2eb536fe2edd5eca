#pragma once
// Particles of the edge tracker: a particle is a pose with a weight and a
// velocity (a twist per frame, translation first, applied on the right of
// the pose). A hypothesis is one particle's working record for one
// refinement pass: its pose moved by the velocity (prediction) and then by
// Gaussian pose noise whose spread grows with the target's distance.
// Systematic resampling draws a new particle set by weight.
//
// Random draws come from std::mt19937 engines kept per thread, per purpose
// (hypothesis noise, perturbation noise, resampling) and per scalar type,
// made on their first use in a thread from the seed given to that draw or,
// without one, from the random device, whose seed is logged ("Noise seed set
// to {}." / "Resample seed set to {}."). A seed given once the engine exists
// has no effect, so a seeded sequence continues across frames and trackers
// on one thread. Nothing here locks; each thread draws from its own engines.
// T is float or double.

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "ZEBVision/Geometry/SE3.h"

namespace ZEBVision {

enum class MotionModel : std::uint8_t { None = 0, ConstantVelocity = 1 };

template <typename T>
struct ParticleState {
  ParticleState() = default;
  ParticleState(const SE3<T>& pose_, const Vector6<T>& velocity_, T weight_)
      : pose(pose_), weight(weight_), velocity(velocity_) {}

  void set(const SE3<T>& pose_, const Vector6<T>& velocity_, T weight_) {
    pose = pose_;
    weight = weight_;
    velocity = velocity_;
  }

  SE3<T> pose;
  T weight = T(0);
  Vector6<T> velocity = Vector6<T>::Zero();
};

template <typename T>
struct ParticleHypothesis {
  using Vector3 = Eigen::Matrix<T, 3, 1>;

  // Prediction, then noise with standard deviations `rotationSigma` (radians)
  // and `translationSigma` (model units) per unit of predicted distance;
  // draws from the calling thread's hypothesis-noise engine, rotation first.
  ParticleHypothesis(const ParticleState<T>& particle, std::int32_t index,
                     const Vector3& rotationSigma, const Vector3& translationSigma,
                     const std::optional<std::uint32_t>& noiseSeed);

  SE3<T> previousPose;
  std::int32_t particleIndex = 0;
  bool active = true;
  std::int32_t visiblePointCount = 0;
  SE3<T> predictedState;
  SE3<T> sampledState;
  SE3<T> currentPose;
};

enum class NoisePurpose { Hypothesis, Perturbation };

// Three standard-normal draws (x, y, z) scaled by sigma, from the calling
// thread's engine of `purpose`. Every call consumes engine output, also for
// zero sigmas.
template <typename T>
Eigen::Matrix<T, 3, 1> sampleNoise(const Eigen::Matrix<T, 3, 1>& sigma,
                                   const std::optional<std::uint32_t>& seed,
                                   NoisePurpose purpose = NoisePurpose::Hypothesis);

// The rotation Rz(r.z)·Ry(r.y)·Rx(r.x), angles in radians.
template <typename T>
Eigen::Quaternion<T> noiseRotation(const Eigen::Matrix<T, 3, 1>& r);

// Systematic resampling: the set keeps its size, each particle becomes a copy
// of the one its position selects, with weight 1. An empty set is left as it
// is ("No particles to resample").
template <typename T>
void resampleParticles(std::vector<ParticleState<T>>& particles,
                       const std::optional<std::uint32_t>& seed);

// One index per weight, non-decreasing; positions k/N + u with u in
// [epsilon, 1/N) walk the normalised running sums. A position above the last
// sum (rounding) selects the last particle. All weights zero select 0.
template <typename T>
std::vector<std::int32_t> drawResampleIndices(const std::vector<T>& weights, std::mt19937& engine);

// pose ∘ exp(dt · velocity) for ConstantVelocity; the pose for anything else.
template <typename T>
SE3<T> predictConstantVelocity(const ParticleState<T>& particle, MotionModel model, T dt);

// pose ∘ (noiseRotation(scale · r), scale · t) with r and t drawn (rotation
// first) from the perturbation-noise engine with the given sigmas.
template <typename T>
SE3<T> perturbPose(const SE3<T>& pose, const Eigen::Matrix<T, 3, 1>& rotationSigma,
                   const Eigen::Matrix<T, 3, 1>& translationSigma,
                   const std::optional<std::uint32_t>& seed, T scale);

}  // namespace ZEBVision
