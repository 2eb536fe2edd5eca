// A printed 0.10 m QR code followed through the exported interface over
// rendered camera paths: a full spin, an orbit with tilts up to 50 degrees at
// 0.3 - 0.8 m, and a walk from 10 to 2 pixels per module, handed over back
// to back; then orbits at camera rate through a lens with strong barrel
// distortion and on frames with noise, blur, a brightness swing and JPEG
// compression. The library is used as its users see it; the internal image
// code only renders the frames.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "QUORVIX.h"
#include "tests/support/FrameDegradation.h"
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

// Starts `framework` on the code qr01 with the calibration of the frames
// (focal kF, distortion k1, k2); false where a step fails.
bool startOnQr01(QUORVIX::TrackingFramework& framework, double k1 = 0.0, double k2 = 0.0) {
  QUORVIX::CameraCalibration calibration;
  calibration.fx = calibration.fy = kF;
  calibration.cx = 319.5, calibration.cy = 239.5;
  calibration.distortion[0] = k1;
  calibration.distortion[1] = k2;
  return framework.setCameraCalibration(calibration) &&
         framework.setTargetDataPath(zebtest::qrFixturePath()) &&
         framework.setTargetNames({"qr01"}) && framework.initialize();
}

// The qr01 card and the rocket photograph behind it, seen through a camera
// of focal kF with radial distortion k1, k2.
struct QrScene {
  QrScene(double k1, double k2) {
    camera.setCalibration(640, 480, kF, kF, 319.5, 239.5, k1, k2, 0.0, 0.0, 0.0);
  }
  ZEBVision::CameraRadTan camera;
  ZEBVision::GrayImage background = zebtest::fitBackground(
      ZEBVision::readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/rocket.jpg", false), 640,
      480);
  zebtest::PlanarPicture picture = zebtest::qrCardPicture(zebtest::qrFixtureAsciiBits("qr01"));
};

TEST(QRCodeSequence, FoundRateAndPoseErrorPerModuleSize) {
  QUORVIX::TrackingFramework framework;
  ASSERT_TRUE(startOnQr01(framework));

  const QrScene scene(0.0, 0.0);
  const auto& [camera, background, picture] = scene;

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
    const auto grey = zebtest::blurAndNoise(
        zebtest::renderTargetView(camera, unitPose, picture, background), 3, seed++);
    QUORVIX::Image<3> frame;
    frame.width = 640, frame.height = 480, frame.stride = 640 * 3;
    frame.data.resize(640 * 480 * 3);
    for (int i = 0; i < 640 * 480; ++i) std::fill_n(frame.data.begin() + 3 * i, 3, grey.bytes()[i]);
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
    std::printf(
        "px/module %s: %d frames, found %.1f%%, rotation median %.2f p95 %.2f deg, "
        "translation median %.2f%% p95 %.2f%% of distance\n",
        names[key], b.frames, 100.0 * b.found / std::max(1, b.frames),
        percentile(b.rotationDeg, 0.5), percentile(b.rotationDeg, 0.95),
        100.0 * percentile(b.translationShare, 0.5), 100.0 * percentile(b.translationShare, 0.95));
  const Band& f = floorFrames;
  std::printf(
      "floor (4+ px/module, tilt up to 45 deg): %d frames, found %.1f%%, rotation median %.2f p95 "
      "%.2f deg, translation median %.2f%% of distance\n",
      f.frames, 100.0 * f.found / std::max(1, f.frames), percentile(f.rotationDeg, 0.5),
      percentile(f.rotationDeg, 0.95), 100.0 * percentile(f.translationShare, 0.5));
  ASSERT_GT(floorFrames.frames, 0);
  EXPECT_GE(double(floorFrames.found) / floorFrames.frames, 0.95);
  EXPECT_LE(percentile(floorFrames.rotationDeg, 0.5), 1.0);
  EXPECT_LE(percentile(floorFrames.rotationDeg, 0.95), 3.0);
  EXPECT_LE(percentile(floorFrames.translationShare, 0.5), 0.015);
  // Beside those floors, about 1.5 times the worst of runs of both builds:
  // 87-88 of 89 found, rotation median 0.38-0.47 deg, translation median
  // 0.09-0.10 %.
  EXPECT_GE(floorFrames.found, floorFrames.frames - 3);
  EXPECT_LE(percentile(floorFrames.rotationDeg, 0.5), 0.7);
  EXPECT_LE(percentile(floorFrames.translationShare, 0.5), 0.0015);
}

