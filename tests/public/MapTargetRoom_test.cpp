// A map recorded in a room (RoomScene.h: the astronaut on a fine gravel
// floor before a brick wall, a box covered with photographs beside it) with
// the library's defaults, frames delivered as a camera delivers them
// (kCameraFps):
//  1. a hand-held camera holds still on the picture, pans 0.6 m sideways and
//     back (the picture out of view for some 140 of 360 frames) while the
//     map is recorded from the picture; the map is saved;
//  2. the saved map alone is followed by a new framework on another pan
//     through the room.
// Found rate and camera-centre and rotation errors are printed per phase,
// with the saved map's keyframes and points.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QUORVIX.h"
#include "targets/MapTargetFiles.h"
#include "tests/support/PublicSceneSequence.h"
#include "tests/support/RoomScene.h"

namespace {

using zebtest::percentile;
using zebtest::PoseErrors;
using zebtest::resultOf;
constexpr const char* kMapName = "room";

// The second pan: from higher up, nearer the camera's side of the picture,
// less far, tilted less, with its own tremor.
zebtest::HandHeldPan otherPan() {
  zebtest::HandHeldPan p;
  p.hold = 20, p.out = 90, p.dwell = 40, p.end = 30;
  p.distance = 0.55;
  p.height = 0.47, p.farHeight = 0.43, p.tilt = 27.0;
  p.offset = Eigen::Vector3d(0.0, 0.03, 0.0);
  p.seed = 7;
  return p;
}

class MapTargetRoom : public zebtest::PublicSceneSuite {
 protected:
  static void SetUpTestSuite() { setUpScene("zeb_public_map_room_", zebtest::makeRoomScene); }
};

TEST_F(MapTargetRoom, RecordedOverHandHeldPanSavedAndFollowedOnAnotherPan) {
  const ZEBVision::CameraRadTan camera = zebtest::sceneCamera();
  // One ray a pixel: the textures' halved levels keep the fine gravel from
  // aliasing, and 2 x 2 samples would make rendering the longest part of a
  // sanitizer run.
  const zebtest::SceneRays rays = zebtest::makeSceneRays(camera, false, false);
  const bool trace = std::getenv("MAP_ROOM_TRACE") != nullptr;
  const std::vector<ZEBVision::SE3d> recording = zebtest::handHeldPan({});
  const std::vector<ZEBVision::SE3d> second = zebtest::handHeldPan(otherPan());
  const zebtest::PathFrames recordingFrames =
      zebtest::renderPathOnce(rays, recording, scene->scene);
  const zebtest::PathFrames secondFrames = zebtest::renderPathOnce(rays, second, scene->scene);

  // A framework run over a path at camera pace.
  struct Run {
    PoseErrors inView, outOfView;  // the map's figures
    std::vector<std::uint64_t> versions;
    std::vector<bool> away;  // picture out of view
    int firstFound = -1;     // frame on which the map was first found
    int missedAfter = 0;     // frames not found since
  };
  const auto follow = [&](QUORVIX::TrackingFramework& framework, const char* name,
                          const std::vector<ZEBVision::SE3d>& path,
                          const zebtest::PathFrames& frames, Run& run) {
    zebtest::FramePacer pacer(zebtest::kCameraFps);
    for (std::size_t i = 0; i < path.size(); ++i) {
      pacer.wait();
      ASSERT_TRUE(framework.process(zebtest::toRGB(frames[i])));
      const auto results = framework.getTrackingResult();
      const QUORVIX::ObjectTrackResult r = resultOf(results, kMapName);
      run.away.push_back(zebtest::targetOutOfView(*scene, camera, path[i]));
      (run.away.back() ? run.outOfView : run.inView).add(r, path[i]);
      run.versions.push_back(framework.getMapVersion(kMapName));
      if (r.status == 1 && run.firstFound < 0) run.firstFound = int(i);
      run.missedAfter += r.status != 1 && run.firstFound >= 0;
      if (trace) {
        const QUORVIX::ObjectTrackResult picture = resultOf(results, "astronaut");
        const auto error = [&](const QUORVIX::ObjectTrackResult& t) {
          return 1000 *
                 (zebtest::cameraCentre(zebtest::fromPublic(t)) - zebtest::cameraCentre(path[i]))
                     .norm();
        };
        std::printf(
            "%s %zu: away %d status %d version %llu centre error %.1f mm; picture status "
            "%d error %.1f mm\n",
            name, i, int(run.away.back()), r.status,
            static_cast<unsigned long long>(run.versions.back()), error(r), picture.status,
            error(picture));
      }
    }
  };

  Run recorded, followed;
  {
    QUORVIX::TrackingFramework framework;
    ASSERT_TRUE(framework.setCameraCalibration(QUORVIX::CameraCalibration{}));
    ASSERT_TRUE(framework.setTargetDataPath((*root / "targets").string() + "/"));
    ASSERT_TRUE(framework.setTargetNames({"astronaut"}));
    ASSERT_TRUE(framework.enableMapTargetGeneration(true, kMapName, (*root / "maps").string()));
    ASSERT_TRUE(framework.initialize());
    follow(framework, "recording", recording, recordingFrames, recorded);
    ASSERT_TRUE(framework.saveMapTarget());
    framework.stop();
  }
  ZEBSDK::MapTargetDetectableData saved;
  ASSERT_TRUE(ZEBSDK::loadMapTargetFiles(*root / "maps", kMapName, saved));
  {
    QUORVIX::TrackingFramework framework;
    ASSERT_TRUE(framework.setCameraCalibration(QUORVIX::CameraCalibration{}));
    ASSERT_TRUE(framework.setTargetDataPath((*root / "maps").string() + "/"));
    ASSERT_TRUE(framework.setTargetNames({kMapName}));
    ASSERT_TRUE(framework.initialize());
    follow(framework, "second", second, secondFrames, followed);
    framework.stop();
  }

  // The version while the picture was out of view on the way out: when it
  // left and when it came back.
  const auto firstAway = [](const std::vector<bool>& away) {
    return std::size_t(std::find(away.begin(), away.end(), true) - away.begin());
  };
  const std::size_t left = firstAway(recorded.away);
  std::size_t back = left;
  while (back < recorded.away.size() && recorded.away[back]) ++back;
  ASSERT_LT(left, recorded.away.size());
  const std::uint64_t versionLeft = recorded.versions[left],
                      versionBack = recorded.versions[back - 1];
  // The saved map's keyframes and its points beyond the picture.
  const ZEBSDK::SLAM::Map& map = saved.mMap;
  const Eigen::Vector2d lt = scene->target.mTargetLeftTopObjPoint,
                        rb = scene->target.mTargetRightBottomObjPoint;
  std::size_t pointsBeyond = 0;
  std::vector<double> surfaceDistance;
  for (const auto& [id, point] : map.mMapPoints) {
    if (point.mFixed) continue;
    const Eigen::Vector3d& p = point.mPosition;
    surfaceDistance.push_back(zebtest::distanceToScene(scene->scene, p));
    pointsBeyond += p.x() < lt.x() || p.x() > rb.x() || p.y() < lt.y() || p.y() > rb.y();
  }
  double farthestKeyframe = 0.0;
  for (const auto& [id, keyframe] : map.mKeyframes)
    farthestKeyframe = std::max(farthestKeyframe, keyframe.mInversePose.translation.x());

  std::printf(
      "recording: map first found on frame %d, %d frames missed since; version %llu when "
      "the picture left the view (frame %zu), %llu when it came back (frame %zu), %llu "
      "at the end\n",
      recorded.firstFound, recorded.missedAfter, static_cast<unsigned long long>(versionLeft), left,
      static_cast<unsigned long long>(versionBack), back,
      static_cast<unsigned long long>(recorded.versions.back()));
  std::printf(
      "saved map: %zu keyframes (farthest camera at x = %.2f m), %zu points, %zu new "
      "(%zu beyond the picture; distance to the room's surfaces median %.1f p90 %.1f "
      "mm)\n",
      map.mKeyframes.size(), farthestKeyframe, map.mMapPoints.size(), surfaceDistance.size(),
      pointsBeyond, 1000 * percentile(surfaceDistance, 0.5),
      1000 * percentile(surfaceDistance, 0.9));
  std::printf("second pan: map first found on frame %d, %d frames missed since\n",
              followed.firstFound, followed.missedAfter);
  zebtest::printPoseErrors("recording, picture in view", recorded.inView);
  zebtest::printPoseErrors("recording, picture out of view", recorded.outOfView);
  zebtest::printPoseErrors("second pan, picture in view", followed.inView);
  zebtest::printPoseErrors("second pan, picture out of view", followed.outOfView);

  // The pans leave the picture; the map is made, and the saved one found,
  // before they do. How many frames that takes follows the machine's speed
  // and load, not the code: the image target's detection and the
  // relocaliser's attempts run beside the frames (made on frame 3-35, found
  // again on frame 2-3 of an idle machine, 7 beside a parallel build).
  ASSERT_GE(recorded.outOfView.frames, 130);
  ASSERT_GE(followed.outOfView.frames, 60);
  ASSERT_GE(recorded.firstFound, 0);
  ASSERT_LT(recorded.firstFound, int(left)) << "the map was made after the picture had left";
  EXPECT_GE(followed.firstFound, 0);
  EXPECT_LT(followed.firstFound, int(firstAway(followed.away)));
  // What a map that grows beyond its picture must do at the least.
  EXPECT_GT(versionBack, versionLeft);
  EXPECT_GE(recorded.outOfView.foundRate(), 0.9);
  EXPECT_LT(percentile(recorded.outOfView.centre, 0.5), 0.02);
  EXPECT_GE(followed.outOfView.foundRate(), 0.9);
  EXPECT_LT(percentile(followed.outOfView.centre, 0.5), 0.02);
  // Regression bounds, about 1.5 times the worst of 11 runs (7 optimised, 4
  // sanitizer, one of them beside the other tests). Once found, the map was
  // never lost (2 frames allowed). The version rose by 10-15 while the
  // picture was away; 21-23 keyframes, 1570-1760 points beyond the picture,
  // 1.2-1.6 mm (median) and 3.2-3.9 mm (p90) from the room's surfaces.
  // Without the picture, camera centre 1.9-4.3 mm (median) and 2.3-4.7 mm
  // (p95) off, rotation 0.16-0.37 and 0.20-0.44 degrees; in view the map
  // carries the image target's pose of its first frame (3.1-3.6 mm,
  // 0.37-0.42 degrees off on this view) and stays there (p95 3.3-4.4 mm).
  EXPECT_LE(recorded.missedAfter, 2);
  EXPECT_LE(followed.missedAfter, 2);
  EXPECT_GE(versionBack - versionLeft, 7u);
  EXPECT_GE(map.mKeyframes.size(), 14u);
  EXPECT_GE(pointsBeyond, 1000u);
  EXPECT_LE(percentile(surfaceDistance, 0.5), 0.0021);
  EXPECT_LE(percentile(surfaceDistance, 0.9), 0.0059);
  for (const PoseErrors* e : {&recorded.outOfView, &followed.outOfView}) {
    EXPECT_LE(percentile(e->centre, 0.5), 0.0065);
    EXPECT_LE(percentile(e->centre, 0.95), 0.007);
    EXPECT_LE(percentile(e->rotation, 0.5), 0.55);
    EXPECT_LE(percentile(e->rotation, 0.95), 0.66);
  }
  for (const PoseErrors* e : {&recorded.inView, &followed.inView}) {
    EXPECT_LE(percentile(e->centre, 0.5), 0.0055);
    EXPECT_LE(percentile(e->centre, 0.95), 0.0067);
  }
}

}  // namespace
