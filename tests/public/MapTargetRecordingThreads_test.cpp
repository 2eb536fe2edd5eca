// A short map recording with the library's defaults, for ThreadSanitizer:
// the mapper and relocaliser work on their own threads while the caller
// tracks, loses the map on black frames, finds it again and saves it while
// they run; a new framework then loads the saved map and tracks with its
// relocaliser in the background.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "QUORVIX.h"
#include "tests/support/PublicSceneSequence.h"
#include "tests/support/TargetScene.h"

namespace {

constexpr const char* kMapName = "astronaut_room";

TEST(MapTargetRecordingThreads, RecordLoseSaveAndReload) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() /
      ("zeb_public_map_recording_threads_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "targets");
  std::filesystem::create_directories(root / "maps");
  const zebtest::TargetScene scene = zebtest::makeTargetScene(true);
  ASSERT_TRUE(ZEBSDK::saveImageTargetFiles(root / "targets", scene.target));
  const zebtest::SceneRays rays = zebtest::makeSceneRays(zebtest::sceneCamera(), false, true);
  // Leaving far enough to make keyframes (and adjustments), then back.
  const std::vector<ZEBVision::SE3d> path =
      zebtest::leaveAndReturnPath(2, 24, 2, Eigen::Vector3d(0.42, -0.08, 0.0), 0.6);
  const std::vector<QUORVIX::Image<3>> frames = zebtest::renderPathRGB(rays, path, scene.scene);
  const QUORVIX::Image<3> black = zebtest::blackRGB();

  {
    QUORVIX::TrackingFramework framework;
    ASSERT_TRUE(framework.setCameraCalibration(QUORVIX::CameraCalibration{}));
    ASSERT_TRUE(framework.setTargetDataPath((root / "targets").string() + "/"));
    ASSERT_TRUE(framework.setTargetNames({"astronaut"}));
    ASSERT_TRUE(framework.enableMapTargetGeneration(true, kMapName, (root / "maps").string()));
    ASSERT_TRUE(framework.initialize());
    ASSERT_GT(zebtest::holdUntilTracked(framework, frames[0], "astronaut", 30, [](int, bool) {}),
              0);
    zebtest::FramePacer pacer(30.0);
    for (const QUORVIX::Image<3>& frame : frames) {
      pacer.wait();
      ASSERT_TRUE(framework.process(frame));
      (void)framework.getMapPoints(kMapName);
    }
    for (int i = 0; i < 5; ++i) {
      pacer.wait();
      ASSERT_TRUE(framework.process(black));
    }
    for (std::size_t i = frames.size() / 2; i < frames.size(); ++i) {
      pacer.wait();
      ASSERT_TRUE(framework.process(frames[i]));
      if (i == frames.size() - 4) {
        EXPECT_TRUE(framework.saveMapTarget());
      }
    }
    framework.stop();
  }

  {
    QUORVIX::TrackingFramework framework;
    ASSERT_TRUE(framework.setCameraCalibration(QUORVIX::CameraCalibration{}));
    ASSERT_TRUE(framework.setTargetDataPath((root / "maps").string() + "/"));
    ASSERT_TRUE(framework.setTargetNames({kMapName}));
    ASSERT_TRUE(framework.initialize());
    zebtest::FramePacer pacer(30.0);
    for (std::size_t i = 0; i < frames.size(); i += 2) {
      pacer.wait();
      ASSERT_TRUE(framework.process(frames[i]));
      (void)framework.getTrackingResult();
    }
    framework.stop();
  }
  std::filesystem::remove_all(root);
}

}  // namespace