// Frames come at a camera's rate whatever the library does; a sanitizer
// build's camera is paced three times slower, as the library runs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kFps = 10.0;
#else
constexpr double kFps = 30.0;
#endif

struct OrbitFigures {
  int frames = 0, found = 0;  // with 3 or more pixels per module
  std::vector<double> rotationDeg, translationShare;
};

// An orbit 0.3 to 1.0 m from the code with tilts up to 60 degrees, seen
// through a camera with radial distortion k1, k2 (the same values in the
// calibration handed to the library), optionally degraded as a real camera
// degrades its frames: blur 0.8 px, noise sigma 3, a brightness swing of
// 30 % and JPEG at quality 75.
OrbitFigures runOrbit(double k1, double k2, bool degrade) {
  QUORVIX::TrackingFramework framework;
  EXPECT_TRUE(startOnQr01(framework, k1, k2));

  const QrScene scene(k1, k2);
  const auto& [camera, background, picture] = scene;
  const zebtest::CameraRays rays = zebtest::makeCameraRays(camera);
  const std::filesystem::path scratch = std::filesystem::temp_directory_path() /
                                        ("zeb_qr_orbit_" + std::to_string(::getpid()) + ".jpg");
  std::mt19937 rng(11);

  const int n = 150;
  std::vector<QUORVIX::Image<3>> frames;
  std::vector<ZEBVision::SE3d> poses;
  for (int i = 0; i < n; ++i) {
    const double s = double(i) / n;
    const double distance = 0.65 - 0.35 * std::cos(2 * kPi * s);
    const double tilt = 60.0 * std::abs(std::sin(3 * kPi * s)) * kPi / 180.0;
    ZEBVision::SE3d pose =
        zebtest::qrViewPose(distance, 0.8 * kPi * s, tilt, 2 * kPi * s,
                            0.04 * std::sin(4 * kPi * s), 0.03 * std::cos(2 * kPi * s));
    poses.push_back(pose);
    pose.translation /= kWidth;  // the card is rendered in code widths
    ZEBVision::GrayImage grey =
        zebtest::renderTargetViewThroughLens(rays, pose, picture, background);
    if (degrade)
      grey = zebtest::degradeFrame(grey, {0.8, 3.0, 1.0 + 0.15 * std::sin(2 * kPi * 2 * s), 75},
                                   rng, scratch);
    QUORVIX::Image<3>& frame = frames.emplace_back();
    frame.width = 640, frame.height = 480, frame.stride = 640 * 3;
    frame.data.resize(640 * 480 * 3);
    for (int p = 0; p < 640 * 480; ++p) std::fill_n(frame.data.begin() + 3 * p, 3, grey.bytes()[p]);
  }

  OrbitFigures f;
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / kFps));
  auto due = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(due);
    due = std::max(due + period, std::chrono::steady_clock::now() - period);
    EXPECT_TRUE(framework.process(frames[std::size_t(i)]));
    const auto results = framework.getTrackingResult();
    const auto it = results.find("qr01");
    const ZEBVision::SE3d& truth = poses[std::size_t(i)];
    const double ppm = kF * kWidth / 25.0 / truth.translation.z();
    const bool found = it != results.end() && it->second.status == 1;
    if (std::getenv("QR_SEQUENCE_TRACE"))
      std::printf("frame %d ppm %.1f status %d\n", i, ppm, int(found));
    if (ppm < 3.0) continue;
    ++f.frames;
    if (!found) continue;
    ++f.found;
    Eigen::Matrix3d R;
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) R(a, b) = it->second.rotation[a][b];
    const Eigen::Matrix3d F = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
    f.rotationDeg.push_back(
        Eigen::AngleAxisd(R.transpose() * F * truth.rotationMatrix() * F).angle() * 180.0 / kPi);
    const Eigen::Vector3d t(it->second.translation[0], it->second.translation[1],
                            it->second.translation[2]);
    f.translationShare.push_back((t - F * truth.translation).norm() / truth.translation.norm());
  }
  framework.stop();
  std::filesystem::remove(scratch);
  std::printf(
      "k1 %.2f k2 %.2f%s: found %d of %d frames with 3+ px per module (%.1f%%), rotation median "
      "%.2f p95 %.2f deg, translation median %.2f%% p95 %.2f%%\n",
      k1, k2, degrade ? ", degraded" : "", f.found, f.frames,
      100.0 * f.found / std::max(1, f.frames), percentile(f.rotationDeg, 0.5),
      percentile(f.rotationDeg, 0.95), 100 * percentile(f.translationShare, 0.5),
      100 * percentile(f.translationShare, 0.95));
  return f;
}

