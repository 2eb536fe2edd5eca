// The edge tracker's parallel refinement for the thread sanitizer: four
// workers per batch share the pixel ownership grid and the success flag,
// and a second thread takes the tracker over (the occlusion tester is
// rebuilt for it) as a tracker node on another thread would.

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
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

class EdgeTrackerThreadsTest : public zebtest::DisplayTest {};

TEST_F(EdgeTrackerThreadsTest, ParallelRefinementOnTwoCallerThreads) {
  const MeshModel mesh(std::filesystem::path(ZEB_ASSIMP_MODELS_DIR) / "OBJ" / "spider.obj",
                       std::filesystem::path(), true, 0.001f);
  ASSERT_TRUE(mesh.loaded);
  const auto edgeModel = std::make_shared<EdgeModel>(mesh, EdgeModel::Settings{}, 21u);
  // The first frames of the sequence test's orbit.
  std::vector<SE3<float>> truth = zebtest::orbitPoses(mesh.centroid, 60);
  truth.resize(4);
  std::vector<std::shared_ptr<GrayImage>> frames;
  {
    zebtest::MeshScene scene(
        mesh, CameraIntrinsics::fromPinhole(640, 480, 600, 600, 322, 236),
        readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/rocket.jpg", false));
    for (std::size_t k = 0; k < truth.size(); ++k)
      frames.push_back(
          std::make_shared<GrayImage>(scene.render(truth[k], 2.0, 7u + std::uint32_t(k))));
  }
  const Camera<RadTanModel<5, float>, float> camera(640, 480, 600, 600, 322, 236, 0, 0, 0, 0, 0);
  EdgeTracker<float> tracker(camera, mesh, edgeModel, EdgeTracker<float>::Parameters{});
  tracker.setInitStates({truth[0]}, {});

  auto track = [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
      ASSERT_TRUE(tracker.setOcclusionTester());
      tracker.setImage(frames[k], 3, 1.0f);
      EXPECT_TRUE(tracker.refinePose()) << k;
      EXPECT_LT(tracker.getBestPose().rotation.angularDistance(truth[k].rotation), 0.05) << k;
    }
  };
  track(0, 2);
  std::thread other([&] { track(2, 4); });
  other.join();
}

}  // namespace
}  // namespace ZEBVision
