// Detection of a photograph target on rendered views with known poses.

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/DetectorBinaryImpl.h"
#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/DetectorReach.h"
#include "tests/support/ImageTargetBuilder.h"
#include "tests/support/SceneRenderer.h"

namespace ZEBSDK {
namespace {

constexpr double kDegree = 3.14159265358979323846 / 180.0;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 1e300;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

TEST(DetectorAccuracy, FindsThePhotographTargetOnRenderedViews) {
  const ZEBVision::GrayImage astronaut = zebtest::readTestImage("astronaut.jpg");
  const ZEBVision::GrayImage rocket = zebtest::readTestImage("rocket.jpg");
  ASSERT_FALSE(astronaut.empty());
  ASSERT_FALSE(rocket.empty());
  auto target = std::make_shared<ImageTargetDetectableData>(
      zebtest::makeImageTargetFromPicture(astronaut, 0.18, "astronaut"));
  auto camera = std::make_shared<CameraModel>(640, 480, 500.0, 500.0, 320.0, 240.0, 0, 0, 0, 0, 0);
  const ZEBVision::GrayImage background = zebtest::fitBackground(rocket, 640, 480);

  DetectorBinaryImpl detector;
  DetectorBinarySettings s;  // the configuration's defaults
  s.descriptorMinDist = 70;
  s.fastThresholdSetting = 20;
  s.homographyErrThreshold = 3.0;
  s.homographyMinIter = 800;
  detector.setSettings(s);
  detector.setCamera(camera);
  detector.applySettings();
  ASSERT_TRUE(detector.addTarget(target, false));
  ASSERT_TRUE(detector.trainIndex(1));

  std::mt19937 rng(16);
  std::vector<double> rotation, translation;
  int found = 0;
  const int views = 100;
  for (int i = 0; i < views; ++i) {
    const ZEBVision::SE3d truth = zebtest::randomTargetPose(rng, 0.3, 0.6, 35 * kDegree, 0.05);
    const ZEBVision::GrayImage frame =
        zebtest::renderTargetView(*camera, truth, zebtest::pictureOf(*target), background);
    auto pyramid = ZEBVision::makeImagePyramid(frame, 4, 0.5);
    detector.detect({"astronaut"}, pyramid, TrackerNodeData{});
    const auto it = detector.getResults().find("astronaut");
    if (it == detector.getResults().end() || it->second.inlierCount == 0) continue;
    ++found;
    const auto [angle, share] = zebtest::poseError(it->second.pose, truth);
    rotation.push_back(angle / kDegree);
    translation.push_back(share);
  }
  const double r50 = percentile(rotation, 0.5), r95 = percentile(rotation, 0.95);
  const double t50 = percentile(translation, 0.5), t95 = percentile(translation, 0.95);
  std::printf(
      "found %d of %d; rotation median %.2f deg, p95 %.2f deg; translation median %.2f%%, "
      "p95 %.2f%%\n",
      found, views, r50, r95, 100 * t50, 100 * t95);
  // The pose comes from the homography alone: at 0.5 to 0.6 m the target
  // spans about 150 px and keeps 40 to 60 inliers, and the tilt it gives is
  // then off by 5 to 10 degrees. The RANSAC is seeded from the random device:
  // over 200 runs the median measured 1.8 to 2.7 degrees and the 95th
  // percentile 6.0 to 11.1 (one run in a hundred above 10.5), so the bounds
  // sit a fifth above the worst.
  EXPECT_GE(found, 75);
  EXPECT_LT(r50, 3.3);
  EXPECT_LT(r95, 13.5);
  EXPECT_LT(t50, 0.03);
  EXPECT_LT(t95, 0.08);
  // Regression bounds, about 1.3 to 1.5 times the worst of 200 runs:
  // found 100 in all, translation median 0.28-0.45 %, p95 1.23-2.37 %. The
  // rotation floors above are already that close.
  EXPECT_GE(found, 97);
  EXPECT_LT(t50, 0.0065);
  EXPECT_LT(t95, 0.031);
}

// Single frames at the configuration's defaults, per cell of apparent size
// (share of the stored width) and tilt: a broken target build or detector
// loses the small or the tilted views first. Every view from 0.3 times up
// under 30 degrees is found (one miss allowed: the RANSAC draws from the
// random device); the other two cells are bounded at the worst of runs in
// Release and sanitizer builds (20-24 and 11-14 found) divided by 1.5.
TEST(DetectorAccuracy, ReachesSmallAndTiltedViews) {
  zebtest::DetectorReach reach;
  struct Case {
    zebtest::ReachCell cell;
    int minFound;  // of 30
  };
  const Case cases[] = {
      {{"size 0.3-1.0, tilt 0-30", 0.3, 1.0, 0.0, 30.0, false, 30}, 29},
      {{"size 0.25, tilt 0-30", 0.25, 0.25, 0.0, 30.0, false, 30}, 13},
      {{"size 0.35-0.6, tilt 40-50", 0.35, 0.6, 40.0, 50.0, false, 30}, 7},
  };
  std::uint32_t seed = 3;
  for (const Case& c : cases) {
    const zebtest::ReachRow row = reach.measure(c.cell, seed++);
    std::printf("%s: found %d of %d, %d off, %.1f ms a detection\n", row.label.c_str(), row.found,
                row.views, row.off, row.meanMs);
    ASSERT_EQ(row.views, 30) << row.label;
    EXPECT_GE(row.found, c.minFound) << row.label;
  }
}

}  // namespace
}  // namespace ZEBSDK
