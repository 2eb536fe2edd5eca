// The framework finds a CAD target with the detector on the caller's thread
// and CAD tracking off: with no tracker to verify it, the frame's results
// report the detector's pose.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZEBSDK/ObjectTracker/Framework/ObjectTrackerFramework.h"
#include "ZEBVision/Image/ImageOP.h"
#include "config/FrameworkConfiguration.h"
#include "tests/support/CADDetectionScene.h"
#include "tests/support/DisplayTest.h"
#include "tests/support/MeshScene.h"
#include "tests/support/TestDirectory.h"

namespace ZEBSDK {
namespace {

namespace fs = std::filesystem;

class ObjectTrackerFrameworkCAD : public zebtest::DisplayTest {};

TEST_F(ObjectTrackerFrameworkCAD, DetectionAloneIsReported) {
  const fs::path dataPath = zebtest::freshTestDirectory("zeb_framework_cad_");
  const zebtest::CADTargetResult made =
      zebtest::makeCADTestTarget(zebtest::kSpiderMesh, dataPath, 120, 3u);
  ASSERT_EQ(made.code, 0) << made.message;

  FrameworkConfiguration config;
  config.configTargetPath.current = dataPath.string() + "/";
  config.configTargetNames.current = {"spider"};
  config.detectImageTargetEnabled.current = false;
  config.detectCADTargetEnabled.current = true;
  config.detectThreadedMode.current = false;
  config.trackerCADTargetEnabled.current = false;

  const ZEBVision::CameraIntrinsics intrinsics = zebtest::cadTestCamera();
  const ZEBVision::MeshModel mesh(ZEBSDK::targetFolder(dataPath, "spider") / CAD_MODEL_FILE, "",
                                  true, 0.001f);
  zebtest::MeshScene scene(
      mesh, intrinsics,
      ZEBVision::readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/rocket.jpg", false));
  ASSERT_TRUE(scene.ready());
  const std::vector<ZEBVision::SE3<float>> poses = zebtest::nearTrainedPoses(
      zebtest::trainedViews(dataPath, "spider"), 1, 2.0f, 20.0f, intrinsics.fx, 5u);
  ASSERT_EQ(poses.size(), 1u);
  const ZEBVision::SE3<float>& truth = poses[0];
  FrameData frame;
  frame.grayImage = scene.render(truth, 2.0, 1u);
  frame.colorImage = ZEBVision::convertGrayToRGB(frame.grayImage);

  ObjectTrackerFramework framework(&config);
  framework.getFrameState()->camera =
      std::make_shared<CameraModel>(intrinsics.width, intrinsics.height, intrinsics.fx,
                                    intrinsics.fy, intrinsics.cx, intrinsics.cy, 0, 0, 0, 0, 0);
  ASSERT_TRUE(framework.initialize());
  framework.pushFrame(frame);
  framework.run();

  DetectorNodeData detected;
  ASSERT_TRUE(framework.getFrameState()->detectorData.copyNewest(detected));
  ASSERT_EQ(detected.results.count("spider"), 1u);
  const DetectorResult& detection = detected.results.at("spider");
  EXPECT_EQ(detection.status, kStatusFound);
  EXPECT_FALSE(detection.candidates.empty());
  EXPECT_LE(detection.candidates.size(), kMaxCADCandidates);
  // Training is not repeatable (view positions and feature shuffles are
  // drawn per run): over 108 runs the detection came 2 degrees off (the
  // frame's turn from its view) and a median of 0.25 % of the distance, p95
  // 0.7 %, and in 2 runs 7.4 %, where another template matched best. The
  // bounds are those of a right pose in the CAD sequence tests.
  const auto [angle, share] = zebtest::cadPoseError(detection.pose.cast<float>(), truth);
  EXPECT_LT(angle, 10.0);
  EXPECT_LT(share, 0.1);

  const TargetResultTable results = framework.getTrackingResults();
  ASSERT_EQ(results.count("spider"), 1u);
  const TargetResult& spider = results.at("spider");
  EXPECT_EQ(spider.targetType, 3);
  EXPECT_EQ(spider.status, kStatusFound);
  EXPECT_EQ(spider.pose.translation, detection.pose.translation);
  EXPECT_TRUE(spider.pose.rotation.isApprox(detection.pose.rotation));
}

}  // namespace
}  // namespace ZEBSDK
