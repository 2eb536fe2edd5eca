// A map recorded from the astronaut image target with the library's
// defaults (mapper and relocaliser on their own threads), frames delivered at
// camera pace (kCameraFps), through the exported interface only:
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
constexpr const char* kMapName = "astronaut_room";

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
  const std::vector<ZEBVision::SE3d> recording =
      zebtest::leaveAndReturnPath(hold, out, dwell, Eigen::Vector3d(0.42, -0.08, 0.0), 0.6);
  const std::vector<ZEBVision::SE3d> comeback(recording.begin() + hold + out,
                                              recording.begin() + hold + out + dwell + out / 2);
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
  int returnedAfter = -1, firstFound = -1;
  {
    QUORVIX::TrackingFramework framework;
    ASSERT_TRUE(framework.setCameraCalibration(QUORVIX::CameraCalibration{}));
    ASSERT_TRUE(framework.setTargetDataPath((*root / "targets").string() + "/"));
    ASSERT_TRUE(framework.setTargetNames({"astronaut"}));
    ASSERT_TRUE(framework.enableMapTargetGeneration(true, kMapName, (*root / "maps").string()));
    ASSERT_TRUE(framework.initialize());

    // Phase 1: the map is built on the first view, then followed away from
    // the target and back.
    ASSERT_GT(
        zebtest::holdUntilTracked(framework, recordingFrames[0], "astronaut", 30, [](int, bool) {}),
        0)
        << "the image target was never tracked in the first view";
    zebtest::FramePacer pacer(zebtest::kCameraFps);
    for (std::size_t i = 0; i < recording.size(); ++i) {
      pacer.wait();
      ASSERT_TRUE(framework.process(recordingFrames[i]));
      const auto results = framework.getTrackingResult();
      const bool away = zebtest::targetOutOfView(*scene, camera, recording[i]);
      (away ? outOfView : inView).add(resultOf(results, kMapName), recording[i]);
      if (trace) {
        const QUORVIX::ObjectTrackResult r = resultOf(results, kMapName);
        const ZEBVision::SE3d estimate = zebtest::fromPublic(r);
        std::printf(
            "recording %zu: away %d status %d version %llu centre error %.1f "
            "mm\n",
            i, int(away), r.status,
            static_cast<unsigned long long>(framework.getMapVersion(kMapName)),
            1000 * (zebtest::cameraCentre(estimate) - zebtest::cameraCentre(recording[i])).norm());
      }
    }
    const std::uint64_t recordedVersion = framework.getMapVersion(kMapName);
    const std::size_t recordedPoints = framework.getMapPoints(kMapName).size();

    // Phase 2: the camera is covered, then sees the scene again.
    int foundInBlack = 0;
    for (int i = 0; i < 20; ++i) {
      pacer.wait();
      ASSERT_TRUE(framework.process(black));
      foundInBlack += resultOf(framework.getTrackingResult(), kMapName).status == 1;
    }
    EXPECT_EQ(foundInBlack, 0) << "a black frame cannot be tracked";
    for (std::size_t i = 0; i < comeback.size(); ++i) {
      pacer.wait();
      ASSERT_TRUE(framework.process(comebackFrames[i]));
      const QUORVIX::ObjectTrackResult r = resultOf(framework.getTrackingResult(), kMapName);
      // Back means found where the camera is: a found pose far off is a false
      // lock, not a recovery.
      const double error =
          (zebtest::cameraCentre(zebtest::fromPublic(r)) - zebtest::cameraCentre(comeback[i]))
              .norm();
      if (returnedAfter < 0 && r.status == 1 && error < 0.03) returnedAfter = int(i);
      if (trace)
        std::printf("return %zu: status %d centre error %.1f mm\n", i, r.status, 1000 * error);
      if (returnedAfter >= 0) afterReturn.add(r, comeback[i]);
    }

    // Phase 3, first half: saved while running.
    ASSERT_TRUE(framework.saveMapTarget());
    EXPECT_TRUE(std::filesystem::is_directory(*root / "maps" / (std::string("MORVA_") + kMapName)));
    framework.stop();
    std::printf(
        "recorded map: version %llu after the path, %zu points "
        "reported (every tenth)\n",
        static_cast<unsigned long long>(recordedVersion), recordedPoints);
  }

  // Phase 3, second half: a new framework follows the saved map target.
  {
    QUORVIX::TrackingFramework framework;
    ASSERT_TRUE(framework.setCameraCalibration(QUORVIX::CameraCalibration{}));
    ASSERT_TRUE(framework.setTargetDataPath((*root / "maps").string() + "/"));
    ASSERT_TRUE(framework.setTargetNames({kMapName}));
    ASSERT_TRUE(framework.initialize());
    EXPECT_FALSE(framework.getMapPoints(kMapName).empty());
    zebtest::FramePacer pacer(zebtest::kCameraFps);
    for (std::size_t i = 0; i < reloaded.size(); ++i) {
      pacer.wait();
      ASSERT_TRUE(framework.process(reloadedFrames[i]));
      const QUORVIX::ObjectTrackResult r = resultOf(framework.getTrackingResult(), kMapName);
      if (trace)
        std::printf("reloaded %zu: status %d centre error %.1f mm\n", i, r.status,
                    1000 * (zebtest::cameraCentre(zebtest::fromPublic(r)) -
                            zebtest::cameraCentre(reloaded[i]))
                               .norm());
      if (r.status == 1) {
        EXPECT_EQ(r.targetType, 4);
        if (firstFound < 0) firstFound = int(i);
      }
      if (firstFound >= 0) afterRelocalisation.add(r, reloaded[i]);
    }
    framework.stop();
    std::printf("reloaded map target: first relocalised on frame %d of %zu\n", firstFound,
                reloaded.size());
  }

  zebtest::printPoseErrors("phase 1, target in view", inView);
  zebtest::printPoseErrors("phase 1, target out of view", outOfView);
  std::printf(
      "phase 2: tracked again (within 3 cm) %d frames after the scene "
      "returned\n",
      returnedAfter);
  zebtest::printPoseErrors("phase 2, since back", afterReturn);
  zebtest::printPoseErrors("phase 3, after the first relocalisation", afterRelocalisation);

  ASSERT_GE(outOfView.frames, 30);  // the path really leaves the target
  EXPECT_GE(outOfView.foundRate(), 0.7);
  EXPECT_LT(percentile(outOfView.centre, 0.5), 0.03);
  // Regaining after the black frames, and finding the saved map at the start
  // of phase 3, wait for a relocalisation. At the far end of the path some 12%
  // of the relocaliser's loose matches fit the true pose (91 of 748), and an
  // attempt finds it about one time in three (1-8 attempts in 9 runs). An
  // attempt takes 7-15 ms in an optimised build, one a frame on an idle
  // machine, but 150-400 ms in a sanitizer build (2-4 frames even at its
  // slower pace) and longer under load: the frames to wait are a draw of that
  // chance stretched by the machine's speed and load (1-9 frames optimised,
  // 17 and 34 sanitized, 22 once optimised under a parallel build), not a
  // property of the code. So the map must be back before the comeback ends,
  // and from then on tracked on every frame, which the load does not change.
  EXPECT_GE(returnedAfter, 0) << "not back before the comeback ended";
  EXPECT_GE(firstFound, 0);
  EXPECT_LT(firstFound, int(reloaded.size() / 2));
  EXPECT_GE(afterRelocalisation.foundRate(), 0.9);
  EXPECT_LT(percentile(afterRelocalisation.centre, 0.5), 0.02);
  // Regression bounds, about 1.3 times the worst of 36 runs, six at a time
  // on an 8-core machine (24 optimised, 12 sanitizer): every frame of phase 1
  // found, and every frame since the map was back (2 frames allowed each);
  // camera centre medians 1.6-2.9 mm, p95 2.0-3.8 mm; rotation medians
  // 0.20-0.34 degrees, p95 0.27-0.42. The errors follow the map's first
  // keyframes, so they are a draw of the target's keypoints: the same code
  // with the target's pyramid levels resampled in double precision gives a
  // median of 0.97 mm in view when truncated and 1.13 mm when rounded, against
  // 1.35 mm with the library's resize, and the order in which the target
  // builder takes corners of equal score moved the in-view median from
  // 1.35 to 1.6-1.8 mm. The comeback and relocalisation phases vary most
  // (a late keyframe moves their medians by up to 1 mm between runs).
  EXPECT_LE(inView.frames - inView.found + outOfView.frames - outOfView.found, 2);
  EXPECT_LE(afterReturn.frames - afterReturn.found, 2);
  EXPECT_LE(afterRelocalisation.frames - afterRelocalisation.found, 2);
  struct Bound {
    const char* phase;
    const PoseErrors& errors;
    double centreMedian, centreP95, rotationMedian, rotationP95;  // mm, deg
  } bounds[] = {
      {"phase 1, in view", inView, 2.3, 3.1, 0.31, 0.39},
      {"phase 1, out of view", outOfView, 3.3, 3.3, 0.45, 0.48},
      {"phase 2", afterReturn, 3.1, 3.4, 0.42, 0.46},
      {"phase 3", afterRelocalisation, 3.7, 5.0, 0.43, 0.55},
  };
  for (const Bound& b : bounds) {
    EXPECT_LE(1000 * percentile(b.errors.centre, 0.5), b.centreMedian) << b.phase;
    EXPECT_LE(1000 * percentile(b.errors.centre, 0.95), b.centreP95) << b.phase;
    EXPECT_LE(percentile(b.errors.rotation, 0.5), b.rotationMedian) << b.phase;
    EXPECT_LE(percentile(b.errors.rotation, 0.95), b.rotationP95) << b.phase;
  }
}

}  // namespace
