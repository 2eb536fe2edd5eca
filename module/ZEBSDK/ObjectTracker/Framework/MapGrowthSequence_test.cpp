// Map recording through the whole pipeline, mapper and relocaliser on the
// caller's thread (set by an extended tracker configuration file) so that
// no thread timing enters the run: the astronaut target on the floor of the
// test scene builds the map, then the camera leaves the target and comes
// back. The map must grow keyframes and points beyond the target that lie
// on the scene's surfaces, and its version must count every keyframe and
// every adjustment.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZEBSDK/ObjectTracker/Framework/ObjectTrackerFramework.h"
#include "ZEBSDK/SLAM/Framework/SLAMFramework.h"
#include "ZEBVision/Image/ImageOP.h"
#include "config/FrameworkConfiguration.h"
#include "targets/ImageTargetFiles.h"
#include "tests/support/TargetScene.h"
#include "tests/support/TestDirectory.h"

namespace ZEBSDK {
namespace {

constexpr const char* kMapName = "room";

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(q * double(values.size())))];
}

// The view turns (about 20 degrees) as it leaves: keyframes come from the
// turn (5 degrees) as well as from the travel (a tenth of the scene depth,
// some 5 cm here).
std::vector<ZEBVision::SE3d> leaveTurningPath() {
  return zebtest::leaveAndReturnPath(20, 90, 20, Eigen::Vector3d(0.42, -0.08, 0.0), 0.6);
}

struct GrowthRun {
  int frames = 0, found = 0;
  int targetOut = 0, foundTargetOut = 0;  // frames without any of the target
  std::vector<double> centreErrors;       // metres, frames found
  std::size_t keyframes = 0;
  std::int64_t version = 0, expectedVersion = 0;
  int adjustments = 0;
  std::vector<double> newPointDistances;  // to the scene's surfaces
  std::size_t newPointsBeyondTarget = 0;
};

GrowthRun runLeaveAndReturn(const std::vector<ZEBVision::SE3d>& path) {
  GrowthRun run;
  const std::filesystem::path dir = zebtest::freshTestDirectory("map_growth_");
  const zebtest::TargetScene scene = zebtest::makeTargetScene();
  EXPECT_TRUE(saveImageTargetFiles(dir, scene.target));
  const std::filesystem::path options = dir / "slam.json";
  std::ofstream(options) << R"({ "Config.Mapper.RunOnBackground": false,
                                 "Config.Relocalizer.RunOnBackground": false })";
  const ZEBVision::CameraRadTan camera = zebtest::sceneCamera();
  const zebtest::SceneRays rays = zebtest::makeSceneRays(camera);

  FrameworkConfiguration config;
  config.configTargetPath.current = dir.string() + "/";
  config.configTargetNames.current = {scene.target.mTargetName};
  config.configDebugOutputPath.current = dir.string() + "/";
  config.detectImageTargetEnabled.current = true;
  config.trackerImageTargetEnabled.current = true;
  config.configMapTargetRecorderEnabled.current = true;
  config.configMapTargetRecorderTargetName.current = kMapName;
  config.configExtendedTrackerConfigFile.current = options.string();
  {
    ObjectTrackerFramework framework(&config);
    framework.getFrameState()->camera = std::make_shared<CameraModel>(camera);
    EXPECT_TRUE(framework.initialize());
    SLAM::SLAMFramework* slam = slamFrameworkInstance(SLAMNodeParameters{}, false);
    EXPECT_NE(slam, nullptr);
    if (slam == nullptr) return run;
    EXPECT_FALSE(slam->parameters().configMapperRunOnBackground.current);
    EXPECT_FALSE(slam->parameters().configRelocalizerRunOnBackground.current);

    std::size_t keyframesBefore = 0;
    for (const ZEBVision::SE3d& truth : path) {
      FrameData frame;
      frame.grayImage = zebtest::renderScene(rays, truth, scene.scene).image;
      frame.colorImage = ZEBVision::convertGrayToRGB(frame.grayImage);
      framework.pushFrame(frame);
      framework.run();
      ++run.frames;
      const TargetResultTable results = framework.getTrackingResults();
      const auto found = results.find(kMapName);
      const bool targetOut = zebtest::targetOutOfView(scene, camera, truth);
      run.targetOut += targetOut;
      if (found != results.end() && found->second.status == kStatusFound) {
        ++run.found;
        run.foundTargetOut += targetOut;
        run.centreErrors.push_back(
            (zebtest::cameraCentre(found->second.pose) - zebtest::cameraCentre(truth)).norm());
      }
      // The mapper ran in this frame: one version per keyframe, one more per
      // adjustment once the map holds more than two keyframes.
      std::size_t keyframes = 0;
      if (!slam->readMap(kMapName,
                         [&](const SLAM::Map& map) { keyframes = map.mKeyframes.size(); }))
        continue;
      if (keyframesBefore > 0 && keyframes > keyframesBefore) {
        run.expectedVersion += std::int64_t(keyframes - keyframesBefore);
        if (keyframes > 2) {
          run.expectedVersion += 1;
          ++run.adjustments;
        }
      }
      keyframesBefore = keyframes;
    }

    EXPECT_TRUE(slam->readMap(kMapName, [&](const SLAM::Map& map) {
      run.keyframes = map.mKeyframes.size();
      run.version = map.mMapVersion.load();
      const Eigen::Vector2d lt = scene.target.mTargetLeftTopObjPoint,
                            rb = scene.target.mTargetRightBottomObjPoint;
      for (const auto& [id, point] : map.mMapPoints) {
        if (point.mFixed) continue;
        const Eigen::Vector3d& p = point.mPosition;
        run.newPointDistances.push_back(zebtest::distanceToScene(scene.scene, p));
        if (p.x() < lt.x() || p.x() > rb.x() || p.y() < lt.y() || p.y() > rb.y())
          ++run.newPointsBeyondTarget;
      }
    }));
  }
  std::filesystem::remove_all(dir);
  return run;
}

