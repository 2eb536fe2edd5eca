#include "ZEBVision/Tracking/ParticleScore.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ZEBVision {
namespace {

TEST(PixelOwnershipGrid, SizeScaleAndLastCell) {
  PixelOwnershipGrid grid(640, 480, 4);
  EXPECT_EQ(grid.width(), 160);
  EXPECT_EQ(grid.height(), 120);
  EXPECT_FLOAT_EQ(grid.scaleX(), 0.25f);
  EXPECT_FLOAT_EQ(grid.scaleY(), 0.25f);
  EXPECT_EQ(grid.cellIndex(639.9f, 479.9f), 119 * 160 + 159);
  for (const std::int32_t divisor : {0, -1, 481, 641})
    EXPECT_TRUE(PixelOwnershipGrid(640, 480, divisor).empty()) << divisor;
  EXPECT_FALSE(PixelOwnershipGrid(640, 480, 480).empty());
}

TEST(PixelOwnershipGrid, ACellCountsOncePerParticleAndAgainAfterAnother) {
  PixelOwnershipGrid grid(640, 480, 4);
  EXPECT_TRUE(grid.claim(10.0f, 10.0f, 3));
  EXPECT_FALSE(grid.claim(11.0f, 9.0f, 3));  // same cell, same particle
  EXPECT_TRUE(grid.claim(10.0f, 10.0f, 5));
  EXPECT_TRUE(grid.claim(10.0f, 10.0f, 3));  // taken back from particle 5
  EXPECT_TRUE(grid.claim(14.0f, 10.0f, 3));  // next cell
}

TEST(SearchRange, BoxRuleDecayAndMinimum) {
  // Without the box rule: 10, then 5, then 3 (5 x 0.5 truncates to 2).
  EXPECT_EQ(decayedSearchRange(10, 0.5f, 3), 5);
  EXPECT_EQ(decayedSearchRange(5, 0.5f, 3), 3);
  // A box of diagonal 100 pixels: a tenth of it, then decayed.
  EXPECT_EQ(searchRangeFromBox(60.0f, 80.0f, 0.1f, 3, 800), 10);
  EXPECT_EQ(decayedSearchRange(10, 0.5f, 3), 5);
  EXPECT_EQ(searchRangeFromBox(6.0f, 8.0f, 0.1f, 3, 800), 3);
  // Never beyond the image's diagonal, also for the infinite extent of a
  // box of no point (no value is converted).
  EXPECT_EQ(searchRangeFromBox(60000.0f, 80000.0f, 0.1f, 3, 800), 800);
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(searchRangeFromBox(inf, inf, 0.1f, 3, 800), 800);
  EXPECT_EQ(searchRangeFromBox(std::nanf(""), 1.0f, 0.1f, 3, 800), 3);
}

TEST(ParticleWeight, ExplainedPixelsPerImageSideAndInliers) {
  EXPECT_NEAR(particleWeight(30, 640, 480, 40, 200.0), 50.8253, 1e-4);
}

TEST(EnoughMatches, StrictBoundsAndUndefinedRatio) {
  EXPECT_FALSE(enoughMatches(25, 25.0f / 60.0f, 20, 0.5f));  // ratio 0.4167
  EXPECT_TRUE(enoughMatches(30, 0.5f, 20, 0.5f));
  EXPECT_FALSE(enoughMatches(19, 1.0f, 20, 0.5f));
  EXPECT_TRUE(enoughMatches(20, std::nanf(""), 20, 0.5f));  // 0 of 0: the count decides
  EXPECT_FALSE(enoughMatches(0, std::nan(""), 20, 0.5f));
}

TEST(ParticleVelocity, ZeroOnTheSeedFrameThenTheScaledMotion) {
  const SE3<double> previous(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, 0.4));
  Vector6<double> motion;
  motion << 0.002, -0.001, 0.003, 0.01, 0.02, -0.005;
  const SE3<double> current = previous * expSE3<double>(motion);
  EXPECT_EQ(particleVelocity(0, previous, current, 0.5f), Vector6<double>::Zero());
  for (const std::int32_t frame : {1, 2})
    EXPECT_TRUE(particleVelocity(frame, previous, current, 0.5f).isApprox(0.5 * motion, 1e-9));
}

}  // namespace
}  // namespace ZEBVision
