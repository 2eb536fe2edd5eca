// QUORVIX::TrackingFramework::process per frame on the CAD target sequence
// of the public test (the spider, 0.19 m: 90 orbit frames, 10 of background
// only, 20 with it back; 640 x 480), detection and tracking with the
// library's defaults, frames fed at 30 per second while the bench's own GL
// context is current, as a host that draws would have it. After the last
// frame the sequence starts again from the first (a jump: the target is lost
// and detected again). Back to back the whole sequence is fed before the
// first detection lands (about 0.1 ms a call), which measures nothing.
//
// The GL share: the library does all its GL work with its hidden context
// current (its GL guard), switched in and out with glfwMakeContextCurrent.
// This program defines that function itself, so the library's calls come
// here first: it forwards them to GLFW and adds up, over all threads, the
// time from switching the library's context in to switching the caller's
// back (the visibility passes, with their uploads and read-backs).
// Counters: median_ms (of the frame times), max_ms (the longest: a frame a
// detection lands on, followed over the frames stored since), gl_ms (per
// frame), gl_share (of the frame time), found (share of frames with the
// target reported), and the same per part of the sequence; orthonormality:
// the largest |R^T R - I| of a reported rotation (largest element).
//
// The frames and the target come from the public test's fixtures
// (cad_spider_target, cad_spider_frames); they are made through ctest when
// missing. Links only libZEBAPI.so (the internal libraries would bring a
// second GL context). Needs an X display (Mesa renders in software).

#include <dlfcn.h>
#include <stb_image.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "QUORVIX.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HostContext.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<GLFWwindow*> gHostWindow{nullptr};
std::atomic<std::int64_t> gLibraryGlNanoseconds{0};
thread_local bool tLibraryCurrent = false;
thread_local Clock::time_point tLibrarySince;

}  // namespace

// Every call of the process, the library's included, resolves here first
// (the tree builds with hidden visibility; this one is exported).
extern "C" __attribute__((visibility("default"))) void glfwMakeContextCurrent(GLFWwindow* window) {
  using Real = void (*)(GLFWwindow*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "glfwMakeContextCurrent"));
  const Clock::time_point before = Clock::now();
  real(window);
  const bool library = window != nullptr && window != gHostWindow.load();
  if (library && !tLibraryCurrent) {
    tLibraryCurrent = true;
    tLibrarySince = before;
  } else if (!library && tLibraryCurrent) {
    tLibraryCurrent = false;
    gLibraryGlNanoseconds +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - tLibrarySince).count();
  }
}

