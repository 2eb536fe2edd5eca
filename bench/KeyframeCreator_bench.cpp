// The mapper's keyframe step at 640x480: KeyframeCreator::createFromFrame
// (corners, observations of the tracked map points, new map points matched
// in the previous keyframe and triangulated) on a rendered view of the test
// scene, 3 cm beside the map's first keyframe (300 known points on the
// target). Every iteration works on a fresh copy of that one-keyframe map,
// made outside the timing; the creator, with its extractor, is kept as the
// mapper keeps it. BM_DetectCorners times the corner step alone. The
// extractor runs its default 4 OpenMP threads.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "ZEBSDK/SLAM/Mapper/KeyframeCreator.h"
#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/TargetScene.h"

namespace {

using SE3d = ZEBVision::SE3<double>;
using ZEBSDK::TaggedId;
using namespace ZEBSDK::SLAM;

struct Data {
  std::shared_ptr<const ZEBSDK::CameraModel> camera =
      std::make_shared<const ZEBSDK::CameraModel>(zebtest::sceneCamera());
  SLAMFrameData first, second;
  SE3d firstPose, secondPose;
  Map map;              // the first keyframe only
  TrackResult tracked;  // the second frame, every visible map point an inlier

  Data() {
    const zebtest::TargetScene scene = zebtest::makeTargetScene(false);
    const zebtest::SceneRays rays = zebtest::makeSceneRays(*camera);
    const Eigen::Vector3d centre = zebtest::cameraCentre(zebtest::sceneFirstView());
    const Eigen::Vector3d look(0.07, -0.08, 0.0);
    firstPose = zebtest::lookAtPose(centre, look, Eigen::Vector3d::UnitY());
    secondPose =
        zebtest::lookAtPose(centre + Eigen::Vector3d(0.03, 0, 0), look, Eigen::Vector3d::UnitY());
    first.mFrameId = TaggedId{1, TaggedId::kFrameTag};
    first.mImagePyramid = ZEBVision::makeImagePyramid(
        zebtest::renderScene(rays, firstPose, scene.scene).image, 4, 0.5);
    second.mFrameId = TaggedId{2, TaggedId::kFrameTag};
    second.mImagePyramid = ZEBVision::makeImagePyramid(
        zebtest::renderScene(rays, secondPose, scene.scene).image, 4, 0.5);

    std::vector<KnownPoint> known;
    const Eigen::Vector2d lt = scene.target.mTargetLeftTopObjPoint,
                          rb = scene.target.mTargetRightBottomObjPoint;
    for (int r = 0; r < 15; ++r)
      for (int c = 0; c < 20; ++c) {
        KnownPoint p;
        p.mPosition = Eigen::Vector3d(lt.x() + (rb.x() - lt.x()) * (c + 0.5) / 20,
                                      lt.y() + (rb.y() - lt.y()) * (r + 0.5) / 15, 0.0);
        p.mDescriptors = {Descriptor{}};
        known.push_back(p);
      }
    std::mutex mutex;
    KeyframeCreator creator(camera, &mutex);
    creator.createAndAddFromKnownPoints(map, first, firstPose, known);

    tracked.mPose = secondPose;
    tracked.mSuccess = true;
    for (const auto& [id, point] : map.mMapPoints) {
      const Eigen::Vector3d c = secondPose * point.mPosition;
      const Eigen::Vector2d uv = camera->project(c);
      if (!(c.z() > 0) || uv.x() < 20 || uv.y() < 20 || uv.x() >= 620 || uv.y() >= 460) continue;
      MapPointCorrespondence m;
      m.mMapPoint = point;
      m.mPixel = uv.array().round();
      m.mNormalized = camera->undistort(m.mPixel);
      m.mInlier = 1;
      tracked.mCorrespondences.push_back(m);
    }
    tracked.mNumInliers = tracked.mCorrespondences.size();
  }
};

const Data& data() {
  static const Data d;
  return d;
}

void BM_CreateFromFrame(benchmark::State& state) {
  const Data& d = data();
  std::mutex mutex;
  KeyframeCreator creator(d.camera, &mutex);
  creator.detectCorners(*d.first.mImagePyramid);  // the extractor exists before the first keyframe
  Map map;
  std::size_t newPoints = 0, runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    map = d.map;
    state.ResumeTiming();
    creator.createFromFrame(map, d.second, d.tracked);
    state.PauseTiming();
    newPoints += map.mMapPoints.size() - d.map.mMapPoints.size();
    ++runs;
    state.ResumeTiming();
  }
  state.counters["inliers"] = benchmark::Counter(double(d.tracked.mCorrespondences.size()));
  state.counters["new points"] =
      benchmark::Counter(double(newPoints) / double(std::max<std::size_t>(runs, 1)));
}
BENCHMARK(BM_CreateFromFrame)->Unit(benchmark::kMillisecond);

void BM_DetectCorners(benchmark::State& state) {
  const Data& d = data();
  std::mutex mutex;
  KeyframeCreator creator(d.camera, &mutex);
  std::size_t corners = 0;
  for (auto _ : state) corners = creator.detectCorners(*d.second.mImagePyramid).size();
  state.counters["corners"] = benchmark::Counter(double(corners));
}
BENCHMARK(BM_DetectCorners)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
