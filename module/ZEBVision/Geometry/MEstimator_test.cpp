/*
 * Checks Huber weights and losses in both precisions against one table of exact values, then the
 * default threshold and NaN.
 */
#include "ZEBVision/Geometry/MEstimator.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace ZEBVision {
namespace {

struct HuberCase {
  double k, r, weight, rho;
};

template <typename T>
void checkCases(const std::vector<HuberCase>& cases) {
  // Called through the base, as the edge tracker does.
  std::unique_ptr<MEstimator<T>> estimator = std::make_unique<Huber<T>>();
  // k belongs to Huber, not to the base class, so setting it needs the derived type.
  auto& huber = static_cast<Huber<T>&>(*estimator);
  for (const auto& c : cases) {
    huber.k = T(c.k);
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " r=" << c.r);
    EXPECT_EQ(estimator->weight(T(c.r)), T(c.weight));
    EXPECT_EQ(estimator->rho(T(c.r)), T(c.rho));
  }
}

// For k = 2 and r = 4 the weight is 2 / 4 = 0.5 and the loss 2 * (4 - 1) = 6. With k = r = 0 the
// weight is 1 because k >= |r| is tested before dividing. The values are exact in float too, so
// both precisions can compare with equality.
const std::vector<HuberCase> kCases = {
    {2.0, 0.0, 1.0, 0.0},  {2.0, 2.0, 1.0, 2.0},      {2.0, -2.0, 1.0, 2.0}, {2.0, 4.0, 0.5, 6.0},
    {2.0, -4.0, 0.5, 6.0}, {2.0, 1.0, 1.0, 0.5},      {2.0, -1.0, 1.0, 0.5}, {0.0, 0.0, 1.0, 0.0},
    {0.0, 3.0, 0.0, 0.0},  {0.5, 8.0, 0.0625, 3.875},
};

TEST(Huber, WeightsAndLossDouble) { checkCases<double>(kCases); }
TEST(Huber, WeightsAndLossFloat) { checkCases<float>(kCases); }

TEST(Huber, PlaceholderThresholdAndNaN) {
  Huber<double> huber;
  EXPECT_EQ(huber.k, 9.999999796611898e-32);
  EXPECT_EQ(Huber<float>().k, 1e-31f);
  EXPECT_EQ(huber.weight(0.0), 1.0);
  EXPECT_DOUBLE_EQ(huber.weight(1e-3), 9.999999796611898e-32 / 1e-3);
  EXPECT_TRUE(std::isnan(huber.weight(std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
}  // namespace ZEBVision
