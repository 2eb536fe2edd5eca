// An image target followed through the exported interface on rendered
// 640 x 480 frames (fx = fy = 600), handed to process() at camera rate and
// never held for the library: a smooth path, the same path through a lens
// with k1 = -0.1, fast steps with frames out of view, a fast path with
// turns about every axis, still cameras (tilted with sensor noise, rolling,
// close up), a path that leaves the view and comes back, and the smooth path
// in frames of other sizes, scaled to the calibration by process(), and
// with the target stored with other cameras that map it alike. Poses are
// compared with the ground truth in the exported convention, passed through
// the exported pose smoother. The target files and the frames come from the
// test support (built with the library's own extractor); the tracking runs
// through libZEBAPI.so only, the test links the smoother only to filter the
// ground truth.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "QUORVIX.h"
#include "ZEBSDK/ObjectTracker/Framework/PoseSmoother.h"
#include "config/FrameworkConfiguration.h"
#include "tests/support/FrameDegradation.h"
#include "tests/support/ImageTargetBuilder.h"
#include "tests/support/SceneRenderer.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;
constexpr double kHalfWidth = 0.09;  // the target is 0.18 m square

ZEBVision::SE3d poseOf(const Eigen::Vector3d& t, double tilt, double tiltAxis, double roll) {
  const Eigen::Vector3d axis(std::cos(tiltAxis), std::sin(tiltAxis), 0.0);
  const Eigen::Quaterniond q =
      Eigen::Quaterniond(Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ())) *
      Eigen::Quaterniond(Eigen::AngleAxisd(tilt, axis));
  return ZEBVision::SE3d(q.normalized(), t);
}

// 0.3 to 0.7 m, tilt up to 50 degrees about a turning axis, slow roll.
std::vector<ZEBVision::SE3d> smoothPath(int n) {
  std::vector<ZEBVision::SE3d> poses;
  for (int i = 0; i < n; ++i) {
    const double s = double(i) / double(n - 1);
    const double distance = 0.5 - 0.2 * std::cos(2 * kPi * s);
    poses.push_back(poseOf(
        Eigen::Vector3d(0.02 * std::sin(2 * kPi * s), 0.015 * std::sin(4 * kPi * s), distance),
        50 * kDegree * std::sin(kPi * s), 1.5 * kPi * s, 0.4 * std::sin(2 * kPi * s)));
  }
  return poses;
}

// The tracker's pose in the exported convention: camera and target y, z reversed.
void toPublic(const ZEBVision::SE3d& pose, Eigen::Matrix3d& R, Eigen::Vector3d& t) {
  const Eigen::Matrix3d F = Eigen::Vector3d(1, -1, -1).asDiagonal();
  R = F * pose.rotationMatrix() * F;
  t = F * pose.translation;
}

