/*
 * Checks the finder on painted shapes whose outlines can be worked out by hand. paint() and
 * finderImage() make the binary images and flat() turns the quadrilaterals into plain arrays for
 * comparison. Each image gets a new finder, since its size and visited marks belong to one image.
 */
#include "ZEBSDK/ObjectTracker/Detector/QRCode/RectangleFinder.h"

#include <functional>

#include <gtest/gtest.h>

#include "ZEBSDK/ObjectTracker/Detector/QRCode/QRCodeDetectorImpl.h"

namespace ZEBSDK {
namespace {

using Quad = RectangleFinder::Quad;

// Writes 0 and 255, the finder's blackValue and whiteValue; a scan starts only on a pixel equal to
// whiteValue.
ZEBVision::GrayImage paint(int w, int h, const std::function<bool(int, int)>& black) {
  ZEBVision::GrayImage image(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image(x, y)[0] = black(x, y) ? 0 : 255;
  return image;
}

std::vector<std::array<double, 8>> flat(const std::vector<Quad>& quads) {
  std::vector<std::array<double, 8>> out;
  for (const Quad& q : quads)
    out.push_back({q[0].x(), q[0].y(), q[1].x(), q[1].y(), q[2].x(), q[2].y(), q[3].x(), q[3].y()});
  return out;
}

ZEBVision::GrayImage finderImage(int w, int h, int x0, int y0, int module) {
  return paint(w, h, [=](int x, int y) {
    const int cx = (x - x0), cy = (y - y0);
    // Must come before the division: -1 / 6 is 0, which would count as the outermost ring.
    if (cx < 0 || cy < 0 || cx >= 7 * module || cy >= 7 * module) return false;
    const int mx = cx / module, my = cy / module;
    // Ring number counted from the outside, 0 to 3. With modules of 6 px from 30, the frame spans
    // 30 to 71, the white ring 36 to 65 and the core 42 to 59, hence three outlines.
    const int ring = std::min(std::min(mx, my), std::min(6 - mx, 6 - my));
    return ring != 1;
  });
}

TEST(RectangleFinder, WorkedExamples) {
  struct Case {
    const char* what;
    ZEBVision::GrayImage image;
    std::int32_t count;
    std::vector<std::array<double, 8>> quads;
  };
  const std::vector<Case> cases{
      {"square 30",
       paint(200, 200, [](int x, int y) { return x >= 50 && x < 80 && y >= 50 && y < 80; }),
       1,
       {{50, 80, 50, 49, 79, 49, 80, 79}}},
      {"square 12",
       paint(200, 200, [](int x, int y) { return x >= 50 && x < 62 && y >= 50 && y < 62; }),
       1,
       {{0, 0, 0, 0, 0, 0, 0, 0}}},
      {"finder",
       finderImage(128, 128, 30, 30, 6),
       3,
       {{30, 72, 30, 29, 71, 29, 72, 71},
        {36, 36, 65, 37, 65, 65, 36, 65},
        {42, 60, 42, 41, 59, 41, 60, 59}}},
      {"plus",
       paint(128, 128,
             [](int x, int y) {
               // Twelve right-angled corners exceed the limit of 8 slope changes, so the plus is
               // dropped before any fit. The disk below does get a quadrilateral, as the fit only
               // needs points far enough from its two lines.
               return (std::abs(x - 64) <= 30 && std::abs(y - 64) <= 8) ||
                      (std::abs(x - 64) <= 8 && std::abs(y - 64) <= 30);
             }),
       0,
       {}},
      {"disk",
       paint(128, 128,
             [](int x, int y) { return (x - 64) * (x - 64) + (y - 64) * (y - 64) <= 625; }),
       1,
       {{39, 71, 57, 39, 89, 57, 71, 89}}},
  };
  for (const Case& c : cases) {
    RectangleFinder finder(c.image.width(), c.image.height(), QRCodeDetectorParameter{});
    EXPECT_EQ(finder.find(c.image), c.count) << c.what;
    EXPECT_EQ(flat(finder.rectangles), c.quads) << c.what;
  }
}

TEST(RectangleFinder, SquareContourAndPolygon) {
  const auto image =
      paint(200, 200, [](int x, int y) { return x >= 50 && x < 80 && y >= 50 && y < 80; });
  RectangleFinder finder(200, 200, QRCodeDetectorParameter{});
  EXPECT_EQ(finder.rowStep, 3);
  ASSERT_TRUE(finder.traceContour(image, {49, 50}));
  // The ring around the square has 4 x 30 = 120 pixels, its corner pixels being left out for their
  // zero gradient; the start is not recorded.
  EXPECT_EQ(finder.contours[0].size(), 119u);
  // The walk goes down the left side first, and each vertex is the last pixel before a turn.
  const std::vector<Eigen::Vector2d> polygon{{49, 79}, {79, 80}, {80, 50}, {50, 49}};
  EXPECT_EQ(finder.polygons[0], polygon);
}

TEST(RectangleFinder, SmallImagesAndShortIntervalsEndTheScan) {
  QRCodeDetectorParameter p;
  RectangleFinder tiny(50, 3, p);
  // Three rows are too few for the scan, so the result is 0 whatever the image shows.
  EXPECT_EQ(tiny.find(paint(50, 3, [](int x, int) { return x > 20; })), 0);
  p.scanLineStrideInterval = 1000;  // taller than the image: every row
  const auto image =
      paint(100, 100, [](int x, int y) { return x >= 30 && x < 60 && y >= 30 && y < 60; });
  RectangleFinder finder(100, 100, p);
  EXPECT_EQ(finder.rowStep, 1);
  EXPECT_EQ(finder.find(image), 1);
}

}  // namespace
}  // namespace ZEBSDK
