// Per-frame cost of QUORVIX::TrackingFramework::process as users call it:
// rendered sequences at 640x480 and 1280x720 (the same field of view),
// detection, tracking and smoothing with the library's defaults (detection
// on its own thread).
//  - BM_ProcessImageTarget: the test scene's image target over an orbit;
//  - BM_ProcessImageTargetScaledRGBA: the same at 640x480, handed in as RGBA
//    frames of 1280x960, which the library scales;
//  - BM_ProcessQRCode: a 0.10 m QR code (tests/data/qrcode "qr01") turning
//    and tilting at 0.4 m in front of a photograph;
//  - BM_ProcessFileSequence: the image target's path played from JPEG or PNG
//    files by the file-sequence source, back to back and at 30 frames/s;
//  - BM_ProcessMapTarget: a map target recorded from the image target on the
//    first tracked frame, then followed over the orbit (image target, SLAM
//    tracker and mapper at once); 640x480 only, the one size map targets take.
// Frames go forward and back over the path, so that every step is small.
// Before timing, the first frame is held until the target is tracked.
// Counters: the share of timed frames with the target found.
// Pose smoothing alone: BM_PoseSmoother. There is no OpenCV counterpart.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "QUORVIX.h"
#include "ZEBSDK/ObjectTracker/Framework/PoseSmoother.h"
#include "ZEBVision/Image/ImageOP.h"
#include "targets/ImageTargetFiles.h"
#include "tests/support/QRCodeTargets.h"
#include "tests/support/TargetScene.h"

