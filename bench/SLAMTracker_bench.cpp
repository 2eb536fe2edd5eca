// SLAM map-point tracking per 640x480 frame beside OpenCV, on the same
// rendered frames in the same run: MapPointTracker::track of a 500-point map
// (one keyframe of a wall-sized photograph at 0.5 m) along a closed orbit,
// each frame continuing from the last, against ORB detectAndCompute (1000
// features) + BFMatcher (Hamming) of the frame's descriptors against the
// map's 500. The tracker is timed on the frame's pyramid, which the pipeline
// builds anyway; BM_MapPointTrackerWithPyramid adds building it;
// BM_SLAMTrackerNodeStep is the whole per-frame step of the SLAM tracker node
// (frame hand-over, map snapshot, tracking, results and keyframe-candidate
// check). Both sides run on one thread.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "ZEBSDK/SLAM/Framework/TrackerNode.h"
#include "ZEBSDK/SLAM/Tracker/MapPointTracker.h"
#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/SLAMMapBuilder.h"

#if defined(ZEB_WITH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace {

using SE3d = ZEBVision::SE3<double>;
using ZEBSDK::TaggedId;
using ZEBSDK::SLAM::MapPointTracker;

// Spaces the views 15 degrees apart, so the step from view 23 back to view 0 is as small as the
// others, and a tracker that continues from the last frame can run round the orbit for as many
// iterations as the benchmark asks.
constexpr int kFrames = 24;

// The scene has a default member initialiser, so it exists before the constructor body renders
// from it. One index addresses the same view in poses, frames and pyramids.
struct Data {
  zebtest::PlanarSLAMScene scene = zebtest::makePhotoSLAMScene("camera.png", 0.6);
  std::shared_ptr<ZEBSDK::SLAM::Map> map;
  std::vector<SE3d> poses;
  std::vector<ZEBVision::GrayImage> frames;
  std::vector<std::shared_ptr<ZEBVision::GrayImagePyramid>> pyramids;

  Data() {
    // The name "wall" is the key under which setMapPose, track and results address this map, so it
    // must match theirs.
    map = zebtest::buildPlanarMap("wall", scene, {zebtest::lookAt({0.02, -0.03, -0.5}, {0, 0, 0})});
    for (int i = 0; i < kFrames; ++i) {
      const double a = 2.0 * 3.141592653589793 * i / kFrames;
      // The camera centre runs on an ellipse while the point it looks at swings sideways by up to
      // 0.005. View 0 sits at (0.06, 0, -0.49) and looks at the origin; view 6 sits at (0, 0.05,
      // -0.49) and looks at (0.005, 0, 0).
      poses.push_back(zebtest::lookAt({0.06 * std::cos(a), 0.05 * std::sin(a), -0.49},
                                      {0.005 * std::sin(a), 0.0, 0.0}));
      frames.push_back(scene.render(poses.back()));
      pyramids.push_back(scene.pyramid(frames.back()));
    }
  }
};

const Data& data() {
  // Built on the first call and then shared. Each benchmark calls data() ahead of its loop, which
  // keeps the rendering out of the timings.
  static const Data d;
  return d;
}

void runTracker(benchmark::State& state, bool buildPyramid) {
  const Data& d = data();
  // Declared before the tracker that receives its address, so it is destroyed after the tracker.
  std::mutex mutex;
  MapPointTracker tracker(std::make_shared<ZEBSDK::CameraModel>(d.scene.camera), &mutex);
  tracker.initialize(4, 0.5);
  tracker.addMap(d.map);
  // Pose 0 is the one the first timed image was rendered from, so tracking starts from an exact
  // pose.
  tracker.setMapPose("wall", TaggedId{0, 255}, d.poses[0]);
  std::int64_t frame = 0;
  std::uint64_t tracked = 0;
  for (auto _ : state) {
    // The index is taken before the increment, so image 0 is tracked as frame 1, and id 0 stays
    // with the start pose. When frame is 24 the index wraps to image 0 while the id moves on to
    // 25.
    const std::size_t i = static_cast<std::size_t>(frame % kFrames);
    ++frame;
    if (buildPyramid) {
      const auto pyramid = d.scene.pyramid(d.frames[i]);
      tracker.track({"wall"}, TaggedId{frame, 255}, *pyramid);
    } else {
      tracker.track({"wall"}, TaggedId{frame, 255}, *d.pyramids[i]);
    }
    // The loop never sets the pose again, so a lost map counts against each later frame until the
    // tracker finds it by itself.
    tracked += tracker.results().at("wall").mSuccess ? 1 : 0;
  }
  state.counters["tracked"] = benchmark::Counter(double(tracked) / double(frame));
  state.counters["points"] = benchmark::Counter(double(d.map->mMapPoints.size()));
}