void printRun(const GrowthRun& run) {
  const auto over = [&](double limit) {
    return std::count_if(run.newPointDistances.begin(), run.newPointDistances.end(),
                         [&](double d) { return d > limit; });
  };
  std::printf(
      "frames %d found %d (target out of view %d, found %d), centre error median %.4f p95 "
      "%.4f max %.4f; keyframes %zu, adjustments %d, "
      "version %ld; new points %zu (%zu beyond the target), distance median %.4f p90 %.4f, "
      "over 1 cm %ld, over 3 cm %ld\n",
      run.frames, run.found, run.targetOut, run.foundTargetOut, quantile(run.centreErrors, 0.5),
      quantile(run.centreErrors, 0.95), quantile(run.centreErrors, 1.0), run.keyframes,
      run.adjustments, long(run.version), run.newPointDistances.size(), run.newPointsBeyondTarget,
      quantile(run.newPointDistances, 0.5), quantile(run.newPointDistances, 0.9), long(over(0.01)),
      long(over(0.03)));
}

// Found frames and camera-centre errors: 90% of the frames without the
// target found and a median under 2 cm at the least; beside that, bounds at
// about 1.3 times the worst of 8 runs in optimised and sanitizer builds, one
// of them on two cores (one frame missed, the first, which the image target's
// detection is still working on; turning: median 1.0-1.3 mm, p95 1.4-2.8 mm,
// the 2.8 on two cores; without a turn: median 0.7-1.1 mm, p95 1.5-2.0 mm).
// Without a turn the figures have since moved with the image target's
// keypoints (its levels come from the fixed-point resize): 18 sanitizer
// runs, six at a time, gave medians of 1.0-1.4 mm and two modes of p95,
// 1.5-1.7 mm and 2.4-3.2 mm. The optimised build, 28 runs with up to 16 at
// once on 8 cores, gives medians of 1.5-2.0 mm and p95 of 2.0-2.7 mm (the
// image target's detection lands in other frames); its bounds sit at about
// 1.3 times the worst of both.
void expectTracked(const GrowthRun& run, double medianBound, double p95Bound) {
  EXPECT_GE(run.foundTargetOut, 0.9 * run.targetOut);
  EXPECT_LT(quantile(run.centreErrors, 0.5), 0.02);
  EXPECT_GE(run.found, run.frames - 2);
  EXPECT_EQ(run.foundTargetOut, run.targetOut);
  EXPECT_LE(quantile(run.centreErrors, 0.5), medianBound);
  EXPECT_LE(quantile(run.centreErrors, 0.95), p95Bound);
}

TEST(MapGrowthSequence, KeyframesAndPointsBeyondTheTargetLieOnTheScene) {
  const GrowthRun run = runLeaveAndReturn(leaveTurningPath());
  printRun(run);
  EXPECT_GE(run.targetOut, 30);
  expectTracked(run, 0.0017, 0.0036);
  EXPECT_GE(run.keyframes, 3u);
  EXPECT_GE(run.adjustments, 1);
  EXPECT_EQ(run.version, run.expectedVersion);
  EXPECT_GE(run.newPointsBeyondTarget, 50u);
  EXPECT_LE(quantile(run.newPointDistances, 0.5), 0.01);
  EXPECT_LE(quantile(run.newPointDistances, 0.9), 0.03);
}

// Leaving without a turn, keyframes come from the travel alone, and the map
// must still follow the camera beyond the target (a quarter metre of travel
// per keyframe lost it for good once the target had left the view). No
// frame may be reported at a wrong pose: a relocalisation from chance
// matches, or tracking resumed from a stale pose, put frames 20-30 cm off
// before.
TEST(MapGrowthSequence, LeavingWithoutATurnTheMapFollowsAndNoFrameIsFoundAtAWrongPose) {
  const GrowthRun run = runLeaveAndReturn(zebtest::leaveAndReturnPath());
  printRun(run);
  EXPECT_GE(run.targetOut, 30);
  expectTracked(run, 0.0026, 0.0042);
  EXPECT_LE(quantile(run.centreErrors, 1.0), 0.04);
  EXPECT_GE(run.keyframes, 3u);
  EXPECT_EQ(run.version, run.expectedVersion);
}

}  // namespace
}  // namespace ZEBSDK
