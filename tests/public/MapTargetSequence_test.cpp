// A map target recorded from the astronaut image target and followed through
// the exported interface: the camera holds the first view until the image
// target is tracked (the map is built on that frame), then orbits the scene
// for 200 frames (target in view, within 25 degrees of the first view, 0.37
// to 0.58 m). The map target's reported pose is compared with the ground
// truth in the exported convention. The scene and the target files come from
// the test support; the tracking runs through libZEBAPI.so only.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "QUORVIX.h"
#include "tests/support/TargetScene.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;
constexpr const char* kMapName = "astronaut_map";

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 1e300;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

QUORVIX::Image<3> toRGB(const ZEBVision::GrayImage& grey) {
  QUORVIX::Image<3> image;
  image.width = grey.width();
  image.height = grey.height();
  image.stride = 3 * grey.width();
  image.data.resize(std::size_t(3 * grey.width() * grey.height()));
  for (int y = 0; y < grey.height(); ++y)
    for (int x = 0; x < grey.width(); ++x)
      std::fill_n(image.data.begin() + 3 * (y * grey.width() + x), 3, grey(x, y)[0]);
  return image;
}

// The reported pose back in the tracker's convention (scene -> camera):
// camera and map y, z reversed.
ZEBVision::SE3d fromPublic(const QUORVIX::ObjectTrackResult& r) {
  const Eigen::Matrix3d F = Eigen::Vector3d(1, -1, -1).asDiagonal();
  Eigen::Matrix3d R;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) R(i, j) = r.rotation[i][j];
  const Eigen::Vector3d t(r.translation[0], r.translation[1], r.translation[2]);
  return ZEBVision::SE3d(Eigen::Matrix3d(F * R * F), Eigen::Vector3d(F * t));
}

class MapTargetSequence : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("zeb_public_map_sequence_" + std::to_string(::getpid())));
    std::filesystem::remove_all(*root);
    std::filesystem::create_directories(*root / "targets");
    std::filesystem::create_directories(*root / "maps");
    scene = new zebtest::TargetScene(zebtest::makeTargetScene(true));
    ASSERT_TRUE(ZEBSDK::saveImageTargetFiles(*root / "targets", scene->target));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*root);
    delete root;
    delete scene;
  }

  static std::filesystem::path* root;
  static zebtest::TargetScene* scene;
};

std::filesystem::path* MapTargetSequence::root = nullptr;
zebtest::TargetScene* MapTargetSequence::scene = nullptr;

