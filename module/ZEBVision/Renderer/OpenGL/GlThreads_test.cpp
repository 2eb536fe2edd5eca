// Renderers and testers used from several threads at once: the GL guard
// makes them take turns in the one hidden context, and each thread's
// results stay its own.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "ZEBVision/Renderer/OpenGL/MeshToImageRenderer.h"
#include "ZEBVision/Renderer/OpenGL/MultiPoseMeshOcclusionTester.h"
#include "tests/support/DisplayTest.h"

namespace ZEBVision::OpenGL {
namespace {

using Vec = Eigen::Vector3f;

class GlThreadsTest : public zebtest::DisplayTest {};

TEST_F(GlThreadsTest, ThreadsTakeTurns) {
  const CameraIntrinsics camera = CameraIntrinsics::fromPinhole(64, 48, 50, 50, 32, 24);
  const auto cube = std::make_shared<MeshModel>(
      std::filesystem::path(ZEB_ASSIMP_MODELS_DIR) / "OBJ" / "cube_usemtl.obj", "", false, 0.2f);
  std::vector<Vec> positions;
  for (const auto& v : cube->vertices) positions.push_back(v.position);
  // In front of the cube's centre, and behind it.
  const std::vector<Vec> points = {{0.1f, 0.1f, -0.4f}, {0.1f, 0.1f, 0.6f}};
  // Built here, used by every thread.
  MultiPoseMeshOcclusionTester shared(camera, positions, cube->indices, points);
  ASSERT_TRUE(shared.isInitialized());

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      MeshToImageRenderer renderer(camera, cube);
      MultiPoseMeshOcclusionTester own(camera, positions, cube->indices, points);
      if (!renderer.isInitialized() || !own.isInitialized()) ++wrong;
      for (int k = 0; k < 8; ++k) {
        const float z = 0.9f + 0.01f * float(t * 8 + k);
        const SE3<float> pose{Eigen::Quaternionf::Identity(), Vec(-0.1f, -0.1f, z)};
        renderer.render(pose);
        if (std::abs(renderer.depthImage()(32, 24)[0] - z) > 1e-5f) ++wrong;
        MultiPoseMeshOcclusionTester& tester = k % 2 == 0 ? own : shared;
        if (tester.calculateVisibleSamplePoints({pose}) !=
            std::vector<std::vector<bool>>{{true, false}})
          ++wrong;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace ZEBVision::OpenGL
