#include "tests/support/TargetScene.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>

namespace zebtest {
namespace {

using ZEBVision::SE3d;

class TargetSceneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { scene = std::make_unique<TargetScene>(makeTargetScene(false)); }
  static void TearDownTestSuite() { scene.reset(); }
  static std::unique_ptr<TargetScene> scene;
};
std::unique_ptr<TargetScene> TargetSceneTest::scene;

TEST_F(TargetSceneTest, DepthOfKnownPoints) {
  const auto camera = sceneCamera();
  const SceneRays rays = makeSceneRays(camera);
  const std::vector<SE3d> away = leaveAndReturnPath();
  const std::vector<SE3d> poses = {sceneFirstView(), orbitPath(50)[20], away[30 + 90]};
  struct Known {
    Eigen::Vector3d point;
    bool hidden;  // something nearer covers it in every pose
  };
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
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                start).count();
    std::printf("render 640x480: %.1f ms\n", ms);
    for (const Known& k : known) {
      const Eigen::Vector3d c = pose * k.point;
      const Eigen::Vector2d uv = camera.project(c);
      const int u = int(std::lround(uv.x())), v = int(std::lround(uv.y()));
      if (!(c.z() > 0) || u < 1 || v < 1 || u >= camera.width - 1 || v >= camera.height - 1)
        continue;
      ++seen;
      const double depth = view.depth.at(u, v);
      hiddenSeen += k.hidden;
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
        const Eigen::Vector3d p = pose.inverse() * Eigen::Vector3d(z * r.x(), z * r.y(), z);
        ASSERT_LT(distanceToScene(scene->scene, p), 1e-6) << u << "," << v;
      }
  }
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
        if (!(p.x() > lt.x() + margin && p.y() > lt.y() + margin && p.x() < rb.x() - margin &&
              p.y() < rb.y() - margin))
          continue;
        sum += std::abs(int(view.image(u, v)[0]) - int(planar(u, v)[0]));
        ++count;
      }
    ASSERT_GT(count, 10000);
    EXPECT_LT(sum / count, 1.0);
  }
}

TEST_F(TargetSceneTest, LensModelPutsPointsWhereTheCameraProjects) {
  ZEBVision::CameraRadTan camera = sceneCamera();
  camera.setCalibration(640, 480, 600, 600, 318, 243, -0.12, 0.05, 0.001, -0.0005, 0.0);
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
    EXPECT_LT((camera.project(c) - px.cast<double>()).norm(), 1e-6);
    const Eigen::Vector2d straight = camera.K.topLeftCorner<2, 3>() * (c / c.z());
    EXPECT_GT((straight - px.cast<double>()).norm(), 5.0);
  }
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
  EXPECT_LT(rotationAngle(orbit[0], first), 0.08);
  double maxAngle = 0.0, minDistance = 1e9, maxDistance = 0.0, maxStep = 0.0;
  for (std::size_t i = 0; i < orbit.size(); ++i) {
    EXPECT_TRUE(targetInView(s, camera, orbit[i])) << i;
    maxAngle = std::max(maxAngle, rotationAngle(orbit[i], first));
    const double d = cameraCentre(orbit[i]).norm();
    minDistance = std::min(minDistance, d);
    maxDistance = std::max(maxDistance, d);
    if (i > 0) maxStep = std::max(maxStep, (cameraCentre(orbit[i]) - cameraCentre(orbit[i - 1])).norm());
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
  EXPECT_TRUE(targetOutOfView(s, camera, trip[30 + 90 + 15]));
  // Where the target is gone, the box is in view.
  const Eigen::Vector2d boxTop = camera.project(trip[30 + 90 + 15] * s.box.center());
  EXPECT_TRUE(boxTop.x() > 0 && boxTop.y() > 0 && boxTop.x() < 639 && boxTop.y() < 479);
}

}  // namespace
}  // namespace zebtest
