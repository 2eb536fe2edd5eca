#pragma once
// RANSAC model interface and the pieces its drivers share.
//
// Model<Scalar, Scalar2, MinSample, DimA, DimB, DimResidual, ModelT> is the
// abstract interface of a model fitted by RANSAC: `estimate` from a sample
// (writes the model only on success), `residuals` over a list of indices
// (empty list = all entries), `refine` from an evaluation record, and
// `isValidSample`. Its data and evaluation record types come from
// ModelRecords<...>, which each model specialises before deriving.
// Objects are never deleted through the base.
//
// ransacIterationBound gives the number of samples needed to draw one
// outlier-free sample with probability `confidence`; it is always a finite
// count (0 when every point is an inlier, the largest count when the bound
// is unbounded). drawDisjointSample hands out disjoint runs of a random
// permutation, reshuffling from the random device when a run would not fit;
// its second form writes the run into a caller's list, so that a loop of
// draws allocates nothing.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Core>

namespace ZEBVision {

// Per-entry result of a model evaluation: one record per data entry.
template <typename T, int DimResidual>
struct ResidualEntry {
  Eigen::Matrix<T, DimResidual, 1> residual = Eigen::Matrix<T, DimResidual, 1>::Zero();
  T squaredNorm = T(0);
  bool inlier = false;
};

template <typename T, int DimResidual>
struct ResidualRecord {
  std::vector<ResidualEntry<T, DimResidual>> entries;
  T error = std::numeric_limits<T>::max();  // RMS over the inliers
  std::vector<std::size_t> inliers;
};

template <typename Scalar, typename Scalar2, int DimA, int DimB, int DimResidual, typename ModelT>
struct ModelRecords;  // provides Data and Evaluation

template <typename Scalar, typename Scalar2, unsigned MinSample, int DimA, int DimB,
          int DimResidual, typename ModelT>
class Model {
 public:
  using Records = ModelRecords<Scalar, Scalar2, DimA, DimB, DimResidual, ModelT>;
  using Data = typename Records::Data;
  using Evaluation = typename Records::Evaluation;
  using Indices = std::vector<std::size_t>;
  static constexpr unsigned kMinSample = MinSample;

  virtual bool estimate(ModelT& model, const Data& data, const Indices& indices) = 0;
  virtual Evaluation residuals(const Data& data, const ModelT& model, const Indices& indices) = 0;
  virtual ModelT refine(Evaluation& evaluation, const Data& data, const ModelT& start) = 0;
  virtual bool isValidSample(const Data& data, const Indices& sample) = 0;

 protected:
  Model() = default;
  Model(const Model&) = default;
  Model& operator=(const Model&) = default;
  ~Model() = default;
};

// N = log(1 − p) / log(1 − w^k), truncated; w is the inlier ratio.
inline std::uint64_t ransacIterationBound(double confidence, double inlierRatio,
                                          unsigned sampleSize = 4) {
  constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();
  if (!(confidence > 0.0)) return 0;
  if (inlierRatio >= 1.0) return 0;  // any sample is clean
  if (!(inlierRatio > 0.0)) return kUnbounded;
  if (confidence >= 1.0) return kUnbounded;
  const double clean = std::pow(inlierRatio, double(sampleSize));
  const double denominator = std::log(1.0 - clean);
  if (!(denominator < 0.0)) return kUnbounded;  // w^k lost against 1
  const double n = std::log(1.0 - confidence) / denominator;
  if (!(n < 18446744073709549568.0)) return kUnbounded;  // largest double below 2^64
  return static_cast<std::uint64_t>(n);
}

// Copies the k indices at `cursor` and advances it. When fewer than k remain,
// the whole pool is first reshuffled with the calling thread's engine and
// `cursor` restarts at 0. A pool smaller than k yields an empty list.
inline void drawDisjointSample(std::vector<std::size_t>& pool, std::size_t& cursor, std::size_t k,
                               std::vector<std::size_t>& sample) {
  if (pool.size() < k) {
    sample.clear();
    return;
  }
  if (cursor > pool.size() || pool.size() - cursor < k) {
    // Seeded once per thread from the random device: opening the device on
    // every reshuffle cost a system call each time.
    thread_local std::mt19937 engine = [] {
      std::random_device device("default");
      return std::mt19937(device());
    }();
    std::shuffle(pool.begin(), pool.end(), engine);
    cursor = 0;
  }
  sample.assign(pool.begin() + std::ptrdiff_t(cursor), pool.begin() + std::ptrdiff_t(cursor + k));
  cursor += k;
}

inline std::vector<std::size_t> drawDisjointSample(std::vector<std::size_t>& pool,
                                                   std::size_t& cursor, std::size_t k) {
  std::vector<std::size_t> sample;
  drawDisjointSample(pool, cursor, k, sample);
  return sample;
}

}  // namespace ZEBVision
