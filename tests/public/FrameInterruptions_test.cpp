// A tracked image target, then one frame that shows nothing of it (a covered
// camera: black, grey or noise) or a jump to another part of the sequence,
// also one met while the detector's parallel loops cannot allocate memory, fed
// at camera rate through the exported interface. The process keeps running,
// the interruption is not reported as the target, and the target is found
// again at its true pose.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QUORVIX.h"
#include "tests/support/FailingAllocations.h"
#include "tests/support/ImageTargetBuilder.h"
#include "tests/support/PublicSceneSequence.h"
#include "tests/support/SceneRenderer.h"
#include "tests/support/TestDirectory.h"

namespace {

using zebtest::kDegree;
using zebtest::percentile;

// A sanitizer build runs the library about three times slower; its camera
// is paced as much slower so that frame counts mean the same.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kFramesPerSecond = 10.0;
#else
constexpr double kFramesPerSecond = 30.0;
#endif
constexpr int kBefore = 30;  // frames before the interruption
constexpr int kAfter = 30;   // frames after it
// Found again 2-4 frames after the interruption in Release and sanitizer runs.
constexpr int kFoundWithin = 8;
// Frames from a jump on during which every allocation inside the library's
// parallel regions (the detector's corner, descriptor and matching loops)
// fails.
constexpr int kNoMemoryFrames = 10;

enum class Interruption { Black, Grey, Noise, Jump, JumpWithoutMemory };

struct Case {
  const char* name;
  Interruption kind;
};

// A hand-held camera about 0.45 m above the picture (0.18 m wide), drifting
// slowly; `offset` moves it to another part of the room's path.
ZEBVision::SE3d handHeld(int i, double offset) {
  const double s = 0.05 * i + offset;
  const Eigen::Vector3d axis(std::cos(s), std::sin(s), 0.0);
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.05 * std::sin(0.7 * s), Eigen::Vector3d::UnitZ()) *
                             Eigen::AngleAxisd(12 * kDegree * std::sin(s), axis));
  return ZEBVision::SE3d(q.normalized(),
                         Eigen::Vector3d(0.03 * std::sin(0.8 * s), 0.02 * std::cos(0.6 * s),
                                         0.45 + 0.04 * std::sin(0.5 * s)));
}

QUORVIX::Image<3> uniformFrame(std::uint8_t value) {
  QUORVIX::Image<3> image = zebtest::blackRGB();
  std::fill(image.data.begin(), image.data.end(), value);
  return image;
}

QUORVIX::Image<3> noiseFrame() {
  QUORVIX::Image<3> image = zebtest::blackRGB();
  std::mt19937 engine(7);
  std::uniform_int_distribution<int> value(0, 255);
  for (auto& v : image.data) v = static_cast<std::uint8_t>(value(engine));
  return image;
}

class FrameInterruptions : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    const ZEBVision::GrayImage astronaut = zebtest::readTestImage("astronaut.jpg");
    target = new ZEBSDK::ImageTargetDetectableData(
        zebtest::makeImageTargetFromPicture(astronaut, 0.18, "astronaut"));
    background = new ZEBVision::GrayImage(
        zebtest::fitBackground(zebtest::readTestImage("rocket.jpg"), 640, 480));
  }
  static void TearDownTestSuite() {
    delete target;
    delete background;
  }
  void SetUp() override {
    dir = zebtest::freshTestDirectory("zeb_interruptions_");
    ASSERT_TRUE(ZEBSDK::saveImageTargetFiles(dir, *target));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  static QUORVIX::Image<3> render(const ZEBVision::SE3d& pose) {
    static const ZEBVision::CameraRadTan camera(640, 480, 600.0, 600.0, 320.0, 240.0, 0, 0, 0, 0,
                                                0);
    return zebtest::toRGB(
        zebtest::renderTargetView(camera, pose, zebtest::pictureOf(*target), *background));
  }

  static inline ZEBSDK::ImageTargetDetectableData* target = nullptr;
  static inline ZEBVision::GrayImage* background = nullptr;
  std::filesystem::path dir;
};

