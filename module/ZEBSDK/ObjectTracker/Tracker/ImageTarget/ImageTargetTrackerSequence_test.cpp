// The tracker alone on rendered 640 x 480 sequences (fx = fy = 600) of a
// photograph target: a smooth path, the same path through a lens with
// k1 = -0.1, then 20 to 30 px steps and frames out of view, and a target
// leaving through the edge of the view. A lost target is
// seeded again one frame later with a detection-like pose (1 % and 1 degree
// off), as the detector node would. Prints the figures per part.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <Eigen/Geometry>

#include "ZEBSDK/ObjectTracker/Tracker/ImageTarget/ImageTargetTrackerImpl.h"
#include "ZEBVision/Image/ImageOP.h"
#include "targets/Target.h"
#include "targets/TargetManager.h"
#include "targets/TrackableData.h"
#include "tests/support/ImageTargetBuilder.h"
#include "tests/support/SceneRenderer.h"

namespace ZEBSDK {
namespace {

using SE3d = ZEBVision::SE3<double>;
using ZEBVision::GrayImage;

struct Scene {
  zebtest::PlanarPicture picture;
  GrayImage background;
  std::shared_ptr<ImageTargetTrackableData> trackable;
};

// The astronaut photograph, 0.18 m wide, made a target by the
// test-support builder, over another photograph.
Scene makeScene(const char* background = "rocket.jpg") {
  Scene s;
  const GrayImage picture = zebtest::readTestImage("astronaut.jpg");
  const ImageTargetDetectableData target =
      zebtest::makeImageTargetFromPicture(picture, 0.18, "astronaut");
  s.picture = zebtest::pictureOf(target);
  s.background = zebtest::fitBackground(zebtest::readTestImage(background), 640, 480);
  TargetManager manager(nullptr);
  manager.addImageTargetTrackableData(&target);
  s.trackable = manager.imageTrackableData.at("astronaut");
  return s;
}

std::shared_ptr<CameraModel> camera(double k1) {
  auto c = std::make_shared<CameraModel>();
  c->setCalibration(640, 480, 600.0, 600.0, 320.0, 240.0, k1, 0.0, 0.0, 0.0, 0.0);
  return c;
}

SE3d poseOf(double x, double y, double z, double tiltDeg, double tiltAxisDeg, double rollDeg) {
  const double axis = tiltAxisDeg * M_PI / 180.0;
  const Eigen::Quaterniond q(Eigen::AngleAxisd(tiltDeg * M_PI / 180.0,
                                               Eigen::Vector3d(std::cos(axis), std::sin(axis), 0)) *
                             Eigen::AngleAxisd(rollDeg * M_PI / 180.0, Eigen::Vector3d::UnitZ()));
  return SE3d(q, Eigen::Vector3d(x, y, z));
}

// Smooth path: distance 0.3 .. 0.7 m, tilt up to 50 degrees, slow roll.
std::vector<SE3d> smoothPath(int n) {
  std::vector<SE3d> poses;
  for (int i = 0; i < n; ++i) {
    const double a = double(i) / (n - 1);
    const double z = 0.5 - 0.2 * std::cos(2.0 * M_PI * a);
    poses.push_back(poseOf(0.04 * std::sin(4.0 * a), 0.03 * std::sin(3.0 * a), z,
                           50.0 * std::sin(M_PI * a), 180.0 * a, 20.0 * a));
  }
  return poses;
}

struct Figures {
  int frames = 0, found = 0;
  std::vector<double> rotation, translation;
  int worstRecovery = 0;
  double msPerFrame = 0.0;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * (v.size() - 1) + 0.5))];
}