namespace {

constexpr int kFrames = 120, kOrbitFrames = 90, kBackgroundFrames = 10;
constexpr double kCameraFps = 30.0;

std::vector<QUORVIX::Image<3>> readSequence(const std::filesystem::path& folder) {
  std::vector<QUORVIX::Image<3>> frames;
  for (int k = 0; k < kFrames; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%03d.png", k);
    int w = 0, h = 0, channels = 0;
    unsigned char* pixels = stbi_load((folder / name).c_str(), &w, &h, &channels, 3);
    if (pixels == nullptr) return {};
    QUORVIX::Image<3> image;
    image.width = w, image.height = h, image.stride = 3 * w;
    image.data.assign(pixels, pixels + std::size_t(3 * w * h));
    stbi_image_free(pixels);
    frames.push_back(std::move(image));
  }
  return frames;
}

// The fixtures' frames, made through ctest when missing; empty when they
// cannot be made.
std::vector<QUORVIX::Image<3>> spiderFrames() {
  const std::filesystem::path folder = std::filesystem::path(ZEB_CAD_FRAMES_DIR) / "spider";
  if (!std::filesystem::exists(folder / "poses.txt")) {
    // Its output beside the frames, in the build tree.
    std::filesystem::create_directories(folder.parent_path());
    zebtest::Process ctest = zebtest::startProcess(
        {"ctest", "--test-dir", ZEB_PUBLIC_TESTS_DIR, "-R", "^cad_spider_(target|frames)$"},
        folder.parent_path() / "cad_process_bench_ctest.txt");
    if (ctest.pid < 0 || ctest.wait(std::chrono::seconds(900)) != 0) {
      std::fprintf(stderr, "cad_process_bench: ctest could not make the frames:\n%s\n",
                   ctest.text().c_str());
      return {};
    }
  }
  return readSequence(folder);
}

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void BM_ProcessCADSequence(benchmark::State& state) {
  static const std::vector<QUORVIX::Image<3>> frames = spiderFrames();
  if (frames.size() != std::size_t(kFrames)) {
    state.SkipWithError("no spider frames (see the messages above)");
    return;
  }
  const zebtest::HostContext host;
  if (host.window == nullptr) {
    state.SkipWithError("GLFW did not start (no display?)");
    return;
  }
  // Made current again once known, so that its first switch is not counted
  // as the library's.
  gHostWindow = host.window;
  glfwMakeContextCurrent(host.window);
  {
    QUORVIX::TrackingFramework framework;
    QUORVIX::CameraCalibration calibration;
    calibration.fx = calibration.fy = 600.0;
    calibration.cx = 322.0, calibration.cy = 236.0;
    if (!framework.setCameraCalibration(calibration) ||
        !framework.setTargetDataPath(ZEB_GENERATED_TARGETS_DIR) ||
        !framework.setTargetNames({"spider"}) || !framework.initialize()) {
      state.SkipWithError("the framework did not start");
      return;
    }
    // Per part of the sequence: orbit, background, object back.
    double partMs[3] = {0, 0, 0}, partGlMs[3] = {0, 0, 0};
    int partFrames[3] = {0, 0, 0}, partFound[3] = {0, 0, 0};
    double glMs = 0.0;
    int found = 0, k = 0;
    std::vector<double> frameMs;
    double orthonormality = 0.0;
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / kCameraFps));
    Clock::time_point next = Clock::now();
    for (auto _ : state) {
      state.PauseTiming();
      std::this_thread::sleep_until(next);
      next += period;
      state.ResumeTiming();
      const std::int64_t glBefore = gLibraryGlNanoseconds.load();
      const Clock::time_point begin = Clock::now();
      framework.process(frames[std::size_t(k)]);
      const Clock::time_point end = Clock::now();
      state.PauseTiming();
      const double frameGlMs = double(gLibraryGlNanoseconds.load() - glBefore) * 1e-6;
      const auto results = framework.getTrackingResult();
      const auto result = results.find("spider");
      const bool reported = result != results.end() && result->second.status == 1;
      if (reported) {
        const auto& R = result->second.rotation;
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b) {
            double dot = 0.0;
            for (int c = 0; c < 3; ++c) dot += R[c][a] * R[c][b];
            orthonormality = std::max(orthonormality, std::abs(dot - (a == b ? 1.0 : 0.0)));
          }
      }
      const int part = k < kOrbitFrames ? 0 : k < kOrbitFrames + kBackgroundFrames ? 1 : 2;
      partMs[part] += milliseconds(end - begin);
      frameMs.push_back(milliseconds(end - begin));
      partGlMs[part] += frameGlMs;
      ++partFrames[part];
      partFound[part] += reported ? 1 : 0;
      glMs += frameGlMs;
      found += reported ? 1 : 0;
      k = (k + 1) % kFrames;
      state.ResumeTiming();
    }
    const double n = double(state.iterations());
    double totalMs = 0.0;
    for (double ms : partMs) totalMs += ms;
    if (!frameMs.empty()) {
      std::nth_element(frameMs.begin(), frameMs.begin() + std::ptrdiff_t(frameMs.size() / 2),
                       frameMs.end());
      state.counters["median_ms"] = frameMs[frameMs.size() / 2];
      state.counters["max_ms"] = *std::max_element(frameMs.begin(), frameMs.end());
    }
    state.counters["gl_ms"] = glMs / n;
    state.counters["orthonormality"] = orthonormality;
    state.counters["gl_share"] = totalMs > 0.0 ? glMs / totalMs : 0.0;
    state.counters["found"] = double(found) / n;
    const char* names[3] = {"orbit", "background", "back"};
    for (int p = 0; p < 3; ++p) {
      if (partFrames[p] == 0) continue;
      const std::string name = names[p];
      state.counters[name + "_ms"] = partMs[p] / partFrames[p];
      state.counters[name + "_gl_ms"] = partGlMs[p] / partFrames[p];
      state.counters[name + "_found"] = double(partFound[p]) / partFrames[p];
    }
  }
  gHostWindow = nullptr;
}
BENCHMARK(BM_ProcessCADSequence)->Unit(benchmark::kMillisecond)->Iterations(2 * kFrames);

}  // namespace