void BM_MapPointTracker(benchmark::State& state) { runTracker(state, false); }
BENCHMARK(BM_MapPointTracker)->Unit(benchmark::kMillisecond);

void BM_MapPointTrackerWithPyramid(benchmark::State& state) { runTracker(state, true); }
BENCHMARK(BM_MapPointTrackerWithPyramid)->Unit(benchmark::kMillisecond);

void BM_SLAMTrackerNodeStep(benchmark::State& state) {
  const Data& d = data();
  ZEBSDK::SLAM::SLAMFrameState frameState;
  frameState.mCamera = std::make_shared<ZEBSDK::CameraModel>(d.scene.camera);
  ZEBSDK::SLAM::registerMap(frameState, d.map);
  ZEBSDK::SLAM::TrackerNode node{ZEBSDK::SLAMNodeParameters{}};
  node.setFrameState(&frameState);
  node.initialize();
  // The node's tracker is fetched after initialize() and given the map and start pose directly, in
  // addition to the map's registration in the frame state.
  node.mapPointTracker()->addMap(d.map);
  node.mapPointTracker()->setMapPose("wall", TaggedId{0, 255}, d.poses[0]);
  std::int64_t frame = 0;
  std::uint64_t tracked = 0;
  for (auto _ : state) {
    const std::size_t i = static_cast<std::size_t>(frame % kFrames);
    ++frame;
    // A fresh input is needed each time because pushFrame is handed it by move.
    ZEBSDK::SLAM::SLAMFrameData input;
    input.mFrameId = TaggedId{frame, 255};
    input.mImagePyramid = d.pyramids[i];
    ZEBSDK::SLAM::pushFrame(frameState, std::move(input));
    node.process();
    tracked += frameState.mTracked.load() ? 1 : 0;
  }
  state.counters["tracked"] = benchmark::Counter(double(tracked) / double(frame));
}
BENCHMARK(BM_SLAMTrackerNodeStep)->Unit(benchmark::kMillisecond);

#if defined(ZEB_WITH_OPENCV)
void BM_OpenCVOrbMatchMap(benchmark::State& state) {
  const Data& d = data();
  // Zero rows, but the width and type are fixed, so that each appended 32-byte descriptor fits as
  // one row.
  cv::Mat mapDescriptors(0, 32, CV_8U);
  for (const auto& [id, observation] : d.map->mObservations)
    if (!observation.mDescriptors.empty())
      mapDescriptors.push_back(
          cv::Mat(1, 32, CV_8U, const_cast<std::uint8_t*>(observation.mDescriptors[0].data()))
              .clone());
  cv::setNumThreads(1);
  cv::Ptr<cv::ORB> orb = cv::ORB::create(1000);
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  std::size_t i = 0;
  std::uint64_t matched = 0, runs = 0;
  for (auto _ : state) {
    const ZEBVision::GrayImage& f = d.frames[i++ % kFrames];
    // Only a header over the frame's own bytes. The row stride is passed because rows may be
    // longer than the width, and the const_cast is needed because cv::Mat takes no const pointer.
    const cv::Mat image(f.height(), f.width(), CV_8U, const_cast<std::uint8_t*>(f.bytes()),
                        static_cast<std::size_t>(f.rowBytes()));
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    orb->detectAndCompute(image, cv::noArray(), keypoints, descriptors);
    std::vector<cv::DMatch> matches;
    // Without cross-check each frame descriptor gets its nearest map descriptor however far away,
    // so the "matches" counter follows the number of descriptors found, not the quality of the
    // matching.
    matcher.match(descriptors, mapDescriptors, matches);
    matched += matches.size();
    ++runs;
  }
  // The thread count is global to the process; a negative value gives OpenCV its default back for
  // later benchmarks.
  cv::setNumThreads(-1);
  state.counters["map descriptors"] = benchmark::Counter(double(mapDescriptors.rows));
  state.counters["matches"] = benchmark::Counter(double(matched) / double(runs));
}
BENCHMARK(BM_OpenCVOrbMatchMap)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
