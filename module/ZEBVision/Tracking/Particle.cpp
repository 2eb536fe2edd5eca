/*
 * Moves a particle set through prediction, random perturbation and resampling on SE3 poses, for
 * float and double. Building a hypothesis advances a particle by its velocity, then composes the
 * result with noise that grows with distance from the origin. Resampling turns weights into a list
 * of indices and rebuilds the set from it. Random draws come from engines obtained by purpose and
 * scalar type, so the order of draws decides what a seeded run produces.
 */
#include "ZEBVision/Tracking/Particle.h"

#include <cmath>
#include <limits>

#include "ZEBVision/Geometry/ThreadEngine.h"
#include "config/Logger.h"

namespace ZEBVision {
namespace {

// Empty tags: each one, combined with T, selects a different threadEngine instantiation.
template <typename T>
struct HypothesisNoiseEngine {};
template <typename T>
struct PerturbationNoiseEngine {};
template <typename T>
struct ResampleEngine {};

void logNoiseSeed(std::uint32_t seed) { log(3, "Noise seed set to {}.", seed); }
void logResampleSeed(std::uint32_t seed) { log(3, "Resample seed set to {}.", seed); }

// Any purpose other than Perturbation gets the hypothesis engine. The reference matters: draws
// must advance the engine itself, not a copy.
template <typename T>
std::mt19937& noiseEngine(NoisePurpose purpose, const std::optional<std::uint32_t>& seed) {
  if (purpose == NoisePurpose::Perturbation)
    return threadEngine<PerturbationNoiseEngine<T>>(seed, logNoiseSeed);
  return threadEngine<HypothesisNoiseEngine<T>>(seed, logNoiseSeed);
}

template <typename T>
T canonical(std::mt19937& engine) {
  return std::generate_canonical<T, std::numeric_limits<T>::digits>(engine);
}

}  // namespace

template <typename T>
Eigen::Matrix<T, 3, 1> sampleNoise(const Eigen::Matrix<T, 3, 1>& sigma,
                                   const std::optional<std::uint32_t>& seed, NoisePurpose purpose) {
  std::mt19937& engine = noiseEngine<T>(purpose, seed);
  // A fresh distribution per call: its cached second value is dropped.
  std::normal_distribution<T> normal(T(0), T(1));
  // Named locals fix the draw order as x, y, z; drawing inside the constructor call would leave
  // the order to the compiler. A zero sigma still uses its draw.
  const T x = normal(engine);
  const T y = normal(engine);
  const T z = normal(engine);
  return Eigen::Matrix<T, 3, 1>(x * sigma.x(), y * sigma.y(), z * sigma.z());
}

template <typename T>
Eigen::Quaternion<T> noiseRotation(const Eigen::Matrix<T, 3, 1>& r) {
  // Eigen takes w first, and each quaternion holds half the angle.
  const Eigen::Quaternion<T> qx(std::cos(r.x() / T(2)), std::sin(r.x() / T(2)), T(0), T(0));
  const Eigen::Quaternion<T> qy(std::cos(r.y() / T(2)), T(0), std::sin(r.y() / T(2)), T(0));
  const Eigen::Quaternion<T> qz(std::cos(r.z() / T(2)), T(0), T(0), std::sin(r.z() / T(2)));
  // Rotates about fixed x first, then y, then z.
  return qz * qy * qx;
}

template <typename T>
ParticleHypothesis<T>::ParticleHypothesis(const ParticleState<T>& particle, std::int32_t index,
                                          const Vector3& rotationSigma,
                                          const Vector3& translationSigma,
                                          const std::optional<std::uint32_t>& noiseSeed)
    : previousPose(particle.pose), particleIndex(index) {
  predictedState = particle.pose * expSE3<T>(particle.velocity);
  // Noise scales with distance: a sigma of 0.01 at distance 2 becomes 0.02, and a pose at the
  // origin gets none.
  const T distance = predictedState.translation.norm();
  const Vector3 r = sampleNoise<T>(distance * rotationSigma, noiseSeed);
  const Vector3 n = sampleNoise<T>(distance * translationSigma, noiseSeed);
  // Multiplying on the right applies the noise in the predicted pose's own frame.
  sampledState = predictedState * SE3<T>(noiseRotation<T>(r), n);
  currentPose = sampledState;
}

// Systematic resampling: one random offset places n evenly spaced positions along the normalised
// cumulative weights. Weights {1, 1, 4, 2} give 0.125, 0.25, 0.75, 1; with u = 0.1 the positions
// 0.1, 0.35, 0.6, 0.85 select 0, 2, 2, 3. Weights need not sum to 1, but should be non-negative
// with a positive sum.
template <typename T>
std::vector<std::int32_t> drawResampleIndices(const std::vector<T>& weights, std::mt19937& engine) {
  const std::size_t n = weights.size();
  std::vector<std::int32_t> indices(n, 0);
  if (n == 0) return indices;
  std::vector<T> cumulative(n);
  T sum = T(0);
  for (std::size_t k = 0; k < n; ++k) {
    sum += weights[k];
    cumulative[k] = sum;
  }
  for (T& c : cumulative) c /= sum;
  const T step = T(1) / static_cast<T>(n);
  constexpr T eps = std::numeric_limits<T>::epsilon();
  // Starting at eps rather than 0 keeps a leading zero-weight particle from being selected.
  const T u = (step - eps) * canonical<T>(engine) + eps;
  // Positions only increase, so j never moves back and the indices come out sorted.
  std::size_t j = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const T position = static_cast<T>(k) * step + u;
    // Rounding can lift the last position above the last sum (exactly 1);
    // it then selects the last particle instead of walking past the end.
    while (position > cumulative[j] && j + 1 < n) ++j;
    indices[k] = static_cast<std::int32_t>(j);
  }
  return indices;
}