// Found on at least 90 % of the frames with 3 or more pixels per module; and,
// about 1.5 times the worst of runs of both builds, both orbits: 95-97 of 97
// found, rotation median 2.1-2.3 deg (the exported smoother lags) and p95
// 2.6-2.8 deg, translation median 0.19-0.21 % and p95 0.48-0.52 %.
void expectOrbit(const OrbitFigures& f) {
  ASSERT_GT(f.frames, 0);
  EXPECT_GE(f.found, int(0.9 * f.frames));
  EXPECT_GE(f.found, f.frames - 3);
  EXPECT_LE(percentile(f.rotationDeg, 0.5), 3.4);
  EXPECT_LE(percentile(f.rotationDeg, 0.95), 4.2);
  EXPECT_LE(percentile(f.translationShare, 0.5), 0.0032);
  EXPECT_LE(percentile(f.translationShare, 0.95), 0.0078);
}

TEST(QRCodeSequence, OrbitThroughBarrelDistortion) { expectOrbit(runOrbit(-0.28, 0.09, false)); }

TEST(QRCodeSequence, OrbitOnDegradedFrames) { expectOrbit(runOrbit(0.0, 0.0, true)); }

// The code's centre moves 20 to 40 px per frame at 0.52 to 0.68 m, bouncing
// inside the view, while the card turns up to 20 degrees about each axis.
// Poses in metres.
std::vector<ZEBVision::SE3d> qrFastPath(int n) {
  std::vector<ZEBVision::SE3d> poses;
  double x = 0.0, y = 0.0, dx = 0.8, dy = 0.6;
  for (int i = 0; i < n; ++i) {
    const double z = 0.6 + 0.08 * std::sin(0.4 * i);
    const double px = 20.0 + 20.0 * double((7 * i) % 11) / 10.0;
    x += dx * px * z / kF;
    y += dy * px * z / kF;
    const double xLimit = 0.22 * z / 0.6, yLimit = 0.13 * z / 0.6;
    if (std::abs(x) > xLimit) dx = -dx, x = std::copysign(xLimit, x);
    if (std::abs(y) > yLimit) dy = -dy, y = std::copysign(yLimit, y);
    const Eigen::Quaterniond q =
        Eigen::AngleAxisd(20 * kPi / 180 * std::sin(0.21 * i), Eigen::Vector3d::UnitX()) *
        Eigen::AngleAxisd(20 * kPi / 180 * std::sin(0.17 * i + 1.0), Eigen::Vector3d::UnitY()) *
        Eigen::AngleAxisd(20 * kPi / 180 * std::sin(0.13 * i + 2.0), Eigen::Vector3d::UnitZ());
    poses.emplace_back(q, Eigen::Vector3d(x, y, z));
  }
  return poses;
}

