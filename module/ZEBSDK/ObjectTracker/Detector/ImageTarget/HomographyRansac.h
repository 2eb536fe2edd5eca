#pragma once
// Robust homography from correspondences ordered best first.
//
// estimateHomographyRansac draws minimal samples from growing prefixes of
// the list (pools), scores each candidate on its pool only, carries the best
// model of a pool over to the whole list when it beats every earlier pool,
// stops once enough of the list agrees, the adaptive bound is met, several
// pools in a row brought nothing, or the budget is spent, and refits once on
// all inliers. True when the best model has more than 4 inliers and, with
// refitOnInliers, the refit keeps at least 4 of them (k0 ≤ 7) or half
// (k0 ≥ 8). False for fewer than 4 pairs, lists of different length,
// poolCount 0 or an unknown poolGrowth. `result` is rewritten by every run
// and stays readable after it; after a false return it may hold a partial
// model. The run never draws more than maxIterations samples.
// Every reshuffle of a pool seeds a fresh engine from the random device, so
// runs are not repeatable. One run per object at a time; nothing is shared.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/HomographyEstimator.h"

namespace ZEBVision {

struct HomographyRansacResult {
  std::uint64_t iterations = 0;
  std::uint64_t rejectedSamples = 0;
  std::uint64_t failedEstimates = 0;
  Eigen::Matrix3d homography = Eigen::Matrix3d::Identity();
  // During the search only `inliers`; after the refit all of it.
  HomographyResiduals residuals;
};

struct HomographyRansacSettings {
  bool normalizationEnabled = true;
  std::int32_t method = 1;
  double errorThreshold = 1.0;
  double confidence = 0.99;
  double outlierRatio = 0.5;
  std::uint64_t minIterations = 10;
  std::uint64_t maxIterations = 5000;
  double stopInlierRatio = 0.9;
  bool refitOnInliers = true;
  std::uint64_t poolCount = 5;
  std::uint64_t minPoolSize = 15;
  std::int32_t poolGrowth = 0;  // 0: fixed step, 1: doubling
  std::uint64_t poolMinIterations = 50;
  std::uint64_t poolMaxIterations = 200;
  std::uint64_t maxPoolsWithoutUpdate = 3;  // 0: no limit
};

struct IndexPool {
  std::vector<std::size_t> indices;
  std::size_t cursor = 0;
};

class HomographyRansac {
 public:
  bool estimateHomographyRansac(const HomographyData& data);
  // The next k indices of the pool, reshuffling it when fewer remain.
  static std::vector<std::size_t> drawSample(IndexPool& pool, std::size_t k);
  static void drawSample(IndexPool& pool, std::size_t k, std::vector<std::size_t>& sample);
  // Sizes of the pools of a run over n pairs; empty for an unknown growth
  // rule or no pools.
  static std::vector<std::size_t> poolSizes(std::size_t n, const HomographyRansacSettings& s);
  // The refit check: k0 inliers before, k after.
  static bool refitKeepsEnough(std::size_t k0, std::size_t k) {
    return k0 <= 7 ? k >= 4 : k >= k0 / 2;
  }

  HomographyRansacResult result;
  HomographyRansacSettings settings;
};

}  // namespace ZEBVision
