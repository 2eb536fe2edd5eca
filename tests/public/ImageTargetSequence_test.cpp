// An image target followed through the exported interface on rendered
// 640 x 480 frames (fx = fy = 600): a smooth path, the same path through a
// lens with k1 = -0.1, then 20 to 30 px steps and ten frames out of view.
// Poses are compared with the ground truth in the exported convention,
// passed through the exported pose smoother. The target files and the
// frames come from the test support (built with the library's own
// extractor); the tracking runs through libZEBAPI.so only, the test links
// the smoother only to filter the ground truth.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "QUORVIX.h"
#include "ZEBSDK/ObjectTracker/Framework/PoseSmoother.h"
#include "config/FrameworkConfiguration.h"
#include "tests/support/ImageTargetBuilder.h"
#include "tests/support/SceneRenderer.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;
constexpr double kHalfWidth = 0.09;  // the target is 0.18 m square

ZEBVision::SE3d poseOf(const Eigen::Vector3d& t, double tilt, double tiltAxis, double roll) {
  const Eigen::Vector3d axis(std::cos(tiltAxis), std::sin(tiltAxis), 0.0);
  const Eigen::Quaterniond q = Eigen::Quaterniond(Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ())) *
                               Eigen::Quaterniond(Eigen::AngleAxisd(tilt, axis));
  return ZEBVision::SE3d(q.normalized(), t);
}

