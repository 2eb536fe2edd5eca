// The pipeline finds a photograph target along a smooth rendered camera path;
// the detector sink's file is checked against the ground truth.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZEBSDK/ObjectTracker/Framework/ObjectTrackerFramework.h"
#include "ZEBVision/Image/ImageOP.h"
#include "config/FrameworkConfiguration.h"
#include "tests/support/ImageTargetBuilder.h"
#include "tests/support/SceneRenderer.h"
#include "tests/support/TestDirectory.h"

namespace ZEBSDK {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;

// Frame i of n: distance 0.35 to 0.6 m, tilt up to 35 degrees about a slowly
// turning axis, a slow roll and a small sideways drift.
ZEBVision::SE3d pathPose(int i, int n) {
  // Runs from 0 at the first frame to 1 at the last. n must be at least 2, or this divides by
  // zero.
  const double s = double(i) / double(n - 1);
  // Starts at 0.475 - 0.125 = 0.35, reaches 0.6 at the middle frame and returns to 0.35.
  const double distance = 0.475 - 0.125 * std::cos(2 * kPi * s);
  // Zero at both ends and 35 degrees in the middle, so the path begins and ends facing the target
  // squarely.
  const double tilt = 35 * kDegree * std::sin(kPi * s);
  // The tilt axis turns through 270 degrees over the path, so the target leans in different
  // directions.
  const double axisAngle = 1.5 * kPi * s;
  const double roll = 0.5 * std::sin(2 * kPi * s);
  const Eigen::Vector3d axis(std::cos(axisAngle), std::sin(axisAngle), 0.0);
  // The right-hand factor acts first: the target is tilted, then the tilted target is rolled about
  // the z axis.
  const Eigen::Quaterniond q =
      Eigen::Quaterniond(Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ())) *
      Eigen::Quaterniond(Eigen::AngleAxisd(tilt, axis));
  const Eigen::Vector3d t(0.02 * std::sin(2 * kPi * s), 0.015 * std::sin(4 * kPi * s), distance);
  return ZEBVision::SE3d(q.normalized(), t);
}

// Takes its own copy, so sorting leaves the caller's order alone. An empty list gives a huge
// value, so the upper bounds fail instead of passing when nothing was found.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 1e300;
  std::sort(v.begin(), v.end());
  // Adding 0.5 rounds to the nearest index. For 200 values, p = 0.95 gives 189.05 + 0.5, so index
  // 189, and p = 0.5 gives index 100.
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

