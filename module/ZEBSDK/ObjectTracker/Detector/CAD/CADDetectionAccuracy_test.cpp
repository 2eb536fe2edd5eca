// The CAD target detector on rendered frames of two assimp test meshes,
// trained as CAD targets and loaded by the target manager: frames a few
// degrees off trained views, shifted sideways, over a photograph; and
// frames of the photograph alone.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZEBSDK/ObjectTracker/Detector/CAD/CADTargetDetector.h"
#include "ZEBVision/Detection/Verification/DetectionUtilities.h"
#include "ZEBVision/Image/ImageOP.h"
#include "config/FrameworkConfiguration.h"
#include "targets/TargetManager.h"
#include "tests/support/CADDetectionScene.h"
#include "tests/support/DisplayTest.h"
#include "tests/support/MeshScene.h"
#include "tests/support/TestDirectory.h"

namespace ZEBSDK {
namespace {

namespace fs = std::filesystem;

// Optimised builds (NDEBUG) take the full set; the sanitizer trees, whose
// matching runs some fifty times slower, a fifth of it.
#if defined(NDEBUG)
constexpr int kFramesPerMesh = 100;
#else
constexpr int kFramesPerMesh = 20;
#endif

struct AccuracyFigures {
  int found = 0;
  int frames = 0;
  std::vector<double> rotation, translation;
  int backgroundDetections = 0;
  double milliseconds = 0.0;
};

class CADDetectionAccuracy : public zebtest::DisplayTest {
 protected:
  AccuracyFigures run(const zebtest::CADTestMesh& mesh, int frames, unsigned seed) {
    AccuracyFigures figures;
    const fs::path dataPath =
        zebtest::freshTestDirectory(std::string("zeb_cad_accuracy_") + mesh.name);
    const zebtest::CADTargetResult made = zebtest::makeCADTestTarget(mesh, dataPath, 300, seed);
    EXPECT_EQ(made.code, 0) << made.message;
    if (made.code != 0) return figures;

    FrameworkConfiguration config;
    TargetManager manager(&config);
    EXPECT_TRUE(manager.loadCADTarget(mesh.name, dataPath));
    if (manager.cadTargets.count(mesh.name) == 0) return figures;
    const auto& target = manager.cadTargets.at(mesh.name);
    const ZEBVision::CameraIntrinsics intrinsics = zebtest::cadTestCamera();
    CADTargetDetector detector(CameraModel(intrinsics.width, intrinsics.height, intrinsics.fx,
                                           intrinsics.fy, intrinsics.cx, intrinsics.cy, 0, 0, 0, 0,
                                           0));
    detector.initialize(config);  // only the centre, by default
    EXPECT_TRUE(detector.mask().has_value());
    EXPECT_TRUE(detector.addTarget(target));

    const ZEBVision::MeshModel model(target->mObjectModel->modelPath, "", true,
                                     target->mObjectModel->scale);
    const ZEBVision::GrayImage photograph =
        ZEBVision::readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/rocket.jpg", false);
    zebtest::MeshScene scene(model, intrinsics, photograph);
    EXPECT_TRUE(scene.ready());
    const std::vector<ZEBVision::SE3<float>> truth = zebtest::nearTrainedPoses(
        zebtest::trainedViews(dataPath, mesh.name), frames, 3.0f, 30.0f, intrinsics.fx, seed);
    const std::string key = ":" + std::string(mesh.name);
    for (std::size_t k = 0; k < truth.size(); ++k) {
      const ZEBVision::GrayImage frame = scene.render(truth[k], 2.0, seed + std::uint32_t(k));
      const auto begin = std::chrono::steady_clock::now();
      const DetectionHypothesisTable found = detector.detect(frame, {mesh.name});
      figures.milliseconds +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
              .count();
      ++figures.frames;
      EXPECT_LE(found.size(), 1u);
      const auto hit = found.find(key);
      if (hit == found.end() || hit->second.empty()) continue;
      ++figures.found;
      // The kept hypotheses first (no two overlapping), then views that
      // overlap one of them, each turned apart from every one before it,
      // for the tracker to verify.
      const auto& list = hit->second;
      EXPECT_LE(list.size(), kMaxCADCandidates);
      for (std::size_t i = 1; i < list.size(); ++i) {
        const auto overlaps = [&](const auto& earlier) {
          return ZEBVision::intersectionOverUnion(earlier.box, list[i].box) > 0.2;
        };
        if (std::none_of(list.begin(), list.begin() + std::ptrdiff_t(i), overlaps)) continue;
        for (std::size_t j = 0; j < i; ++j)
          EXPECT_GT(list[i].pose.rotation.angularDistance(list[j].pose.rotation), 0.26f);
      }
      const auto best =
          std::max_element(hit->second.begin(), hit->second.end(),
                           [](const auto& a, const auto& b) { return a.score < b.score; });
      const auto [angle, share] = zebtest::cadPoseError(best->composedPose(), truth[k]);
      figures.rotation.push_back(angle);
      figures.translation.push_back(share);
    }
    // The photograph alone, in a few crops.
    for (int k = 0; k < 5; ++k) {
      ZEBVision::GrayImage background(intrinsics.width, intrinsics.height);
      const ZEBVision::GrayImage crop = photograph.subImage(
          {40 * k, 30 * k}, {photograph.width() - 200, photograph.height() - 150});
      ZEBVision::resizeBilinear(crop.clone(), background);
      const DetectionHypothesisTable found = detector.detect(background, {mesh.name});
      // The alternative views behind a detection (overlapping an earlier
      // one of the list) are not detections of their own.
      for (const auto& [name, list] : found)
        for (std::size_t i = 0; i < list.size(); ++i)
          figures.backgroundDetections +=
              std::none_of(list.begin(), list.begin() + std::ptrdiff_t(i),
                           [&](const auto& earlier) {
                             return ZEBVision::intersectionOverUnion(earlier.box, list[i].box) >
                                    ZEBVision::DetectionVerifier::kOverlapThreshold;
                           })
                  ? 1
                  : 0;
    }
    return figures;
  }