bool fullyInView(const ZEBVision::CameraRadTan& camera, const ZEBVision::SE3d& pose) {
  for (const double x : {-kHalfWidth, kHalfWidth})
    for (const double y : {-kHalfWidth, kHalfWidth}) {
      const Eigen::Vector3d c = pose * Eigen::Vector3d(x, y, 0);
      if (!(c.z() > 0)) return false;
      const Eigen::Vector2d p = camera.project(c);
      if (p.x() < 0 || p.y() < 0 || p.x() > camera.width - 1 || p.y() > camera.height - 1)
        return false;
    }
  return true;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 1e300;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

struct Part {
  int inView = 0, found = 0;
  int missedBeforeFirst = 0;  // in view before the first report
  // Against the ground truth passed through the exported pose smoother, and
  // against the ground truth itself (the smoother's lag included).
  std::vector<double> rotation, translation;  // degrees, share of distance
  std::vector<double> plainRotation, plainTranslation;
  int worstRefind = 0;  // frames from a loss (or the first frame) to found
  int firstFound = -1;  // frame of the first report
  int foundAll = 0;     // found frames, in view or not
  double msPerFrame = 0;
};

// Frames come at a camera's rate whatever the library does. A sanitizer
// build runs the library some three times slower: its camera is paced as
// much slower, so that frame counts mean what they mean in an optimised build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kFps = 10.0;
#else
constexpr double kFps = 30.0;
#endif
// The first detection lands within a frame or two of the first frame.
constexpr int kAcquiredWithin = 5;
// Fast scenes are found on at least this share of the frames in view.
constexpr double kFastFloor = 0.75;

class ImageTargetSequence : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                    ("zeb_public_sequence_" + std::to_string(::getpid())));
    std::filesystem::remove_all(*dir);
    std::filesystem::create_directories(*dir);
    const ZEBVision::GrayImage astronaut = zebtest::readTestImage("astronaut.jpg");
    target = new ZEBSDK::ImageTargetDetectableData(
        zebtest::makeImageTargetFromPicture(astronaut, 2 * kHalfWidth, "astronaut"));
    ASSERT_TRUE(ZEBSDK::saveImageTargetFiles(*dir, *target));
    background = new ZEBVision::GrayImage(
        zebtest::fitBackground(zebtest::readTestImage("rocket.jpg"), 640, 480));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir);
    delete dir;
    delete target;
    delete background;
  }

  // Frames of the poses; where `visible` is false the background only.
  // `noise` adds sensor noise of that sigma (a fresh draw per frame). Frames
  // `width` pixels wide (4:3) see what the calibrated 640 x 480 camera sees,
  // as process() scales them back (corner-aligned: pixel u of the
  // calibration is pixel u * width / 640 of the frame).
  static std::vector<QUORVIX::Image<3>> render(const std::vector<ZEBVision::SE3d>& poses,
                                               const std::vector<bool>& visible, double k1,
                                               double noise = 0.0, int width = 640) {
    const int height = width * 3 / 4;
    const double s = width / 640.0;
    ZEBVision::CameraRadTan camera(width, height, 600.0 * s, 600.0 * s, 320.0 * s, 240.0 * s, k1, 0,
                                   0, 0, 0);
    const zebtest::CameraRays rays = zebtest::makeCameraRays(camera);
    const zebtest::PlanarPicture picture = zebtest::pictureOf(*target);
    const ZEBVision::GrayImage back =
        width == 640 ? *background
                     : zebtest::fitBackground(zebtest::readTestImage("rocket.jpg"), width, height);
    std::mt19937 rng(7);
    std::vector<QUORVIX::Image<3>> frames;
    for (std::size_t i = 0; i < poses.size(); ++i) {
      ZEBVision::GrayImage grey =
          !visible[i] ? back.clone()
          : k1 != 0.0 ? zebtest::renderTargetViewThroughLens(rays, poses[i], picture, back)
                      : zebtest::renderTargetView(camera, poses[i], picture, back);
      if (noise > 0.0) grey = zebtest::degradeFrame(grey, {0.0, noise, 1.0, 0}, rng, {});
      QUORVIX::Image<3>& image = frames.emplace_back();
      image.width = width;
      image.height = height;
      image.stride = 3 * width;
      image.data.resize(std::size_t(3 * width * height));
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          for (int c = 0; c < 3; ++c)
            image.data[std::size_t(3 * (y * width + x) + c)] = grey(x, y)[0];
    }
    return frames;
  }

  // Runs a fresh framework over the frames at camera rate, with the target
  // from `data` (the suite's folder when null).
  static Part run(const std::vector<ZEBVision::SE3d>& poses, const std::vector<bool>& visible,
                  double k1, double noise = 0.0, int width = 640,
                  const std::filesystem::path* data = nullptr) {
    const std::vector<QUORVIX::Image<3>> frames = render(poses, visible, k1, noise, width);
    ZEBVision::CameraRadTan camera(640, 480, 600.0, 600.0, 320.0, 240.0, k1, 0, 0, 0, 0);
    QUORVIX::TrackingFramework framework;
    QUORVIX::CameraCalibration calibration;
    calibration.distortion[0] = k1;
    EXPECT_TRUE(framework.setCameraCalibration(calibration));
    EXPECT_TRUE(framework.setTargetDataPath((data != nullptr ? *data : *dir).string() + "/"));
    EXPECT_TRUE(framework.setTargetNames({"astronaut"}));
    EXPECT_TRUE(framework.initialize());
    // The ground truth goes through the filter the exported poses go
    // through, fed on the same frames.
    const FrameworkConfiguration defaults;
    const auto smoother = ZEBSDK::makeSmoothingMethod(defaults.trackerPoseSmootherMethod.current);
    smoother->setParameters(ZEBSDK::smootherParameters(defaults));
    Part part;
    double ms = 0;
    int missingSince = 0;
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / kFps));
    auto due = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < poses.size(); ++i) {
      std::this_thread::sleep_until(due);
      due = std::max(due + period, std::chrono::steady_clock::now() - period);
      const auto start = std::chrono::steady_clock::now();
      framework.process(frames[i]);
      ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
      const auto results = framework.getTrackingResult();
      const auto found = results.find("astronaut");
      const bool tracked = found != results.end() && found->second.status == 1;
      ZEBVision::SE3d smoothed;
      if (tracked) {
        smoothed = smoother->smooth(poses[i]);
        if (part.firstFound < 0) part.firstFound = int(i);
        ++part.foundAll;
      } else if (smoother->resetDue()) {
        smoother->reset();
      }
      if (!visible[i] || !fullyInView(camera, poses[i])) continue;
      ++part.inView;
      if (!tracked) {
        if (missingSince < 0) missingSince = int(i);
        if (part.firstFound < 0) ++part.missedBeforeFirst;
        continue;
      }
      ++part.found;
      if (missingSince >= 0) part.worstRefind = std::max(part.worstRefind, int(i) - missingSince);
      missingSince = -1;
      Eigen::Matrix3d estimateR;
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) estimateR(r, c) = found->second.rotation[r][c];
      const Eigen::Vector3d estimateT(found->second.translation[0], found->second.translation[1],
                                      found->second.translation[2]);
      const auto addErrors = [&](const ZEBVision::SE3d& truth, std::vector<double>& rotation,
                                 std::vector<double>& translation) {
        Eigen::Matrix3d R;
        Eigen::Vector3d t;
        toPublic(truth, R, t);
        rotation.push_back(Eigen::AngleAxisd(estimateR * R.transpose()).angle() / kDegree);
        translation.push_back((estimateT - t).norm() / t.norm());
      };
      addErrors(smoothed, part.rotation, part.translation);
      addErrors(poses[i], part.plainRotation, part.plainTranslation);
    }
    if (missingSince >= 0)
      part.worstRefind = std::max(part.worstRefind, int(poses.size()) - missingSince);
    part.msPerFrame = ms / double(poses.size());
    return part;
  }

  static void print(const char* name, const Part& p) {
    std::printf(
        "%-8s found %d of %d in view (%d in all), first at frame %d, worst re-find %d "
        "frames, %.1f ms per frame\n",
        name, p.found, p.inView, p.foundAll, p.firstFound, p.worstRefind, p.msPerFrame);
    if (p.rotation.empty()) return;
    std::printf(
        "         against the smoothed truth: rotation median %.2f p95 %.2f deg, "
        "translation median %.2f%% p95 %.2f%%; against the truth: rotation median %.2f "
        "p95 %.2f deg, translation median %.2f%% p95 %.2f%%\n",
        percentile(p.rotation, 0.5), percentile(p.rotation, 0.95),
        100 * percentile(p.translation, 0.5), 100 * percentile(p.translation, 0.95),
        percentile(p.plainRotation, 0.5), percentile(p.plainRotation, 0.95),
        100 * percentile(p.plainTranslation, 0.5), 100 * percentile(p.plainTranslation, 0.95));
  }

  // The smoother lags the truth by about c / (1 - c) frames of motion with
  // its rotation weight c (0.4 at this path's 2 to 5 degrees per frame): the
  // plain rotation gap is bounded by the largest turn between two frames.
  // Regression bounds, about 1.5 times the worst of ten runs (six of an
  // optimised build at 30 frames per second, four of a sanitizer build at
  // 10) on a machine with a load of 11 to 17 on 8 cores: frames in view not
  // found after the first report, and errors against the smoothed truth
  // (rotation in degrees, translation as a share of the distance) and the
  // plain truth.
  struct Bounds {
    int missed;
    double rotation50, rotation95, translation50, translation95;
    double plainTranslation50, plainTranslation95;
  };
  // How soon the first detection lands follows the machine's load; it is
  // bounded apart from the frames missed once the target was found.
  static void expectWithin(const Part& p, const Bounds& b) {
    EXPECT_LE(p.firstFound, kAcquiredWithin);
    EXPECT_LE(p.inView - p.found - p.missedBeforeFirst, b.missed);
    EXPECT_LT(percentile(p.rotation, 0.5), b.rotation50);
    EXPECT_LT(percentile(p.rotation, 0.95), b.rotation95);
    EXPECT_LT(percentile(p.translation, 0.5), b.translation50);
    EXPECT_LT(percentile(p.translation, 0.95), b.translation95);
    EXPECT_LT(percentile(p.plainTranslation, 0.5), b.plainTranslation50);
    EXPECT_LT(percentile(p.plainTranslation, 0.95), b.plainTranslation95);
  }

  static void expectAccurate(const Part& p, double largestTurnDegrees) {
    EXPECT_GE(p.found, int(0.95 * p.inView) - kAcquiredWithin);
    EXPECT_LT(percentile(p.rotation, 0.5), 1.0);
    EXPECT_LT(percentile(p.rotation, 0.95), 4.0);
    EXPECT_LT(percentile(p.translation, 0.5), 0.01);
    EXPECT_LT(percentile(p.translation, 0.95), 0.04);
    EXPECT_LT(percentile(p.plainRotation, 0.95), largestTurnDegrees);
    EXPECT_LT(percentile(p.plainTranslation, 0.5), 0.01);
    EXPECT_LT(percentile(p.plainTranslation, 0.95), 0.04);
  }

  static std::filesystem::path* dir;
  static ZEBSDK::ImageTargetDetectableData* target;
  static ZEBVision::GrayImage* background;
};