// Runs a tracker over the poses; `visible[i]` false renders the frame without
// the target in view. Seeds the first frame and every frame after a loss.
Figures run(const Scene& scene, const std::shared_ptr<CameraModel>& cam,
            const std::vector<SE3d>& poses, const std::vector<bool>& visible) {
  ImageTargetTrackerImpl tracker(cam);
  tracker.addTarget(scene.trackable);
  tracker.initialize(0.5);
  const std::unordered_map<std::string, bool> names{{"astronaut", true}};
  const zebtest::CameraRays rays = zebtest::makeCameraRays(*cam);
  const bool lens = cam->distortion.coefficients.any();
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 1.0);
  Figures f;
  double seconds = 0.0;
  int lostSince = -1;
  bool lost = true;
  for (std::size_t i = 0; i < poses.size(); ++i) {
    const auto frame = ZEBVision::makeImagePyramid(
        lens ? zebtest::renderTargetViewThroughLens(rays, poses[i], scene.picture, scene.background)
             : zebtest::renderTargetView(*cam, poses[i], scene.picture, scene.background),
        4, 0.5);
    const TaggedId id{std::int64_t(i), 255};
    if (lost && visible[i]) {
      SE3d seed = poses[i];
      seed.translation *= 1.0 + 0.01 * noise(rng);
      seed.rotation = seed.rotation *
                      Eigen::Quaterniond(Eigen::AngleAxisd(
                          M_PI / 180.0, Eigen::Vector3d(noise(rng), noise(rng), 0).normalized()));
      tracker.setTargetPose("astronaut", id, seed);
    }
    const auto start = std::chrono::steady_clock::now();
    tracker.track(frame, id, names);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const ImageTrackerRuntime& r = *tracker.findRuntime("astronaut");
    lost = !r.tracked;
    if (!visible[i]) continue;
    ++f.frames;
    if (std::getenv("ZEB_SEQUENCE_TRACE"))
      std::printf("frame %zu tracked %d levels %d%d%d inliers %llu/%llu/%llu error %.4f\n", i,
                  int(r.tracked), int(tracker.runtimeData("astronaut")->levelTracked[2]),
                  int(tracker.runtimeData("astronaut")->levelTracked[1]),
                  int(tracker.runtimeData("astronaut")->levelTracked[0]),
                  (unsigned long long)tracker.runtimeData("astronaut")->inliers[2],
                  (unsigned long long)tracker.runtimeData("astronaut")->inliers[1],
                  (unsigned long long)r.inliers,
                  (r.pose.translation - poses[i].translation).norm());
    if (r.tracked) {
      ++f.found;
      f.rotation.push_back(r.pose.rotation.angularDistance(poses[i].rotation) * 180.0 / M_PI);
      f.translation.push_back((r.pose.translation - poses[i].translation).norm() /
                              poses[i].translation.norm());
      if (lostSince >= 0) f.worstRecovery = std::max(f.worstRecovery, int(i) - lostSince);
      lostSince = -1;
    } else if (lostSince < 0) {
      lostSince = int(i);
    }
  }
  f.msPerFrame = 1000.0 * seconds / double(poses.size());
  return f;
}

void print(const char* part, const Figures& f) {
  std::printf(
      "%-8s found %d/%d, rotation median %.3f p95 %.3f deg, translation median %.4f%% "
      "p95 %.4f%%, worst recovery %d frames, %.2f ms/frame\n",
      part, f.found, f.frames, percentile(f.rotation, 0.5), percentile(f.rotation, 0.95),
      100.0 * percentile(f.translation, 0.5), 100.0 * percentile(f.translation, 0.95),
      f.worstRecovery, f.msPerFrame);
}

