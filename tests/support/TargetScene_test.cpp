/*
 * Checks the synthetic test scenes against facts worked out independently: depths of known points,
 * a second planar renderer, the camera's own projection, and bounds on the camera paths. Most
 * tests go the same way: rays are built once from a camera, a pose is taken from a path function,
 * the scene is rendered, and pixels are turned back into scene points through their depth. Poses
 * map scene to camera coordinates, so the inverse leads back to the scene. The fixture's tests
 * share one scene, while the path and room tests build their own.
 */
#include "tests/support/TargetScene.h"
#include "tests/support/RoomScene.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>

namespace zebtest {
namespace {

using ZEBVision::SE3d;

// Holds the scene that the fixture's tests render. It is built once for the suite and only read by
// the tests, so they do not depend on their order; a test that changed it would affect those after
// it.
class TargetSceneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { scene = std::make_unique<TargetScene>(makeTargetScene(false)); }
  static void TearDownTestSuite() { scene.reset(); }
  // Static because SetUpTestSuite runs before any fixture object exists. It is null until then and
  // again after TearDownTestSuite.
  static std::unique_ptr<TargetScene> scene;
};
std::unique_ptr<TargetScene> TargetSceneTest::scene;

TEST_F(TargetSceneTest, DepthOfKnownPoints) {
  const auto camera = sceneCamera();
  const SceneRays rays = makeSceneRays(camera);
  const std::vector<SE3d> away = leaveAndReturnPath();
  // One near start view, one from within the orbit, and frame 120 of the excursion, the first
  // frame after its opening 30 + 90.
  const std::vector<SE3d> poses = {sceneFirstView(), orbitPath(50)[20], away[30 + 90]};
  struct Known {
    Eigen::Vector3d point;
    bool hidden;  // something nearer covers it in every pose
  };
  // Negative z rises from the floor at z = 0. The box top and the floor under it share x and y and
  // differ by 0.12 in z, which gives the hidden case.
  const Known known[] = {
      {{0.0, 0.0, 0.0}, false},       // target centre
      {{-0.05, 0.06, 0.0}, false},    // on the target
      {{-0.25, 0.2, 0.0}, false},     // floor
      {{0.23, -0.14, -0.12}, false},  // box top
      {{0.2, -0.06, -0.05}, false},   // box side facing the camera
      {{0.23, -0.14, 0.0}, true},     // floor under the box
      {{0.05, -0.32, -0.05}, false},  // wall
  };
  int seen = 0, hiddenSeen = 0;
  for (const SE3d& pose : poses) {
    const auto start = std::chrono::steady_clock::now();
    const SceneView view = renderScene(rays, pose, scene->scene);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("render 640x480: %.1f ms\n", ms);
    for (const Known& k : known) {
      const Eigen::Vector3d c = pose * k.point;
      const Eigen::Vector2d uv = camera.project(c);
      const int u = int(std::lround(uv.x())), v = int(std::lround(uv.y()));
      // Points behind the camera or within a pixel of the image border are skipped, since rounding
      // there could index outside the depth map. The negated comparison also rejects a NaN depth.
      if (!(c.z() > 0) || u < 1 || v < 1 || u >= camera.width - 1 || v >= camera.height - 1)
        continue;
      ++seen;
      const double depth = view.depth.at(u, v);
      hiddenSeen += k.hidden;
      // At a hidden point the renderer must report the nearer surface, so the depth has to fall
      // short of the point's own by more than 0.01; a visible point must match within 0.002.
      if (k.hidden)
        EXPECT_LT(depth, c.z() - 0.01) << k.point.transpose();
      else
        EXPECT_NEAR(depth, c.z(), 0.002) << k.point.transpose();
    }
    // Every pixel's depth puts its point on a surface of the scene.
    for (int v = 0; v < camera.height; v += 7)
      for (int u = 0; u < camera.width; u += 7) {
        const double z = view.depth.at(u, v);
        ASSERT_GT(z, 0.0) << u << "," << v;  // the paths never see past the scene
        const Eigen::Vector2d r = camera.undistort(u, v);
        // The undistorted ray has z = 1, so scaling it by the depth gives the camera-frame point.
        // This relies on depth being measured along the optical axis, not along the ray.
        const Eigen::Vector3d p = pose.inverse() * Eigen::Vector3d(z * r.x(), z * r.y(), z);
        ASSERT_LT(distanceToScene(scene->scene, p), 1e-6) << u << "," << v;
      }
  }
  // Skipped points assert nothing, so these minimums keep the test from passing empty. Seven
  // points in three poses could give at most 21.
  EXPECT_GE(seen, 10);
  EXPECT_GE(hiddenSeen, 1);
}

// The picture lies where the image-target tests' planar renderer puts it.
TEST_F(TargetSceneTest, TargetPlacementMatchesPlanarRenderer) {
  const auto camera = sceneCamera();
  const SceneRays rays = makeSceneRays(camera, false, true);
  const PlanarPicture picture = pictureOf(scene->target);
  ZEBVision::GrayImage background(camera.width, camera.height);
  const Eigen::Vector2d lt = scene->target.mTargetLeftTopObjPoint,
                        rb = scene->target.mTargetRightBottomObjPoint;
  const double margin = 0.0015;  // about two pixels
  for (const SE3d& pose : {sceneFirstView(), orbitPath(40)[31]}) {
    const SceneView view = renderScene(rays, pose, scene->scene);
    const ZEBVision::GrayImage planar = renderTargetView(camera, pose, picture, background);
    const SE3d toScene = pose.inverse();
    double sum = 0.0;
    int count = 0;
    for (int v = 0; v < camera.height; ++v)
      for (int u = 0; u < camera.width; ++u) {
        const double z = view.depth.at(u, v);
        const Eigen::Vector2d r = camera.normalize(u, v);
        const Eigen::Vector3d p = toScene * Eigen::Vector3d(z * r.x(), z * r.y(), z);
        // Only pixels more than the margin inside the picture's rectangle are compared, which
        // leaves out its edges and the background. The test looks at x and y alone, not at height.
        if (!(p.x() > lt.x() + margin && p.y() > lt.y() + margin && p.x() < rb.x() - margin &&
              p.y() < rb.y() - margin))
          continue;
        sum += std::abs(int(view.image(u, v)[0]) - int(planar(u, v)[0]));
        ++count;
      }
    // Stops before the division below, which a count of zero would turn into NaN.
    ASSERT_GT(count, 10000);
    EXPECT_LT(sum / count, 1.0);
  }
}

TEST_F(TargetSceneTest, LensModelPutsPointsWhereTheCameraProjects) {
  ZEBVision::CameraRadTan camera = sceneCamera();
  camera.setCalibration(640, 480, 600, 600, 318, 243, -0.12, 0.05, 0.001, -0.0005, 0.0);
  // Built after setCalibration so that the rays follow the new lens values.
  const SceneRays rays = makeSceneRays(camera);
  const SE3d pose = sceneFirstView();
  const SceneView view = renderScene(rays, pose, scene->scene);
  const SceneView pinhole = renderScene(makeSceneRays(camera, false), pose, scene->scene);
  // Pixels near the corners, where the lens bends rays most, show the
  // scene point that the camera's projection puts there.
  for (const Eigen::Vector2i& px : {Eigen::Vector2i(12, 15), Eigen::Vector2i(620, 30),
                                    Eigen::Vector2i(25, 460), Eigen::Vector2i(630, 470)}) {
    const double z = view.depth.at(px.x(), px.y());
    ASSERT_GT(z, 0.0);
    const Eigen::Vector2d r = camera.undistort(px.x(), px.y());
    const Eigen::Vector3d c(z * r.x(), z * r.y(), z);
    EXPECT_LT(distanceToScene(scene->scene, pose.inverse() * c), 1e-6);
    // Depth cancels in the projection, so this checks that undistort and project are inverses at
    // this pixel.
    EXPECT_LT((camera.project(c) - px.cast<double>()).norm(), 1e-6);
    // The same point through K alone, without the lens terms. It must land over 5 pixels away, or
    // the checks above would also pass for a camera with no real distortion.
    const Eigen::Vector2d straight = camera.K.topLeftCorner<2, 3>() * (c / c.z());
    EXPECT_GT((straight - px.cast<double>()).norm(), 5.0);
  }
  // Counts differing samples on a 128 x 96 grid, 12288 in all, to show that the lens option really
  // changes the picture.
  int differ = 0;
  for (int v = 0; v < camera.height; v += 5)
    for (int u = 0; u < camera.width; u += 5)
      differ += view.image(u, v)[0] != pinhole.image(u, v)[0];
  EXPECT_GT(differ, 1000);
}

TEST(TargetScenePaths, OrbitAndExcursion) {
  const TargetScene s = makeTargetScene(false);
  const auto camera = sceneCamera();
  const SE3d first = sceneFirstView();
  const std::vector<SE3d> orbit = orbitPath(200);
  ASSERT_EQ(orbit.size(), 200u);
  // The orbit need not start exactly at the first view; 0.08 radians allows about 4.6 degrees.
  EXPECT_LT(rotationAngle(orbit[0], first), 0.08);
  double maxAngle = 0.0, minDistance = 1e9, maxDistance = 0.0, maxStep = 0.0;
  for (std::size_t i = 0; i < orbit.size(); ++i) {
    EXPECT_TRUE(targetInView(s, camera, orbit[i])) << i;
    maxAngle = std::max(maxAngle, rotationAngle(orbit[i], first));
    // Distance to the scene origin, which is the target's centre.
    const double d = cameraCentre(orbit[i]).norm();
    minDistance = std::min(minDistance, d);
    maxDistance = std::max(maxDistance, d);
    if (i > 0)
      maxStep = std::max(maxStep, (cameraCentre(orbit[i]) - cameraCentre(orbit[i - 1])).norm());
  }
  EXPECT_LE(maxAngle, 25.0 * M_PI / 180.0);
  EXPECT_GE(minDistance, 0.35);
  EXPECT_LE(maxDistance, 0.6);
  EXPECT_LT(maxStep, 0.012);  // under 36 cm/s at 30 frames per second

  const std::vector<SE3d> trip = leaveAndReturnPath();
  ASSERT_EQ(trip.size(), 30u + 90u + 30u + 90u);
  EXPECT_LT(rotationAngle(trip.front(), first), 1e-9);
  EXPECT_LT((cameraCentre(trip.back()) - cameraCentre(first)).norm(), 1e-9);
  int out = 0;
  for (const SE3d& pose : trip) out += targetOutOfView(s, camera, pose);
  EXPECT_GE(out, 50);
  // Frame 135 is the middle of the third stretch, frames 120 to 149.
  EXPECT_TRUE(targetOutOfView(s, camera, trip[30 + 90 + 15]));
  // Where the target is gone, the box is in view.
  const Eigen::Vector2d boxTop = camera.project(trip[30 + 90 + 15] * s.box.center());
  EXPECT_TRUE(boxTop.x() > 0 && boxTop.y() > 0 && boxTop.x() < 639 && boxTop.y() < 479);
}

// The room's surfaces where they stand, and the pan: still on the picture,
// then about 8 pixels a frame at the image centre, the picture out of view
// for some 140 of 360 frames, tremor within a few millimetres and tenths of
// a degree of the steady path.
TEST(RoomScene, SurfacesAndHandHeldPan) {
  const TargetScene room = makeRoomScene(false);
  const auto camera = sceneCamera();
  const SceneRays rays = makeSceneRays(camera, false, true);
  const HandHeldPan settings;
  const std::vector<SE3d> pan = handHeldPan(settings);
  ASSERT_EQ(pan.size(), 360u);
  HandHeldPan steadySettings = settings;
  // The same pan without tremor serves as the reference for the shift and turn measured below.
  steadySettings.tremorMetres = steadySettings.tremorDegrees = 0.0;
  const std::vector<SE3d> steady = handHeldPan(steadySettings);

  const Eigen::Vector3d known[] = {
      {0.0, 0.0, 0.0},          // picture centre
      {0.6, 0.1, 0.0},          // floor at the far end
      {0.36, -0.09, -0.12},     // box top
      {0.36, -0.02, -0.06},     // box front
      {0.1, room.wallY, -0.2},  // wall
  };
  int seen = 0;
  for (const std::size_t i : {std::size_t(0), std::size_t(130), std::size_t(170)}) {
    const SceneView view = renderScene(rays, pan[i], room.scene);
    for (const Eigen::Vector3d& k : known) {
      const Eigen::Vector3d c = pan[i] * k;
      const Eigen::Vector2d uv = camera.project(c);
      const int u = int(std::lround(uv.x())), v = int(std::lround(uv.y()));
      if (!(c.z() > 0) || u < 1 || v < 1 || u >= camera.width - 1 || v >= camera.height - 1)
        continue;
      ++seen;
      // There is no hidden case here, so each listed point must be unobstructed in these three
      // frames wherever it falls inside the image.
      EXPECT_NEAR(view.depth.at(u, v), c.z(), 0.002) << i << ": " << k.transpose();
    }
  }
  EXPECT_GE(seen, 6);

  int out = 0;
  double maxStep = 0.0, maxShift = 0.0, maxTurn = 0.0;
  for (std::size_t i = 0; i < pan.size(); ++i) {
    out += targetOutOfView(room, camera, pan[i]);
    maxShift = std::max(maxShift, (cameraCentre(pan[i]) - cameraCentre(steady[i])).norm());
    maxTurn = std::max(maxTurn, rotationAngle(pan[i], steady[i]) / (M_PI / 180.0));
    // Frame 0 has no predecessor for the step, but its shift and turn have already been counted.
    if (i == 0) continue;
    // How far the floor point at the image centre moves in the image.
    const Eigen::Vector3d ray = steady[i].inverse().rotation * Eigen::Vector3d(0, 0, 1);
    const Eigen::Vector3d c = cameraCentre(steady[i]);
    // Follows the optical axis to the plane z = 0. With c.z = -0.4 and ray.z = 0.8 the factor is
    // 0.5, and -0.4 + 0.5 * 0.8 = 0. The axis must not run parallel to the floor.
    const Eigen::Vector3d floor = c - (c.z() / ray.z()) * ray;
    // The point is at the image centre in frame i, so its distance from there in frame i - 1 is
    // the motion per frame. The steady path keeps tremor out of the figure.
    maxStep = std::max(maxStep,
                       (camera.project(steady[i - 1] * floor) - Eigen::Vector2d(320, 240)).norm());
  }
  EXPECT_GE(out, 130);
  EXPECT_LE(out, 150);
  EXPECT_GT(maxStep, 7.0);
  EXPECT_LT(maxStep, 9.0);
  EXPECT_GT(maxShift, 0.001);
  EXPECT_LT(maxShift, 0.004);
  EXPECT_GT(maxTurn, 0.1);
  EXPECT_LT(maxTurn, 0.4);
  // Exact equality is intended: the held frames must repeat the pose itself, not merely come
  // close.
  for (int i = 1; i < settings.hold; ++i) EXPECT_EQ(pan[i].translation, pan[0].translation);

  // Distinct poses are rendered once: the still frames share one image.
  HandHeldPan brief = settings;
  // Four held frames need one image, so three fewer images than poses are expected, provided the
  // moving poses all differ.
  brief.hold = 4, brief.out = 3, brief.ramp = 1, brief.dwell = 0, brief.end = 0;
  const std::vector<SE3d> briefPan = handHeldPan(brief);
  const PathFrames frames = renderPathOnce(rays, briefPan, room.scene);
  ASSERT_EQ(frames.size(), briefPan.size());
  EXPECT_EQ(frames.images.size(), briefPan.size() - 3);
  // Compares addresses, so equal copies would not pass.
  EXPECT_EQ(&frames[0], &frames[3]);
  // Frame 5 comes after the shared stills, where path index and image count no longer agree, so
  // this checks that the lookup returns the image of the right pose.
  const SceneView direct = renderScene(rays, briefPan[5], room.scene);
  int differ = 0;
  for (int v = 0; v < camera.height; ++v)
    for (int u = 0; u < camera.width; ++u) differ += direct.image(u, v)[0] != frames[5](u, v)[0];
  EXPECT_EQ(differ, 0);
}

}  // namespace
}  // namespace zebtest
