#pragma once
// SLAM maps of a flat picture for the SLAM tests and benchmarks: keyframes
// are rendered views at known poses, map points the keyframes' corners that
// lie on the picture, placed exactly on its plane.
//
// The map frame is the picture's own (SceneRenderer.h: plane z = 0, x right,
// y down), so a keyframe pose is the renderer's pose. addPlanarKeyframe
// renders the view (undistorted pinhole; the camera should have no
// distortion), builds its pyramid, runs the library's corner extractor on
// level 0 and
//  - gives every map point already in the map that the view sees (in front,
//    inside the frame by `border`) an observation at its exact projection
//    (no descriptor, no keypoint);
//  - makes up to maxNewPoints of its corners that hit the picture at least
//    `border` pixels inside the frame and `pictureMargin` inside the picture
//    new map points (fixed when asked) with the keyframe as reference, a
//    keypoint (the corner's descriptors) and an observation at the corner
//    (the keypoint's level-0 descriptor).
// Corners are taken strongest first. Ids come from the map's own counters.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ZEBSDK/Records/SLAMMap.h"
#include "ZEBVision/Feature/MultiScaleCornerExtractor.h"
#include "ZEBVision/Geometry/Camera.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/ImageTargetBuilder.h"
#include "tests/support/SceneRenderer.h"

namespace zebtest {

struct PlanarSLAMScene {
  ZEBVision::CameraRadTan camera;
  PlanarPicture picture;
  ZEBVision::GrayImage background;  // camera-sized
  std::uint8_t levels = 4;
  double scale = 0.5;