std::filesystem::path* ImageTargetSequence::dir = nullptr;
ZEBSDK::ImageTargetDetectableData* ImageTargetSequence::target = nullptr;
ZEBVision::GrayImage* ImageTargetSequence::background = nullptr;

double largestTurnDegrees(const std::vector<ZEBVision::SE3d>& poses) {
  double turn = 0;
  for (std::size_t i = 1; i < poses.size(); ++i)
    turn = std::max(turn, poses[i].rotation.angularDistance(poses[i - 1].rotation) / kDegree);
  return turn;
}

TEST_F(ImageTargetSequence, SmoothPath) {
  const auto poses = smoothPath(60);
  const Part p = run(poses, std::vector<bool>(poses.size(), true), 0.0);
  print("smooth", p);
  std::printf("largest turn between frames %.2f deg\n", largestTurnDegrees(poses));
  expectAccurate(p, largestTurnDegrees(poses));
  EXPECT_LE(p.worstRefind, kAcquiredWithin + 1);  // the first acquisition
  // 58-59 of 60 found, first at frame 1-2; 0.08 / 0.32 deg, 0.10 / 0.17 %,
  // plain 0.12 / 0.22 %.
  expectWithin(p, {3, 0.12, 0.48, 0.0015, 0.0026, 0.0018, 0.0033});
}

