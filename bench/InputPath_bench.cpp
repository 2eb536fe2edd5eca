// The RGBA input path of `process` beside OpenCV (one thread): alpha dropped
// (RGBA to RGB) at camera sizes, and the bilinear resize of an RGB or RGBA
// frame given at another size than the calibration's.

#include <benchmark/benchmark.h>

#include <random>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/ImageTestHelpers.h"

#if defined(ZEB_WITH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace ZEBVision;

// Times dropping the alpha channel and bilinear resizing of RGB and RGBA frames, with OpenCV rows
// for the alpha drop and the RGB resize when ZEB_WITH_OPENCV is defined. Both sides take their
// input from noisyImage with one fixed seed, so they process the same pixels. Sources are made
// before the timed loop and outputs are reused across iterations.
template <typename P>
Image<P> noisyImage(int w, int h) {
  return ZEBVision::test::randomImage<P>(w, h, 11);
}

void frameSizes(benchmark::internal::Benchmark* b) { b->Args({640, 480})->Args({1280, 720}); }
// Given size, then calibrated size.
void resizeSizes(benchmark::internal::Benchmark* b) {
  // Two reductions and one enlargement. The axes may scale differently: 1280 x 720 to 640 x 480
  // divides the width by 2 but the height by 1.5.
  b->Args({1280, 720, 640, 480})->Args({1920, 1080, 1280, 720})->Args({640, 480, 1280, 720});
}

void BM_RGBAToRGB(benchmark::State& state) {
  const auto src = noisyImage<RGBAPixel>(int(state.range(0)), int(state.range(1)));
  RGBImage dst(src.size());
  for (auto _ : state) {
    ZEBVision::rgbaToRGB(src, dst);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_RGBAToRGB)->Apply(frameSizes)->Unit(benchmark::kMicrosecond);

// Common body of the two resize benchmarks; the wrappers below fix the pixel type. Arguments 2 and
// 3 size the destination.
template <typename P>
void resizeBilinearOf(benchmark::State& state) {
  const auto src = noisyImage<P>(int(state.range(0)), int(state.range(1)));
  Image<P> dst(int(state.range(2)), int(state.range(3)));
  for (auto _ : state) {
    resizeBilinear(src, dst);
    benchmark::DoNotOptimize(dst.data());
  }
}

void BM_ResizeBilinearRGB(benchmark::State& state) { resizeBilinearOf<RGBPixel>(state); }
BENCHMARK(BM_ResizeBilinearRGB)->Apply(resizeSizes)->Unit(benchmark::kMicrosecond);

// RGBA frames of another size are scaled before alpha is dropped.
void BM_ResizeBilinearRGBA(benchmark::State& state) { resizeBilinearOf<RGBAPixel>(state); }
BENCHMARK(BM_ResizeBilinearRGBA)->Apply(resizeSizes)->Unit(benchmark::kMicrosecond);

#if defined(ZEB_WITH_OPENCV)
// The cv::Mat constructor only wraps the memory of img, which is freed on return, so clone() is
// needed to give the result its own pixels.
template <typename P>
cv::Mat noisyMat(int w, int h) {
  const auto img = noisyImage<P>(w, h);
  return cv::Mat(h, w, CV_8UC(P::kChannels), const_cast<unsigned char*>(img.bytes())).clone();
}

void BM_CV_RGBAToRGB(benchmark::State& state) {
  // Applies to the whole process, so it is set before the loop.
  cv::setNumThreads(1);
  const cv::Mat src = noisyMat<RGBAPixel>(int(state.range(0)), int(state.range(1)));
  cv::Mat dst;
  for (auto _ : state) {
    cv::cvtColor(src, dst, cv::COLOR_RGBA2RGB);
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(BM_CV_RGBAToRGB)->Apply(frameSizes)->Unit(benchmark::kMicrosecond);

void BM_CV_ResizeBilinearRGB(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat src = noisyMat<RGBPixel>(int(state.range(0)), int(state.range(1)));
  cv::Mat dst;
  // cv::Size takes the width first, unlike the cv::Mat constructor in noisyMat, which takes rows
  // first.
  const cv::Size size(int(state.range(2)), int(state.range(3)));
  for (auto _ : state) {
    cv::resize(src, dst, size, 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(BM_CV_ResizeBilinearRGB)->Apply(resizeSizes)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
