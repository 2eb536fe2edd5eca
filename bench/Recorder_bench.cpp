// The image-sequence recorder at 1280 x 720: the cost of writing one frame
// (JPEG quality 80, or grey PGM) and a whole recording through the writer
// thread. A recording keeps up with a 30 fps camera while it writes at least
// 30 frames per second of real time ("items_per_second"); the CPU column of a
// recording (all threads of the process) divided by 30 is its CPU time per
// frame.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "ZEBVision/Image/ImageOP.h"
#include "recording/ImageSequenceRecorder.h"

namespace {

namespace fs = std::filesystem;
using namespace ZEBVision;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// A camera-like frame: the test photograph scaled to 1280 x 720, so the JPEG
// encoder sees real detail (noise or flat colour would skew its cost).
RGBImage cameraFrame() {
  const RGBImage photo = loadRGBImage(ZEB_BENCH_DATA_DIR "/images/astronaut.jpg", false);
  RGBImage frame(kWidth, kHeight);
  if (photo.empty()) return frame;
  resizeBilinear(photo, frame);
  return frame;
}

fs::path benchFolder() {
  const fs::path folder = fs::temp_directory_path() / "zeb_recorder_bench";
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

void BM_WriteOneFrame(benchmark::State& state) {
  const bool grey = state.range(0) != 0;
  const RGBImage frame = cameraFrame();
  const fs::path folder = benchFolder();
  const fs::path path = folder / (grey ? "000000.pgm" : "000000.jpg");
  for (auto _ : state) {
    const bool ok = grey ? saveImageFile(rgbToGray(frame), path, false, 80)
                         : saveImageFile(frame, path, false, 80);
    benchmark::DoNotOptimize(ok);
  }
  state.counters["file_kB"] = static_cast<double>(fs::file_size(path)) / 1024.0;
  fs::remove_all(folder);
}
BENCHMARK(BM_WriteOneFrame)->Arg(0)->Arg(1)->ArgName("grey")->Unit(benchmark::kMillisecond);

// Pushes a second of frames as fast as the caller can and stops, which waits
// until every file is written.
void BM_RecordOneSecond(benchmark::State& state) {
  constexpr int kFrames = 30;
  const bool grey = state.range(0) != 0;
  const RGBImage frame = cameraFrame();
  const fs::path folder = benchFolder();
  ZEBSDK::RecorderCamera camera(kWidth, kHeight, 900, 900, 640, 360, 0, 0, 0, 0, 0);
  ZEBSDK::ImageSequenceRecorder recorder;
  recorder.settings.outputFolderPath = folder;
  recorder.settings.threadedMode = true;
  recorder.settings.saveGrayImage = grey;
  for (auto _ : state) {
    if (!recorder.initialize(camera)) {
      state.SkipWithError("recording not opened");
      break;
    }
    for (int i = 0; i < kFrames; ++i) recorder.pushFrame(frame, 0.0);
    recorder.stop();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  fs::remove_all(folder);
}
BENCHMARK(BM_RecordOneSecond)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("grey")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
