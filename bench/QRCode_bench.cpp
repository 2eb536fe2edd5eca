// QR-code detection and tracking beside OpenCV's QRCodeDetector::detect on
// the same rendered frames (qr01, 0.10 m, a 4-module quiet zone, over the
// rocket photograph, light blur and noise) at 640x480 and 1280x720.
// Counters: "found" is the share of frames in which the code was found.
// BM_QRCodeLoadPeakMemory: the peak memory of loading a QR-code folder
// through the target manager, in a child process per run: the fixture code
// (15 pixels per module) and a module image of 20000 x 20000 dark pixels (800
// per module, 0.6 MB on disk), which must be refused within 3 times the
// fixture's memory; "decode" is what decoding that image whole costs.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "ZEBSDK/ObjectTracker/Detector/QRCode/QRCodeDetectorImpl.h"
#include "ZEBSDK/ObjectTracker/Tracker/QRCode/QRCodeTrackerImpl.h"
#include "ZEBVision/Image/ImageOP.h"
#include "config/FrameworkConfiguration.h"
#include "targets/QRCodeTargetFiles.h"
#include "targets/TargetFileNames.h"
#include "targets/TargetManager.h"
#include "tests/support/DarkPng.h"
#include "tests/support/FileBytes.h"
#include "tests/support/QRCodeTargets.h"

#if defined(ZEB_WITH_OPENCV)
#include <opencv2/objdetect.hpp>
#endif