namespace {

constexpr int kPathFrames = 60;

QUORVIX::Image<3> greyToRGB(const ZEBVision::GrayImage& grey) {
  QUORVIX::Image<3> image;
  image.width = grey.width();
  image.height = grey.height();
  image.stride = 3 * grey.width();
  image.data.resize(std::size_t(3 * grey.width() * grey.height()));
  for (std::size_t i = 0; i < std::size_t(grey.width() * grey.height()); ++i)
    std::fill_n(image.data.begin() + std::ptrdiff_t(3 * i), 3, grey.bytes()[i]);
  return image;
}

// 640 or 1280 pixels wide at the 640x480 camera's horizontal field of view.
QUORVIX::CameraCalibration calibrationOfWidth(int width) {
  QUORVIX::CameraCalibration k;
  const double s = width / 640.0;
  k.width = width;
  k.height = width == 640 ? 480 : 720;
  k.fx = k.fy = 600.0 * s;
  k.cx = 0.5 * k.width;
  k.cy = 0.5 * k.height;
  return k;
}

ZEBVision::CameraRadTan cameraOfWidth(int width) {
  const QUORVIX::CameraCalibration k = calibrationOfWidth(width);
  return ZEBVision::CameraRadTan(k.width, k.height, k.fx, k.fy, k.cx, k.cy, 0, 0, 0, 0, 0);
}

// A folder of this process's own, removed at exit.
struct BenchFolder {
  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("zeb_framework_bench_" + std::to_string(::getpid()));
  BenchFolder() {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "targets");
    std::filesystem::create_directories(root / "maps");
  }
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

struct SceneData {
  zebtest::TargetScene scene = zebtest::makeTargetScene(true);
  BenchFolder folder;
  std::map<int, std::vector<QUORVIX::Image<3>>> frames;  // by width
  SceneData() { ZEBSDK::saveImageTargetFiles(folder.root / "targets", scene.target); }
  const std::vector<QUORVIX::Image<3>>& at(int width) {
    auto& f = frames[width];
    if (f.empty()) {
      const zebtest::SceneRays rays = zebtest::makeSceneRays(cameraOfWidth(width), false, true);
      for (const auto& pose : zebtest::orbitPath(kPathFrames))
        f.push_back(greyToRGB(zebtest::renderScene(rays, pose, scene.scene).image));
    }
    return f;
  }
};

SceneData& sceneData() {
  static SceneData d;
  return d;
}

struct QRData {
  std::map<int, std::vector<QUORVIX::Image<3>>> frames;
  const std::vector<QUORVIX::Image<3>>& at(int width) {
    auto& f = frames[width];
    if (f.empty()) {
      const ZEBVision::CameraRadTan camera = cameraOfWidth(width);
      const auto background = zebtest::fitBackground(
          ZEBVision::readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/rocket.jpg", false),
          camera.width, camera.height);
      const auto picture = zebtest::qrCardPicture(zebtest::qrFixtureAsciiBits("qr01"));
      constexpr double kPi = 3.14159265358979323846, kWidth = 0.10;
      for (int i = 0; i < kPathFrames; ++i) {
        const double s = double(i) / kPathFrames;
        ZEBVision::SE3d pose =
            zebtest::qrViewPose(0.4, 0.5 * kPi * s, 20.0 * kPi / 180.0 * std::sin(2 * kPi * s), s);
        pose.translation /= kWidth;  // the card is rendered in code widths
        f.push_back(greyToRGB(zebtest::renderTargetView(camera, pose, picture, background)));
      }
    }
    return f;
  }
};

// Frame k of a walk forward and back over n frames.
std::size_t pingPong(std::int64_t k, std::size_t n) {
  const std::size_t period = 2 * n - 2, i = std::size_t(k) % period;
  return i < n ? i : period - i;
}

bool found(QUORVIX::TrackingFramework& framework, const std::string& target) {
  const auto results = framework.getTrackingResult();
  const auto it = results.find(target);
  return it != results.end() && it->second.status == 1;
}

// Sets up a framework for the target named `target` in `dataPath` (with a
// map name, also recording that map into `mapsPath`, and following the map),
// holds the first frame until the followed target is tracked (detection runs
// on its own thread), then times process() over the path. `step(framework,
// k)` runs frame k of the path; `fps`, when not 0, paces the timed frames as
// a camera would (the waits are not timed).
template <typename Step>
void runFrames(benchmark::State& state, int width, const std::string& dataPath,
               const std::string& target, const Step& step, const std::string& mapName = {},
               const std::string& mapsPath = {}, int fps = 0) {
  QUORVIX::TrackingFramework framework;
  if (!framework.setCameraCalibration(calibrationOfWidth(width)) ||
      !framework.setTargetDataPath(dataPath) || !framework.setTargetNames({target}) ||
      (!mapName.empty() && !framework.enableMapTargetGeneration(true, mapName, mapsPath)) ||
      !framework.initialize()) {
    state.SkipWithError("set-up failed");
    return;
  }
  const std::string followed = mapName.empty() ? target : mapName;
  bool tracked = false;
  for (int held = 0; held < 60 && !tracked; ++held) {
    if (!step(framework, 0)) break;
    tracked = found(framework, followed);
    if (!tracked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!tracked) {
    state.SkipWithError("the target was never tracked on the first frame");
    return;
  }
  std::int64_t k = 1, foundFrames = 0;
  auto tick = std::chrono::steady_clock::now();
  for (auto _ : state) {
    step(framework, k++);
    state.PauseTiming();
    foundFrames += found(framework, followed);
    if (fps > 0) std::this_thread::sleep_until(tick += std::chrono::microseconds(1000000 / fps));
    state.ResumeTiming();
  }
  framework.stop();
  state.counters["found"] = double(foundFrames) / double(std::max<std::int64_t>(k - 1, 1));
}

template <typename Frame>
void runProcess(benchmark::State& state, int width, const std::string& dataPath,
                const std::string& target, const std::vector<Frame>& frames,
                const std::string& mapName = {}, const std::string& mapsPath = {}) {
  runFrames(
      state, width, dataPath, target,
      [&](QUORVIX::TrackingFramework& framework, std::int64_t k) {
        return framework.process(frames[pingPong(k, frames.size())]);
      },
      mapName, mapsPath);
}

void BM_ProcessImageTarget(benchmark::State& state) {
  const int width = int(state.range(0));
  SceneData& d = sceneData();
  runProcess(state, width, (d.folder.root / "targets").string() + "/", "astronaut", d.at(width));
}
BENCHMARK(BM_ProcessImageTarget)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

// RGBA frames of twice the calibration's size, which the library scales: a
// 1280x960 camera under a 640x480 calibration. Pixels are doubled.
std::vector<QUORVIX::Image<4>> doubledRGBA(const std::vector<QUORVIX::Image<3>>& frames) {
  std::vector<QUORVIX::Image<4>> out;
  for (const QUORVIX::Image<3>& f : frames) {
    QUORVIX::Image<4> image;
    image.width = 2 * f.width;
    image.height = 2 * f.height;
    image.stride = 4 * image.width;
    image.data.resize(std::size_t(image.stride) * std::size_t(image.height));
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) {
        const std::uint8_t* s = &f.data[std::size_t(3 * ((y / 2) * f.width + x / 2))];
        std::uint8_t* d = &image.data[std::size_t(4 * (y * image.width + x))];
        std::copy_n(s, 3, d);
        d[3] = 255;
      }
    out.push_back(std::move(image));
  }
  return out;
}

void BM_ProcessImageTargetScaledRGBA(benchmark::State& state) {
  SceneData& d = sceneData();
  static const std::vector<QUORVIX::Image<4>> frames = doubledRGBA(d.at(640));
  runProcess(state, 640, (d.folder.root / "targets").string() + "/", "astronaut", frames);
}
BENCHMARK(BM_ProcessImageTargetScaledRGBA)->Unit(benchmark::kMillisecond);

// The image target's path as a folder of image files (forward and back, so
// that the loop has no jump), played by the file-sequence source: back to
// back (fps 0) and at 30 frames/s, at both widths. Files: JPEG of quality 90
// (chroma at half resolution), JPEG of quality 95 (full-resolution chroma, as
// high-quality writers keep it) or PNG. The source decodes the next file
// meanwhile. Counter "faults": pages the process faulted in per timed frame.
void BM_ProcessFileSequence(benchmark::State& state) {
  const int fps = int(state.range(0)), width = int(state.range(1)), kind = int(state.range(2));
  static const char* const kKinds[] = {"jpg90", "jpg95", "png"};
  SceneData& d = sceneData();
  const std::filesystem::path folder =
      d.folder.root / ("sequence_" + std::to_string(width) + "_" + kKinds[kind]);
  if (!std::filesystem::exists(folder)) {
    std::filesystem::create_directories(folder);
    const auto& frames = d.at(width);
    for (std::size_t k = 0; k < 2 * frames.size() - 2; ++k) {
      const QUORVIX::Image<3>& f = frames[pingPong(std::int64_t(k), frames.size())];
      ZEBVision::RGBImage image(ZEBVision::ImageSize{f.width, f.height});
      std::memcpy(image.data(), f.data.data(), f.data.size());  // both rows packed
      char name[32];
      std::snprintf(name, sizeof name, "%06zu.%s", k, kind == 2 ? "png" : "jpg");
      ZEBVision::saveImageFile(image, folder / name, false, kind == 0 ? 90 : 95);
    }
  }
  auto faultsSoFar = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
  };
  bool active = false;
  long first = 0, last = 0;  // from the first timed frame on, with the reader's
  runFrames(
      state, width, (d.folder.root / "targets").string() + "/", "astronaut",
      [&](QUORVIX::TrackingFramework& framework, std::int64_t k) {
        if (!active)
          active = QUORVIX::TOOLS::activateImageSourceFileSequence(folder.string(), true);
        if (k == 1) first = faultsSoFar();
        const bool ok = active && framework.process();
        last = faultsSoFar();
        return ok;
      },
      {}, {}, fps);
  state.counters["faults"] =
      benchmark::Counter(double(last - first), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ProcessFileSequence)
    ->ArgNames({"fps", "w", "file"})
    ->ArgsProduct({{0, 30}, {640, 1280}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

void BM_ProcessQRCode(benchmark::State& state) {
  static QRData d;
  const int width = int(state.range(0));
  runProcess(state, width, zebtest::qrFixturePath(), "qr01", d.at(width));
}
BENCHMARK(BM_ProcessQRCode)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

void BM_ProcessMapTarget(benchmark::State& state) {
  const int width = int(state.range(0));
  SceneData& d = sceneData();
  static int runs = 0;  // a map of its own per run
  runProcess(state, width, (d.folder.root / "targets").string() + "/", "astronaut", d.at(width),
             "astronaut_map_" + std::to_string(width) + "_" + std::to_string(runs++),
             (d.folder.root / "maps").string());
}
// Map targets are recorded and followed at 640x480 only.
BENCHMARK(BM_ProcessMapTarget)->Arg(640)->Unit(benchmark::kMillisecond);

void BM_PoseSmoother(benchmark::State& state, const char* method) {
  auto filter = ZEBSDK::makeSmoothingMethod(method);
  ZEBVision::SE3<double> pose(Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY())),
                              Eigen::Vector3d(0.1, -0.2, 1.5));
  double jitter = 0.0;
  for (auto _ : state) {
    jitter = jitter > 1e-3 ? 0.0 : jitter + 1e-4;
    pose.translation.x() = 0.1 + jitter;
    benchmark::DoNotOptimize(filter->smooth(pose));
  }
}
BENCHMARK_CAPTURE(BM_PoseSmoother, EMA, "EMA");
BENCHMARK_CAPTURE(BM_PoseSmoother, AEMA, "AEMA");
BENCHMARK_CAPTURE(BM_PoseSmoother, MA, "MA");

}  // namespace