TEST(ImageTargetTrackerSequence, SmoothLensAndFastParts) {
  const Scene scene = makeScene();
  const auto smooth = smoothPath(24);
  const std::vector<bool> allVisible(smooth.size(), true);

  const Figures plain = run(scene, camera(0.0), smooth, allVisible);
  print("smooth", plain);
  const Figures lens = run(scene, camera(-0.1), smooth, allVisible);
  print("k1=-0.1", lens);
  for (const Figures* f : {&plain, &lens}) {
    EXPECT_GE(f->found, int(0.95 * f->frames));
    EXPECT_LT(percentile(f->rotation, 0.5), 1.0);
    EXPECT_LT(percentile(f->rotation, 0.95), 4.0);
    EXPECT_LT(percentile(f->translation, 0.5), 0.01);
    EXPECT_LT(percentile(f->translation, 0.95), 0.04);
    // Regression bounds: 1.5 times the worst of the two parts, which every
    // run measures alike (every frame found; rotation median 0.129, p95
    // 0.373 deg; translation median 0.127 %, p95 0.220 %).
    EXPECT_EQ(f->found, f->frames);
    EXPECT_LT(percentile(f->rotation, 0.5), 0.19);
    EXPECT_LT(percentile(f->rotation, 0.95), 0.56);
    EXPECT_LT(percentile(f->translation, 0.5), 0.0019);
    EXPECT_LT(percentile(f->translation, 0.95), 0.0033);
  }

  // 20 to 30 px steps (0.4 to 0.5 m, tilt under 20 degrees), then 10 frames
  // out of view and back.
  std::vector<SE3d> fast;
  std::vector<bool> visible;
  double x = -0.08, dir = 1.0;
  for (int i = 0; i < 18; ++i) {
    const double z = 0.45 + 0.05 * std::sin(i * 0.5);
    const double px = 20.0 + 10.0 * ((i * 7) % 11) / 10.0;
    x += dir * px * z / 600.0;
    if (std::abs(x) > 0.09) dir = -dir;
    fast.push_back(poseOf(x, 0.01 * std::sin(i * 0.7), z, 15.0 * std::sin(i * 0.3), 40.0 * i, 0.0));
    visible.push_back(true);
  }
  for (int i = 0; i < 10; ++i) {
    fast.push_back(poseOf(1.0, 0.0, 0.45, 10.0, 0.0, 0.0));  // target out of view
    visible.push_back(false);
  }
  for (int i = 0; i < 5; ++i) {
    fast.push_back(poseOf(-0.02 + 0.01 * i, 0.0, 0.45, 10.0, 90.0, 0.0));
    visible.push_back(true);
  }
  const Figures quick = run(scene, camera(0.0), fast, visible);
  print("fast", quick);
  // Deterministic, the same in every build: all 23 frames in view found,
  // rotation median 0.18 and p95 0.89 deg (two frames near 0.9), translation
  // median 0.067 % and p95 0.13 % of the distance.
  EXPECT_LE(quick.worstRecovery, 3);
  EXPECT_GE(quick.found, int(0.95 * quick.frames));
  EXPECT_LT(percentile(quick.rotation, 0.5), 0.27);
  EXPECT_LT(percentile(quick.rotation, 0.95), 1.2);
  EXPECT_LT(percentile(quick.translation, 0.5), 0.001);
  EXPECT_LT(percentile(quick.translation, 0.95), 0.002);
}

// The camera pans, turning a little, until the target leaves through the
// left edge. Once only a narrow strip of it is in view, its pose and the
// pose mirrored about the line of sight fit the strip almost alike, and the
// pose update jumped from one to the other: reported as tracked, 35 degrees
// and 3 cm off. The plane may not turn further in one frame than a seed may.
TEST(ImageTargetTrackerSequence, LeavingThroughTheEdgeGivesNoMirroredPose) {
  const Scene scene = makeScene("brick.jpg");
  std::vector<SE3d> poses;
  for (int i = 90; i < 132; ++i) {
    const double a = i / 149.0;
    const Eigen::Quaterniond q(
        Eigen::AngleAxisd(0.15 * std::sin(2.0 * M_PI * a), Eigen::Vector3d::UnitY()));
    poses.emplace_back(q,
                       q * Eigen::Vector3d(0.15 - 0.5 * a, 0.0, 0.0) + Eigen::Vector3d(0, 0, 0.45));
  }
  const Figures f = run(scene, camera(0.0), poses, std::vector<bool>(poses.size(), true));
  print("leaving", f);
  ASSERT_FALSE(f.rotation.empty());
  // The mirrored frames were 27.8 degrees and 4.8 % of the distance off;
  // the worst frame now, on the last narrow strip, 5.1 degrees and 2.2 %.
  EXPECT_LT(*std::max_element(f.rotation.begin(), f.rotation.end()), 7.6);
  EXPECT_LT(*std::max_element(f.translation.begin(), f.translation.end()), 0.032);
  EXPECT_GE(f.found, 30);
}

// A camera turned fast about its line of sight (25 degrees a frame, 750
// degrees a second at 30 frames/s, or a quick turn to portrait at a lower
// rate) keeps the target's plane facing it: the mirrored-pose check above
// must not lose such a track.
TEST(ImageTargetTrackerSequence, AFastTurnAboutTheLineOfSightStaysTracked) {
  const Scene scene = makeScene();
  std::vector<SE3d> poses;
  for (int i = 0; i < 12; ++i) poses.push_back(poseOf(0.01, -0.01, 0.4, 10.0, 30.0, 25.0 * i));
  const Figures f = run(scene, camera(0.0), poses, std::vector<bool>(poses.size(), true));
  print("roll", f);
  EXPECT_EQ(f.found, f.frames);
  EXPECT_LT(percentile(f.rotation, 0.95), 2.0);
}

}  // namespace
}  // namespace ZEBSDK