// A rendered sequence: frames with the card where `visible`, else the
// background alone (a hand over the code).
struct Sequence {
  std::vector<ZEBVision::SE3d> poses;
  std::vector<bool> visible;
  std::vector<QUORVIX::Image<3>> frames;
};

void renderSequence(Sequence& s) {
  const QrScene scene(0.0, 0.0);
  const auto& [camera, background, picture] = scene;
  for (std::size_t i = 0; i < s.poses.size(); ++i) {
    ZEBVision::SE3d unitPose = s.poses[i];
    unitPose.translation /= kWidth;  // the card is rendered in code widths
    const auto grey = zebtest::blurAndNoise(
        s.visible[i] ? zebtest::renderTargetView(camera, unitPose, picture, background)
                     : background,
        3, unsigned(i));
    QUORVIX::Image<3>& frame = s.frames.emplace_back();
    frame.width = 640, frame.height = 480, frame.stride = 640 * 3;
    frame.data.resize(640 * 480 * 3);
    for (int p = 0; p < 640 * 480; ++p) std::fill_n(frame.data.begin() + 3 * p, 3, grey.bytes()[p]);
  }
}

// Whether every corner of the code (without its quiet zone) lies in the frame.
bool codeInView(const ZEBVision::SE3d& pose) {
  for (const double x : {-0.5, 0.5})
    for (const double y : {-0.5, 0.5}) {
      const Eigen::Vector3d c = pose * Eigen::Vector3d(x * kWidth, y * kWidth, 0.0);
      const double u = kF * c.x() / c.z() + 319.5, v = kF * c.y() / c.z() + 239.5;
      if (!(c.z() > 0.0 && u >= 0.0 && v >= 0.0 && u <= 639.0 && v <= 479.0)) return false;
    }
  return true;
}

struct PathFigures {
  int inView = 0, found = 0;  // frames with the whole code in view, and of them found
  int reported = 0;           // frames reported tracked, in view or not
  int refinds = 0;            // reports after a frame not reported
  double worstRotationDeg = 0.0, worstShare = 0.0;  // over every report
  double worstRefindDeg = 0.0;                      // first reports after a loss
  std::vector<double> rotationDeg;
  // The stretches of frames with the whole code in view, and per stretch
  // the frames in view before its first report: those wait for a detection,
  // which lands as many frames late as the detector's pace makes it (none
  // where it lands too late to be carried over). From the first report on,
  // a stretch's frames in view are followed, and the ones not reported are
  // drops.
  int stretches = 0, stretchesFound = 0;
  bool lastStretchFound = false;
  std::vector<int> waits;  // per stretch found, frames waited
  int followed = 0, drops = 0;
};

// Feeds the frames at `fps` frames per second, or back to back for 0, and
// compares every report with the truth. Where the code is not tracked on
// the last frame, that frame is fed on at the same pace (a still camera)
// until it is; those frames count in no figure but the reports, the finds
// and the last stretch's. The still end is cut after `kStillGuard`, far
// beyond any detector's pace, only so that a library that never finds the
// code again fails instead of hanging.
constexpr std::chrono::seconds kStillGuard{30};

