/*
 * Measures how closely and how quickly the edge tracker follows a rendered model along a known
 * orbit. The scene renders a frame for each true pose before tracking starts, which keeps
 * rendering out of the timings. Each frame then passes through setOcclusionTester(), setImage()
 * and refinePose(), and the best pose is compared with the true one. The particles carry over from
 * frame to frame, so an error can affect the frames after it.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Renderer/EdgeModel.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "ZEBVision/Tracking/EdgeTracker.h"
#include "tests/support/DisplayTest.h"
#include "tests/support/MeshScene.h"

namespace ZEBVision {
namespace {

using Vec3 = Eigen::Vector3f;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::ceil(p * double(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

class EdgeTrackerSequenceTest : public zebtest::DisplayTest {};

// The CAD tracker's tracker follows the spider model (0.19 m long) over 60
// frames of a smooth orbit, 0.35 to 0.5 m away, fed back to back, from the
// first true pose disturbed by 2 degrees and 5 mm.
TEST_F(EdgeTrackerSequenceTest, FollowsAnOrbitOfTheSpider) {
  const std::filesystem::path model =
      std::filesystem::path(ZEB_ASSIMP_MODELS_DIR) / "OBJ" / "spider.obj";
  const MeshModel mesh(model, std::filesystem::path(), true, 0.001f);
  ASSERT_TRUE(mesh.loaded);
  const auto edgeModel = std::make_shared<EdgeModel>(mesh, EdgeModel::Settings{}, 21u);
  // The same intrinsics as the scene's below; a difference would show up as tracking error.
  const Camera<RadTanModel<5, float>, float> camera(640, 480, 600, 600, 322, 236, 0, 0, 0, 0, 0);
  EdgeTracker<float> tracker(camera, mesh, edgeModel, EdgeTracker<float>::Parameters{});
  zebtest::MeshScene scene(
      mesh, CameraIntrinsics::fromPinhole(640, 480, 600, 600, 322, 236),
      readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/rocket.jpg", false));
  ASSERT_TRUE(scene.ready());

  constexpr int kFrames = 60;
  const std::vector<SE3<float>> truth = zebtest::orbitPoses(mesh.centroid, kFrames);
  std::vector<GrayImage> frames;
  for (int k = 0; k < kFrames; ++k)
    frames.push_back(scene.render(truth[std::size_t(k)], 2.0, 100u + k));

  // Multiplied on the right, so the disturbance acts in model coordinates. The shift (3, 4, 0) mm
  // is 5 mm long.
  const SE3<float> start =
      truth[0] * SE3<float>(Eigen::Quaternionf(Eigen::AngleAxisf(
                                2.0f * float(M_PI) / 180.0f, Vec3(0.6f, -0.3f, 0.7f).normalized())),
                            Vec3(0.003f, 0.004f, 0.0f));
  // Only one particle starts with weight; the first refinement resamples the others from it.
  tracker.setInitStates({start}, {});

  int tracked = 0;
  std::vector<double> rotationErrors, relativeTranslationErrors, milliseconds;
  for (int k = 0; k < kFrames; ++k) {
    // The time covers the frame's copy, its smoothing and the refinement, but not the error
    // computation.
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(tracker.setOcclusionTester());
    tracker.setImage(std::make_shared<GrayImage>(frames[std::size_t(k)]), 3, 1.0f);
    const bool ok = tracker.refinePose();
    milliseconds.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
            .count());
    // A failed frame is counted rather than ending the run, and its errors still enter the
    // percentiles.
    tracked += ok ? 1 : 0;
    const SE3<float> estimate = tracker.getBestPose();
    const SE3<float>& expected = truth[std::size_t(k)];
    rotationErrors.push_back(estimate.rotation.angularDistance(expected.rotation) * 180.0 / M_PI);
    // Relative to the distance from the camera: 2 mm at 0.4 m counts as 0.005.
    relativeTranslationErrors.push_back((estimate.translation - expected.translation).norm() /
                                        expected.translation.norm());
  }

  const double rotationMedian = percentile(rotationErrors, 0.5);
  const double translationMedian = percentile(relativeTranslationErrors, 0.5);
  std::printf(
      "edge tracker sequence: tracked %d/%d; rotation error median %.3f deg, p95 %.3f deg; "
      "translation error median %.3f %%, p95 %.3f %% of the distance; %.1f ms per frame "
      "(median), %.1f (p95)\n",
      tracked, kFrames, rotationMedian, percentile(rotationErrors, 0.95), 100.0 * translationMedian,
      100.0 * percentile(relativeTranslationErrors, 0.95), percentile(milliseconds, 0.5),
      percentile(milliseconds, 0.95));
  // Floors: 95 % tracked, medians under 1 degree and 1 % of the distance.
  // Bounds at about 1.5 x the worst of five runs (ASan and Release): medians
  // 0.59 degrees and 0.48 %, 95th percentiles 0.93 degrees and 1.23 %.
  EXPECT_GE(tracked, 57);
  // 1.5 x 0.59 degrees is 0.885, rounded up to 0.9. Translation bounds are fractions, so 1.5 x
  // 0.48 % becomes 0.0072.
  EXPECT_LT(rotationMedian, 0.9);
  EXPECT_LT(translationMedian, 0.0072);
  EXPECT_LT(percentile(rotationErrors, 0.95), 1.4);
  EXPECT_LT(percentile(relativeTranslationErrors, 0.95), 0.0185);
}

}  // namespace
}  // namespace ZEBVision