TEST_F(ImageTargetSequence, SmoothPathThroughLens) {
  const auto poses = smoothPath(60);
  const Part p = run(poses, std::vector<bool>(poses.size(), true), -0.1);
  print("k1=-0.1", p);
  expectAccurate(p, largestTurnDegrees(poses));
  EXPECT_LE(p.worstRefind, kAcquiredWithin + 1);  // the first acquisition
  // 59 of 60 found, first at frame 1; 0.08 / 0.28 deg, 0.10 / 0.17 %,
  // plain 0.12 / 0.20 %.
  expectWithin(p, {2, 0.12, 0.42, 0.0015, 0.0026, 0.0018, 0.003});
}

// The target camera's focal length and principal point cancel where target
// pixels are mapped onto the target: the same target stored with an
// identity camera, or with fx = fy = 2 widths and the principal point at a
// quarter, tracks as the original does.
TEST_F(ImageTargetSequence, TargetCamerasThatMapAlikeTrackAlike) {
  const auto poses = smoothPath(60);
  const std::vector<bool> visible(poses.size(), true);
  const Part original = run(poses, visible, 0.0);
  print("original", original);
  const int W = target->mImages[0].width(), H = target->mImages[0].height();
  const struct {
    const char* name;
    double focal, cx, cy;
  } cameras[] = {{"identity", 1.0, 0.0, 0.0}, {"rescaled", 2.0 * W, W / 4.0, H / 4.0}};
  for (const auto& c : cameras) {
    SCOPED_TRACE(c.name);
    ZEBSDK::ImageTargetDetectableData stored = *target;
    stored.mCamera.setCalibration(W, H, c.focal, c.focal, c.cx, c.cy, 0, 0, 0, 0, 0);
    const std::filesystem::path data = *dir / c.name;
    ASSERT_TRUE(ZEBSDK::saveImageTargetFiles(data, stored));
    const Part p = run(poses, visible, 0.0, 0.0, 640, &data);
    print(c.name, p);
    expectAccurate(p, largestTurnDegrees(poses));
    // Detection runs beside the frames: the first report may come a frame
    // apart; the poses are the original's.
    EXPECT_GE(p.found, original.found - 2);
    EXPECT_NEAR(percentile(p.plainTranslation, 0.5), percentile(original.plainTranslation, 0.5),
                0.0005);
    EXPECT_NEAR(percentile(p.plainRotation, 0.5), percentile(original.plainRotation, 0.5), 0.05);
  }
}

