// Conversion of captured camera frames to RGB at 1280x720, per frame, on the
// capture thread's path: YUYV by the integer formula, MJPEG (4:2:2, quality
// 85, as webcams send it) by libjpeg-turbo with the fast inverse DCT.
//
// A recorded folder played back to back (BM_FileSequence): the caller's time
// per frame of 1280x960 PNG and JPEG files, the test photograph tiled, while
// the caller spends 2 ms on each frame as tracking would.

#include <benchmark/benchmark.h>

#include <stb_image_write.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/FileSequenceLoader.h"
#include "capture/FrameConversion.h"

#if defined(ZEB_WITH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// The test photograph tiled over a width x height RGB frame.
std::vector<unsigned char> tiledPhoto(int width, int height) {
  std::ifstream in(std::string(ZEB_TEST_DATA_DIR) + "/images/astronaut.jpg", std::ios::binary);
  std::vector<unsigned char> photo((std::istreambuf_iterator<char>(in)), {});
  tjhandle handle = tjInitDecompress();
  int w = 0, h = 0, subsampling = 0;
  tjDecompressHeader2(handle, photo.data(), photo.size(), &w, &h, &subsampling);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  tjDecompress2(handle, photo.data(), photo.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
  tjDestroy(handle);
  std::vector<unsigned char> frame(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned char* src = &rgb[(static_cast<std::size_t>(y % h) * w + x % w) * 3];
      std::copy(src, src + 3, &frame[(static_cast<std::size_t>(y) * width + x) * 3]);
    }
  }
  return frame;
}

std::vector<unsigned char> yuyvFrame() {
  std::vector<unsigned char> frame(static_cast<std::size_t>(kWidth) * kHeight * 2);
  std::mt19937 rng(3);
  for (auto& b : frame) b = static_cast<unsigned char>(rng());
  return frame;
}

// The test photograph tiled over a 1280x720 frame and compressed as a camera would.
std::vector<unsigned char> mjpegFrame() {
  const std::vector<unsigned char> frame = tiledPhoto(kWidth, kHeight);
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

// Arg 0: PNG files, 1: JPEG files (quality 90). Eight frames, each shifted
// so that no two files are alike, played in a loop.
void BM_FileSequence(benchmark::State& state) {
  constexpr int kFileWidth = 1280, kFileHeight = 960, kFiles = 8;
  const bool jpeg = state.range(0) == 1;
  std::string folder = (std::filesystem::temp_directory_path() / "zeb_sequence_XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path dir = folder;
  const std::vector<unsigned char> frame = tiledPhoto(kFileWidth + kFiles, kFileHeight);
  for (int i = 0; i < kFiles; ++i) {
    std::vector<unsigned char> packed(std::size_t{3} * kFileWidth * kFileHeight);
    for (int y = 0; y < kFileHeight; ++y)
      std::copy_n(&frame[(static_cast<std::size_t>(y) * (kFileWidth + kFiles) + i) * 3],
                  3 * kFileWidth, &packed[static_cast<std::size_t>(y) * kFileWidth * 3]);
    const std::string name = (dir / ("frame" + std::to_string(i))).string();
    const int written = jpeg ? stbi_write_jpg((name + ".jpg").c_str(), kFileWidth, kFileHeight, 3,
                                              packed.data(), 90)
                             : stbi_write_png((name + ".png").c_str(), kFileWidth, kFileHeight, 3,
                                              packed.data(), 3 * kFileWidth);
    if (written == 0) state.SkipWithError("could not write the frames");
  }
  {
    QUORVIX::TOOLS::FileSequenceLoader loader(nullptr);
    if (!loader.initialize(dir.string(), true)) state.SkipWithError("no frames");
    for (auto _ : state) {
      const ZEBVision::RGBImage image = loader.getNextImage();
      if (image.width() != kFileWidth) {
        state.SkipWithError("a frame did not decode");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FileSequence)
    ->ArgName("jpeg")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
