// A printed 0.10 m QR code followed through the exported interface over a
// rendered camera path: a full spin, an orbit with tilts up to 50 degrees at
// 0.3 - 0.8 m, and a walk from 10 to 2 pixels per module. The library is
// used as its users see it; the internal image code only renders the frames.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "QUORVIX.h"
#include "tests/support/QRCodeTargets.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kWidth = 0.10;  // metres, as the fixture's configuration says
constexpr double kF = 600.0;

struct View {
  ZEBVision::SE3d pose;  // metres
  double tiltDeg = 0.0;
};

// The camera path: every step small enough for frame-to-frame tracking.
std::vector<View> cameraPath() {
  std::vector<View> views;
  const auto add = [&](double distance, double roll, double tiltDeg, double axis) {
    ZEBVision::SE3d pose = zebtest::qrViewPose(distance, roll, tiltDeg * kPi / 180.0, axis);
    views.push_back({pose, tiltDeg});
  };
  for (int i = 0; i <= 36; ++i) add(0.4, i * 10.0 * kPi / 180.0, 0.0, 0.0);  // spin
  for (int i = 1; i <= 40; ++i) {  // orbit: 0.4 m, out to 0.8 m, in to 0.3 m, back
    const double s = i / 40.0;
    add(0.55 + 0.25 * std::sin(2 * kPi * s - std::asin(0.6)), 2 * kPi * s, 50.0 * std::sin(kPi * s),
        2 * kPi * s);
  }
  for (int i = 1; i <= 40; ++i) {  // scale: 6 up to 10, then down to 2 pixels per module
    const double ppm = i <= 10 ? 6.0 + 0.4 * i : 10.0 - 8.0 * (i - 10) / 30.0;
    add(kF * kWidth / 25.0 / ppm, 0.0, 10.0 * std::min(1.0, i / 5.0), 1.0);
  }
  return views;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))];
}

TEST(QRCodeSequence, FoundRateAndPoseErrorPerModuleSize) {
  QUORVIX::TrackingFramework framework;
  QUORVIX::CameraCalibration calibration;
  calibration.fx = calibration.fy = kF;
  calibration.cx = 319.5, calibration.cy = 239.5;
  ASSERT_TRUE(framework.setCameraCalibration(calibration));
  ASSERT_TRUE(framework.setTargetDataPath(zebtest::qrFixturePath()));
  ASSERT_TRUE(framework.setTargetNames({"qr01"}));
  ASSERT_TRUE(framework.initialize());

  ZEBVision::CameraRadTan camera;
  camera.setCalibration(640, 480, kF, kF, 319.5, 239.5, 0.0, 0.0, 0.0, 0.0, 0.0);
  const auto background = zebtest::fitBackground(
      ZEBVision::readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/rocket.jpg", false), 640, 480);
  const auto picture = zebtest::qrCardPicture(zebtest::qrFixtureAsciiBits("qr01"));

  struct Band {
    int frames = 0, found = 0;
    std::vector<double> rotationDeg, translationShare;
  };
  std::map<int, Band> bands;  // 0: 2-4 px per module, 1: 4-7, 2: 7-10
  Band floorFrames;
  unsigned seed = 5;
  std::size_t trace = 0;
  for (const View& view : cameraPath()) {
    ZEBVision::SE3d unitPose = view.pose;
    unitPose.translation /= kWidth;  // the card is rendered in code widths
    const auto grey = zebtest::blurAndNoise(zebtest::renderTargetView(camera, unitPose, picture, background), 3,
                                            seed++);
    QUORVIX::Image<3> frame;
    frame.width = 640, frame.height = 480, frame.stride = 640 * 3;
    frame.data.resize(640 * 480 * 3);
    for (int i = 0; i < 640 * 480; ++i)
      std::fill_n(frame.data.begin() + 3 * i, 3, grey.bytes()[i]);
    ASSERT_TRUE(framework.process(frame));
    const auto results = framework.getTrackingResult();
    ASSERT_EQ(results.count("qr01"), 1u);
    const QUORVIX::ObjectTrackResult& r = results.at("qr01");

    const double distance = view.pose.translation.norm();
    const double ppm = kF * kWidth / 25.0 / view.pose.translation.z();
    Band& band = bands[ppm < 4.0 ? 0 : (ppm < 7.0 ? 1 : 2)];
    const bool inFloor = ppm >= 4.0 && view.tiltDeg <= 45.0;
    ++band.frames;
    if (inFloor) ++floorFrames.frames;
    if (std::getenv("QR_SEQUENCE_TRACE"))
      std::printf("frame %zu ppm %.1f tilt %.0f status %d\n", trace++, ppm, view.tiltDeg, r.status);
    if (r.status != 1) continue;
    ++band.found;
    Eigen::Matrix3d R;
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) R(a, b) = r.rotation[a][b];
    // The public camera frame has y and z reversed.
    const Eigen::Matrix3d F = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
    const double rotationDeg =
        Eigen::AngleAxisd(R.transpose() * F * view.pose.rotationMatrix() * F).angle() * 180.0 / kPi;
    const Eigen::Vector3d t(r.translation[0], r.translation[1], r.translation[2]);
    const double share = (t - F * view.pose.translation).norm() / distance;
    band.rotationDeg.push_back(rotationDeg);
    band.translationShare.push_back(share);
    if (inFloor) {
      ++floorFrames.found;
      floorFrames.rotationDeg.push_back(rotationDeg);
      floorFrames.translationShare.push_back(share);
    }
  }
  framework.stop();

  const char* names[3] = {"2-4", "4-7", "7-10"};
  for (const auto& [key, b] : bands)
    std::printf("px/module %s: %d frames, found %.1f%%, rotation median %.2f p95 %.2f deg, "
                "translation median %.2f%% p95 %.2f%% of distance\n",
                names[key], b.frames, 100.0 * b.found / std::max(1, b.frames),
                percentile(b.rotationDeg, 0.5), percentile(b.rotationDeg, 0.95),
                100.0 * percentile(b.translationShare, 0.5), 100.0 * percentile(b.translationShare, 0.95));
  const Band& f = floorFrames;
  std::printf("floor (4+ px/module, tilt up to 45 deg): %d frames, found %.1f%%, rotation median %.2f p95 "
              "%.2f deg, translation median %.2f%% of distance\n",
              f.frames, 100.0 * f.found / std::max(1, f.frames), percentile(f.rotationDeg, 0.5),
              percentile(f.rotationDeg, 0.95), 100.0 * percentile(f.translationShare, 0.5));
  ASSERT_GT(floorFrames.frames, 0);
  EXPECT_GE(double(floorFrames.found) / floorFrames.frames, 0.95);
  EXPECT_LE(percentile(floorFrames.rotationDeg, 0.5), 1.0);
  EXPECT_LE(percentile(floorFrames.rotationDeg, 0.95), 3.0);
  EXPECT_LE(percentile(floorFrames.translationShare, 0.5), 0.015);
}

}  // namespace
