// Conversion of captured camera frames to RGB at 1280x720, per frame, on the
// capture thread's path: YUYV by the integer formula, MJPEG (4:2:2, quality
// 85, as webcams send it) by libjpeg-turbo with the fast inverse DCT.

#include <benchmark/benchmark.h>

#include <turbojpeg.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "capture/FrameConversion.h"

#if defined(ZEB_WITH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

std::vector<unsigned char> yuyvFrame() {
  std::vector<unsigned char> frame(static_cast<std::size_t>(kWidth) * kHeight * 2);
  std::mt19937 rng(3);
  for (auto& b : frame) b = static_cast<unsigned char>(rng());
  return frame;
}

// The test photograph tiled over a 1280x720 frame and compressed as a camera would.
std::vector<unsigned char> mjpegFrame() {
  std::ifstream in(std::string(ZEB_TEST_DATA_DIR) + "/images/astronaut.jpg", std::ios::binary);
  std::vector<unsigned char> photo((std::istreambuf_iterator<char>(in)), {});
  tjhandle handle = tjInitDecompress();
  int w = 0, h = 0, subsampling = 0;
  tjDecompressHeader2(handle, photo.data(), photo.size(), &w, &h, &subsampling);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  tjDecompress2(handle, photo.data(), photo.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
  tjDestroy(handle);

  std::vector<unsigned char> frame(static_cast<std::size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const unsigned char* src = &rgb[(static_cast<std::size_t>(y % h) * w + x % w) * 3];
      std::copy(src, src + 3, &frame[(static_cast<std::size_t>(y) * kWidth + x) * 3]);
    }
  }
  tjhandle encoder = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjCompress2(encoder, frame.data(), kWidth, 0, kHeight, TJPF_RGB, &jpeg, &size, TJSAMP_422, 85,
              TJFLAG_FASTDCT);
  std::vector<unsigned char> out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(encoder);
  return out;
}

void BM_YUYVToRGB(benchmark::State& state) {
  const auto yuyv = yuyvFrame();
  std::vector<unsigned char> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
  for (auto _ : state) {
    YUYV2RGB(yuyv.data(), rgb.data(), static_cast<std::uint32_t>(yuyv.size()));
    benchmark::DoNotOptimize(rgb.data());
  }
}
BENCHMARK(BM_YUYVToRGB)->Unit(benchmark::kMillisecond);

void BM_MJPEGToRGB(benchmark::State& state) {
  const auto jpeg = mjpegFrame();
  std::vector<unsigned char> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
  MJPEGHelper helper;
  for (auto _ : state) {
    if (!helper.decompressFrame(jpeg.data(), jpeg.size(), rgb.data(), kWidth, kHeight)) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(rgb.data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_MJPEGToRGB)->Unit(benchmark::kMillisecond);

#if defined(ZEB_WITH_OPENCV)
// OpenCV's YUYV conversion (BT.601 with other factors), on one thread.
void BM_YUYVToRGB_OpenCV(benchmark::State& state) {
  const auto yuyv = yuyvFrame();
  cv::setNumThreads(1);
  cv::Mat src(kHeight, kWidth, CV_8UC2, const_cast<unsigned char*>(yuyv.data()));
  cv::Mat dst(kHeight, kWidth, CV_8UC3);
  for (auto _ : state) {
    cv::cvtColor(src, dst, cv::COLOR_YUV2RGB_YUYV);
    benchmark::DoNotOptimize(dst.data);
  }
  cv::setNumThreads(-1);
}
BENCHMARK(BM_YUYVToRGB_OpenCV)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
