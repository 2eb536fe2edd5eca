/*
 * Draws circles on small canvases and checks which pixels changed, collected as a set of
 * coordinates that differ from a default RGBPixel. Drawing in that default colour would go
 * unnoticed.
 */
#include "ZEBVision/Feature/DrawingPrimitives.h"

#include <gtest/gtest.h>

#include <set>

namespace ZEBVision {
namespace {

std::set<std::pair<int, int>> drawn(const RGBImage& img) {
  std::set<std::pair<int, int>> out;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (!(img(x, y) == RGBPixel{})) out.emplace(x, y);
  return out;
}

TEST(DrawCircle, MidpointPointsAndBrushes) {
  const RGBPixel red{{255, 0, 0}};
  RGBImage img(20, 20);
  drawCircle(img, {10, 10}, red, 0, 1);
  EXPECT_EQ(drawn(img), (std::set<std::pair<int, int>>{{10, 10}}));

  img = RGBImage(20, 20);
  drawCircle(img, {10, 10}, red, 2, 1);
  // Four axis points plus the eight mirrors of (2, 1); the second step, (1, 2), lands on the same
  // eight, and the set hides repeats.
  const std::set<std::pair<int, int>> ring{{12, 10}, {8, 10}, {10, 12}, {10, 8}, {12, 11}, {11, 12},
                                           {9, 12},  {8, 11}, {8, 9},   {9, 8},  {11, 8},  {12, 9}};
  EXPECT_EQ(drawn(img), ring);

  img = RGBImage(20, 20);
  drawCircle(img, {1, 10}, red, 5, 1);  // clipped at the border, nothing outside
  for (auto [x, y] : drawn(img)) EXPECT_GE(x, 0);
  EXPECT_FALSE(drawn(img).empty());

  img = RGBImage(20, 20);
  drawCircle(img, {10, 0}, red, 0, 3);  // brush 3 on the border draws nothing
  EXPECT_TRUE(drawn(img).empty());
  // Reuses the still blank canvas: radius 0 stamps the centre four times, covering the same 3 x 3
  // pixels.
  drawCircle(img, {10, 10}, red, 0, 3);
  EXPECT_EQ(drawn(img).size(), 9u);

  RGBImage empty;
  drawCircle(empty, {0, 0}, red, 3, 1);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace ZEBVision
