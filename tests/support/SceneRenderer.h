#pragma once
// Synthetic camera frames of a flat picture for the image-target tests: the
// picture seen from a known pose over a background photograph.
//
// The picture lies in the plane z = 0 of its own frame: pixel p (centres at
// integers) at leftTop + (p + 1/2) · factor, x right, y down, z into the
// picture. renderTargetView draws it through an undistorted pinhole camera
// (the camera's distortion is ignored) with `pose` taking picture-plane
// points into the camera frame, sampling 2 x 2 points per frame pixel with
// bilinear interpolation; where a sample misses the picture (or the plane is
// behind the camera) it takes the background pixel, the photograph stretched
// over the whole frame (fitBackground). Frame pixel centres are at integers, as the corner
// extractor reads them. renderTargetViewThroughLens draws the same through the lens model.
//
// renderScene draws a scene of textured rectangles by casting one ray per
// pixel (or 2 x 2) and returns the image with the depth (camera z) each
// pixel centre sees; see TexturedRect below.
//
// The renderers are in SceneRenderer.cpp (library zeb_test_scene, which
// zeb_test and zeb_benchmark link).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "ZEBVision/Geometry/Camera.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/Image.h"
#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/ImageTestHelpers.h"

namespace zebtest {

struct PlanarPicture {
  ZEBVision::GrayImage image;
  Eigen::Vector2d leftTop = Eigen::Vector2d::Zero();
  Eigen::Vector2d factor = Eigen::Vector2d::Ones();  // plane units per pixel
};

// Bilinear read at (x, y), clamped to the image.
inline double sampleBilinear(const ZEBVision::GrayImage& image, double x, double y) {
  const double mx = double(image.width() - 1), my = double(image.height() - 1);
  x = std::clamp(x, 0.0, mx);
  y = std::clamp(y, 0.0, my);
  const auto x0 = static_cast<std::int32_t>(x), y0 = static_cast<std::int32_t>(y);
  const std::int32_t x1 = std::min(x0 + 1, image.width() - 1);
  const std::int32_t y1 = std::min(y0 + 1, image.height() - 1);
  const double fx = x - x0, fy = y - y0;
  const double a = image(x0, y0)[0] + (image(x1, y0)[0] - image(x0, y0)[0]) * fx;
  const double b = image(x0, y1)[0] + (image(x1, y1)[0] - image(x0, y1)[0]) * fx;
  return a + (b - a) * fy;
}

// The background photograph resized to the frame.
inline ZEBVision::GrayImage fitBackground(const ZEBVision::GrayImage& photo, std::int32_t width,
                                          std::int32_t height) {
  return ZEBVision::test::bilinearReference(photo, {width, height});
}

// `background` must have the camera's size.
ZEBVision::GrayImage renderTargetView(const ZEBVision::CameraRadTan& camera,
                                      const ZEBVision::SE3d& pose, const PlanarPicture& picture,
                                      const ZEBVision::GrayImage& background);

// The same view through the camera's lens model: the undistorted viewing
// rays of the 2 x 2 samples of every pixel are made once per camera
// (makeCameraRays) and intersected with the plane per frame.
struct CameraRays {
  std::int32_t width = 0, height = 0;
  std::vector<Eigen::Vector2d> rays;  // 4 per pixel, row-major
};

CameraRays makeCameraRays(const ZEBVision::CameraRadTan& camera);

// `background` must have the camera's size.
ZEBVision::GrayImage renderTargetViewThroughLens(const CameraRays& rays,
                                                 const ZEBVision::SE3d& pose,
                                                 const PlanarPicture& picture,
                                                 const ZEBVision::GrayImage& background);

// A view of a target centred near the optical axis: distance in [dMin, dMax],
// the target tilted by up to maxTilt (radians) about a random axis in its
// plane, any roll, the centre moved sideways by up to `shift` of the distance.
inline ZEBVision::SE3d randomTargetPose(std::mt19937& rng, double dMin, double dMax, double maxTilt,
                                        double shift) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double kPi = 3.14159265358979323846;
  const double distance = dMin + (dMax - dMin) * unit(rng);
  const double tilt = maxTilt * unit(rng);
  const double axisAngle = 2 * kPi * unit(rng);
  const double roll = 2 * kPi * unit(rng);
  const Eigen::Vector3d axis(std::cos(axisAngle), std::sin(axisAngle), 0.0);
  const Eigen::Quaterniond q =
      Eigen::Quaterniond(Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ())) *
      Eigen::Quaterniond(Eigen::AngleAxisd(tilt, axis));
  const Eigen::Vector3d t(shift * distance * (2 * unit(rng) - 1),
                          shift * distance * (2 * unit(rng) - 1), distance);
  return ZEBVision::SE3d(q.normalized(), t);
}

// Rotation error (radians) and translation error as a share of the distance.
inline std::pair<double, double> poseError(const ZEBVision::SE3d& estimate,
                                           const ZEBVision::SE3d& truth) {
  const double angle = estimate.rotation.normalized().angularDistance(truth.rotation.normalized());
  const double share = (estimate.translation - truth.translation).norm() / truth.translation.norm();
  return {angle, share};
}

