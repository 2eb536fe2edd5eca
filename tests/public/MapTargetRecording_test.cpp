// A map recorded from the astronaut image target with the library's
// defaults (mapper and relocaliser on their own threads), frames delivered at
// 30 per second (10 in a sanitizer build), through the exported interface
// only:
//  1. the map is built on the first view, then the camera leaves the target,
//     turning towards the box (the target out of view for a fifth of the
//     frames or more, floor and box in view), and comes back;
//  2. 20 black frames (camera covered), then the scene returns away from the
//     target and the camera walks back;
//  3. the map is saved as a map target; a new framework loads it, relocalises
//     and follows another path over the scene.
// Found rate and camera-centre and rotation errors are printed per phase.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "QUORVIX.h"
#include "tests/support/PublicSceneSequence.h"
#include "tests/support/TargetScene.h"

namespace {

using zebtest::percentile;
using zebtest::PoseErrors;
using zebtest::resultOf;
constexpr const char *kMapName = "astronaut_room";
// A sanitizer build runs the library some three times slower (a
// relocalisation attempt at the far end of the path takes 3-9 frames at 30
// per second instead of one): its camera is paced as much slower, so that
// the frame counts of the floors mean what they mean in an optimised build.
// Regaining after the black frames waits for a relocalisation: at the far
// end of the path only some 10-18% of the loose matches fit the true pose, so
// with the relocaliser's 300 RANSAC iterations an attempt finds it about one
// time in four. An optimised build is back within 1-5 frames; a sanitizer
// build took 1-17 frames in 18 runs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kFps = 10.0;
constexpr int kBackWithin = 25;
#else
constexpr double kFps = 30.0;
constexpr int kBackWithin = 10;
#endif

void printPhase(const char *phase, const PoseErrors &e) {
  if (e.found == 0) {
    std::printf("%s: found 0 of %d\n", phase, e.frames);
    return;
  }
  std::printf("%s: found %d of %d (%.1f%%); camera centre error median %.2f "
              "p90 %.2f mm; "
              "rotation median %.3f p90 %.3f deg\n",
              phase, e.found, e.frames, 100.0 * e.foundRate(),
              1000 * percentile(e.centre, 0.5),
              1000 * percentile(e.centre, 0.9), percentile(e.rotation, 0.5),
              percentile(e.rotation, 0.9));
}

class MapTargetRecording : public zebtest::PublicSceneSuite {
protected:
  static void SetUpTestSuite() { setUpScene("zeb_public_map_recording_"); }
};

TEST_F(MapTargetRecording, RecordedBeyondTargetRecoveredSavedAndRelocalised) {
  const ZEBVision::CameraRadTan camera = zebtest::sceneCamera();
  const zebtest::SceneRays rays = zebtest::makeSceneRays(camera, false, true);
  const bool trace = std::getenv("MAP_RECORDING_TRACE") != nullptr;

  // Phase 1 and 2 paths. The scene returns after the black frames where the
  // camera was furthest from the target, then walks back along the return.
  const int hold = 30, out = 90, dwell = 30;
  // The view turns as it leaves, so that keyframes are made while the target
  // is still partly in view.
  const std::vector<ZEBVision::SE3d> recording = zebtest::leaveAndReturnPath(
      hold, out, dwell, Eigen::Vector3d(0.42, -0.08, 0.0), 0.6);
  const std::vector<ZEBVision::SE3d> comeback(recording.begin() + hold + out,
                                              recording.begin() + hold + out +
                                                  dwell + out / 2);
  // Phase 3: from the first view towards another point of the floor, in
  // front of the box, and back.
  const std::vector<ZEBVision::SE3d> reloaded =
      zebtest::leaveAndReturnPath(5, 80, 20, Eigen::Vector3d(0.30, 0.10, 0.0));
  const std::vector<QUORVIX::Image<3>> recordingFrames =
      zebtest::renderPathRGB(rays, recording, scene->scene);
  const std::vector<QUORVIX::Image<3>> comebackFrames =
      zebtest::renderPathRGB(rays, comeback, scene->scene);
  const std::vector<QUORVIX::Image<3>> reloadedFrames =
      zebtest::renderPathRGB(rays, reloaded, scene->scene);
  const QUORVIX::Image<3> black = zebtest::blackRGB();

  PoseErrors outOfView, inView, afterReturn, afterRelocalisation;
  int returnedAfter = -1;
  {
    QUORVIX::TrackingFramework framework;
    ASSERT_TRUE(framework.setCameraCalibration(QUORVIX::CameraCalibration{}));
    ASSERT_TRUE(
        framework.setTargetDataPath((*root / "targets").string() + "/"));
    ASSERT_TRUE(framework.setTargetNames({"astronaut"}));
    ASSERT_TRUE(framework.enableMapTargetGeneration(true, kMapName,
                                                    (*root / "maps").string()));
    ASSERT_TRUE(framework.initialize());

    // Phase 1: the map is built on the first view, then followed away from
    // the target and back.
    ASSERT_GT(zebtest::holdUntilTracked(framework, recordingFrames[0],
                                        "astronaut", 30, [](int, bool) {}),
              0)
        << "the image target was never tracked in the first view";
    zebtest::FramePacer pacer(kFps);
    for (std::size_t i = 0; i < recording.size(); ++i) {
      pacer.wait();
      ASSERT_TRUE(framework.process(recordingFrames[i]));
      const auto results = framework.getTrackingResult();
      const bool away = zebtest::targetOutOfView(*scene, camera, recording[i]);
      (away ? outOfView : inView)
          .add(resultOf(results, kMapName), recording[i]);
      if (trace) {
        const QUORVIX::ObjectTrackResult r = resultOf(results, kMapName);
        const ZEBVision::SE3d estimate = zebtest::fromPublic(r);
        std::printf(
            "recording %zu: away %d status %d version %llu centre error %.1f "
            "mm\n",
            i, int(away), r.status,
            static_cast<unsigned long long>(framework.getMapVersion(kMapName)),
            1000 * (zebtest::cameraCentre(estimate) -
                    zebtest::cameraCentre(recording[i]))
                       .norm());
      }
    }
    const std::uint64_t recordedVersion = framework.getMapVersion(kMapName);
    const std::size_t recordedPoints = framework.getMapPoints(kMapName).size();

    // Phase 2: the camera is covered, then sees the scene again.
    int foundInBlack = 0;
    for (int i = 0; i < 20; ++i) {
      pacer.wait();
      ASSERT_TRUE(framework.process(black));
      foundInBlack +=
          resultOf(framework.getTrackingResult(), kMapName).status == 1;
    }
    EXPECT_EQ(foundInBlack, 0) << "a black frame cannot be tracked";
    for (std::size_t i = 0; i < comeback.size(); ++i) {
      pacer.wait();
      ASSERT_TRUE(framework.process(comebackFrames[i]));
      const QUORVIX::ObjectTrackResult r =
          resultOf(framework.getTrackingResult(), kMapName);
      // Back means found where the camera is: a found pose far off is a false
      // lock, not a recovery.
      const double error = (zebtest::cameraCentre(zebtest::fromPublic(r)) -
                            zebtest::cameraCentre(comeback[i]))
                               .norm();
      if (returnedAfter < 0 && r.status == 1 && error < 0.03)
        returnedAfter = int(i);
      if (trace)
        std::printf("return %zu: status %d centre error %.1f mm\n", i, r.status,
                    1000 * error);
      afterReturn.add(r, comeback[i]);
    }

    // Phase 3, first half: saved while running.
    ASSERT_TRUE(framework.saveMapTarget());
    EXPECT_TRUE(std::filesystem::is_directory(
        *root / "maps" / (std::string("MORVA_") + kMapName)));
    framework.stop();
    std::printf("recorded map: version %llu after the path, %zu points "
                "reported (every tenth)\n",
                static_cast<unsigned long long>(recordedVersion),
                recordedPoints);
  }

  // Phase 3, second half: a new framework follows the saved map target.
  {
    QUORVIX::TrackingFramework framework;
    ASSERT_TRUE(framework.setCameraCalibration(QUORVIX::CameraCalibration{}));
    ASSERT_TRUE(framework.setTargetDataPath((*root / "maps").string() + "/"));
    ASSERT_TRUE(framework.setTargetNames({kMapName}));
    ASSERT_TRUE(framework.initialize());
    EXPECT_FALSE(framework.getMapPoints(kMapName).empty());
    zebtest::FramePacer pacer(kFps);
    int firstFound = -1;
    for (std::size_t i = 0; i < reloaded.size(); ++i) {
      pacer.wait();
      ASSERT_TRUE(framework.process(reloadedFrames[i]));
      const QUORVIX::ObjectTrackResult r =
          resultOf(framework.getTrackingResult(), kMapName);
      if (trace)
        std::printf("reloaded %zu: status %d centre error %.1f mm\n", i,
                    r.status,
                    1000 * (zebtest::cameraCentre(zebtest::fromPublic(r)) -
                            zebtest::cameraCentre(reloaded[i]))
                               .norm());
      if (r.status == 1) {
        EXPECT_EQ(r.targetType, 4);
        if (firstFound < 0)
          firstFound = int(i);
      }
      if (firstFound >= 0)
        afterRelocalisation.add(r, reloaded[i]);
    }
    framework.stop();
    std::printf("reloaded map target: first relocalised on frame %d of %zu\n",
                firstFound, reloaded.size());
  }

  printPhase("phase 1, target in view", inView);
  printPhase("phase 1, target out of view", outOfView);
  std::printf("phase 2: tracked again (within 3 cm) %d frames after the scene "
              "returned\n",
              returnedAfter);
  printPhase("phase 2, from the return", afterReturn);
  printPhase("phase 3, after the first relocalisation", afterRelocalisation);

  ASSERT_GE(outOfView.frames, 30); // the path really leaves the target
  EXPECT_GE(outOfView.foundRate(), 0.7);
  EXPECT_LT(percentile(outOfView.centre, 0.5), 0.03);
  EXPECT_GE(returnedAfter, 0);
  EXPECT_LT(returnedAfter, kBackWithin);
  EXPECT_GE(afterRelocalisation.foundRate(), 0.9);
  EXPECT_LT(percentile(afterRelocalisation.centre, 0.5), 0.02);
}

} // namespace