namespace {

using namespace ZEBSDK;
constexpr double kPi = 3.14159265358979323846;

struct Scene {
  std::shared_ptr<CameraModel> camera = std::make_shared<CameraModel>();
  QRCodeTargetDetectableData target;
  std::vector<ZEBVision::GrayImage> frames;
  std::vector<ZEBVision::SE3d> poses;  // code widths
};

const Scene& scene(int width) {
  static std::map<int, Scene> scenes;
  auto it = scenes.find(width);
  if (it != scenes.end()) return it->second;
  Scene& s = scenes[width];
  const int height = width == 640 ? 480 : 720;
  const double f = width == 640 ? 600.0 : 1000.0;
  s.camera->setCalibration(width, height, f, f, (width - 1) / 2.0, (height - 1) / 2.0, 0, 0, 0, 0,
                           0);
  QRCodeTargetVer2::loadQRCodeTargetFiles(zebtest::qrFixturePath(), "qr01", s.target);
  const auto picture = zebtest::qrCardPicture(zebtest::qrFixtureAsciiBits("qr01"));
  const auto background = zebtest::fitBackground(
      ZEBVision::readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/rocket.jpg", false), width,
      height);
  for (int i = 0; i < 24; ++i) {  // a smooth path: 5 to 2.6 code widths, turning and tilting
    const double t = i / 23.0;
    const auto pose = zebtest::qrViewPose(5.0 - 2.4 * t, 0.8 * t, 0.5 * std::sin(kPi * t), 1.0,
                                          0.3 * t, -0.2 * t);
    s.poses.push_back(pose);
    s.frames.push_back(zebtest::blurAndNoise(
        zebtest::renderTargetView(*s.camera, pose, picture, background), 3, i));
  }
  return s;
}

void BM_QRCodeDetect(benchmark::State& state) {
  const Scene& s = scene(int(state.range(0)));
  QRCodeDetectorImpl detector;
  QRCodeDetectorParameter p;
  p.binaryThresholdValues = {127, 177, 77};
  detector.setParameter(p);
  detector.setCamera(s.camera);
  detector.addTarget("qr01", &s.target);
  std::size_t i = 0, found = 0, runs = 0;
  for (auto _ : state) {
    found += detector.detect(s.frames[i], {}, {"qr01"}, TaggedId{}) ? 1 : 0;
    ++runs;
    i = (i + 1) % s.frames.size();
  }
  state.counters["found"] = double(found) / double(runs);
}
BENCHMARK(BM_QRCodeDetect)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

void BM_QRCodeTrackOne(benchmark::State& state) {
  const Scene& s = scene(int(state.range(0)));
  std::vector<std::shared_ptr<ZEBVision::GrayImagePyramid>> pyramids;
  for (const auto& frame : s.frames) pyramids.push_back(ZEBVision::makeImagePyramid(frame, 4, 0.5));
  const auto trackable = zebtest::makeQRCodeTrackableData(s.target);
  QRCodeTrackerImpl tracker(s.camera);
  tracker.initialize(0.5);
  tracker.addTarget(trackable);
  std::size_t i = 0, found = 0, runs = 0;
  for (auto _ : state) {
    if (i == 0) tracker.setTargetPose("qr01", TaggedId{}, s.poses[0]);
    tracker.track(*pyramids[i], TaggedId{std::int64_t(i), 0}, {{"qr01", false}});
    found += tracker.runtimeData().at("qr01").mStatus == 3 ? 1 : 0;
    ++runs;
    i = (i + 1) % s.frames.size();
  }
  state.counters["found"] = double(found) / double(runs);
}
BENCHMARK(BM_QRCodeTrackOne)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

// Peak resident memory (MB) of a child process that runs `work`; its
// status is 0 when `work` returned true.
double childPeakMB(const std::function<bool()>& work, int& status) {
  const pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  rusage usage{};
  int raw = 0;
  if (pid < 0 || wait4(pid, &raw, 0, &usage) != pid) return -1.0;
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return double(usage.ru_maxrss) / 1024.0;
}

void BM_QRCodeLoadPeakMemory(benchmark::State& state) {
  const int kind = int(state.range(0));  // 0 the fixture, 1 the dark image, 2 its decoding
  // Two folders written once, removed when the benchmark ends.
  static const struct Folders {
    std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("zeb_qrcode_memory_" + std::to_string(getpid()));
    Folders() {
      std::filesystem::create_directories(root / "MORVA_dark");
      std::filesystem::copy(std::filesystem::path(zebtest::qrFixturePath()) / "MORVA_qr01",
                            root / "MORVA_qr01", std::filesystem::copy_options::recursive);
      std::string config = zebtest::readAll(root / "MORVA_qr01" / QRCODE_TARGET_CONFIG_FILE);
      config.replace(config.find("\"Pixel per Block\": 15"), 21, "\"Pixel per Block\": 800");
      config.replace(config.find("\"qr01\""), 6, "\"dark\"");
      zebtest::writeAll(root / "MORVA_dark" / QRCODE_TARGET_CONFIG_FILE, config);
      zebtest::writeDarkPng(root / "MORVA_dark" / QRCODE_TARGET_IMAGE_FILE, 20000);
    }
    ~Folders() { std::filesystem::remove_all(root); }
  } folders;
  const std::filesystem::path& root = folders.root;
  const std::function<bool()> work = [&] {
    if (kind == 2)
      return !ZEBVision::readImageFile(root / "MORVA_dark" / QRCODE_TARGET_IMAGE_FILE, false)
                  .empty();
    FrameworkConfiguration configuration;
    TargetManager manager(&configuration);
    return manager.loadQRCodeTarget(kind == 0 ? "qr01" : "dark", root);
  };
  double peak = 0.0, idle = 0.0;
  int status = -1, ignored = 0;
  for (auto _ : state) {
    peak = childPeakMB(work, status);
    idle = childPeakMB([] { return true; }, ignored);
  }
  state.counters["peak_MB"] = peak;
  state.counters["over_idle_MB"] = peak - idle;
  state.counters["loaded"] = status == 0 ? 1.0 : 0.0;
}
BENCHMARK(BM_QRCodeLoadPeakMemory)
    ->ArgName("dark")
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

#if defined(ZEB_WITH_OPENCV)
void BM_OpenCVQRCodeDetect(benchmark::State& state) {
  const Scene& s = scene(int(state.range(0)));
  cv::QRCodeDetector detector;
  std::size_t i = 0, found = 0, runs = 0;
  std::vector<cv::Point2f> corners;
  for (auto _ : state) {
    const ZEBVision::GrayImage& f = s.frames[i];
    const cv::Mat mat(f.height(), f.width(), CV_8U, const_cast<std::uint8_t*>(f.bytes()),
                      std::size_t(f.rowBytes()));
    found += detector.detect(mat, corners) ? 1 : 0;
    ++runs;
    i = (i + 1) % s.frames.size();
  }
  state.counters["found"] = double(found) / double(runs);
}
BENCHMARK(BM_OpenCVQRCodeDetect)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
