#pragma once
// The SLAM test scene: an image target lying on a floor, with a box and a
// wall, and camera paths over it.
//
// Scene units are metres in the target's frame (x right, y down the picture,
// z into the floor): the floor is z = 0, "up" is -z. The target is the
// astronaut printed 0.18 m wide (made by makeImageTargetFromPicture) centred
// at the origin. Floor (gravel): x in [-0.6, 0.85], y in [-0.32, 0.6]. Wall
// (brick): the plane y = -0.32 from z = 0 to -0.45, as wide as the floor. Box (grass, five faces):
// x in [0.16, 0.30], y in [-0.22, -0.06], 0.12 high. Textures are the CC0
// images under tests/data/images (see tests/data/README.md).
//
// The camera is 640 x 480 with fx = fy = 600 at the centre (no distortion
// unless a test asks for it). Paths are lists of poses (scene -> camera),
// one per frame; image rows run along +y where the view allows, so the first
// view shows the target upright.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "ZEBVision/Geometry/Camera.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/Image.h"
#include "tests/support/ImageTargetBuilder.h"
#include "tests/support/SceneRenderer.h"

namespace zebtest {

inline constexpr double kSceneTargetWidth = 0.18;

struct TargetScene {
  ZEBSDK::ImageTargetDetectableData target;  // "astronaut", with keypoints
  TexturedScene scene;                       // prepared
  // Parts for checks.
  Eigen::AlignedBox3d box{Eigen::Vector3d(0.16, -0.22, -0.12), Eigen::Vector3d(0.30, -0.06, 0.0)};
  double wallY = -0.32;
};

inline ZEBVision::CameraRadTan sceneCamera() {
  return ZEBVision::CameraRadTan(640, 480, 600.0, 600.0, 320.0, 240.0, 0, 0, 0, 0, 0);
}

// The same camera, shared as the SLAM classes take it.
inline std::shared_ptr<const ZEBVision::CameraRadTan> sharedSceneCamera() {
  return std::make_shared<const ZEBVision::CameraRadTan>(sceneCamera());
}

// The scene point that `pose` sees at pixel (u, v) at camera depth z.
inline Eigen::Vector3d scenePointAt(const ZEBVision::SE3d& pose, double u, double v, double z) {
  const Eigen::Vector2d n = sceneCamera().normalize(u, v);
  return pose.inverse() * Eigen::Vector3d(n.x() * z, n.y() * z, z);
}

// A rectangle whose texture window starts at texture pixel `offset`.
inline TexturedRect texturedRect(const Eigen::Vector3d& origin, const Eigen::Vector3d& u,
                                 const Eigen::Vector3d& v, const Eigen::Vector2d& size,
                                 const ZEBVision::GrayImage& texture, double texel,
                                 const Eigen::Vector2d& offset = Eigen::Vector2d::Zero(),
                                 double gain = 1.0) {
  TexturedRect r;
  r.origin = origin;
  r.u = u;
  r.v = v;
  r.size = size;
  r.texture = texture;
  r.texel = Eigen::Vector2d(texel, texel);
  r.textureOffset = offset;
  r.gain = gain;
  return r;
}

// The scene's target. With `withKeypoints` the full detectable target
// (keypoints extracted from the picture, ready for saveImageTargetFiles);
// without, only the picture and its placement, enough to render and check.
inline ZEBSDK::ImageTargetDetectableData sceneTarget(bool withKeypoints) {
  const ZEBVision::GrayImage astronaut = readTestImage("astronaut.jpg");
  if (withKeypoints) return makeImageTargetFromPicture(astronaut, kSceneTargetWidth, "astronaut");
  ZEBSDK::ImageTargetDetectableData target;
  target.mTargetName = "astronaut";
  const double f = kSceneTargetWidth / astronaut.width();
  target.mFactorFromImageToPhysics = Eigen::Vector2d(f, f);
  target.mTargetLeftTopObjPoint = -0.5 * Eigen::Vector2d(astronaut.width(), astronaut.height()) * f;
  target.mTargetRightBottomObjPoint = -target.mTargetLeftTopObjPoint;
  target.mImages.push_back(astronaut);
  return target;
}

// The target's picture lying in the plane z = 0 where the target puts it.
inline TexturedRect pictureRect(const ZEBSDK::ImageTargetDetectableData& target) {
  const PlanarPicture picture = pictureOf(target);
  return texturedRect(Eigen::Vector3d(picture.leftTop.x(), picture.leftTop.y(), 0.0),
                      Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(),
                      Eigen::Vector2d(picture.image.width() * picture.factor.x(),
                                      picture.image.height() * picture.factor.y()),
                      picture.image, picture.factor.x());
}

// The prepared scene and its target (see sceneTarget).
inline TargetScene makeTargetScene(bool withKeypoints = true) {
  TargetScene s;
  s.target = sceneTarget(withKeypoints);
  const ZEBVision::GrayImage gravel = readTestImage("gravel.jpg");
  const ZEBVision::GrayImage brick = readTestImage("brick.jpg");
  const ZEBVision::GrayImage grass = readTestImage("grass.jpg");
  const Eigen::Vector3d X = Eigen::Vector3d::UnitX(), Y = Eigen::Vector3d::UnitY(),
                        Z = Eigen::Vector3d::UnitZ();
  auto& rects = s.scene.rects;
  // The picture first: it lies on the floor at the same depth.
  rects.push_back(pictureRect(s.target));
  rects.push_back(texturedRect(Eigen::Vector3d(-0.6, s.wallY, 0.0), X, Y,
                               Eigen::Vector2d(1.45, 0.6 - s.wallY), gravel,
                               1.45 / gravel.width()));
  rects.push_back(texturedRect(Eigen::Vector3d(-0.6, s.wallY, -0.45), X, Z,
                               Eigen::Vector2d(1.45, 0.45), brick, 1.45 / brick.width(),
                               Eigen::Vector2d::Zero(), 0.9));
  // Box faces: top, the four sides, each its own window of the grass.
  const Eigen::Vector3d lo = s.box.min(), hi = s.box.max();
  const double dx = hi.x() - lo.x(), dy = hi.y() - lo.y(), dz = hi.z() - lo.z();
  const double grassTexel = 0.0006;
  rects.push_back(texturedRect(lo, X, Y, Eigen::Vector2d(dx, dy), grass, grassTexel,
                               Eigen::Vector2d(0, 0), 1.0));
  rects.push_back(texturedRect(Eigen::Vector3d(lo.x(), hi.y(), lo.z()), X, Z,
                               Eigen::Vector2d(dx, dz), grass, grassTexel, Eigen::Vector2d(250, 0),
                               0.85));
  rects.push_back(texturedRect(lo, Y, Z, Eigen::Vector2d(dy, dz), grass, grassTexel,
                               Eigen::Vector2d(0, 290), 0.8));
  rects.push_back(texturedRect(Eigen::Vector3d(hi.x(), lo.y(), lo.z()), Y, Z,
                               Eigen::Vector2d(dy, dz), grass, grassTexel,
                               Eigen::Vector2d(240, 210), 0.75));
  // The face towards the wall repeats a window, mirrored.
  rects.push_back(texturedRect(Eigen::Vector3d(hi.x(), lo.y(), lo.z()), -X, Z,
                               Eigen::Vector2d(dx, dz), grass, grassTexel, Eigen::Vector2d(250, 0),
                               0.7));
  s.scene.background = 40;
  prepareScene(s.scene);
  return s;
}

// The first view of the paths: 0.46 m from the target centre, 25 degrees off
// the vertical towards +y, the target upright in the middle of the image.
inline ZEBVision::SE3d sceneFirstView() {
  const double tilt = 25.0 * 3.14159265358979323846 / 180.0, distance = 0.46;
  return lookAtPose(Eigen::Vector3d(0.0, distance * std::sin(tilt), -distance * std::cos(tilt)),
                    Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitY());
}

inline Eigen::Vector3d cameraCentre(const ZEBVision::SE3d& pose) {
  return pose.inverse().translation;
}

// Rotation angle (radians) between two poses' orientations.
inline double rotationAngle(const ZEBVision::SE3d& a, const ZEBVision::SE3d& b) {
  return a.rotation.normalized().angularDistance(b.rotation.normalized());
}

// An orbit around the target: the camera's direction from the target centre
// tilts up to `maxTilt` degrees away from the first view's and turns around
// it `turns` times, its distance swings between 0.37 and 0.58 m, it looks at
// a point wandering up to 2 cm around the centre and rolls up to 4 degrees;
// every pose is within 25 degrees of the first view (target in view).
inline std::vector<ZEBVision::SE3d> orbitPath(int frames, double turns = 1.5, double maxTilt = 18.0,
                                              double phase = 0.0) {
  const double kPi = 3.14159265358979323846, deg = kPi / 180.0;
  const ZEBVision::SE3d first = sceneFirstView();
  const Eigen::Vector3d axis = cameraCentre(first).normalized();  // target -> first camera
  const Eigen::Vector3d side = axis.cross(Eigen::Vector3d::UnitX()).normalized();
  std::vector<ZEBVision::SE3d> path;
  path.reserve(std::size_t(std::max(frames, 0)));
  for (int i = 0; i < frames; ++i) {
    const double s = frames > 1 ? double(i) / (frames - 1) : 0.0;
    const double tilt = maxTilt * deg * std::sin(kPi * s);
    const double around = 2 * kPi * turns * s + phase;
    const Eigen::Vector3d tiltAxis = Eigen::AngleAxisd(around, axis) * side;
    const Eigen::Vector3d direction = Eigen::AngleAxisd(tilt, tiltAxis) * axis;
    const double distance = 0.475 + 0.105 * std::sin(2 * kPi * s * 1.3 + phase);
    const Eigen::Vector3d look(0.02 * std::sin(2 * kPi * s * 2.1 + phase),
                               0.02 * std::cos(2 * kPi * s * 1.7 + phase), 0.0);
    const ZEBVision::SE3d upright =
        lookAtPose(distance * direction, look, Eigen::Vector3d::UnitY());
    const double roll = 4.0 * deg * std::sin(2 * kPi * s * 0.8 + phase);
    path.emplace_back(
        Eigen::Quaterniond(Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ())) * upright.rotation,
        Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()) * upright.translation);
  }
  return path;
}

