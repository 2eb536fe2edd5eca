#include "ZEBVision/Geometry/RobustScale.h"

#include <vector>

#include <gtest/gtest.h>

namespace ZEBVision {
namespace {

constexpr double kFactor = 1.4825999736785889;  // 1.4826 in single precision

TEST(EstimateRobustScale, MedianRankAndSmallSampleFactor) {
  struct Case {
    std::vector<double> values;
    int p;
    double expected;
  };
  const std::vector<Case> cases = {
      {{1, 4, 9, 16, 25, 36, 49, 64}, 6, kFactor * 3.5 * 5},  // even n: upper middle
      {{64, 1, 49, 4, 36, 9, 25, 16}, 6, kFactor * 3.5 * 5},  // order does not matter
      {{9, 1, 4, 16, 0, 25, 36}, 6, kFactor * 6.0 * 3},       // n = 7: factor 1 + 5/1
      {{0, 0, 0, 0, 0, 0, 0, 0, 100}, 6, 0.0},                // zero median
      {{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, 1, kFactor * 1.5 * 2},
      // n <= p: no finite positive correction exists, the factor is 1.
      {{4, 9, 1, 16, 25, 36}, 6, kFactor * 4.0},
      {{9}, 6, kFactor * 3.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(estimateRobustScale(c.values, c.p), c.expected);
    // The float instance computes the same in single precision.
    const std::vector<float> f(c.values.begin(), c.values.end());
    EXPECT_FLOAT_EQ(estimateRobustScale(f, c.p), static_cast<float>(c.expected));
  }
  EXPECT_EQ(estimateRobustScale(std::vector<double>{}, 6), 0.0);
  EXPECT_EQ(estimateRobustScale(std::vector<float>{}, 6), 0.0f);
}

}  // namespace
}  // namespace ZEBVision
