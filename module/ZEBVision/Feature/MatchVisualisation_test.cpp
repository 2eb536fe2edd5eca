/*
 * Checks nearest-neighbour matching on descriptors with known distances, and probes single canvas
 * pixels where a match must or must not have drawn.
 */
#include "ZEBVision/Feature/MatchVisualisation.h"

#include <gtest/gtest.h>

namespace ZEBVision {
namespace {

// Sets the lowest n bits, so withBits(m) and withBits(n) differ in |m - n| bits. For n = 10, byte
// 0 is full and byte 1 has its two lowest bits set.
BinaryDescriptor withBits(int n) {
  BinaryDescriptor d{};
  for (int b = 0; b < n; ++b)
    d[static_cast<std::size_t>(b / 8)] |= static_cast<std::uint8_t>(1u << (b % 8));
  return d;
}

TEST(MatchBruteForce, NearestFirstOnTiesAndThreshold) {
  const std::vector<BinaryDescriptor> a{withBits(0), withBits(10), withBits(40)};
  const std::vector<BinaryDescriptor> b{withBits(12), withBits(8), withBits(0), withBits(0)};
  std::vector<IndexPair> pairs;
  std::vector<bool> mask;
  ASSERT_TRUE(matchBruteForce(pairs, a, b, mask, 2));
  EXPECT_EQ(pairs, (std::vector<IndexPair>{{0, 2}, {1, 0}, {2, 0}}));  // 10: 12 and 8 tie at 2
  // The best distances are 0, 2 and 28. A distance equal to the threshold stays an inlier, so
  // threshold 2 keeps the second pair and threshold 0 drops it.
  EXPECT_EQ(mask, (std::vector<bool>{true, true, false}));
  ASSERT_TRUE(matchBruteForce(pairs, a, b, mask, 0));
  EXPECT_EQ(mask, (std::vector<bool>{true, false, false}));
  std::vector<IndexPair> untouched{{7, 7}};
  EXPECT_FALSE(matchBruteForce(untouched, a, {}, mask, 2));
  EXPECT_EQ(untouched.size(), 1u);
}

TEST(DrawMatches, OverlayAndSideBySide) {
  GrayImage g1(40, 30), g2(40, 30);
  const std::vector<ImagePoint> p1{{5, 5}, {1, 10}}, p2{{30, 20}, {20, 20}};
  const std::vector<IndexPair> pairs{{0, 0}, {1, 1}};
  const RGBPixel cyan{{0, 255, 255}};
  RGBImage canvas;
  ASSERT_TRUE(drawMatches(pairs, g1, g2, p1, p2, {true, true}, canvas));
  EXPECT_EQ(canvas(32, 20), cyan);        // circle around the second point
  EXPECT_EQ(canvas(22, 20), RGBPixel{});  // first point at x = 1: pair skipped
  // Pair 0 is masked out and pair 1 lies too near the border, so nothing is drawn.
  ASSERT_TRUE(drawMatches(pairs, g1, g2, p1, p2, {false, true}, canvas));
  EXPECT_EQ(canvas(32, 20), RGBPixel{});
  ASSERT_TRUE(drawMatchesSideBySide(pairs, g1, g2, p1, p2, {true, true}, canvas));
  EXPECT_EQ(canvas.width(), 80);
  // The second point moves right by the image width, so its circle reaches 40 + 30 + 2 = 72.
  EXPECT_EQ(canvas(72, 20), cyan);
  EXPECT_EQ(canvas(7, 5), cyan);
  EXPECT_FALSE(drawMatches(pairs, g1, GrayImage(40, 29), p1, p2, {true, true}, canvas));
  EXPECT_FALSE(drawMatchesSideBySide(pairs, GrayImage(39, 30), g2, p1, p2, {true, true}, canvas));
}

}  // namespace
}  // namespace ZEBVision