// A path that leaves the target and comes back: the first view held for
// `hold` frames, then the camera glides (smooth start and stop) with its
// look-at point to `away` (scene point on the floor) over `out` frames,
// stays there `dwell` frames and returns over `out` frames by a slightly
// different way (1 cm higher, 3 cm to the side at the middle). The camera
// centre moves by `follow` times the look-at point's motion: with 1 it keeps
// the first view's orientation but for a small look towards the motion; with
// less the view turns towards `away` as it leaves (about 20 degrees at 0.6),
// which gives the mapper keyframes (5 degrees of turn) while much of the
// target is still in view. With the default `away` the target leaves the
// view for about a third of the frames while the box and floor stay in view.
inline std::vector<ZEBVision::SE3d> leaveAndReturnPath(
    int hold = 30, int out = 90, int dwell = 30,
    const Eigen::Vector3d& away = Eigen::Vector3d(0.42, -0.08, 0.0), double follow = 1.0) {
  const double kPi = 3.14159265358979323846;
  const ZEBVision::SE3d first = sceneFirstView();
  const Eigen::Vector3d centre0 = cameraCentre(first);
  std::vector<ZEBVision::SE3d> path;
  const auto at = [&](double s, double detour) {
    const double e = 0.5 - 0.5 * std::cos(kPi * s);  // ease in and out
    const Eigen::Vector3d look = e * away;
    const Eigen::Vector3d bend =
        std::sin(kPi * s) * detour * Eigen::Vector3d(0.0, 1.0, -0.33).normalized();
    return lookAtPose(centre0 + follow * look + bend, look + 0.6 * bend, Eigen::Vector3d::UnitY());
  };
  for (int i = 0; i < hold; ++i) path.push_back(first);
  for (int i = 1; i <= out; ++i) path.push_back(at(double(i) / out, 0.0));
  for (int i = 0; i < dwell; ++i) path.push_back(path.back());
  for (int i = out - 1; i >= 0; --i) path.push_back(at(double(i) / out, 0.03));
  return path;
}