// Frames of another size than the calibration are scaled to it inside
// process() (bilinear): larger and smaller views of the smooth path, both
// ratios inexact in binary, so that the interpolation weights are rounded.
TEST_F(ImageTargetSequence, SmoothPathAtAnotherSize) {
  const auto poses = smoothPath(60);
  for (const int width : {1024, 448}) {
    SCOPED_TRACE(width);
    const Part p = run(poses, std::vector<bool>(poses.size(), true), 0.0, 0.0, width);
    print(width == 1024 ? "1024x768" : "448x336", p);
    expectAccurate(p, largestTurnDegrees(poses));
    EXPECT_LE(p.worstRefind, kAcquiredWithin + 1);  // the first acquisition
    // Both: 58-59 of 60 found, first at frame 1-2; 0.08 / 0.30-0.33 deg,
    // 0.10 / 0.18-0.21 %, plain 0.12-0.13 / 0.21-0.23 %.
    expectWithin(p, {3, 0.12, 0.5, 0.0015, 0.0032, 0.002, 0.0035});
  }
}

TEST_F(ImageTargetSequence, FastStepsAndOutOfView) {
  // Four still frames, then 20 to 30 px steps of the target centre at 0.4
  // to 0.5 m, tilt under 20 degrees, back and forth; then ten frames
  // without the target; then back.
  double x = -0.06, dir = 1.0;
  std::vector<ZEBVision::SE3d> poses(4, poseOf(Eigen::Vector3d(x, 0.0, 0.45), 0.0, 0.0, 0.0));
  std::vector<bool> visible(poses.size(), true);
  for (int i = 0; i < 24; ++i) {
    const double z = 0.45 + 0.05 * std::sin(0.5 * i);
    const double px = 20.0 + 10.0 * double((7 * i) % 11) / 10.0;
    x += dir * px * z / 600.0;
    if (std::abs(x) > 0.07) dir = -dir;
    poses.push_back(poseOf(Eigen::Vector3d(x, 0.01 * std::sin(0.7 * i), z),
                           15 * kDegree * std::sin(0.3 * i), 0.7 * i, 0.0));
    visible.push_back(true);
  }
  for (int i = 0; i < 10; ++i) {
    poses.push_back(poses.back());
    visible.push_back(false);
  }
  for (int i = 0; i < 10; ++i) {
    poses.push_back(
        poseOf(Eigen::Vector3d(-0.02 + 0.005 * i, 0.0, 0.45), 10 * kDegree, 0.3 * i, 0.0));
    visible.push_back(true);
  }
  const Part p = run(poses, visible, 0.0);
  print("steps", p);
  // 35-36 of 38 found, back 1-2 frames after the target returns;
  // 0.13 / 0.27 deg, 0.07 / 0.09 %, plain 0.09 / 0.20 %.
  EXPECT_GE(p.found, int(kFastFloor * p.inView));
  EXPECT_LE(p.worstRefind, 3);
  expectWithin(p, {5, 0.2, 0.41, 0.0011, 0.0014, 0.0014, 0.003});
}

