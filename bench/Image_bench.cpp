// Per-frame image kernels at camera sizes, each beside its OpenCV counterpart.
// OpenCV runs once with its default thread pool and once on one thread
// (the "/cv_threads:1" rows), since our kernels are single-threaded.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/ImageTestHelpers.h"

#if defined(ZEB_WITH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace ZEBVision;

// Times grey conversion, downscaling, pyramid building, Gaussian blur and integral images on
// random input, then the OpenCV functions for the same jobs when ZEB_WITH_OPENCV is defined. Width
// and height come in as the first two benchmark arguments, and the OpenCV rows add a thread count
// as their last one. Inputs are made before the timed loop. Single-image outputs are kept across
// iterations, so their allocation hardly counts, while the pyramid benchmarks start from an empty
// set of levels each time and include it.
template <typename P>
Image<P> noise(int w, int h) {
  return ZEBVision::test::randomImage<P>(w, h, 7);
}

// Registers one row per image size; range(0) is the width and range(1) the height.
void sizes(benchmark::internal::Benchmark* b) { b->Args({640, 480})->Args({1280, 720}); }

void BM_RGBToGray(benchmark::State& state) {
  const auto src = noise<RGBPixel>(state.range(0), state.range(1));
  GrayImage dst(src.size());
  for (auto _ : state) {
    convertRGBToGray(src, dst);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_RGBToGray)->Apply(sizes);

void BM_RGBAToGray(benchmark::State& state) {
  const auto src = noise<RGBAPixel>(state.range(0), state.range(1));
  GrayImage dst(src.size());
  for (auto _ : state) {
    convertRGBAToGray(src, dst);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_RGBAToGray)->Apply(sizes);

void BM_ResizeHalf(benchmark::State& state) {
  const auto src = noise<GrayPixel>(state.range(0), state.range(1));
  // The destination size is fixed here, before the loop: 640 x 480 gives 320 x 240, and 1280 x 720
  // gives 640 x 360.
  GrayImage dst(ImageSize{src.width() / 2, src.height() / 2});
  for (auto _ : state) {
    resizeHalf(src, dst);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_ResizeHalf)->Apply(sizes);

void BM_ResizeTwoThirds(benchmark::State& state) {
  const auto src = noise<GrayPixel>(state.range(0), state.range(1));
  // Multiplies before dividing, because 66 / 100 alone is 0 in integers. The result is cut down:
  // 640 x 480 gives 422 x 316, and 1280 x 720 gives 844 x 475. BM_CV_ResizeTwoThirdsArea uses the
  // same formula, so both write equally large images.
  GrayImage dst(ImageSize{src.width() * 66 / 100, src.height() * 66 / 100});
  for (auto _ : state) {
    resizeTwoThirds(src, dst);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_ResizeTwoThirds)->Apply(sizes);

void BM_ResizeHalfRGB(benchmark::State& state) {
  const auto src = noise<RGBPixel>(state.range(0), state.range(1));
  RGBImage dst(ImageSize{src.width() / 2, src.height() / 2});
  for (auto _ : state) {
    resizeHalf(src, dst);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_ResizeHalfRGB)->Apply(sizes);

void BM_ResizeTwoThirdsRGB(benchmark::State& state) {
  const auto src = noise<RGBPixel>(state.range(0), state.range(1));
  RGBImage dst(ImageSize{src.width() * 66 / 100, src.height() * 66 / 100});
  for (auto _ : state) {
    resizeTwoThirds(src, dst);
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_ResizeTwoThirdsRGB)->Apply(sizes);

void BM_BuildImagePyramid(benchmark::State& state) {
  const auto src = noise<GrayPixel>(state.range(0), state.range(1));
  for (auto _ : state) {
    // Declared inside the loop so that each iteration builds the pyramid from nothing; creating
    // and freeing the levels is part of the measured time.
    std::vector<GrayImage> levels;
    BuildImagePyramid(src, levels, 4, 0.5);
    benchmark::DoNotOptimize(levels.data());
  }
}
BENCHMARK(BM_BuildImagePyramid)->Apply(sizes);

void BM_Gaussian(benchmark::State& state) {
  const auto src = noise<GrayPixel>(state.range(0), state.range(1));
  GrayImage dst(src.size());
  // Shared by all iterations, so the filter gets the same buffer object on each call instead of a
  // new one.
  ConvolutionBuffers buffers;
  const int size = static_cast<int>(state.range(2));
  const bool fixed = state.range(3) != 0;
  for (auto _ : state) {
    gaussianBlurFilter(src, dst, size, fixed, &buffers, true, 1.0);
    benchmark::DoNotOptimize(dst.data());
  }
}
// The argument lists are multiplied out: three sizes times two values of "fixed" make six rows per
// image size, twelve in all.
BENCHMARK(BM_Gaussian)
    ->ArgNames({"w", "h", "size", "fixed"})
    ->ArgsProduct({{640}, {480}, {3, 5, 7}, {1, 0}})
    ->ArgsProduct({{1280}, {720}, {3, 5, 7}, {1, 0}});

void BM_Integral(benchmark::State& state) {
  const auto src = noise<GrayPixel>(state.range(0), state.range(1));
  IntegralImage sum(src.size());
  for (auto _ : state) {
    // The second corner is the last pixel itself, hence the - 1 on both sides; the sum image has
    // the size of the source.
    src.integral(ImagePoint{0, 0}, ImagePoint{src.width() - 1, src.height() - 1}, sum);
    benchmark::DoNotOptimize(sum.data());
  }
}
BENCHMARK(BM_Integral)->Apply(sizes);

#if defined(ZEB_WITH_OPENCV)

// Two thread settings times two image sizes give four rows. -1 asks OpenCV for its default number
// of threads.
void cvSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "cv_threads"});
  for (int threads : {-1, 1}) b->Args({640, 480, threads})->Args({1280, 720, threads});
}

// cv::Mat takes rows before columns, so the height goes first. The upper bound of cv::randu is
// exclusive, so 256 yields byte values from 0 to 255.
cv::Mat cvNoise(int w, int h, int type) {
  cv::Mat m(h, w, type);
  cv::randu(m, 0, 256);
  return m;
}

// Holds OpenCV's thread count for one benchmark. The setting is global to the process, so the
// destructor puts the default back, or a one-thread row would slow the rows after it. It has to be
// a named local: a temporary would be destroyed before the loop starts.
struct CvThreads {
  explicit CvThreads(int n) { cv::setNumThreads(n); }
  ~CvThreads() { cv::setNumThreads(-1); }
};

void BM_CV_RGBToGray(benchmark::State& state) {
  CvThreads threads(static_cast<int>(state.range(2)));
  const cv::Mat src = cvNoise(state.range(0), state.range(1), CV_8UC3);
  // Left empty on purpose: OpenCV allocates it in the first call and reuses the memory while size
  // and type stay the same.
  cv::Mat dst;
  for (auto _ : state) {
    cv::cvtColor(src, dst, cv::COLOR_RGB2GRAY);
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(BM_CV_RGBToGray)->Apply(cvSizes);

void BM_CV_RGBAToGray(benchmark::State& state) {
  CvThreads threads(static_cast<int>(state.range(2)));
  const cv::Mat src = cvNoise(state.range(0), state.range(1), CV_8UC4);
  cv::Mat dst;
  for (auto _ : state) {
    cv::cvtColor(src, dst, cv::COLOR_RGBA2GRAY);
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(BM_CV_RGBAToGray)->Apply(cvSizes);

void BM_CV_ResizeHalfArea(benchmark::State& state) {
  CvThreads threads(static_cast<int>(state.range(2)));
  const cv::Mat src = cvNoise(state.range(0), state.range(1), CV_8UC1);
  cv::Mat dst;
  for (auto _ : state) {
    // The zeros are the scale factors, which OpenCV derives from the given size.
    cv::resize(src, dst, cv::Size(src.cols / 2, src.rows / 2), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(BM_CV_ResizeHalfArea)->Apply(cvSizes);

void BM_CV_PyrDown(benchmark::State& state) {
  CvThreads threads(static_cast<int>(state.range(2)));
  const cv::Mat src = cvNoise(state.range(0), state.range(1), CV_8UC1);
  cv::Mat dst;
  for (auto _ : state) {
    // Smooths with a 5 x 5 Gaussian kernel before dropping every other row and column, so it does
    // more work per output pixel than the area mean of BM_CV_ResizeHalfArea.
    cv::pyrDown(src, dst);
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(BM_CV_PyrDown)->Apply(cvSizes);

void BM_CV_ResizeTwoThirdsArea(benchmark::State& state) {
  CvThreads threads(static_cast<int>(state.range(2)));
  const cv::Mat src = cvNoise(state.range(0), state.range(1), CV_8UC1);
  cv::Mat dst;
  for (auto _ : state) {
    cv::resize(src, dst, cv::Size(src.cols * 66 / 100, src.rows * 66 / 100), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(BM_CV_ResizeTwoThirdsArea)->Apply(cvSizes);

void BM_CV_ResizeHalfAreaRGB(benchmark::State& state) {
  CvThreads threads(static_cast<int>(state.range(2)));
  const cv::Mat src = cvNoise(state.range(0), state.range(1), CV_8UC3);
  cv::Mat dst;
  for (auto _ : state) {
    cv::resize(src, dst, cv::Size(src.cols / 2, src.rows / 2), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(BM_CV_ResizeHalfAreaRGB)->Apply(cvSizes);

void BM_CV_ResizeTwoThirdsAreaRGB(benchmark::State& state) {
  CvThreads threads(static_cast<int>(state.range(2)));
  const cv::Mat src = cvNoise(state.range(0), state.range(1), CV_8UC3);
  cv::Mat dst;
  for (auto _ : state) {
    cv::resize(src, dst, cv::Size(src.cols * 66 / 100, src.rows * 66 / 100), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(BM_CV_ResizeTwoThirdsAreaRGB)->Apply(cvSizes);

// Four levels by repeated INTER_AREA halving, and by pyrDown.
void BM_CV_PyramidArea(benchmark::State& state) {
  CvThreads threads(static_cast<int>(state.range(2)));
  const cv::Mat src = cvNoise(state.range(0), state.range(1), CV_8UC1);
  for (auto _ : state) {
    std::vector<cv::Mat> levels(4);
    // Shares the pixels of src without copying, so only the three smaller levels cost time: 640 x
    // 480 goes to 320 x 240, 160 x 120 and 80 x 60.
    levels[0] = src;
    for (int i = 1; i < 4; ++i)
      cv::resize(levels[i - 1], levels[i], cv::Size(levels[i - 1].cols / 2, levels[i - 1].rows / 2),
                 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(levels.data());
  }
}
BENCHMARK(BM_CV_PyramidArea)->Apply(cvSizes);

void BM_CV_BuildPyramid(benchmark::State& state) {
  CvThreads threads(static_cast<int>(state.range(2)));
  const cv::Mat src = cvNoise(state.range(0), state.range(1), CV_8UC1);
  for (auto _ : state) {
    std::vector<cv::Mat> levels;
    // The 3 is the index of the last level, not a count: with level 0 this makes four images, as
    // in BM_CV_PyramidArea.
    cv::buildPyramid(src, levels, 3);
    benchmark::DoNotOptimize(levels.data());
  }
}
BENCHMARK(BM_CV_BuildPyramid)->Apply(cvSizes);

void BM_CV_Gaussian(benchmark::State& state) {
  // The thread count is argument 3 here, since argument 2 holds the kernel size.
  CvThreads threads(static_cast<int>(state.range(3)));
  const cv::Mat src = cvNoise(state.range(0), state.range(1), CV_8UC1);
  cv::Mat dst;
  const int size = static_cast<int>(state.range(2));
  for (auto _ : state) {
    // The sigma of 1.0 applies to both axes, because an omitted sigmaY takes the value of sigmaX.
    // Kernel sizes must be odd.
    cv::GaussianBlur(src, dst, cv::Size(size, size), 1.0);
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(BM_CV_Gaussian)
    ->ArgNames({"w", "h", "size", "cv_threads"})
    ->ArgsProduct({{640}, {480}, {3, 5, 7}, {-1, 1}})
    ->ArgsProduct({{1280}, {720}, {3, 5, 7}, {-1, 1}});

void BM_CV_Integral(benchmark::State& state) {
  CvThreads threads(static_cast<int>(state.range(2)));
  const cv::Mat src = cvNoise(state.range(0), state.range(1), CV_8UC1);
  cv::Mat sum;
  for (auto _ : state) {
    // Unlike our version, cv::integral adds a leading row and column of zeros, so a 640 x 480
    // source gives 641 x 481 sums.
    cv::integral(src, sum, CV_64F);
    benchmark::DoNotOptimize(sum.data);
  }
}
BENCHMARK(BM_CV_Integral)->Apply(cvSizes);

void BM_CV_Integral32(benchmark::State& state) {
  CvThreads threads(static_cast<int>(state.range(2)));
  const cv::Mat src = cvNoise(state.range(0), state.range(1), CV_8UC1);
  cv::Mat sum;
  for (auto _ : state) {
    // 32 bits are enough at these sizes: 1280 * 720 * 255 = 235008000, well below the limit of
    // 2147483647.
    cv::integral(src, sum, CV_32S);
    benchmark::DoNotOptimize(sum.data);
  }
}
BENCHMARK(BM_CV_Integral32)->Apply(cvSizes);

#endif

}  // namespace