  static void report(const char* name, const AccuracyFigures& f) {
    std::printf(
        "CAD detection of %s: found %d of %d frames; rotation error median %.2f deg, p95 %.2f "
        "deg; translation error median %.2f %%, p95 %.2f %% of the distance; %d detections on 5 "
        "background frames; %.0f ms per detect\n",
        name, f.found, f.frames, zebtest::cadPercentile(f.rotation, 0.5),
        zebtest::cadPercentile(f.rotation, 0.95), 100 * zebtest::cadPercentile(f.translation, 0.5),
        100 * zebtest::cadPercentile(f.translation, 0.95), f.backgroundDetections,
        f.frames > 0 ? f.milliseconds / f.frames : 0.0);
  }
};

TEST_F(CADDetectionAccuracy, SpiderAndWusonNearTrainedViews) {
  for (const zebtest::CADTestMesh& mesh : {zebtest::kSpiderMesh, zebtest::kWusonMesh}) {
    const AccuracyFigures f = run(mesh, kFramesPerMesh, 7u);
    report(mesh.name, f);
    EXPECT_GE(f.found, f.frames * 8 / 10) << mesh.name;
    EXPECT_LT(zebtest::cadPercentile(f.rotation, 0.5), 10.0) << mesh.name;
    EXPECT_LT(zebtest::cadPercentile(f.translation, 0.5), 0.05) << mesh.name;
    // Regression bounds, about 1.5 times the worst of the Release (100
    // frames) and sanitizer (20 frames) runs: every frame found; rotation
    // median 3.0 degrees (the frames' own turn), p95 5.7 (spider) and 13.0
    // (wuson); translation median 0.9 % and 0.4 %, p95 1.8 % and 7.8 % (the
    // wuson's 20 frames; 3.2 % of 100); 0 and 6 detections on the
    // background frames.
    EXPECT_GE(f.found, f.frames - f.frames / 20) << mesh.name;
    EXPECT_LT(zebtest::cadPercentile(f.rotation, 0.5), 4.5) << mesh.name;
    EXPECT_LT(zebtest::cadPercentile(f.rotation, 0.95), 20.0) << mesh.name;
    EXPECT_LT(zebtest::cadPercentile(f.translation, 0.5), 0.0135) << mesh.name;
    EXPECT_LT(zebtest::cadPercentile(f.translation, 0.95), 0.12) << mesh.name;
    EXPECT_LE(f.backgroundDetections, 9) << mesh.name;
  }
}

}  // namespace
}  // namespace ZEBSDK