TEST_F(MapTargetSequence, BuiltOnFirstTrackedFrameAndFollowedOverOrbit) {
  const ZEBVision::CameraRadTan camera = zebtest::sceneCamera();
  const zebtest::SceneRays rays = zebtest::makeSceneRays(camera, false, true);
  const std::vector<ZEBVision::SE3d> orbit = zebtest::orbitPath(200);
  // Rendered ahead on three threads (the scene is only read).
  std::vector<ZEBVision::GrayImage> frames(orbit.size());
  {
    std::vector<std::thread> renderers;
    for (std::size_t first = 0; first < 3; ++first)
      renderers.emplace_back([&, first] {
        for (std::size_t i = first; i < orbit.size(); i += 3)
          frames[i] = zebtest::renderScene(rays, orbit[i], scene->scene).image;
      });
    for (std::thread& t : renderers) t.join();
  }

  QUORVIX::TrackingFramework framework;
  ASSERT_TRUE(framework.setCameraCalibration(QUORVIX::CameraCalibration{}));
  ASSERT_TRUE(framework.setTargetDataPath((*root / "targets").string() + "/"));
  ASSERT_TRUE(framework.setTargetNames({"astronaut"}));
  ASSERT_TRUE(framework.enableMapTargetGeneration(true, kMapName, (*root / "maps").string()));
  ASSERT_TRUE(framework.initialize());

  // Hold the first view until the image target is tracked. Detection runs on
  // its own thread and the tracker takes up only detections at most one
  // frame old, so the held frames are paced, more slowly each time, until a
  // detection finishes between two frames (whatever the machine's load).
  const QUORVIX::Image<3> first = toRGB(frames[0]);
  int heldFrames = 0;
  int pauseMs = 25;
  const auto holdStart = std::chrono::steady_clock::now();
  bool targetTracked = false;
  for (; heldFrames < 30; ++heldFrames) {
    ASSERT_TRUE(framework.process(first));
    const auto results = framework.getTrackingResult();
    const auto image = results.find("astronaut");
    targetTracked = image != results.end() && image->second.status == 1;
    if (std::getenv("MAP_SEQUENCE_TRACE"))
      std::printf("held frame %d: %.0f ms, image target status %d\n", heldFrames,
                  std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                            holdStart)
                      .count(),
                  image != results.end() ? image->second.status : -1);
    // No map before the target is tracked; one as soon as it is.
    EXPECT_EQ(!framework.getMapPoints(kMapName).empty(), targetTracked) << heldFrames;
    if (targetTracked) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    pauseMs = std::min(2 * pauseMs, 1000);
  }
  ASSERT_TRUE(targetTracked) << "the image target was never tracked in the first view";
  // The map's keyframe takes the image target's pose of this frame: its
  // error is where the map target's starts.
  const ZEBVision::SE3d seed = fromPublic(framework.getTrackingResult().at("astronaut"));
  const double seedCentreError =
      (zebtest::cameraCentre(seed) - zebtest::cameraCentre(orbit[0])).norm();
  const double seedRotationError = zebtest::rotationAngle(seed, orbit[0]) / kDegree;

  // The map starts from the target's own points: all on its picture, z = 0.
  const auto points = framework.getMapPoints(kMapName);
  ASSERT_FALSE(points.empty());
  const Eigen::Vector2d lt = scene->target.mTargetLeftTopObjPoint,
                        rb = scene->target.mTargetRightBottomObjPoint;
  for (const auto& p : points) {
    // Reported as (x, -y, -z).
    EXPECT_NEAR(p.z, 0.0, 1e-9);
    EXPECT_TRUE(p.x >= lt.x() && p.x <= rb.x() && -p.y >= lt.y() && -p.y <= rb.y())
        << p.x << " " << p.y;
  }

  const Eigen::Vector3d firstDirection =
      zebtest::cameraCentre(zebtest::sceneFirstView()).normalized();
  int found = 0;
  std::vector<double> centreError, rotationError;  // metres, degrees
  double ms = 0.0;
  for (std::size_t i = 0; i < orbit.size(); ++i) {
    // The path keeps the target in view, 0.35 to 0.6 m away, within 25
    // degrees of the first view.
    const Eigen::Vector3d centre = zebtest::cameraCentre(orbit[i]);
    ASSERT_TRUE(zebtest::targetInView(*scene, camera, orbit[i])) << i;
    ASSERT_TRUE(centre.norm() > 0.35 && centre.norm() < 0.6) << i;
    ASSERT_LT(std::acos(std::min(1.0, centre.normalized().dot(firstDirection))), 25 * kDegree) << i;
    const QUORVIX::Image<3> frame = toRGB(frames[i]);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(framework.process(frame));
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const auto results = framework.getTrackingResult();
    const auto map = results.find(kMapName);
    if (map == results.end() || map->second.status != 1) continue;
    EXPECT_EQ(map->second.targetType, 4);
    ++found;
    const ZEBVision::SE3d estimate = fromPublic(map->second);
    centreError.push_back(
        (zebtest::cameraCentre(estimate) - zebtest::cameraCentre(orbit[i])).norm());
    rotationError.push_back(zebtest::rotationAngle(estimate, orbit[i]) / kDegree);
  }
  framework.stop();

  std::printf("map target: built on frame %d of the held view (image target there: centre error "
              "%.2f mm, rotation %.3f deg), %zu points reported; found %d of %zu; camera centre "
              "error median %.2f p95 %.2f mm; rotation median %.3f p95 %.3f deg; %.1f ms per "
              "frame\n",
              heldFrames + 1, 1000 * seedCentreError, seedRotationError, points.size(), found,
              orbit.size(), 1000 * percentile(centreError, 0.5),
              1000 * percentile(centreError, 0.95), percentile(rotationError, 0.5),
              percentile(rotationError, 0.95), ms / double(orbit.size()));
  EXPECT_GE(found, int(0.95 * double(orbit.size())));
  EXPECT_LT(percentile(centreError, 0.5), 0.01);
  EXPECT_LT(percentile(centreError, 0.95), 0.02);
  EXPECT_LT(percentile(rotationError, 0.5), 0.5);
}

}  // namespace