PathFigures runSequence(const Sequence& s, double fps) {
  QUORVIX::TrackingFramework framework;
  EXPECT_TRUE(startOnQr01(framework));
  PathFigures f;
  bool lost = true, wasInView = false, following = false;
  int wait = 0;
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(fps > 0 ? 1.0 / fps : 0.0));
  auto due = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point stillEnd{};
  for (std::size_t n = 0, i = 0; n < s.frames.size() || lost; ++n) {
    if (n >= s.frames.size()) {
      if (stillEnd == std::chrono::steady_clock::time_point{})
        stillEnd = std::chrono::steady_clock::now() + kStillGuard;
      if (std::chrono::steady_clock::now() >= stillEnd) break;
    }
    i = std::min(n, s.frames.size() - 1);
    if (fps > 0) {
      std::this_thread::sleep_until(due);
      due = std::max(due + period, std::chrono::steady_clock::now() - period);
    }
    EXPECT_TRUE(framework.process(s.frames[i]));
    const auto results = framework.getTrackingResult();
    const auto it = results.find("qr01");
    const bool found = it != results.end() && it->second.status == 1;
    const bool still = n != i;
    const bool inView = !still && s.visible[i] && codeInView(s.poses[i]);
    f.inView += inView;
    f.found += inView && found;
    if (inView && !wasInView) ++f.stretches, following = false, wait = 0;
    if (!still) wasInView = inView;
    if (wasInView && !following) {  // the still end goes on with the last stretch
      if (found) {
        following = true;
        ++f.stretchesFound;
        f.waits.push_back(wait);
      } else if (inView) {
        ++wait;
      }
    } else if (inView) {
      ++f.followed;
      f.drops += !found;
    }
    f.lastStretchFound = wasInView && following;
    double rotationDeg = 0.0, share = 0.0;
    if (found) {
      Eigen::Matrix3d R;
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) R(a, b) = it->second.rotation[a][b];
      // The public camera frame has y and z reversed.
      const Eigen::Matrix3d F = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
      rotationDeg = Eigen::AngleAxisd(R.transpose() * F * s.poses[i].rotationMatrix() * F).angle() *
                    180.0 / kPi;
      const Eigen::Vector3d t(it->second.translation[0], it->second.translation[1],
                              it->second.translation[2]);
      share = (t - F * s.poses[i].translation).norm() / s.poses[i].translation.norm();
      ++f.reported;
      f.rotationDeg.push_back(rotationDeg);
      f.worstRotationDeg = std::max(f.worstRotationDeg, rotationDeg);
      f.worstShare = std::max(f.worstShare, share);
      if (lost && i > 0) {
        ++f.refinds;
        f.worstRefindDeg = std::max(f.worstRefindDeg, rotationDeg);
      }
    }
    lost = !found;
    if (std::getenv("QR_SEQUENCE_TRACE"))
      std::printf("frame %zu in view %d found %d rotation %.2f deg translation %.2f%%\n", i,
                  int(inView), int(found), rotationDeg, 100 * share);
  }
  framework.stop();
  return f;
}

void printFigures(const char* name, double fps, const PathFigures& f) {
  std::string waits;
  for (const int w : f.waits) {
    if (!waits.empty()) waits += ' ';
    waits += std::to_string(w);
  }
  std::printf(
      "%s at %s: found %d of %d frames in view (%.1f%%), %d reported, rotation median %.2f "
      "worst %.2f deg, worst translation %.2f%%; %d found again, worst first rotation %.2f deg; "
      "%d of %d stretches in view found (last %s) after %s frames, then %d of %d followed\n",
      name, fps > 0 ? "camera rate" : "back to back", f.found, f.inView,
      100.0 * f.found / std::max(1, f.inView), f.reported, percentile(f.rotationDeg, 0.5),
      f.worstRotationDeg, 100 * f.worstShare, f.refinds, f.worstRefindDeg, f.stretchesFound,
      f.stretches, f.lastStretchFound ? "yes" : "no", waits.c_str(), f.followed - f.drops,
      f.followed);
}

