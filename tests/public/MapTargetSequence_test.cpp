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
#include "tests/support/PublicSceneSequence.h"
#include "tests/support/TargetScene.h"

namespace {

using zebtest::fromPublic;
using zebtest::kDegree;
using zebtest::percentile;
constexpr const char* kMapName = "astronaut_map";

class MapTargetSequence : public zebtest::PublicSceneSuite {
 protected:
  static void SetUpTestSuite() { setUpScene("zeb_public_map_sequence_"); }
};

TEST_F(MapTargetSequence, BuiltOnFirstTrackedFrameAndFollowedOverOrbit) {
  const ZEBVision::CameraRadTan camera = zebtest::sceneCamera();
  const zebtest::SceneRays rays = zebtest::makeSceneRays(camera, false, true);
  const std::vector<ZEBVision::SE3d> orbit = zebtest::orbitPath(200);
  const std::vector<QUORVIX::Image<3>> frames = zebtest::renderPathRGB(rays, orbit, scene->scene);

  QUORVIX::TrackingFramework framework;
  ASSERT_TRUE(framework.setCameraCalibration(QUORVIX::CameraCalibration{}));
  ASSERT_TRUE(framework.setTargetDataPath((*root / "targets").string() + "/"));
  ASSERT_TRUE(framework.setTargetNames({"astronaut"}));
  ASSERT_TRUE(framework.enableMapTargetGeneration(true, kMapName, (*root / "maps").string()));
  ASSERT_TRUE(framework.initialize());

  // Hold the first view until the image target is tracked.
  const auto holdStart = std::chrono::steady_clock::now();
  const int heldFrames =
      zebtest::holdUntilTracked(framework, frames[0], "astronaut", 30, [&](int held, bool tracked) {
        if (std::getenv("MAP_SEQUENCE_TRACE"))
          std::printf("held frame %d: %.0f ms, image target tracked %d\n", held,
                      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                holdStart)
                          .count(),
                      int(tracked));
        // No map before the target is tracked; one as soon as it is.
        EXPECT_EQ(!framework.getMapPoints(kMapName).empty(), tracked) << held;
      });
  ASSERT_GT(heldFrames, 0) << "the image target was never tracked in the first view";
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
    const QUORVIX::Image<3>& frame = frames[i];
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(framework.process(frame));
    ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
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

  std::printf(
      "map target: built on frame %d of the held view (image target there: centre error "
      "%.2f mm, rotation %.3f deg), %zu points reported; found %d of %zu; camera centre "
      "error median %.2f p95 %.2f mm; rotation median %.3f p95 %.3f deg; %.1f ms per "
      "frame\n",
      heldFrames, 1000 * seedCentreError, seedRotationError, points.size(), found, orbit.size(),
      1000 * percentile(centreError, 0.5), 1000 * percentile(centreError, 0.95),
      percentile(rotationError, 0.5), percentile(rotationError, 0.95), ms / double(orbit.size()));
  EXPECT_GE(found, int(0.95 * double(orbit.size())));
  EXPECT_LT(percentile(centreError, 0.5), 0.01);
  EXPECT_LT(percentile(centreError, 0.95), 0.02);
  EXPECT_LT(percentile(rotationError, 0.5), 0.5);
  // Regression bounds, about 1.5 times the worst of 6 runs (4 optimised, 2
  // sanitizer): every frame found (2 allowed to go), camera centre median
  // 1.3-1.6 mm and p95 2.7-3.8 mm, rotation median 0.14-0.16 and p95
  // 0.27-0.36 degrees.
  EXPECT_GE(found, int(orbit.size()) - 2);
  EXPECT_LE(percentile(centreError, 0.5), 0.0023);
  EXPECT_LE(percentile(centreError, 0.95), 0.0056);
  EXPECT_LE(percentile(rotationError, 0.5), 0.24);
  EXPECT_LE(percentile(rotationError, 0.95), 0.54);
}

}  // namespace
