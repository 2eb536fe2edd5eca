// Relocator, per frame, with a full buffer (150 frames) of one or ten
// tracked targets:
//  - buffer: a frame whose targets moved (thumbnail, comparison, store,
//    oldest dropped);
//  - restorePosition: every target searched, a query close to the buffered
//    views (thumbnail, similarity of every candidate, partial sort); the
//    relocator's tracker knows none of the names, so validation ends at once
//    and the figure is the search itself;
//  - the thumbnail (80x60 level of a 640x480 pyramid halved to 40x30, 3-tap
//    blur) against cv::resize (INTER_AREA) + GaussianBlur (3x3, sigma 0.75)
//    from the same level.

#include <benchmark/benchmark.h>

#include <string>

#include <Eigen/Geometry>

#include "ZEBSDK/ObjectTracker/Detector/Relocator/Relocator.h"
#include "ZEBVision/Image/ImageOP.h"

#if defined(ZEB_WITH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace ZEBSDK;
using ZEBVision::GrayImage;

std::shared_ptr<ZEBVision::GrayImagePyramid> framePyramid(int shift) {
  const GrayImage src =
      ZEBVision::readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/astronaut.jpg", false);
  GrayImage frame(640 + 64, 480);
  ZEBVision::resizeBilinear(src, frame);
  return ZEBVision::makeImagePyramid(frame.subImage(shift, 0, 640, 480).clone(), 4, 0.5);
}

TrackerResultTable results(int targets, double x) {
  TrackerResultTable table;
  for (int t = 0; t < targets; ++t) {
    TrackerResult r;
    r.status = kStatusFound;
    r.pose.translation = Eigen::Vector3d(x, 0.01 * t, 0.4);
    auto points = std::make_shared<TrackedPointTable>();
    for (int k = 0; k < 80; ++k) (*points)[k].states[0] = 4;
    r.points = std::move(points);
    table.emplace("target" + std::to_string(t), r);
  }
  return table;
}

void fill(Relocator& relocator, int targets, std::int64_t& id) {
  relocator.initialize({}, nullptr, 0.5);
  const auto pyramid = framePyramid(0);
  for (std::size_t i = 0; i < Relocator::kMaxFrames; ++i, ++id)
    relocator.buffer(TaggedId{id, 255}, pyramid, results(targets, 0.05 * double(id)));
}

void BM_RelocatorBuffer(benchmark::State& state) {
  const int targets = int(state.range(0));
  Relocator relocator;
  std::int64_t id = 0;
  fill(relocator, targets, id);
  const auto pyramid = framePyramid(8);
  // Two tables whose targets lie 0.05 apart: every frame moved and is stored.
  const TrackerResultTable tables[2] = {results(targets, 0.0), results(targets, 0.05)};
  for (auto _ : state) {
    const bool stored = relocator.buffer(TaggedId{id, 255}, pyramid, tables[id & 1]);
    ++id;
    benchmark::DoNotOptimize(stored);
  }
}
BENCHMARK(BM_RelocatorBuffer)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_RelocatorRestorePosition(benchmark::State& state) {
  const int targets = int(state.range(0));
  Relocator relocator;
  std::int64_t id = 0;
  fill(relocator, targets, id);
  CameraNodeData camera;
  camera.frameId = TaggedId{id + 10, 255};
  camera.pyramid = framePyramid(8);
  std::unordered_set<std::string> names;
  for (int t = 0; t < targets; ++t) names.insert("target" + std::to_string(t));
  for (auto _ : state) {
    const RestoreResult r = relocator.restorePosition(camera, names);
    benchmark::DoNotOptimize(r.frameId);
  }
}
BENCHMARK(BM_RelocatorRestorePosition)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_Thumbnail(benchmark::State& state) {
  Relocator relocator;
  const auto pyramid = framePyramid(0);
  for (auto _ : state) {
    const GrayImage t = relocator.computeThumbnail(*pyramid);
    benchmark::DoNotOptimize(t.data());
  }
}
BENCHMARK(BM_Thumbnail)->Unit(benchmark::kMicrosecond);

#if defined(ZEB_WITH_OPENCV)
void BM_OpenCVThumbnail(benchmark::State& state) {
  const auto pyramid = framePyramid(0);
  const GrayImage& level = pyramid->getImage(3);  // 80 x 60
  const cv::Mat src(level.height(), level.width(), CV_8U, const_cast<std::uint8_t*>(level.bytes()),
                    static_cast<std::size_t>(level.rowBytes()));
  for (auto _ : state) {
    cv::Mat small, blurred;
    cv::resize(src, small, cv::Size(40, 30), 0, 0, cv::INTER_AREA);
    cv::GaussianBlur(small, blurred, cv::Size(3, 3), 0.75);
    benchmark::DoNotOptimize(blurred.data);
  }
}
BENCHMARK(BM_OpenCVThumbnail)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
