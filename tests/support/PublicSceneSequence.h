#pragma once
// Helpers for tests that drive the exported interface over the rendered SLAM
// test scene (TargetScene.h): frames rendered ahead, converted to the
// exported image type, paced as a camera delivers them; reported poses taken
// back into the tracker's convention and compared with the ground truth.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>
#include <unistd.h>

#include "QUORVIX.h"
#include "tests/support/TargetScene.h"

namespace zebtest {

inline constexpr double kDegree = 3.14159265358979323846 / 180.0;

// The frame rate of a camera-paced test. A sanitizer build runs the library
// some three times slower: its camera is paced as much slower, so that a
// count of frames means in it what it means in an optimised build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr double kCameraFps = 10.0;
#else
inline constexpr double kCameraFps = 30.0;
#endif

// A suite over a rendered scene (the test scene unless another maker is
// given): a folder of the test's own (name prefix and process id) with the
// scene's image target in "targets" and an empty "maps", made once and
// removed after the suite's last test.
class PublicSceneSuite : public ::testing::Test {
 protected:
  static void setUpScene(const std::string& prefix,
                         TargetScene (*makeScene)(bool) = makeTargetScene) {
    root = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     (prefix + std::to_string(::getpid())));
    std::filesystem::remove_all(*root);
    std::filesystem::create_directories(*root / "targets");
    std::filesystem::create_directories(*root / "maps");
    scene = new TargetScene(makeScene(true));
    ASSERT_TRUE(ZEBSDK::saveImageTargetFiles(*root / "targets", scene->target));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*root);
    delete root;
    delete scene;
  }

  static inline std::filesystem::path* root = nullptr;
  static inline TargetScene* scene = nullptr;
};

// The value at fraction p of the sorted values; 1e300 when there is none, so
// an empty list fails every upper bound.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 1e300;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

inline QUORVIX::Image<3> toRGB(const ZEBVision::GrayImage& grey) {
  QUORVIX::Image<3> image;
  image.width = grey.width();
  image.height = grey.height();
  image.stride = 3 * grey.width();
  image.data.resize(std::size_t(3 * grey.width() * grey.height()));
  for (int y = 0; y < grey.height(); ++y)
    for (int x = 0; x < grey.width(); ++x)
      std::fill_n(image.data.begin() + 3 * (y * grey.width() + x), 3, grey(x, y)[0]);
  return image;
}

// A black frame of the scene camera's size.
inline QUORVIX::Image<3> blackRGB(int width = 640, int height = 480) {
  QUORVIX::Image<3> image;
  image.width = width;
  image.height = height;
  image.stride = 3 * width;
  image.data.assign(std::size_t(3 * width * height), 0);
  return image;
}

// The reported pose back in the tracker's convention (scene -> camera):
// camera and map y, z reversed.
inline ZEBVision::SE3d fromPublic(const QUORVIX::ObjectTrackResult& r) {
  const Eigen::Matrix3d F = Eigen::Vector3d(1, -1, -1).asDiagonal();
  Eigen::Matrix3d R;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) R(i, j) = r.rotation[i][j];
  const Eigen::Vector3d t(r.translation[0], r.translation[1], r.translation[2]);
  return ZEBVision::SE3d(Eigen::Matrix3d(F * R * F), Eigen::Vector3d(F * t));
}

// The frames of `path`, rendered on `threads` threads (the scene is only read).
inline std::vector<QUORVIX::Image<3>> renderPathRGB(const SceneRays& rays,
                                                    const std::vector<ZEBVision::SE3d>& path,
                                                    const TexturedScene& scene, int threads = 3) {
  std::vector<QUORVIX::Image<3>> frames(path.size());
  std::vector<std::thread> renderers;
  for (std::size_t first = 0; first < std::size_t(threads); ++first)
    renderers.emplace_back([&, first] {
      for (std::size_t i = first; i < path.size(); i += std::size_t(threads))
        frames[i] = toRGB(renderScene(rays, path[i], scene).image);
    });
  for (std::thread& t : renderers) t.join();
  return frames;
}

// Hands out frame times at a fixed rate: wait() sleeps until the next frame
// is due. A caller that falls behind is not made to catch up in a burst: the
// schedule restarts from now.
class FramePacer {
 public:
  explicit FramePacer(double framesPerSecond)
      : mPeriod(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / framesPerSecond))),
        mNext(std::chrono::steady_clock::now()) {}

  void wait() {
    const auto now = std::chrono::steady_clock::now();
    if (now < mNext)
      std::this_thread::sleep_until(mNext);
    else
      mNext = now;
    mNext += mPeriod;
  }

 private:
  std::chrono::steady_clock::duration mPeriod;
  std::chrono::steady_clock::time_point mNext;
};

// Found count and the camera-centre (metres) and rotation (degrees) errors of
// the found frames.
struct PoseErrors {
  int frames = 0;
  int found = 0;
  std::vector<double> centre;
  std::vector<double> rotation;

  void add(const QUORVIX::ObjectTrackResult& result, const ZEBVision::SE3d& truth) {
    ++frames;
    if (result.status != 1) return;
    ++found;
    const ZEBVision::SE3d estimate = fromPublic(result);
    centre.push_back((cameraCentre(estimate) - cameraCentre(truth)).norm());
    rotation.push_back(rotationAngle(estimate, truth) / kDegree);
  }
  double foundRate() const { return frames > 0 ? double(found) / frames : 0.0; }
};

// "<phase>: found F of N (R%); camera centre error median and p95 (mm);
// rotation median and p95 (degrees)".
inline void printPoseErrors(const char* phase, const PoseErrors& e) {
  std::printf("%s: found %d of %d (%.1f%%)", phase, e.found, e.frames, 100.0 * e.foundRate());
  if (e.found > 0)
    std::printf("; camera centre error median %.2f p95 %.2f mm; rotation median %.3f p95 %.3f deg",
                1000 * percentile(e.centre, 0.5), 1000 * percentile(e.centre, 0.95),
                percentile(e.rotation, 0.5), percentile(e.rotation, 0.95));
  std::printf("\n");
}

// The named target's result of the last processed frame; status 0 when the
// target is not listed.
inline QUORVIX::ObjectTrackResult resultOf(
    const std::unordered_map<std::string, QUORVIX::ObjectTrackResult>& results,
    const std::string& name) {
  const auto it = results.find(name);
  return it == results.end() ? QUORVIX::ObjectTrackResult{} : it->second;
}

// Holds `frame` until the image target `target` is tracked, at most
// `maxFrames` frames; returns the number of frames passed, or -1 when the
// target was never tracked. Detection runs on its own thread and the tracker
// takes up only detections at most one frame old, so the held frames are
// paced, more slowly each time, until a detection finishes between two
// frames (whatever the machine's load). `onFrame(held, tracked)` runs after
// each frame; a false return of process ends the hold (-1).
template <typename OnFrame>
int holdUntilTracked(QUORVIX::TrackingFramework& framework, const QUORVIX::Image<3>& frame,
                     const std::string& target, int maxFrames, OnFrame&& onFrame) {
  int pauseMs = 25;
  for (int held = 0; held < maxFrames; ++held) {
    if (!framework.process(frame)) return -1;
    const auto results = framework.getTrackingResult();
    const bool tracked = resultOf(results, target).status == 1;
    onFrame(held, tracked);
    if (tracked) return held + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    pauseMs = std::min(2 * pauseMs, 1000);
  }
  return -1;
}

}  // namespace zebtest