// The picture's centre moves `px(i)` pixels per frame at depth z, bouncing
// inside the frame; the picture turns about all three axes.
std::vector<ZEBVision::SE3d> fastPath(int n, double xLimit) {
  std::vector<ZEBVision::SE3d> poses;
  double x = 0.0, y = 0.0, dx = 0.8, dy = 0.6;
  for (int i = 0; i < n; ++i) {
    const double z = 0.5 + 0.05 * std::sin(0.4 * i);
    const double px = 20.0 + 20.0 * double((7 * i) % 11) / 10.0;  // 20 to 40 px
    x += dx * px * z / 600.0;
    y += dy * px * z / 600.0;
    if (std::abs(x) > xLimit) dx = -dx, x = std::copysign(xLimit, x);
    if (std::abs(y) > 0.06) dy = -dy, y = std::copysign(0.06, y);
    const Eigen::Quaterniond q =
        Eigen::AngleAxisd(20 * kDegree * std::sin(0.21 * i), Eigen::Vector3d::UnitX()) *
        Eigen::AngleAxisd(20 * kDegree * std::sin(0.17 * i + 1.0), Eigen::Vector3d::UnitY()) *
        Eigen::AngleAxisd(20 * kDegree * std::sin(0.13 * i + 2.0), Eigen::Vector3d::UnitZ());
    poses.emplace_back(q, Eigen::Vector3d(x, y, z));
  }
  return poses;
}

double largestStepPixels(const std::vector<ZEBVision::SE3d>& poses) {
  double step = 0;
  for (std::size_t i = 1; i < poses.size(); ++i)
    step =
        std::max(step, 600.0 * (poses[i].translation.head<2>() / poses[i].translation.z() -
                                poses[i - 1].translation.head<2>() / poses[i - 1].translation.z())
                                   .norm());
  return step;
}

TEST_F(ImageTargetSequence, FastPathTurningAboutEveryAxis) {
  const auto poses = fastPath(60, 0.08);
  std::printf("largest step %.1f px, largest turn %.2f deg\n", largestStepPixels(poses),
              largestTurnDegrees(poses));
  const Part p = run(poses, std::vector<bool>(poses.size(), true), 0.0);
  print("fast", p);
  // 59-60 of 60 found (only before the first detection lands);
  // 0.23 / 0.60 deg, 0.09 / 0.18 %, plain 0.09 / 0.18 %.
  EXPECT_GE(p.found, int(kFastFloor * p.inView));
  expectWithin(p, {3, 0.35, 0.9, 0.0014, 0.0027, 0.0014, 0.0027});
}

TEST_F(ImageTargetSequence, LeavesTheViewAndComesBack) {
  // Fast steps that carry the picture out past the frame's left edge and
  // back, twice.
  auto poses = fastPath(30, 0.08);
  std::vector<bool> visible(poses.size(), true);
  for (int leg = 0; leg < 2; ++leg) {
    const ZEBVision::SE3d from = poses.back();
    for (int i = 1; i <= 40; ++i) {  // out over 16 frames, 8 away, back over 16
      const double s = i <= 16 ? i / 16.0 : i <= 24 ? 1.0 : (40 - i) / 16.0;
      ZEBVision::SE3d pose = from;
      pose.translation.x() -= s * 0.45;
      poses.push_back(pose);
      visible.push_back(true);
    }
  }
  const Part p = run(poses, visible, 0.0);
  print("exit", p);
  // 38-39 of the 40 frames fully in view found, back at once each time the
  // picture is whole again; 0.22-0.32 / 0.51-0.57 deg, 0.07 / 0.17 %, plain
  // 0.07 / 0.17 %.
  EXPECT_GE(p.found, int(kFastFloor * p.inView));
  expectWithin(p, {3, 0.48, 0.86, 0.0011, 0.0026, 0.0011, 0.0026});
}