  ZEBVision::GrayImage render(const ZEBVision::SE3d& pose) const {
    return renderTargetView(camera, pose, picture, background);
  }
  std::shared_ptr<ZEBVision::GrayImagePyramid> pyramid(const ZEBVision::GrayImage& frame) const {
    return ZEBVision::makeImagePyramid(frame, levels, scale);
  }
  std::shared_ptr<ZEBVision::GrayImagePyramid> renderPyramid(const ZEBVision::SE3d& pose) const {
    return pyramid(render(pose));
  }
};

// The test photograph `name` printed `width` wide and centred on the origin
// (the image-target builder's frame), over the photograph `backgroundName`
// stretched to the frame; 640 x 480, fx = fy = 600, no distortion.
inline PlanarSLAMScene makePhotoSLAMScene(const std::string& name, double width,
                                          const std::string& backgroundName = "rocket.jpg") {
  PlanarSLAMScene s;
  s.camera.setCalibration(640, 480, 600.0, 600.0, 320.0, 240.0, 0, 0, 0, 0, 0);
  const ZEBVision::GrayImage picture = readTestImage(name);
  const Eigen::Vector2d factor(width / picture.width(), width / picture.width());
  s.picture = {picture,
               -0.5 * Eigen::Vector2d(picture.width(), picture.height()).cwiseProduct(factor),
               factor};
  s.background = fitBackground(readTestImage(backgroundName), 640, 480);
  return s;
}

// The image-target tests' scene: the astronaut, 0.18 m wide, over the rocket.
inline PlanarSLAMScene makeAstronautSLAMScene() {
  return makePhotoSLAMScene("astronaut.jpg", 0.18);
}

struct PlanarKeyframeOptions {
  std::size_t maxNewPoints = 500;
  double border = 16.0;        // frame pixels
  double pictureMargin = 0.0;  // plane units
  bool fixedPoints = true;
  std::uint64_t corners = 2000;  // asked of the extractor
  std::int8_t minCornerDistance = 3;
};

// A camera pose looking at the picture's plane point `target` from `eye`
// (both in the map frame), image y roughly along the map's y.
inline ZEBVision::SE3d lookAt(const Eigen::Vector3d& eye, const Eigen::Vector3d& target) {
  const Eigen::Vector3d z = (target - eye).normalized();
  Eigen::Vector3d x = Eigen::Vector3d::UnitY().cross(z);
  if (x.norm() < 1e-9) x = Eigen::Vector3d::UnitX();
  x.normalize();
  const Eigen::Vector3d y = z.cross(x);
  Eigen::Matrix3d R;  // rows: camera axes in map coordinates
  R.row(0) = x.transpose();
  R.row(1) = y.transpose();
  R.row(2) = z.transpose();
  return ZEBVision::SE3d(R, -R * eye);
}

inline ZEBSDK::TaggedId addPlanarKeyframe(ZEBSDK::SLAM::Map& map, const PlanarSLAMScene& scene,
                                          const ZEBVision::SE3d& pose,
                                          const PlanarKeyframeOptions& options = {}) {
  using ZEBSDK::TaggedId;
  const ZEBVision::GrayImage frame = scene.render(pose);
  const TaggedId keyframeId = map.insertKeyframe(pose, scene.pyramid(frame));
  ZEBSDK::SLAM::Keyframe& keyframe = map.keyframe(keyframeId);
  const ZEBVision::CameraRadTan& camera = scene.camera;
  const double W = camera.width, H = camera.height, b = options.border;
  auto inFrame = [&](const Eigen::Vector2d& p) {
    return p.x() >= b && p.y() >= b && p.x() < W - b && p.y() < H - b;
  };

  std::vector<std::pair<TaggedId, Eigen::Vector3d>> existing;
  for (const auto& [id, point] : map.mMapPoints) existing.emplace_back(id, point.mPosition);
  std::sort(existing.begin(), existing.end(),
            [](const auto& a, const auto& c) { return a.first < c.first; });
  for (const auto& [id, position] : existing) {
    const Eigen::Vector3d x = pose * position;
    if (!(x.z() > 0)) continue;
    const Eigen::Vector2d pixel = camera.project(x);
    if (inFrame(pixel))
      map.insertObservation(keyframeId, id, pixel, {x.x() / x.z(), x.y() / x.z()});
  }

  ZEBVision::MultiScaleCornerExtractor extractor;
  extractor.gridCols = 8;
  extractor.gridRows = 6;
  extractor.expectedCorners = options.corners;
  extractor.minCornerDistance = options.minCornerDistance;
  extractor.numThreads = 1;
  const std::int32_t size[2] = {camera.width, camera.height};
  const std::int32_t margin[2] = {0, 0};
  extractor.configureGrid(size, margin);
  if (!extractor.extract(frame, 1, false, nullptr, scene.scale)) return keyframeId;
  std::vector<const ZEBVision::MultiScaleCornerExtractor::Corner*> corners;
  for (const auto& c : extractor.corners) corners.push_back(&c);
  std::stable_sort(corners.begin(), corners.end(),
                   [](const auto* a, const auto* c) { return a->score > c->score; });

  const ZEBVision::SE3d inverse = pose.inverse();
  const Eigen::Vector3d centre = inverse.translation;
  const Eigen::Matrix3d toMap = inverse.rotationMatrix();
  const PlanarPicture& pic = scene.picture;
  const Eigen::Vector2d lo = pic.leftTop + Eigen::Vector2d::Constant(options.pictureMargin);
  const Eigen::Vector2d hi =
      pic.leftTop +
      Eigen::Vector2d(pic.image.width(), pic.image.height()).cwiseProduct(pic.factor) -
      Eigen::Vector2d::Constant(options.pictureMargin);
  std::size_t made = 0;
  for (const auto* c : corners) {
    if (made >= options.maxNewPoints) break;
    if (!inFrame(c->position)) continue;
    const Eigen::Vector2d n = camera.normalize(c->position.x(), c->position.y());
    const Eigen::Vector3d ray = toMap * Eigen::Vector3d(n.x(), n.y(), 1.0);
    if (std::abs(ray.z()) < 1e-12) continue;
    const double lambda = -centre.z() / ray.z();
    if (!(lambda > 0)) continue;
    const Eigen::Vector3d X = centre + lambda * ray;
    if (X.x() < lo.x() || X.y() < lo.y() || X.x() > hi.x() || X.y() > hi.y()) continue;

    const TaggedId pointId = map.insertMapPoint(X, options.fixedPoints);
    const TaggedId observationId = map.insertObservation(keyframeId, pointId, c->position, n);
    ZEBSDK::SLAM::MapPoint& point = *map.findMapPoint(pointId);
    point.mReferenceKeyframeId = keyframeId;
    point.mReferenceObservationId = observationId;
    ZEBSDK::SLAM::Keyframe::Keypoint keypoint;
    keypoint.mPosition = c->position;
    keypoint.mScore = c->score;
    keypoint.mDescriptors.assign(c->descriptors.begin(), c->descriptors.end());
    if (!c->descriptors.empty())
      map.findObservation(observationId)->mDescriptors = {c->descriptors.front()};
    keyframe.mKeypoints.push_back(std::move(keypoint));
    ++made;
  }
  return keyframeId;
}

// A map named `name` with one keyframe per pose, in order.
inline std::shared_ptr<ZEBSDK::SLAM::Map> buildPlanarMap(
    const std::string& name, const PlanarSLAMScene& scene,
    const std::vector<ZEBVision::SE3d>& poses, const PlanarKeyframeOptions& options = {}) {
  auto map = std::make_shared<ZEBSDK::SLAM::Map>();
  map->mName = name;
  for (const ZEBVision::SE3d& pose : poses) addPlanarKeyframe(*map, scene, pose, options);
  return map;
}

}  // namespace zebtest
