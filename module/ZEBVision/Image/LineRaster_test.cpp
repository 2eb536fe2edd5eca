/*
 * Compares rasterised segments and polygon spans with lists worked out by hand on a 20 x 20 image.
 * The cases cover both step directions, the fixed ascending order of straight segments, clipping,
 * and outlines that leave the image or have too few points.
 */
#include "ZEBVision/Image/LineRaster.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace ZEBVision {
namespace {

using Pts = std::vector<std::pair<int, int>>;

Pts toPairs(const std::vector<Eigen::Vector2i>& v) {
  Pts out;
  for (const auto& p : v) out.emplace_back(p.x(), p.y());
  return out;
}

TEST(RasterizeLine, PixelsOfSegments) {
  const GrayImage image(20, 20);
  struct Case {
    Eigen::Vector2i a, b;
    bool noClip;
    Pts expected;
  };
  // The vertical and horizontal cases are given from the larger end, yet their pixels are expected
  // in ascending order. The (1, 4) case mirrors (4, 1) to test the steep branch.
  const std::vector<Case> cases = {
      {{0, 0}, {3, 3}, false, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      // Strict error tests keep (2, 0).
      {{0, 0}, {4, 1}, false, {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 1}}},
      {{0, 0}, {1, 4}, false, {{0, 0}, {0, 1}, {0, 2}, {1, 3}, {1, 4}}},
      {{5, 5}, {5, 5}, false, {{5, 5}}},
      {{3, 7}, {3, 4}, false, {{3, 4}, {3, 5}, {3, 6}, {3, 7}}},
      {{6, 2}, {4, 2}, false, {{4, 2}, {5, 2}, {6, 2}}},
      // One end outside: only the clipped part.
      {{-3, 2}, {2, 2}, false, {{0, 2}, {1, 2}, {2, 2}}},
      {{-3, 2}, {1, 2}, true, {{-3, 2}, {-2, 2}, {-1, 2}, {0, 2}, {1, 2}}},
      // Wholly outside.
      {{-5, -5}, {-1, -9}, false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toPairs(rasterizeLine(image, c.a, c.b, c.noClip)), c.expected)
        << c.a.transpose() << " -> " << c.b.transpose();
  }
  EXPECT_TRUE(rasterizeLine(GrayImage(), {0, 0}, {3, 3}, true).empty());
}

TEST(PolygonRowSpans, TriangleAndClampedRows) {
  const GrayImage image(20, 20);
  // The slanted edges move two columns per row, so ends grow 1, 3, 5, 7 to the corner at 8 and
  // fall again by two; the closing edge supplies start 0 in each row.
  const auto tri = polygonRowSpans(image, {{0, 0}, {8, 4}, {0, 8}});
  EXPECT_EQ(tri.firstRow, 0);
  EXPECT_EQ(tri.lastRow, 8);
  EXPECT_EQ(tri.minX, 0);
  EXPECT_EQ(tri.maxX, 8);
  EXPECT_EQ(toPairs(tri.spans),
            (Pts{{0, 1}, {0, 3}, {0, 5}, {0, 7}, {0, 8}, {0, 6}, {0, 4}, {0, 2}, {0, 0}}));

  // Partly above the image and partly left of it.
  const auto cut = polygonRowSpans(image, {{-6, -3}, {-2, -3}, {-2, 2}, {-6, 2}});
  // Rows -3 to -1 are dropped, while rows 0 to 2 keep an entry although all their columns are
  // negative.
  EXPECT_EQ(cut.firstRow, 0);
  EXPECT_EQ(cut.lastRow, 2);
  ASSERT_EQ(cut.spans.size(), 3u);
  for (const auto& s : cut.spans) EXPECT_LT(s.y(), s.x());  // clamped start, end left of it

  // Two points make an outline that runs there and back over the same pixels.
  const auto row = polygonRowSpans(image, {{2, 5}, {9, 5}});
  EXPECT_EQ(row.firstRow, 5);
  EXPECT_EQ(row.lastRow, 5);
  EXPECT_EQ(toPairs(row.spans), (Pts{{2, 9}}));

  const auto none = polygonRowSpans(image, {{2, 5}});
  EXPECT_EQ(none.firstRow, -1);
  EXPECT_TRUE(none.spans.empty());
}

}  // namespace
}  // namespace ZEBVision
