#pragma once
// Robust spread of a list of squared residuals, for the scale of an
// M-estimator: (1 + 5/(n − p))·1.4826·sqrt(m), m being the element of rank
// n/2 (the upper middle for even n) and p the number of estimated
// parameters. With n <= p the small-sample correction has no meaning
// (infinite or negative) and is taken as 1. An empty list gives 0.
// The constants are single-precision values in both instances, so the float
// and double results agree up to the arithmetic of T.
// `scratch` receives the partially sorted copy; pass one to avoid an
// allocation per call. Pure function, no failure.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ZEBVision {

template <typename T>
T estimateRobustScale(const std::vector<T>& squaredValues, int parameterCount,
                      std::vector<T>& scratch) {
  if (squaredValues.empty()) return T(0);
  scratch.assign(squaredValues.begin(), squaredValues.end());
  const std::size_t n = scratch.size();
  const auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(scratch.begin(), middle, scratch.end());
  const std::int32_t dof = static_cast<std::int32_t>(n) - parameterCount;
  const T factor = dof > 0 ? T(1.0f) + T(5.0f) / static_cast<T>(dof) : T(1.0f);
  return static_cast<T>(1.4826f) * factor * std::sqrt(*middle);
}

template <typename T>
T estimateRobustScale(const std::vector<T>& squaredValues, int parameterCount) {
  std::vector<T> scratch;
  return estimateRobustScale(squaredValues, parameterCount, scratch);
}

}  // namespace ZEBVision