// 0.3 to 0.7 m, tilt up to 50 degrees about a turning axis, slow roll.
std::vector<ZEBVision::SE3d> smoothPath(int n) {
  std::vector<ZEBVision::SE3d> poses;
  for (int i = 0; i < n; ++i) {
    const double s = double(i) / double(n - 1);
    const double distance = 0.5 - 0.2 * std::cos(2 * kPi * s);
    poses.push_back(poseOf(Eigen::Vector3d(0.02 * std::sin(2 * kPi * s), 0.015 * std::sin(4 * kPi * s),
                                           distance),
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
      if (p.x() < 0 || p.y() < 0 || p.x() > camera.width - 1 || p.y() > camera.height - 1) return false;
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
  // Against the ground truth passed through the exported pose smoother, and
  // against the ground truth itself (the smoother's lag included).
  std::vector<double> rotation, translation;  // degrees, share of distance
  std::vector<double> plainRotation, plainTranslation;
  int worstRefind = 0;  // frames from a loss (or the first frame) to found
  double msPerFrame = 0;
};

// Pause after a frame without the target: the detector runs on its own
// thread and the tracker takes up only detections of the previous frame, so
// the next frame must come after the detection ends, as from a camera whose
// period covers one detection. Detection takes tens of milliseconds in a
// Release build and up to about 250 ms under the sanitizers on a busy
// machine, so the pause doubles while the target stays missing, to 1.2 s.
std::chrono::milliseconds detectionPause(int missingFrames) {
  return std::chrono::milliseconds(std::min(300 << std::min(missingFrames - 1, 2), 1200));
}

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

  // Runs a fresh framework over the poses; frames where `visible` is false
  // show the background only.
  static Part run(const std::vector<ZEBVision::SE3d>& poses, const std::vector<bool>& visible,
                  double k1) {
    ZEBVision::CameraRadTan camera(640, 480, 600.0, 600.0, 320.0, 240.0, k1, 0, 0, 0, 0);
    const zebtest::CameraRays rays = zebtest::makeCameraRays(camera);
    QUORVIX::TrackingFramework framework;
    QUORVIX::CameraCalibration calibration;
    calibration.distortion[0] = k1;
    EXPECT_TRUE(framework.setCameraCalibration(calibration));
    EXPECT_TRUE(framework.setTargetDataPath(dir->string() + "/"));
    EXPECT_TRUE(framework.setTargetNames({"astronaut"}));
    EXPECT_TRUE(framework.initialize());
    // The ground truth goes through the filter the exported poses go
    // through, fed on the same frames.
    const FrameworkConfiguration defaults;
    const auto smoother = ZEBSDK::makeSmoothingMethod(defaults.trackerPoseSmootherMethod.current);
    smoother->setParameters(ZEBSDK::smootherParameters(defaults));
    const zebtest::PlanarPicture picture = zebtest::pictureOf(*target);
    Part part;
    double ms = 0;
    int missingSince = 0, missingFrames = 0;
    for (std::size_t i = 0; i < poses.size(); ++i) {
      const ZEBVision::GrayImage grey =
          !visible[i] ? background->clone()
          : k1 != 0.0 ? zebtest::renderTargetViewThroughLens(rays, poses[i], picture, *background)
                      : zebtest::renderTargetView(camera, poses[i], picture, *background);
      QUORVIX::Image<3> image;
      image.width = 640;
      image.height = 480;
      image.stride = 3 * 640;
      image.data.resize(std::size_t(3 * 640 * 480));
      for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
          for (int c = 0; c < 3; ++c) image.data[std::size_t(3 * (y * 640 + x) + c)] = grey(x, y)[0];
      const auto start = std::chrono::steady_clock::now();
      framework.process(image);
      ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      const auto results = framework.getTrackingResult();
      const auto found = results.find("astronaut");
      const bool tracked = found != results.end() && found->second.status == 1;
      ZEBVision::SE3d smoothed;
      if (tracked) {
        smoothed = smoother->smooth(poses[i]);
        missingFrames = 0;
      } else {
        if (smoother->resetDue()) smoother->reset();
        std::this_thread::sleep_for(detectionPause(++missingFrames));
      }
      if (!visible[i] || !fullyInView(camera, poses[i])) continue;
      ++part.inView;
      if (!tracked) {
        if (missingSince < 0) missingSince = int(i);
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
    if (missingSince >= 0) part.worstRefind = std::max(part.worstRefind, int(poses.size()) - missingSince);
    part.msPerFrame = ms / double(poses.size());
    return part;
  }

  static void print(const char* name, const Part& p) {
    std::printf("%-8s found %d of %d in view; against the smoothed truth: rotation median %.2f p95 "
                "%.2f deg, translation median %.2f%% p95 %.2f%%; against the truth: rotation median "
                "%.2f p95 %.2f deg, translation median %.2f%% p95 %.2f%%; worst re-find %d frames; "
                "%.1f ms per frame\n",
                name, p.found, p.inView, percentile(p.rotation, 0.5), percentile(p.rotation, 0.95),
                100 * percentile(p.translation, 0.5), 100 * percentile(p.translation, 0.95),
                percentile(p.plainRotation, 0.5), percentile(p.plainRotation, 0.95),
                100 * percentile(p.plainTranslation, 0.5), 100 * percentile(p.plainTranslation, 0.95),
                p.worstRefind, p.msPerFrame);
  }

  // The smoother lags the truth by about c / (1 - c) frames of motion with
  // its rotation weight c (0.4 at this path's 2 to 5 degrees per frame): the
  // plain rotation gap is bounded by the largest turn between two frames.
  static void expectAccurate(const Part& p, double largestTurnDegrees) {
    EXPECT_GE(p.found, int(0.95 * p.inView));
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
  EXPECT_LE(p.worstRefind, 3);
}

TEST_F(ImageTargetSequence, SmoothPathThroughLens) {
  const auto poses = smoothPath(60);
  const Part p = run(poses, std::vector<bool>(poses.size(), true), -0.1);
  print("k1=-0.1", p);
  expectAccurate(p, largestTurnDegrees(poses));
  EXPECT_LE(p.worstRefind, 3);
}

TEST_F(ImageTargetSequence, FastStepsAndOutOfView) {
  // Four still frames to take the target up: a detection seeds the next
  // frame at the pose of its own, 20 to 30 px behind once the target moves,
  // and the first detection of a process may take two pauses. Then 20 to
  // 30 px steps of the target centre at 0.4 to 0.5 m, tilt under 20
  // degrees, back and forth; then ten frames without the target; then back.
  double x = -0.06, dir = 1.0;
  std::vector<ZEBVision::SE3d> poses(4, poseOf(Eigen::Vector3d(x, 0.0, 0.45), 0.0, 0.0, 0.0));
  std::vector<bool> visible(poses.size(), true);
  for (int i = 0; i < 24; ++i) {
    const double z = 0.45 + 0.05 * std::sin(0.5 * i);
    const double px = 20.0 + 10.0 * double((7 * i) % 11) / 10.0;
    x += dir * px * z / 600.0;
    if (std::abs(x) > 0.07) dir = -dir;
    poses.push_back(poseOf(Eigen::Vector3d(x, 0.01 * std::sin(0.7 * i), z), 15 * kDegree * std::sin(0.3 * i),
                           0.7 * i, 0.0));
    visible.push_back(true);
  }
  for (int i = 0; i < 10; ++i) {
    poses.push_back(poses.back());
    visible.push_back(false);
  }
  for (int i = 0; i < 10; ++i) {
    poses.push_back(poseOf(Eigen::Vector3d(-0.02 + 0.005 * i, 0.0, 0.45), 10 * kDegree, 0.3 * i, 0.0));
    visible.push_back(true);
  }
  const Part p = run(poses, visible, 0.0);
  print("fast", p);
  EXPECT_LE(p.worstRefind, 3);
}

}  // namespace
