// The spider on a fast path (tests/support/CADSequence.h, cadFastPath: 90
// frames, its centre 20 to 40 px further on every frame, turning 1 degree a
// frame) through QUORVIX::TrackingFramework, fed at 30 and 60 frames a
// second and back to back, while the bench's own GL context is current. One
// iteration plays the whole path with a fresh framework. Counters: found
// (share of the frames with the target reported), wrong (share of the found
// frames more than 10 degrees or 10 % of the distance off), median_ms (of
// process()), orthonormality (the largest |R^T R - I| of a reported
// rotation).
//
// The target comes from the public test's fixture (cad_spider_target, made
// through ctest when missing), the frames from make_cad_frames --path fast
// into <ZEB_CAD_FRAMES_DIR>/spider_fast (made when missing). Links only
// libZEBAPI.so. Needs an X display (Mesa renders in software).

#include <stb_image.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "QUORVIX.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HostContext.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFocal = 600.0, kCx = 322.0, kCy = 236.0;

struct Frame {
  QUORVIX::Image<3> image;
  Eigen::Quaterniond rotation;
  Eigen::Vector3d translation;
};

bool run(const std::vector<std::string>& command, const std::filesystem::path& log) {
  zebtest::Process process = zebtest::startProcess(command, log);
  if (process.pid >= 0 && process.wait(std::chrono::seconds(900)) == 0) return true;
  std::fprintf(stderr, "cad_fast_path_bench: %s failed:\n%s\n", command.front().c_str(),
               process.text().c_str());
  return false;
}

std::vector<Frame> readPath(const std::filesystem::path& folder) {
  std::vector<Frame> frames;
  std::ifstream poses(folder / "poses.txt");
  int index = 0, visible = 0;
  double qx, qy, qz, qw, tx, ty, tz;
  while (poses >> index >> visible >> qx >> qy >> qz >> qw >> tx >> ty >> tz) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%03d.png", index);
    int w = 0, h = 0, channels = 0;
    unsigned char* pixels = stbi_load((folder / name).c_str(), &w, &h, &channels, 3);
    if (pixels == nullptr) return {};
    Frame f;
    f.image.width = w, f.image.height = h, f.image.stride = 3 * w;
    f.image.data.assign(pixels, pixels + std::size_t(3 * w * h));
    stbi_image_free(pixels);
    f.rotation = Eigen::Quaterniond(qw, qx, qy, qz).normalized();
    f.translation = Eigen::Vector3d(tx, ty, tz);
    frames.push_back(std::move(f));
  }
  return frames;
}

// The path's frames, made when missing; empty when they cannot be made.
std::vector<Frame> fastPath() {
  namespace fs = std::filesystem;
  const fs::path frames = fs::path(ZEB_CAD_FRAMES_DIR) / "spider_fast";
  const fs::path target = fs::path(ZEB_GENERATED_TARGETS_DIR) / "MORVA_spider";
  if (!fs::exists(frames / "poses.txt")) {
    fs::create_directories(frames.parent_path());
    const fs::path log = frames.parent_path() / "cad_fast_path_bench_log.txt";
    if (!fs::exists(target) &&
        !run({"ctest", "--test-dir", ZEB_PUBLIC_TESTS_DIR, "-R", "^cad_spider_target$"}, log))
      return {};
    if (!run({ZEB_MAKE_CAD_FRAMES, target.string(), ZEB_CAD_CALIBRATION, frames.string(), "--path",
              "fast"},
             log))
      return {};
  }
  return readPath(frames);
}

// Frames per second; 0: back to back.
void BM_CADFastPath(benchmark::State& state) {
  static const std::vector<Frame> frames = fastPath();
  if (frames.empty()) {
    state.SkipWithError("no fast-path frames (see the messages above)");
    return;
  }
  const zebtest::HostContext host;
  if (host.window == nullptr) {
    state.SkipWithError("GLFW did not start (no display?)");
    return;
  }
  const double fps = double(state.range(0));
  // The public camera frame has y and z reversed; CAD targets keep their axes.
  const Eigen::Matrix3d F = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
  int played = 0, found = 0, wrong = 0;
  double orthonormality = 0.0;
  std::vector<double> milliseconds;
  for (auto _ : state) {
    QUORVIX::TrackingFramework framework;
    QUORVIX::CameraCalibration calibration;
    calibration.fx = calibration.fy = kFocal;
    calibration.cx = kCx, calibration.cy = kCy;
    if (!framework.setCameraCalibration(calibration) ||
        !framework.setTargetDataPath(ZEB_GENERATED_TARGETS_DIR) ||
        !framework.setTargetNames({"spider"}) || !framework.initialize()) {
      state.SkipWithError("the framework did not start");
      break;
    }
    auto next = Clock::now();
    for (const Frame& f : frames) {
      if (fps > 0.0) {
        std::this_thread::sleep_until(next);
        next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / fps));
      }
      const Clock::time_point begin = Clock::now();
      framework.process(f.image);
      milliseconds.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      ++played;
      const auto results = framework.getTrackingResult();
      const auto result = results.find("spider");
      if (result == results.end() || result->second.status != 1) continue;
      ++found;
      Eigen::Matrix3d R;
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) R(a, b) = result->second.rotation[a][b];
      const Eigen::Vector3d t(result->second.translation[0], result->second.translation[1],
                              result->second.translation[2]);
      orthonormality = std::max(
          orthonormality, (R.transpose() * R - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff());
      const Eigen::Matrix3d trueR = F * f.rotation.toRotationMatrix();
      const Eigen::Vector3d trueT = F * f.translation;
      const double degrees = Eigen::AngleAxisd(R.transpose() * trueR).angle() * 180.0 / M_PI;
      if (degrees > 10.0 || (t - trueT).norm() > 0.1 * trueT.norm()) ++wrong;
    }
  }
  if (played == 0) return;
  std::nth_element(milliseconds.begin(),
                   milliseconds.begin() + std::ptrdiff_t(milliseconds.size() / 2),
                   milliseconds.end());
  state.counters["found"] = double(found) / played;
  state.counters["wrong"] = found > 0 ? double(wrong) / found : 0.0;
  state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
  state.counters["orthonormality"] = orthonormality;
}
BENCHMARK(BM_CADFastPath)
    ->Arg(30)
    ->Arg(60)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
