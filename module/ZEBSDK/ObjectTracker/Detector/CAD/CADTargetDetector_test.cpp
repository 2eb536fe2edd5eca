/*
 * Pins down the parts of the CAD detector that can be checked without a recognisable picture. The
 * ellipse mask is compared with the exact ellipse row by row, through the column spans that
 * maskSpans() reads out of it. The other tests go through the public interface: the mask's
 * presence by configuration, then registration in the order null, duplicate and lost database,
 * with lastMessage() telling apart refusals that all return false.
 */
#include "ZEBSDK/ObjectTracker/Detector/CAD/CADTargetDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "config/FrameworkConfiguration.h"
#include "targets/Target.h"
#include "targets/TargetFileNames.h"
#include "tests/support/TargetBuilders.h"
#include "tests/support/TestDirectory.h"

namespace ZEBSDK {
namespace {

namespace fs = std::filesystem;

// The focal lengths differ (600 and 610) so that a swap of the axes shows up in the checks of the
// converted intrinsics.
CameraModel cadTestCamera(int width, int height) {
  return CameraModel(width, height, 600.0, 610.0, width / 2.0, height / 2.0, 0, 0, 0, 0, 0);
}

// Rows of set bytes: first and last set column per row, (-1, -1) for none.
std::vector<std::pair<int, int>> maskSpans(const ZEBVision::GrayImage& mask) {
  std::vector<std::pair<int, int>> spans;
  for (int y = 0; y < mask.height(); ++y) {
    int first = -1, last = -1;
    for (int x = 0; x < mask.width(); ++x) {
      const int v = mask(x, y)[0];
      EXPECT_TRUE(v == 0 || v == 255);
      if (v == 255) {
        if (first < 0) first = x;
        // A set pixel must be the row's first or follow the last set one directly, so a span
        // describes its row completely.
        EXPECT_TRUE(last < 0 || last == x - 1) << "row " << y << " has a gap";
        last = x;
      }
    }
    spans.emplace_back(first, last);
  }
  return spans;
}

TEST(CADTargetDetector, CentredEllipseMask) {
  const ZEBVision::GrayImage mask = centredEllipseMask(640, 480);
  ASSERT_EQ(mask.width(), 640);
  ASSERT_EQ(mask.rowPixels(), 640);
  const auto spans = maskSpans(mask);
  // Semi-axes 213 and 160 around (320, 240).
  EXPECT_EQ(spans[240], (std::pair{320 - 213, 320 + 213}));
  // The top and bottom rows hold the points within half a row of the apex.
  EXPECT_EQ(spans[80], (std::pair{304, 336}));
  // Half a row inside the apex the ellipse is 213 * sqrt(1 - (159.5 / 160)^2), about 16.8 columns
  // wide to either side, which gives 320 - 16 and 320 + 16.
  EXPECT_EQ(spans[400], (std::pair{304, 336}));
  EXPECT_EQ(spans[79], (std::pair{-1, -1}));
  EXPECT_EQ(spans[401], (std::pair{-1, -1}));
  // Symmetric about both axes; each row ends where the true ellipse crosses
  // the row's band of half a row either side, give or take a pixel.
  const auto halfWidth = [](double dy) {
    // The clamps matter at both ends of the loop below: dy - 0.5 is negative in the centre row,
    // and dy + 0.5 reaches 160.5 in the last, where the root would be NaN and fail the comparison.
    return dy >= 160.0 ? 0.0 : dy <= 0.0 ? 213.0 : 213.0 * std::sqrt(1.0 - (dy / 160) * (dy / 160));
  };
  for (int dy = 0; dy <= 160; ++dy) {
    const auto [first, last] = spans[240 + dy];
    EXPECT_EQ(spans[240 - dy], spans[240 + dy]);
    EXPECT_EQ(320 - first, last - 320);
    EXPECT_GE(last - 320, halfWidth(dy + 0.5) - 1.0) << "row " << 240 + dy;
    EXPECT_LE(last - 320, halfWidth(dy - 0.5) + 1.0) << "row " << 240 + dy;
  }

  // For 6 x 3 the centre is (3, 1) and the semi-axes are 2 and 1, so the middle row runs from 1 to
  // 5 and column 0 stays clear.
  const struct {
    int width, height;
    std::vector<std::pair<int, int>> spans;
  } small[] = {
      {1, 1, {{0, 0}}},  // both semi-axes 0: the centre pixel
      {3, 3, {{1, 1}, {0, 2}, {1, 1}}},
      {6, 3, {{2, 4}, {1, 5}, {2, 4}}},
  };
  for (const auto& c : small)
    EXPECT_EQ(maskSpans(centredEllipseMask(c.width, c.height)), c.spans)
        << c.width << " x " << c.height;
  EXPECT_TRUE(centredEllipseMask(0, 480).empty());
}

TEST(CADTargetDetector, MaskOnlyWhenDetectingOnlyTheCentre) {
  FrameworkConfiguration config;
  CADTargetDetector centre(cadTestCamera(640, 480));
  EXPECT_FLOAT_EQ(centre.camera().invFy, 1.0f / 610.0f);
  EXPECT_EQ(centre.camera().K(0, 2), 320.0f);
  config.detectorCADTargetDetectOnlyCenter.current = true;
  centre.initialize(config);
  ASSERT_TRUE(centre.mask().has_value());
  EXPECT_EQ((*centre.mask())(320, 240)[0], 255);
  EXPECT_EQ((*centre.mask())(0, 0)[0], 0);

  // A separate detector starts without a mask, as initialize() assigns one only when the setting
  // is on.
  CADTargetDetector whole(cadTestCamera(640, 480));
  config.detectorCADTargetDetectOnlyCenter.current = false;
  whole.initialize(config);
  EXPECT_FALSE(whole.mask().has_value());
}

TEST(CADTargetDetector, RegistrationErrors) {
  const fs::path root = zebtest::freshTestDirectory("zeb_cad_detector_");
  FrameworkConfiguration config;
  CADTargetDetector detector(cadTestCamera(640, 480));

  const auto cube = zebtest::loadedCADTarget(root, "cube");
  // Refused before the name is recorded, so the same target can still be added after initialize().
  EXPECT_FALSE(detector.addTarget(cube)) << "before initialize";
  detector.initialize(config);
  EXPECT_TRUE(detector.addTarget(cube));

  EXPECT_FALSE(detector.addTarget(nullptr));
  EXPECT_EQ(detector.lastMessage(),
            "Target not provided. Therefore it cannot be added to the detector");
  EXPECT_FALSE(detector.addTarget(cube));
  EXPECT_EQ(detector.lastMessage(),
            "Because target is already added, target isn't added. id: cube");

  // A target whose database went missing stays registered but finds nothing.
  const auto gone = zebtest::loadedCADTarget(root, "gone");
  // Removed after loading, so the target's data is complete and only reading the templates can
  // fail.
  fs::remove(root / "MORVA_gone" / CAD_TEMPLATE_FILE);
  EXPECT_FALSE(detector.addTarget(gone));
  // The first refusal comes from the template load, the second from the name that the first call
  // left registered; the message proves which.
  EXPECT_FALSE(detector.addTarget(gone));
  EXPECT_EQ(detector.lastMessage(),
            "Because target is already added, target isn't added. id: gone");

  const ZEBVision::GrayImage frame(640, 480);
  EXPECT_TRUE(detector.detect(frame, {}).empty());
  // Only "ghost" is unknown to the detector, so the message names it and not "gone".
  EXPECT_TRUE(detector.detect(frame, {"gone", "ghost"}).empty());
  EXPECT_EQ(detector.lastMessage(), "Requested target ghost not found in model database!");
}

}  // namespace
}  // namespace ZEBSDK