// The fast path handed over at camera rate and back to back: a late
// detection is carried over the frames stored since and the code is
// followed from frame to frame. The reports trail the truth by the
// exported smoother's lag (up to 4 degrees at these turns).
TEST(QRCodeSequence, FastPath) {
  Sequence s;
  s.poses = qrFastPath(200);
  s.visible.assign(s.poses.size(), true);
  renderSequence(s);
  for (const double fps : {kFps, 0.0}) {
    SCOPED_TRACE(fps);
    const PathFigures f = runSequence(s, fps);
    printFigures("fast path", fps, f);
    ASSERT_EQ(f.stretches, 1);  // the code stays in view
    // How many frames pass before the first detection lands is the
    // detector's pace (0-22 in runs idle and beside busy loops); found, on
    // the path or by the still camera at its end, whatever it is, and from
    // then on followed on every frame.
    EXPECT_TRUE(f.lastStretchFound);
    EXPECT_EQ(f.drops, 0);
    EXPECT_LE(f.worstRotationDeg, 5.0);
    // About 1.5 times the worst of runs of both builds: rotation median
    // 2.5-2.7 deg, worst 4.0-4.5 deg; translation worst 0.27-0.37 %.
    EXPECT_LE(percentile(f.rotationDeg, 0.5), 4.0);
    EXPECT_LE(f.worstShare, 0.006);
  }
}

// The fast path broken by a hand over the code for five frames and twice
// by the card sliding out of the view and back at 37 px per frame, turning
// up to 23 degrees about its vertical axis. Each
// time the code is found again, its first report is as good as the
// detection that found it, and no report on the way out is off.
TEST(QRCodeSequence, LostAndFoundOnTheFastPath) {
  Sequence s;
  s.poses = qrFastPath(60);
  s.visible.assign(s.poses.size(), true);
  const auto more = qrFastPath(160);
  for (int leg = 0; leg < 2; ++leg) {
    const ZEBVision::SE3d from = s.poses.back();
    for (int i = 1; i <= 40; ++i) {  // out over 16 frames, 8 away, back over 16
      const double share = i <= 16 ? i / 16.0 : i <= 24 ? 1.0 : (40 - i) / 16.0;
      ZEBVision::SE3d pose = from;
      pose.translation.x() -= share * 0.6;
      // Turning away as it goes: the code narrows to a few pixels per
      // module across on the coarse level.
      pose.rotation =
          pose.rotation * Eigen::Quaterniond(Eigen::AngleAxisd(0.01 * i, Eigen::Vector3d::UnitY()));
      s.poses.push_back(pose);
      s.visible.push_back(true);
    }
    for (int i = 0; i < 10; ++i) {  // covered for five frames, then uncovered elsewhere
      s.poses.push_back(more[std::size_t(90 + 30 * leg + i)]);
      s.visible.push_back(i >= 5);
    }
  }
  renderSequence(s);
  for (const double fps : {kFps, 0.0}) {
    SCOPED_TRACE(fps);
    const PathFigures f = runSequence(s, fps);
    printFigures("lost and found", fps, f);
    // The code is in view five times (once for a single frame as it comes
    // back). A detection lands as many frames after the one it was made on
    // as the caller feeds in its time, and one that lands later than the
    // frames stored is dropped (the code moves 20 to 40 px a frame): how
    // many frames a stretch waits, and whether it is found before the code
    // leaves it, is the detector's pace (found stretches waited 0-22
    // frames; 4-5 of 5 stretches found at camera rate, 2-4 back to back,
    // and once under load not the first 60 frames). The last, after the
    // hand, is found on the path or by the still camera at its end whatever
    // the pace, and from each first report on the code is followed on every
    // frame until it leaves.
    ASSERT_EQ(f.stretches, 5);
    EXPECT_TRUE(f.lastStretchFound);
    EXPECT_GE(f.refinds, 1);
    EXPECT_EQ(f.drops, 0);
    // The first report after a loss 0.1-0.5 degrees off, every report
    // within 5 degrees; about 1.5 times the worst of runs of both builds,
    // translation worst 0.35-0.44 %.
    EXPECT_LE(f.worstRefindDeg, 3.0);
    EXPECT_LE(f.worstRotationDeg, 5.0);
    EXPECT_LE(f.worstShare, 0.007);
  }
}

}  // namespace