template <typename T>
void resampleParticles(std::vector<ParticleState<T>>& particles,
                       const std::optional<std::uint32_t>& seed) {
  std::mt19937& engine = threadEngine<ResampleEngine<T>>(seed, logResampleSeed);
  if (particles.empty()) {
    log(4, "No particles to resample");
    return;
  }
  std::vector<T> weights;
  weights.reserve(particles.size());
  for (const ParticleState<T>& p : particles) weights.push_back(p.weight);
  const std::vector<std::int32_t> indices = drawResampleIndices(weights, engine);
  // Reads need an untouched copy: with indices {0, 0, 1}, slot 1 is overwritten before slot 2
  // reads it.
  const std::vector<ParticleState<T>> previous = particles;
  for (std::size_t k = 0; k < particles.size(); ++k) {
    particles[k] = previous[static_cast<std::size_t>(indices[k])];
    // Equal weights suffice, since drawResampleIndices divides by their sum.
    particles[k].weight = T(1);
  }
}

template <typename T>
SE3<T> predictConstantVelocity(const ParticleState<T>& particle, MotionModel model, T dt) {
  // Other models ignore velocity and dt.
  if (model != MotionModel::ConstantVelocity) return particle.pose;
  return particle.pose * expSE3<T>(Vector6<T>(dt * particle.velocity));
}

template <typename T>
SE3<T> perturbPose(const SE3<T>& pose, const Eigen::Matrix<T, 3, 1>& rotationSigma,
                   const Eigen::Matrix<T, 3, 1>& translationSigma,
                   const std::optional<std::uint32_t>& seed, T scale) {
  // The explicit Matrix type evaluates the product now; auto would keep an Eigen expression
  // referring to a destroyed temporary.
  const Eigen::Matrix<T, 3, 1> r =
      scale * sampleNoise<T>(rotationSigma, seed, NoisePurpose::Perturbation);
  const Eigen::Matrix<T, 3, 1> t =
      scale * sampleNoise<T>(translationSigma, seed, NoisePurpose::Perturbation);
  return pose * SE3<T>(noiseRotation<T>(r), t);
}

// The templates are defined in this source file, so other translation units can link only to the
// instantiations listed here.
#define ZEB_INSTANTIATE_PARTICLE(T)                                                                \
  template struct ParticleHypothesis<T>;                                                           \
  template Eigen::Matrix<T, 3, 1> sampleNoise<T>(                                                  \
      const Eigen::Matrix<T, 3, 1>&, const std::optional<std::uint32_t>&, NoisePurpose);           \
  template Eigen::Quaternion<T> noiseRotation<T>(const Eigen::Matrix<T, 3, 1>&);                   \
  template void resampleParticles<T>(std::vector<ParticleState<T>>&,                               \
                                     const std::optional<std::uint32_t>&);                         \
  template std::vector<std::int32_t> drawResampleIndices<T>(const std::vector<T>&, std::mt19937&); \
  template SE3<T> predictConstantVelocity<T>(const ParticleState<T>&, MotionModel, T);             \
  template SE3<T> perturbPose<T>(const SE3<T>&, const Eigen::Matrix<T, 3, 1>&,                     \
                                 const Eigen::Matrix<T, 3, 1>&,                                    \
                                 const std::optional<std::uint32_t>&, T);

ZEB_INSTANTIATE_PARTICLE(float)
ZEB_INSTANTIATE_PARTICLE(double)

}  // namespace ZEBVision
