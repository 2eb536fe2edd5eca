// Adaptive threshold and colour mapping of a camera-sized grey frame, beside
// their OpenCV counterparts (run on one thread, as ours are).

#include <benchmark/benchmark.h>

#include <random>

#include "ZEBVision/Image/AdaptiveThreshold.h"
#include "ZEBVision/Image/ColorMap.h"
#include "ZEBVision/Image/ImageOP.h"

#if defined(ZEB_WITH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace ZEBVision;

// Times box and Gaussian adaptive thresholding, the box filter alone and a colour map on one 640 x
// 480 grey noise frame. Each benchmark makes its input before its loop, so only the image
// operation is timed. The OpenCV half gets the same pixels through noiseMat(), which makes the two
// sets of times comparable.
GrayImage noise(int w, int h) {
  GrayImage image(w, h);
  // The fixed seed yields the same pixels on every call, so runs and libraries see equal input.
  std::mt19937 rng(5);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image(x, y)[0] = static_cast<unsigned char>(rng());
  return image;
}

void BM_AdaptiveThresholdBox(benchmark::State& state) {
  const GrayImage src = noise(640, 480);
  for (auto _ : state) benchmark::DoNotOptimize(adaptiveThreshold(src, 5, 7, FilterType::Box, 0.f));
}
BENCHMARK(BM_AdaptiveThresholdBox);

// The local mean alone, to tell the filter's share from the threshold's.
void BM_BoxFilterMean(benchmark::State& state) {
  const GrayImage src = noise(640, 480);
  for (auto _ : state) benchmark::DoNotOptimize(boxFilter(src, 5));
}
BENCHMARK(BM_BoxFilterMean);

void BM_AdaptiveThresholdGaussian(benchmark::State& state) {
  const GrayImage src = noise(640, 480);
  for (auto _ : state)
    benchmark::DoNotOptimize(adaptiveThreshold(src, 5, 7, FilterType::Gaussian, 1.f));
}
BENCHMARK(BM_AdaptiveThresholdGaussian);

void BM_ApplyColorMapTurbo(benchmark::State& state) {
  const GrayImage src = noise(640, 480);
  // Allocated once outside the loop, so the time holds the mapping and not this allocation.
  RGBImage dst(640, 480);
  const ColorMapType type = ColorMapType::Turbo;
  for (auto _ : state) {
    applyColorMap(src, dst, type);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_ApplyColorMapTurbo);

#if defined(ZEB_WITH_OPENCV)
cv::Mat noiseMat() {
  const GrayImage src = noise(640, 480);
  // The cv::Mat header only borrows src's pixels and takes rows to be packed, 640 bytes apart;
  // clone() copies them, since src is destroyed on return.
  return cv::Mat(480, 640, CV_8UC1, const_cast<unsigned char*>(src.bytes())).clone();
}

void BM_OpenCVAdaptiveThresholdBox(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat src = noiseMat();
  cv::Mat dst;
  for (auto _ : state) {
    // A pixel turns 255 when it exceeds its 5 x 5 mean minus 7: with a mean of 100, from 94
    // upwards.
    cv::adaptiveThreshold(src, dst, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY, 5, 7);
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(BM_OpenCVAdaptiveThresholdBox);

void BM_OpenCVAdaptiveThresholdGaussian(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat src = noiseMat();
  cv::Mat dst;
  for (auto _ : state) {
    cv::adaptiveThreshold(src, dst, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY, 5, 7);
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(BM_OpenCVAdaptiveThresholdGaussian);

void BM_OpenCVApplyColorMapTurbo(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat src = noiseMat();
  cv::Mat dst;
  for (auto _ : state) {
    cv::applyColorMap(src, dst, cv::COLORMAP_TURBO);
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(BM_OpenCVApplyColorMapTurbo);
#endif

}  // namespace