TEST_P(FrameInterruptions, TrackingGoesOnAndFindsTheTargetAgain) {
  const Case& c = GetParam();
  // The frames, rendered ahead so that the feed keeps the camera's rate.
  std::vector<ZEBVision::SE3d> truth;
  std::vector<QUORVIX::Image<3>> frames;
  for (int i = 0; i < kBefore; ++i) truth.push_back(handHeld(i, 0.0));
  const int interruption = int(truth.size());
  const bool jump = c.kind == Interruption::Jump || c.kind == Interruption::JumpWithoutMemory;
  const int shortOfMemory = c.kind == Interruption::JumpWithoutMemory ? kNoMemoryFrames : 0;
  const double after = jump ? 2.5 : 0.0;
  for (int i = kBefore; i <= kBefore + kAfter; ++i) truth.push_back(handHeld(i, after));
  for (std::size_t i = 0; i < truth.size(); ++i) {
    if (int(i) != interruption || jump) {
      frames.push_back(render(truth[i]));
      continue;
    }
    frames.push_back(c.kind == Interruption::Black  ? uniformFrame(0)
                     : c.kind == Interruption::Grey ? uniformFrame(128)
                                                    : noiseFrame());
  }

  QUORVIX::TrackingFramework framework;
  ASSERT_TRUE(framework.setCameraCalibration(QUORVIX::CameraCalibration{}));
  ASSERT_TRUE(framework.setTargetDataPath(dir.string() + "/"));
  ASSERT_TRUE(framework.setTargetNames({"astronaut"}));
  ASSERT_TRUE(framework.initialize());

  zebtest::FramePacer pacer(kFramesPerSecond);
  bool trackedBefore = false;
  int foundAgainAt = -1;
  zebtest::PoseErrors afterwards;
  std::unique_ptr<zebtest::FailingAllocations> failing;
  std::int64_t refused = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const int n = int(i) - interruption;
    if (n == 0 && shortOfMemory > 0)
      failing = std::make_unique<zebtest::FailingAllocations>(
          zebtest::FailingAllocations::Where::ParallelRegions, 0);
    if (n == shortOfMemory && failing) {
      refused = failing->failed();
      failing.reset();
    }
    pacer.wait();
    ASSERT_TRUE(framework.process(frames[i])) << "frame " << i;
    const QUORVIX::ObjectTrackResult r =
        zebtest::resultOf(framework.getTrackingResult(), "astronaut");
    if (n < 0) {
      trackedBefore = r.status == 1;
    } else if (n == 0 && !jump) {
      EXPECT_NE(r.status, 1) << "a frame without the target was reported as the target";
    } else {
      if (r.status == 1 && foundAgainAt < 0) foundAgainAt = n;
      if (foundAgainAt >= 0) afterwards.add(r, truth[i]);
    }
  }
  std::printf(
      "%s: tracked before %d, found again %d frames after, then %d of %d found; "
      "centre median %.2f mm, rotation median %.2f deg\n",
      c.name, int(trackedBefore), foundAgainAt, afterwards.found, afterwards.frames,
      1000 * percentile(afterwards.centre, 0.5), percentile(afterwards.rotation, 0.5));
  EXPECT_TRUE(trackedBefore);
  ASSERT_GE(foundAgainAt, 0) << "never found again";
  EXPECT_LE(foundAgainAt, shortOfMemory + kFoundWithin);
  if (shortOfMemory > 0) {
    EXPECT_GT(refused, 0) << "the detector never allocated";
  }
  EXPECT_GE(afterwards.foundRate(), 0.9);
  // The reported poses are smoothed: on this path they lag the truth by
  // 0.6-1.1 degrees, 5-8 mm of camera centre at 0.45 m (medians over runs).
  EXPECT_LT(percentile(afterwards.centre, 0.5), 0.012);
  EXPECT_LT(percentile(afterwards.rotation, 0.5), 1.7);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameInterruptions,
    ::testing::Values(Case{"black", Interruption::Black}, Case{"grey", Interruption::Grey},
                      Case{"noise", Interruption::Noise}, Case{"jump", Interruption::Jump},
                      Case{"jump_without_memory", Interruption::JumpWithoutMemory}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
