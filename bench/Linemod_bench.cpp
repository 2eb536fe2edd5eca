// The template detector's per-image work at camera sizes: Sobel derivatives,
// the grey per-image processing of a gradient pyramid level (quantised
// orientations), and the linear memories of the default cell sizes per
// frame; the first two beside their OpenCV counterparts (cv::Sobel to float,
// and the quantised orientations of cv::linemod::ColorGradient). OpenCV runs
// with its default thread pool and on one thread ("/cv_threads:1").
// The image is a photograph scaled to the size, so that gradients and
// orientations are those of a real scene.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

#include "ZEBVision/Detection/Linemod/ColorGradientPyramid.h"
#include "ZEBVision/Detection/LinemodDetector.h"
#include "ZEBVision/Image/ImageOP.h"

#if defined(ZEB_WITH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#if defined(ZEB_WITH_OPENCV_RGBD)
#include <opencv2/rgbd/linemod.hpp>
#endif
#endif

namespace {

using namespace ZEBVision;
using namespace ZEBVision::Linemod;

GrayImage photograph(int w, int h) {
  const RGBImage colour = loadRGBImage(
      (std::filesystem::path(ZEB_TEST_DATA_DIR) / "images" / "rocket.jpg").string(), false);
  GrayImage grey = rgbToGray(colour);
  GrayImage scaled(ImageSize{w, h});
  resizeBilinear(grey, scaled);
  return scaled;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h"})->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
}

void BM_ApplySobel(benchmark::State& state) {
  const GrayImage image = photograph(state.range(0), state.range(1));
  DerivativePair d;
  SobelScratch scratch;
  for (auto _ : state) {
    applySobel(image, d, 0, scratch, true);
    benchmark::DoNotOptimize(d[1].data());
  }
}
BENCHMARK(BM_ApplySobel)->Apply(sizes);

// The detection set: kernel 7, weak threshold 40, one Sobel task.
void BM_QuantizedOrientations(benchmark::State& state) {
  const GrayImage image = photograph(state.range(0), state.range(1));
  ColorGradientPyramid pyramid{LinemodParameter().test};
  for (auto _ : state) {
    pyramid.quantizedOrientations(image);
    benchmark::DoNotOptimize(pyramid.quantizedAngle.data());
  }
}
BENCHMARK(BM_QuantizedOrientations)->Apply(sizes);

// Both levels with the default cell sizes as matching prepares them: per
// level the first T on the calling thread, each further T on a task (or all
// on the calling thread, "tasks:0"). "kept:1" keeps the map from frame to
// frame, whose buffers are then written over instead of allocated: some
// 26 MB per 1280 x 720 frame, which otherwise come back as fresh pages.
void BM_LinearMemoriesPerFrame(benchmark::State& state) {
  const GrayImage image = photograph(state.range(0), state.range(1));
  const LinemodParameter parameter;
  const LinemodDetector detector(parameter);
  ColorGradientPyramid pyramid(parameter.test);
  pyramid.image = image.clone();
  pyramid.quantizedOrientations(pyramid.image);
  std::vector<GrayImage> levels{pyramid.quantizedAngle};
  pyramid.pyrDown();
  levels.push_back(pyramid.quantizedAngle);
  const bool parallel = state.range(2) != 0;
  const bool kept = state.range(3) != 0;
  LinearMemoryMap keptMemories;
  for (auto _ : state) {
    LinearMemoryMap frameMemories;
    LinearMemoryMap& memories = kept ? keptMemories : frameMemories;
    for (unsigned level = 0; level < levels.size(); ++level) {
      std::mutex mutex;
      const std::vector<int>& cells = parameter.pyramidLevels[level];
      std::vector<std::future<void>> tasks;
      for (std::size_t k = 1; k < cells.size(); ++k)
        tasks.push_back(
            std::async(parallel ? std::launch::async : std::launch::deferred, [&, k, level] {
              detector.computeLinearMemories(cells[k], level, levels[level], mutex, memories);
            }));
      detector.computeLinearMemories(cells[0], level, levels[level], mutex, memories);
      for (auto& task : tasks) task.get();
    }
    benchmark::DoNotOptimize(memories.size());
  }
}
BENCHMARK(BM_LinearMemoriesPerFrame)
    ->ArgNames({"w", "h", "tasks", "kept"})
    ->ArgsProduct({{640}, {480}, {1, 0}, {0, 1}})
    ->ArgsProduct({{1280}, {720}, {1, 0}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

#if defined(ZEB_WITH_OPENCV)

void cvSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "cv_threads"})->Unit(benchmark::kMicrosecond);
  for (int threads : {-1, 1}) b->Args({640, 480, threads})->Args({1280, 720, threads});
}

struct CvThreads {
  explicit CvThreads(int n) { cv::setNumThreads(n); }
  ~CvThreads() { cv::setNumThreads(-1); }
};

cv::Mat asMat(const GrayImage& image) {
  return cv::Mat(image.height(), image.width(), CV_8UC1, const_cast<unsigned char*>(image.bytes()),
                 static_cast<std::size_t>(image.rowBytes()));
}

void BM_CV_Sobel(benchmark::State& state) {
  CvThreads threads(static_cast<int>(state.range(2)));
  const GrayImage image = photograph(state.range(0), state.range(1));
  const cv::Mat src = asMat(image);
  cv::Mat dx, dy;
  for (auto _ : state) {
    cv::Sobel(src, dx, CV_32F, 1, 0, 3);
    cv::Sobel(src, dy, CV_32F, 0, 1, 3);
    benchmark::DoNotOptimize(dy.data);
  }
}
BENCHMARK(BM_CV_Sobel)->Apply(cvSizes);

#if defined(ZEB_WITH_OPENCV_RGBD)
// OpenCV's gradient modality computes the quantised orientations when its
// pyramid is made; quantize() hands them out.
void BM_CV_ColorGradientQuantizedOrientations(benchmark::State& state) {
  CvThreads threads(static_cast<int>(state.range(2)));
  const GrayImage image = photograph(state.range(0), state.range(1));
  const cv::Mat src = asMat(image);
  const cv::Ptr<cv::linemod::ColorGradient> modality =
      cv::linemod::ColorGradient::create(40.0f, 63, 55.0f);
  cv::Mat quantized;
  for (auto _ : state) {
    const cv::Ptr<cv::linemod::QuantizedPyramid> pyramid = modality->process(src);
    pyramid->quantize(quantized);
    benchmark::DoNotOptimize(quantized.data);
  }
}
BENCHMARK(BM_CV_ColorGradientQuantizedOrientations)->Apply(cvSizes);
#endif

#endif

}  // namespace