TEST(ObjectTrackerFrameworkDetection, DetectorSinkFollowsARenderedPath) {
  const std::filesystem::path dir = zebtest::freshTestDirectory("pipeline_detection_");
  const ZEBVision::GrayImage astronaut = zebtest::readTestImage("astronaut.jpg");
  ASSERT_FALSE(astronaut.empty());
  const ZEBSDK::ImageTargetDetectableData target =
      zebtest::makeImageTargetFromPicture(astronaut, 0.18, "astronaut");
  ASSERT_TRUE(saveImageTargetFiles(dir, target));
  // Sized like the camera's 640 by 480 image below.
  const ZEBVision::GrayImage background =
      zebtest::fitBackground(zebtest::readTestImage("rocket.jpg"), 640, 480);

  FrameworkConfiguration config;
  config.configTargetPath.current = dir.string() + "/";
  // Must match the name given to the target above, under which its files are looked up and its
  // rows are picked out later.
  config.configTargetNames.current = {"astronaut"};
  config.configDebugOutputPath.current = dir.string() + "/";
  config.detectImageTargetEnabled.current = true;
  config.detectSinkNodeEnabled.current = true;
  // With the detector on the caller's thread, run() returns only after the frame was searched. A
  // busy background detector would miss frames and lower the count checked below.
  config.detectThreadedMode.current = false;

  const int n = 200;
  std::vector<ZEBVision::SE3d> truth;
  for (int i = 0; i < n; ++i) truth.push_back(pathPose(i, n));
  auto camera = std::make_shared<CameraModel>(640, 480, 500.0, 500.0, 320.0, 240.0, 0, 0, 0, 0, 0);
  // The path moves the target's corners by at most 8 px per frame.
  double largestStep = 0.0;
  // The four points are the corners of a square of side 0.18 about the target's origin, the size
  // given to the target builder.
  for (int i = 1; i < n; ++i)
    for (const Eigen::Vector3d& c :
         {Eigen::Vector3d(-0.09, -0.09, 0), Eigen::Vector3d(0.09, 0.09, 0),
          Eigen::Vector3d(0.09, -0.09, 0), Eigen::Vector3d(-0.09, 0.09, 0)})
      largestStep = std::max(
          largestStep, (camera->project(truth[i] * c) - camera->project(truth[i - 1] * c)).norm());
  ASSERT_LE(largestStep, 8.0);

  // Ties the id in each row of the file to its true pose, so the check does not depend on row
  // order.
  std::map<std::int64_t, int> frameOfId;
  double milliseconds = 0.0;
  {
    ObjectTrackerFramework framework(&config);
    framework.getFrameState()->camera = camera;
    ASSERT_TRUE(framework.initialize());
    for (int i = 0; i < n; ++i) {
      FrameData frame;
      frame.grayImage =
          zebtest::renderTargetView(*camera, truth[i], zebtest::pictureOf(target), background);
      frame.colorImage = ZEBVision::convertGrayToRGB(frame.grayImage);
      // Started after rendering, so the time per frame covers only pushFrame and run.
      const auto start = std::chrono::steady_clock::now();
      frameOfId[framework.pushFrame(frame)] = i;
      framework.run();
      milliseconds +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
    }
  }  // the sinks write their files here

  std::ifstream csv(dir / "detector_sink_data.csv");
  ASSERT_TRUE(csv.good());
  std::string line;
  // Skips the line of column names.
  std::getline(csv, line);
  std::vector<double> rotation, translation;
  std::set<int> found;
  while (std::getline(csv, line)) {
    // Blanks in place of commas let the stream operator split the fields.
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream in(line);
    std::int64_t id;
    std::string name;
    double tx, ty, tz, qw, qx, qy, qz, rmse;
    std::uint64_t inliers;
    int status;
    ASSERT_TRUE(in >> id >> name >> tx >> ty >> tz >> qw >> qx >> qy >> qz >> inliers >> rmse >>
                status);
    // The id is looked up with count first, because the index operator on the next line would add
    // an unknown id as frame 0.
    if (status != 3 || name != "astronaut" || frameOfId.count(id) == 0) continue;
    const int i = frameOfId[id];
    // A frame counts once, with its first matching row, so found.size() cannot exceed n.
    if (!found.insert(i).second) continue;
    // Eigen's constructor takes w first, which is also the order of the columns.
    const ZEBVision::SE3d estimate(Eigen::Quaterniond(qw, qx, qy, qz), Eigen::Vector3d(tx, ty, tz));
    // The angle comes in radians and is turned into degrees for the bounds; the share is a
    // fraction, so 0.03 means 3 %.
    const auto [angle, share] = zebtest::poseError(estimate, truth[i]);
    rotation.push_back(angle / kDegree);
    translation.push_back(share);
  }
  const double r50 = percentile(rotation, 0.5), r95 = percentile(rotation, 0.95);
  const double t50 = percentile(translation, 0.5), t95 = percentile(translation, 0.95);
  std::printf(
      "found %zu of %d frames; rotation median %.2f deg, p95 %.2f deg; translation median "
      "%.2f%%, p95 %.2f%%; %.1f ms per frame\n",
      found.size(), n, r50, r95, 100 * t50, 100 * t95, milliseconds / n);
  // Three quarters of 200 frames is 150; the tighter bound further down asks for 197.
  EXPECT_GE(found.size(), std::size_t(n * 3 / 4));
  EXPECT_LT(r50, 3.0);
  EXPECT_LT(r95, 11.0);  // see the detector's accuracy test for why not 8
  EXPECT_LT(t50, 0.03);
  EXPECT_LT(t95, 0.08);
  // Regression bounds, about 1.5 times the worst of 13 runs (sanitizer and
  // optimised builds): every frame found, translation median 0.31-0.43 %,
  // p95 3.6-4.5 %. The rotation floors above are already that close.
  EXPECT_GE(found.size(), std::size_t(n - 3));
  // 1.5 times the worst median of 0.43 % is 0.645 %, and 1.5 times 4.5 % is 6.75 %, hence these
  // two limits.
  EXPECT_LT(t50, 0.0065);
  EXPECT_LT(t95, 0.067);
  // A failed ASSERT returns before this line, so the directory then stays on disk.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ZEBSDK
