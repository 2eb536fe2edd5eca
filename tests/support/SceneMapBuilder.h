#pragma once
// SLAM maps of the rendered test scene (TargetScene.h) for the tracker tests:
// keyframes are views rendered at known poses (pinhole rays), map points
// their strongest corners, placed at the depth the renderer reports, so they
// lie on the floor, the box or the wall exactly. Each point has its keyframe
// as reference and one observation there; ids come from the map's counters.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ZEBSDK/Records/SLAMMap.h"
#include "ZEBVision/Feature/MultiScaleCornerExtractor.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/SceneRenderer.h"
#include "tests/support/TargetScene.h"

namespace zebtest {

// Adds the view at `pose` as a keyframe with up to `maxPoints` new points at
// least `border` pixels inside the frame. `rays` must be pinhole rays of
// `camera` (makeSceneRays(camera, false)).
inline ZEBSDK::TaggedId addSceneKeyframe(ZEBSDK::SLAM::Map& map, const TexturedScene& scene,
                                         const SceneRays& rays,
                                         const ZEBVision::CameraRadTan& camera,
                                         const ZEBVision::SE3d& pose, std::size_t maxPoints = 200,
                                         int border = 16) {
  using ZEBSDK::TaggedId;
  const SceneView view = renderScene(rays, pose, scene);
  const TaggedId keyframeId =
      map.insertKeyframe(pose, ZEBVision::makeImagePyramid(view.image, 4, 0.5));

  ZEBVision::MultiScaleCornerExtractor extractor;
  extractor.gridCols = 8;
  extractor.gridRows = 6;
  extractor.expectedCorners = 600;
  extractor.minCornerDistance = 8;
  extractor.numThreads = 1;
  const std::int32_t size[2] = {camera.width, camera.height};
  const std::int32_t margin[2] = {0, 0};
  extractor.configureGrid(size, margin);
  if (!extractor.extract(view.image, 1, false, nullptr, 0.5)) return keyframeId;
  std::vector<const ZEBVision::MultiScaleCornerExtractor::Corner*> corners;
  for (const auto& c : extractor.corners) corners.push_back(&c);
  std::stable_sort(corners.begin(), corners.end(),
                   [](const auto* a, const auto* b) { return a->score > b->score; });

  const ZEBVision::SE3d inverse = pose.inverse();
  std::size_t made = 0;
  for (const auto* c : corners) {
    if (made >= maxPoints) break;
    const int x = int(c->position.x() + 0.5), y = int(c->position.y() + 0.5);
    if (x < border || y < border || x >= camera.width - border || y >= camera.height - border)
      continue;
    const double z = view.depth.at(x, y);
    if (!(z > 0)) continue;
    const Eigen::Vector2d n = camera.normalize(c->position.x(), c->position.y());
    const Eigen::Vector3d X = inverse * Eigen::Vector3d(z * n.x(), z * n.y(), z);
    const TaggedId pointId = map.insertMapPoint(X, false);
    const TaggedId observationId = map.insertObservation(keyframeId, pointId, c->position, n);
    ZEBSDK::SLAM::MapPoint& point = *map.findMapPoint(pointId);
    point.mReferenceKeyframeId = keyframeId;
    point.mReferenceObservationId = observationId;
    ++made;
  }
  return keyframeId;
}

// A map named `name` with one keyframe per pose, in order.
inline std::shared_ptr<ZEBSDK::SLAM::Map> buildSceneMap(const std::string& name,
                                                        const TexturedScene& scene,
                                                        const SceneRays& rays,
                                                        const ZEBVision::CameraRadTan& camera,
                                                        const std::vector<ZEBVision::SE3d>& poses,
                                                        std::size_t maxPointsPerKeyframe = 200) {
  auto map = std::make_shared<ZEBSDK::SLAM::Map>();
  map->mName = name;
  for (const ZEBVision::SE3d& pose : poses)
    addSceneKeyframe(*map, scene, rays, camera, pose, maxPointsPerKeyframe);
  return map;
}

}  // namespace zebtest
