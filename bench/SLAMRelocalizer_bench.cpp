// One SLAM relocalisation attempt per 640x480 frame beside OpenCV, on the
// same rendered frames and the same map in the same run. The map holds two
// keyframes of a wall-sized photograph at 0.5 m (up to 500 points each);
// the frames lie on an orbit between them.
//  - BM_RelocalizerAttempt: RelocalizerNode::process on the frame's pyramid
//    (which the pipeline builds anyway): corners and descriptors on two
//    levels, keyframe index query, matching, PnP RANSAC. The corner
//    extractor runs with its default 4 threads; ...OneThread with one.
//  - BM_OpenCVOrbMatchPnP: ORB detectAndCompute (1000 features), BFMatcher
//    (Hamming) against ORB descriptors of the map's observations (computed
//    once at their keyframe pixels) and solvePnPRansac on the matches
//    (300 iterations, 3.5 px, as the relocaliser), on one thread; with
//    OpenCV's default method, and with AP3P samples (...AP3P), which is
//    closer to the relocaliser's P3P samples and much faster.
// Counters give the share of frames with a pose.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "ZEBSDK/SLAM/Relocalizer/RelocalizerNode.h"
#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/SLAMMapBuilder.h"

#if defined(ZEB_WITH_OPENCV)
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace {

using SE3d = ZEBVision::SE3<double>;
using ZEBSDK::TaggedId;
using ZEBSDK::SLAM::RelocalizerNode;
using ZEBSDK::SLAM::SLAMFrameState;

constexpr int kFrames = 16;

struct Data {
  zebtest::PlanarSLAMScene scene = zebtest::makePhotoSLAMScene("camera.png", 0.6);
  std::shared_ptr<ZEBSDK::SLAM::Map> map;
  std::vector<SE3d> poses;
  std::vector<ZEBVision::GrayImage> frames;
  std::vector<std::shared_ptr<ZEBVision::GrayImagePyramid>> pyramids;

  Data() {
    map = zebtest::buildPlanarMap("wall", scene,
                                  {zebtest::lookAt({0.02, -0.03, -0.5}, {0, 0, 0}),
                                   zebtest::lookAt({-0.08, 0.02, -0.48}, {0, 0, 0})});
    for (int i = 0; i < kFrames; ++i) {
      const double a = 2.0 * 3.141592653589793 * i / kFrames;
      poses.push_back(zebtest::lookAt({-0.03 + 0.06 * std::cos(a), 0.04 * std::sin(a), -0.49},
                                      {0.005 * std::sin(a), 0.0, 0.0}));
      frames.push_back(scene.render(poses.back()));
      pyramids.push_back(scene.pyramid(frames.back()));
    }
  }
};

const Data& data() {
  static const Data d;
  return d;
}

void runRelocalizer(benchmark::State& state, std::int32_t threads) {
  const Data& d = data();
  SLAMFrameState frameState;
  frameState.mCamera = std::make_shared<ZEBSDK::CameraModel>(d.scene.camera);
  ZEBSDK::SLAM::registerMap(frameState, d.map);
  for (const auto& [id, keyframe] : d.map->mKeyframes)
    frameState.mKeyframeIndex.addKeyframeToIndex(keyframe);
  RelocalizerNode node("SLAM Relocalizer Node", false, ZEBSDK::SLAMNodeParameters{});
  node.setFrameState(&frameState);
  node.initialize();
  // The first attempt makes the detector; set its threads before timing.
  ZEBSDK::SLAM::pushFrame(frameState, {TaggedId{0, 255}, d.pyramids[0], SE3d()});
  node.process();
  if (node.mCornerDetector) node.mCornerDetector->mExtractor->numThreads = threads;

  std::int64_t frame = 0;
  std::uint64_t found = 0;
  for (auto _ : state) {
    const std::size_t i = static_cast<std::size_t>(frame % kFrames);
    ++frame;
    ZEBSDK::SLAM::pushFrame(frameState, {TaggedId{frame, 255}, d.pyramids[i], SE3d()});
    node.process();
    found += frameState.mRelocalizationResults.count(TaggedId{frame, 255});
  }
  state.counters["found"] = benchmark::Counter(double(found) / double(frame));
  state.counters["points"] = benchmark::Counter(double(d.map->mMapPoints.size()));
}

void BM_RelocalizerAttempt(benchmark::State& state) { runRelocalizer(state, 4); }
BENCHMARK(BM_RelocalizerAttempt)->Unit(benchmark::kMillisecond);

void BM_RelocalizerAttemptOneThread(benchmark::State& state) { runRelocalizer(state, 1); }
BENCHMARK(BM_RelocalizerAttemptOneThread)->Unit(benchmark::kMillisecond);

#if defined(ZEB_WITH_OPENCV)
cv::Mat toMat(const ZEBVision::GrayImage& f) {
  return cv::Mat(f.height(), f.width(), CV_8U, const_cast<std::uint8_t*>(f.bytes()),
                 static_cast<std::size_t>(f.rowBytes()));
}

void runOpenCV(benchmark::State& state, int pnpMethod) {
  const Data& d = data();
  cv::setNumThreads(1);
  cv::Ptr<cv::ORB> orb = cv::ORB::create(1000);

  // ORB descriptors of the map's observations at their keyframe pixels.
  cv::Mat mapDescriptors(0, 32, CV_8U);
  std::vector<cv::Point3f> mapPoints;
  for (const auto& [keyframeId, keyframe] : d.map->mKeyframes) {
    const cv::Mat image = toMat(keyframe.mImagePyramid->getImage(0));
    std::vector<cv::KeyPoint> keypoints;
    std::vector<cv::Point3f> points;
    for (const auto& observationId : d.map->observationsOfKeyframe(keyframeId)) {
      const auto* observation = d.map->findObservation(observationId);
      const auto* point = d.map->findMapPoint(observation->mMapPointId);
      if (point == nullptr) continue;
      cv::KeyPoint k(float(observation->mPixel.x()), float(observation->mPixel.y()), 31.0f);
      k.class_id = static_cast<int>(points.size());
      keypoints.push_back(k);
      points.emplace_back(float(point->mPosition.x()), float(point->mPosition.y()),
                          float(point->mPosition.z()));
    }
    cv::Mat descriptors;
    orb->compute(image, keypoints, descriptors);
    for (std::size_t k = 0; k < keypoints.size(); ++k) {
      mapDescriptors.push_back(descriptors.row(static_cast<int>(k)));
      mapPoints.push_back(points[static_cast<std::size_t>(keypoints[k].class_id)]);
    }
  }
  const cv::Mat K =
      (cv::Mat_<double>(3, 3) << d.scene.camera.focal.x(), 0, d.scene.camera.principalPoint.x(), 0,
       d.scene.camera.focal.y(), d.scene.camera.principalPoint.y(), 0, 0, 1);
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  std::size_t i = 0;
  std::uint64_t found = 0, runs = 0;
  for (auto _ : state) {
    const cv::Mat image = toMat(d.frames[i++ % kFrames]);
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    orb->detectAndCompute(image, cv::noArray(), keypoints, descriptors);
    std::vector<cv::DMatch> matches;
    matcher.match(descriptors, mapDescriptors, matches);
    std::vector<cv::Point3f> objectPoints;
    std::vector<cv::Point2f> imagePoints;
    for (const cv::DMatch& m : matches) {
      if (m.distance > 79) continue;
      objectPoints.push_back(mapPoints[static_cast<std::size_t>(m.trainIdx)]);
      imagePoints.push_back(keypoints[static_cast<std::size_t>(m.queryIdx)].pt);
    }
    cv::Mat rvec, tvec;
    std::vector<int> inliers;
    if (objectPoints.size() >= 40 &&
        cv::solvePnPRansac(objectPoints, imagePoints, K, cv::noArray(), rvec, tvec, false, 300,
                           3.5f, 0.99, inliers, pnpMethod) &&
        inliers.size() > 4)
      ++found;
    ++runs;
  }
  cv::setNumThreads(-1);
  state.counters["map descriptors"] = benchmark::Counter(double(mapDescriptors.rows));
  state.counters["found"] = benchmark::Counter(double(found) / double(runs));
}

void BM_OpenCVOrbMatchPnP(benchmark::State& state) { runOpenCV(state, cv::SOLVEPNP_ITERATIVE); }
BENCHMARK(BM_OpenCVOrbMatchPnP)->Unit(benchmark::kMillisecond);

void BM_OpenCVOrbMatchPnPAP3P(benchmark::State& state) { runOpenCV(state, cv::SOLVEPNP_AP3P); }
BENCHMARK(BM_OpenCVOrbMatchPnPAP3P)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