// Whether the target's centre and its four corners project into the view
// of `pose` (pinhole part of `camera`).
inline bool targetInView(const TargetScene& s, const ZEBVision::CameraRadTan& camera,
                         const ZEBVision::SE3d& pose) {
  const Eigen::Vector2d lt = s.target.mTargetLeftTopObjPoint,
                        rb = s.target.mTargetRightBottomObjPoint;
  for (const Eigen::Vector3d& p :
       {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(lt.x(), lt.y(), 0),
        Eigen::Vector3d(rb.x(), lt.y(), 0), Eigen::Vector3d(rb.x(), rb.y(), 0),
        Eigen::Vector3d(lt.x(), rb.y(), 0)}) {
    const Eigen::Vector3d c = pose * p;
    if (!(c.z() > 0)) return false;
    const Eigen::Vector2d uv = camera.project(c);
    if (uv.x() < 0 || uv.y() < 0 || uv.x() > camera.width - 1 || uv.y() > camera.height - 1)
      return false;
  }
  return true;
}

// Whether no part of the target projects into the view.
inline bool targetOutOfView(const TargetScene& s, const ZEBVision::CameraRadTan& camera,
                            const ZEBVision::SE3d& pose) {
  const Eigen::Vector2d lt = s.target.mTargetLeftTopObjPoint,
                        rb = s.target.mTargetRightBottomObjPoint;
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  for (const Eigen::Vector3d& p :
       {Eigen::Vector3d(lt.x(), lt.y(), 0), Eigen::Vector3d(rb.x(), lt.y(), 0),
        Eigen::Vector3d(rb.x(), rb.y(), 0), Eigen::Vector3d(lt.x(), rb.y(), 0)}) {
    const Eigen::Vector3d c = pose * p;
    if (!(c.z() > 0)) return false;
    const Eigen::Vector2d uv = camera.project(c);
    x0 = std::min(x0, uv.x()), x1 = std::max(x1, uv.x());
    y0 = std::min(y0, uv.y()), y1 = std::max(y1, uv.y());
  }
  return x1 < 0 || y1 < 0 || x0 > camera.width - 1 || y0 > camera.height - 1;
}

}  // namespace zebtest