// ---- Scenes of textured rectangles -------------------------------------------
//
// A rectangle spans origin + a·u + b·v for a in [0, size.x], b in [0, size.y]
// (u, v orthonormal, scene units). Its texture pixel (i, j) (centres at
// integers) lies at a = (i + 1/2 - textureOffset.x) · texel.x, and b likewise,
// so a picture printed with the image-target builders' rule is the rectangle
// at its left-top corner with texel = its factor. Points outside the texture
// read its clamped border, or with `mirrored` the texture repeated with every
// other copy mirrored (seamless; a copy that is not mirrored recurs only
// every second tile). With `tile` > 0 the rectangle is paved with squares
// of that side, each showing its own window of the texture, mirrored or
// turned by quarter turns (window and turn picked by a hash of the
// square's place): a large surface of a small photograph of a random
// material (gravel) without a repeat that the eye or a feature matcher
// finds. Both faces are visible. `gain` scales the texture (a face turned
// from the light).
struct TexturedRect {
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  Eigen::Vector3d u = Eigen::Vector3d::UnitX();
  Eigen::Vector3d v = Eigen::Vector3d::UnitY();
  Eigen::Vector2d size = Eigen::Vector2d::Ones();
  ZEBVision::GrayImage texture;
  Eigen::Vector2d texel = Eigen::Vector2d::Ones();  // scene units per texture pixel
  Eigen::Vector2d textureOffset = Eigen::Vector2d::Zero();
  double gain = 1.0;
  bool mirrored = false;
  double tile = 0.0;
  // Halved copies of the texture (level k: texel · 2^k), for minified views;
  // made by prepareScene.
  std::vector<ZEBVision::GrayImage> levels;
};

// Where rectangles overlap at one depth (a picture lying on a floor) the
// earlier one shows. Pixels that meet nothing take `background` and depth 0.
struct TexturedScene {
  std::vector<TexturedRect> rects;
  std::uint8_t background = 0;
};

// Builds every rectangle's halved texture levels; call once after filling the
// scene (renderScene then only reads it, from any number of threads).
void prepareScene(TexturedScene& scene);

// Undistorted viewing rays (x, y, 1) of a camera: the pixel centre first,
// then 2 x 2 samples at ±1/4 pixel when `supersample`. With `throughLens`
// false the camera's distortion is ignored (pinhole rays).
struct SceneRays {
  std::int32_t width = 0, height = 0;
  double focal = 1.0;  // fx (doubled with 2 x 2 samples), for picking texture levels
  bool supersample = false;
  std::vector<Eigen::Vector2d> rays;
};

SceneRays makeSceneRays(const ZEBVision::CameraRadTan& camera, bool throughLens = true,
                        bool supersample = false);

// Camera z of the surface each pixel centre sees; 0 where it sees nothing.
struct DepthMap {
  std::int32_t width = 0, height = 0;
  std::vector<float> depth;  // row-major
  double at(std::int32_t x, std::int32_t y) const {
    return depth[std::size_t(y) * std::size_t(width) + std::size_t(x)];
  }
};

struct SceneView {
  ZEBVision::GrayImage image;
  DepthMap depth;
};

// The scene seen from `pose` (scene -> camera) through the rays' camera.
// Without `withDepth` the depth map stays 0 and, with 2 x 2 samples, the
// pixel centres are not cast (a fifth less work).
SceneView renderScene(const SceneRays& rays, const ZEBVision::SE3d& pose,
                      const TexturedScene& scene, bool withDepth = true);

// Distance from a scene point to the nearest rectangle surface.
inline double distanceToScene(const TexturedScene& scene, const Eigen::Vector3d& p) {
  double best = std::numeric_limits<double>::infinity();
  for (const TexturedRect& r : scene.rects) {
    const Eigen::Vector3d d = p - r.origin;
    const double a = std::clamp(d.dot(r.u), 0.0, r.size.x());
    const double b = std::clamp(d.dot(r.v), 0.0, r.size.y());
    best = std::min(best, (d - a * r.u - b * r.v).norm());
  }
  return best;
}

// Camera pose (scene -> camera) at `centre` looking at `target`, image rows
// running along `down` as far as the view allows.
inline ZEBVision::SE3d lookAtPose(const Eigen::Vector3d& centre, const Eigen::Vector3d& target,
                                  const Eigen::Vector3d& down) {
  const Eigen::Vector3d z = (target - centre).normalized();
  const Eigen::Vector3d x = down.cross(z).normalized();
  const Eigen::Vector3d y = z.cross(x);
  Eigen::Matrix3d cameraToScene;
  cameraToScene << x, y, z;
  const Eigen::Matrix3d R = cameraToScene.transpose();
  return ZEBVision::SE3d(R, Eigen::Vector3d(-(R * centre)));
}

}  // namespace zebtest
