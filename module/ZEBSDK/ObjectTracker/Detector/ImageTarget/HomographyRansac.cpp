/*
 * Searches prefix after prefix of the pairs for a homography and refits the winner. The outer loop
 * holds what spans the run (B, U, T, e and result), the inner loop what belongs to one pool (b, R,
 * i and the shuffled indices). A pool hands on its best model, which is then measured on the whole
 * list. The stop tests and the refit read the inlier list stored in result, so it has to be up to
 * date before them.
 */
#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/HomographyRansac.h"

#include <algorithm>
#include <cfloat>
#include <numeric>
#include <string>

namespace ZEBVision {

std::vector<std::size_t> HomographyRansac::drawSample(IndexPool& pool, std::size_t k) {
  // A fresh pool has its cursor at the end, so its first draw shuffles.
  return drawDisjointSample(pool.indices, pool.cursor, k);
}

void HomographyRansac::drawSample(IndexPool& pool, std::size_t k,
                                  std::vector<std::size_t>& sample) {
  drawDisjointSample(pool.indices, pool.cursor, k, sample);
}

std::vector<std::size_t> HomographyRansac::poolSizes(std::size_t n,
                                                     const HomographyRansacSettings& s) {
  std::vector<std::size_t> sizes;
  if (s.poolCount == 0 || (s.poolGrowth != 0 && s.poolGrowth != 1)) return sizes;
  const std::uint64_t J = s.poolCount;
  std::uint64_t step;
  // Shifting a 64-bit value by 64 or more is undefined, so such a poolCount leaves the step to
  // minPoolSize.
  if (s.poolGrowth == 0)
    step = std::max<std::uint64_t>(n / J, s.minPoolSize);
  else
    step = std::max<std::uint64_t>(J >= 64 ? 0 : (std::uint64_t(n) >> J), s.minPoolSize);
  for (std::uint64_t i = 0; i < J; ++i) {
    std::uint64_t size = n;
    if (i + 1 != J) {
      if (s.poolGrowth == 0) {
        // Dividing tests (i + 1) * step > n without a product that could overflow. For n = 40,
        // poolCount 5 and a minimum of 15, step is max(8, 15) = 15 and the sizes are 15, 30, 40.
        size = step != 0 && (i + 1) > std::uint64_t(n) / step ? n : (i + 1) * step;
      } else {
        size = i >= 63 || step > (std::uint64_t(n) >> i) ? n : step << i;
      }
      size = std::min<std::uint64_t>(size, n);
    }
    sizes.push_back(std::size_t(size));
    if (size >= n) break;
  }
  return sizes;
}

bool HomographyRansac::estimateHomographyRansac(const HomographyData& data) {
  const HomographyRansacSettings& s = settings;
  result.iterations = 0;
  result.rejectedSamples = 0;
  result.failedEstimates = 0;
  result.residuals = HomographyResiduals{};
  const std::size_t n = data.src.size();
  if (n < 4 || data.dst.size() != n) return false;
  const std::vector<std::size_t> sizes = poolSizes(n, s);
  if (sizes.empty()) return false;

  HomographyEstimator<double> model;
  model.normalizationEnabled = s.normalizationEnabled;
  model.method = s.method;
  model.errorThreshold = s.errorThreshold;

  double e = s.outlierRatio;
  std::uint64_t T = s.maxIterations > 0 ? s.maxIterations - 1 : 0;
  std::size_t B = 0;
  std::uint64_t U = 0;
  std::vector<std::size_t> sample;  // one list for every draw of the run
  for (const std::size_t M : sizes) {
    std::uint64_t lo = s.poolMinIterations, hi = s.poolMaxIterations;
    const std::uint64_t remaining =
        s.maxIterations > result.iterations ? s.maxIterations - result.iterations : 0;
    // With 250 of 300 draws spent, a pool limit of 125 shrinks to hi = 50 and lo = 49.
    if (remaining < hi) {
      hi = remaining;
      lo = hi > 0 ? hi - 1 : 0;
    }
    std::uint64_t R = ransacIterationBound(s.confidence, 1.0 - e);
    IndexPool pool;
    pool.indices.resize(M);
    std::iota(pool.indices.begin(), pool.indices.end(), std::size_t(0));
    pool.cursor = M;
    Eigen::Matrix3d poolBest = Eigen::Matrix3d::Identity();
    std::size_t b = 0;
    std::uint64_t i = 0, rejected = 0, failed = 0;
    const std::size_t L = std::size_t(double(M) * s.stopInlierRatio);
    while (b < L) {
      if (i >= lo && i >= std::min(hi, R)) break;
      if (i >= remaining) break;  // the run's budget holds whatever the pool limits say
      drawSample(pool, 4, sample);
      // Counted before the checks, so rejected and failed samples use up budget and the loop ends
      // even if no sample is usable.
      ++i;
      if (!model.isValidSample(data, sample)) {
        ++rejected;
        continue;
      }
      Eigen::Matrix3d H;
      if (!model.estimate(H, data, sample)) {
        ++failed;
        continue;
      }
      const std::size_t inliers = model.countInliersOfFirst(data, H, M);  // the pool's pairs
      if (inliers > b) {
        poolBest = H;
        b = inliers;
        R = ransacIterationBound(s.confidence, double(b) / double(M));
      }
    }
    result.iterations += i;
    result.rejectedSamples += rejected;
    result.failedEstimates += failed;

    if (b > B) {
      B = b;
      const HomographyResiduals a = model.residuals(data, poolBest, {});
      // Winning a pool does not replace the stored model unless it also gains inliers over the
      // whole list. T and U are renewed either way.
      if (a.inliers.size() > result.residuals.inliers.size()) {
        result.homography = poolBest;
        result.residuals.inliers = a.inliers;
      }
      const double c = double(result.residuals.inliers.size());
      e = 1.0 - c / double(n);
      T = ransacIterationBound(s.confidence, c / double(n));
      U = 0;
    } else {
      ++U;
    }
    const std::size_t c = result.residuals.inliers.size();
    if (c >= std::size_t(double(n) * s.stopInlierRatio)) break;
    if (result.iterations >= s.minIterations && result.iterations >= std::min(s.maxIterations, T))
      break;
    if (result.iterations >= s.maxIterations) break;
    if (s.maxPoolsWithoutUpdate != 0 && U > s.maxPoolsWithoutUpdate) {
      const std::string message =
          "RANSAC outer loop exits early because of no updates for {} pools.";
      (void)message;
      break;
    }
  }

  const std::size_t k0 = result.residuals.inliers.size();
  // Four pairs in general position fix a homography exactly, so four inliers do not confirm it.
  if (k0 <= 4) return false;
  if (!s.refitOnInliers) return true;
  Eigen::Matrix3d refit;
  // A refit that cannot be computed leaves the search model and its inlier list in place, and the
  // run succeeds.
  if (!model.estimate(refit, data, result.residuals.inliers)) return true;
  result.residuals = model.residuals(data, refit, {});
  result.homography = refit;
  return refitKeepsEnough(k0, result.residuals.inliers.size());
}

}  // namespace ZEBVision