// Still cameras: acquired within a few frames, then held. The close-up
// picture reaches past the frame's top and bottom edges.
TEST_F(ImageTargetSequence, StillCameras) {
  struct Scene {
    const char* name;
    double distance, tiltDeg, rollPerFrameDeg, noise;
  };
  const Scene scenes[] = {
      {"tilted", 0.5, 25.0, 0.0, 3.0},   // 25 degrees at 0.5 m, sensor noise
      {"rolling", 0.5, 15.0, 4.0, 0.0},  // 4 degrees per frame
      {"close", 0.25, 10.0, 0.0, 0.0},   // filling the frame at 0.25 m
  };
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.name);
    std::vector<ZEBVision::SE3d> poses;
    for (int i = 0; i < 30; ++i)
      poses.push_back(poseOf(Eigen::Vector3d(0.01, -0.005, scene.distance), scene.tiltDeg * kDegree,
                             0.6, scene.rollPerFrameDeg * kDegree * i));
    const Part p = run(poses, std::vector<bool>(poses.size(), true), 0.0, scene.noise);
    print(scene.name, p);
    // First at frame 0-2, then held (one frame in 30 at most lost).
    EXPECT_GE(p.firstFound, 0);
    EXPECT_LE(p.firstFound, kAcquiredWithin);
    EXPECT_GE(p.foundAll, int(poses.size()) - p.firstFound - 2);
    // Against the smoothed truth: the rolling camera's reports trail the
    // roll by 3.0-3.1 degrees (p95 3.9-4.1); the tilted one is 0.33 / 0.36
    // deg and 0.08 / 0.09 % off.
    if (p.inView == 0) continue;
    if (scene.rollPerFrameDeg > 0) {
      EXPECT_LT(percentile(p.rotation, 0.5), 4.0);
      EXPECT_LT(percentile(p.rotation, 0.95), 6.2);
    } else {
      EXPECT_LT(percentile(p.rotation, 0.5), 0.5);
      EXPECT_LT(percentile(p.rotation, 0.95), 0.54);
      EXPECT_LT(percentile(p.translation, 0.5), 0.0012);
      EXPECT_LT(percentile(p.translation, 0.95), 0.0014);
    }
  }
}

// Out to 1.45 m (the picture some 75 px wide), held there with a wobble,
// then out to 2 m, tilted 10 to 20 degrees: a plane seen that small fits a
// second pose, its normal mirrored about the line of sight, with the same
// error. The track keeps the one that continues it instead of jumping to the
// other (16 to 18 degrees off, and lost beyond 1.4 m after such jumps).
TEST_F(ImageTargetSequence, MovesOutTo2m) {
  std::vector<ZEBVision::SE3d> poses;
  for (int i = 0; i < 100; ++i) {
    const double z = i < 30   ? 0.5 + 0.95 * i / 30.0
                     : i < 70 ? 1.45 + 0.05 * std::sin(0.3 * i)
                              : 1.45 + 0.55 * (i - 70) / 30.0;
    poses.push_back(
        poseOf(Eigen::Vector3d(0.05 * z * std::sin(0.1 * i), 0.03 * z * std::cos(0.07 * i), z),
               (15 + 5 * std::sin(0.15 * i)) * kDegree, 0.5 + 0.04 * i, 0.1 * std::sin(0.05 * i)));
  }
  const Part p = run(poses, std::vector<bool>(poses.size(), true), 0.0);
  print("out", p);
  double worst = 0.0;
  for (const double r : p.rotation) worst = std::max(worst, r);
  std::printf("worst rotation against the smoothed truth %.2f deg\n", worst);
  // No report more than 5 degrees off; about 1.5 times the worst of runs of
  // both builds (the same figures in each): 99 of 100 found (all but the
  // first frame), against the smoothed truth rotation median 0.71 and worst
  // 2.45 deg, translation p95 0.29 %.
  EXPECT_GE(p.found, p.inView - 2);
  EXPECT_LT(worst, 3.7);
  EXPECT_LT(percentile(p.rotation, 0.5), 1.1);
  EXPECT_LT(percentile(p.translation, 0.95), 0.0045);
}

}  // namespace
