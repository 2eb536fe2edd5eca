/*
 * Reduces squared residuals to one noise scale: the square root of their median, times 1.4826 and
 * a small-sample correction, with an optional caller-owned buffer to avoid reallocating.
 */
#include "ZEBVision/Geometry/PoseOptimizer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ZEBVision {

double estimateRobustScale(const std::vector<double>& squaredValues, int parameterCount) {
  std::vector<double> scratch;
  return estimateRobustScale(squaredValues, parameterCount, scratch);
}

double estimateRobustScale(const std::vector<double>& squaredValues, int parameterCount,
                           std::vector<double>& values) {
  if (squaredValues.empty()) return 0.0;
  values.assign(squaredValues.begin(), squaredValues.end());
  const std::size_t n = values.size();
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(values.begin(), middle, values.end());
  const std::int32_t dof = static_cast<std::int32_t>(n) - parameterCount;
  // Requires n above parameterCount, which the optimizer's more-than-six check ensures; 7 values
  // with 6 parameters give 1 + 5/1 = 6.
  const double factor = 1.0 + 5.0 / static_cast<double>(dof);
  return static_cast<double>(1.4826f) * factor * std::sqrt(*middle);
}

}  // namespace ZEBVision
