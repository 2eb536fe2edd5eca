#include "ZEBVision/Tracking/EdgeSupport.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace ZEBVision {
namespace {

// Correspondences on the corners and edge midpoints of a box of the given
// half sizes about the model origin, with image normals of every direction.
std::vector<EdgeCorrespondence<float>> boxCorrespondences(const Eigen::Vector3f& half) {
  std::vector<EdgeCorrespondence<float>> out;
  int k = 0;
  for (int x = -1; x <= 1; ++x)
    for (int y = -1; y <= 1; ++y)
      for (int z = -1; z <= 1; ++z) {
        if (x == 0 && y == 0 && z == 0) continue;
        const float angle = 0.7f * static_cast<float>(k++);
        out.emplace_back(Eigen::Vector3f(x * half.x(), y * half.y(), z * half.z()),
                         Eigen::Vector2f(std::cos(angle), std::sin(angle)),
                         std::vector<EdgeCandidate<float>>{});
      }
  return out;
}

TEST(RotationSpreadDegrees, ShrinksWithMorePointsAndPixelsAndGrowsAlongALongBody) {
  const SE3<float> pose(
      Eigen::Quaternionf(Eigen::AngleAxisf(0.3f, Eigen::Vector3f(1, 2, 0).normalized())),
      Eigen::Vector3f(0.02f, -0.01f, 0.4f));
  const std::vector<EdgeCorrespondence<float>> compact =
      boxCorrespondences(Eigen::Vector3f(0.05f, 0.05f, 0.05f));
  const float spread = rotationSpreadDegrees(compact, pose, 600.0f);
  ASSERT_TRUE(std::isfinite(spread));
  EXPECT_GT(spread, 0.0f);

  // Each point twice: the information doubles.
  std::vector<EdgeCorrespondence<float>> twice = compact;
  twice.insert(twice.end(), compact.begin(), compact.end());
  EXPECT_NEAR(rotationSpreadDegrees(twice, pose, 600.0f), spread / std::sqrt(2.0f), 1e-3f * spread);
  // A pixel is half the angle at twice the focal length.
  EXPECT_NEAR(rotationSpreadDegrees(compact, pose, 1200.0f), spread / 2.0f, 1e-3f * spread);
  // Turned about the model, not the camera: twice as far, half the pixels.
  const SE3<float> far(pose.rotation, Eigen::Vector3f(0.04f, -0.02f, 0.8f));
  EXPECT_NEAR(rotationSpreadDegrees(compact, far, 600.0f), 2.0f * spread, 0.3f * spread);
  // A thin body turns about its length with little motion of its points.
  EXPECT_GT(rotationSpreadDegrees(boxCorrespondences(Eigen::Vector3f(0.1f, 0.008f, 0.008f)), pose,
                                  600.0f),
            3.0f * spread);
}

TEST(RotationSpreadDegrees, InfiniteWhereThePoseIsNotPinned) {
  const SE3<float> pose(Eigen::Quaternionf::Identity(), Eigen::Vector3f(0.0f, 0.0f, 0.4f));
  constexpr float kInfinite = std::numeric_limits<float>::infinity();
  EXPECT_EQ(rotationSpreadDegrees({}, pose, 600.0f), kInfinite);
  // Five points pin at most five degrees of freedom.
  std::vector<EdgeCorrespondence<float>> few =
      boxCorrespondences(Eigen::Vector3f(0.05f, 0.05f, 0.05f));
  few.resize(5);
  EXPECT_EQ(rotationSpreadDegrees(few, pose, 600.0f), kInfinite);
  // Points behind the camera give nothing; no focal length, no pixels.
  const SE3<float> behind(Eigen::Quaternionf::Identity(), Eigen::Vector3f(0.0f, 0.0f, -0.4f));
  EXPECT_EQ(rotationSpreadDegrees(boxCorrespondences(Eigen::Vector3f(0.05f, 0.05f, 0.05f)), behind,
                                  600.0f),
            kInfinite);
  EXPECT_EQ(
      rotationSpreadDegrees(boxCorrespondences(Eigen::Vector3f(0.05f, 0.05f, 0.05f)), pose, 0.0f),
      kInfinite);
}

// A view serves poses whose centre moved a little across the picture or
// somewhat more in depth, and turned a little; nothing behind the camera.
TEST(ViewReaches, SmallShiftsTurnsAndDepthChanges) {
  const Eigen::Vector3f centre(0.01f, 0.02f, 0.03f);
  const float focal = 600.0f;
  const SE3<float> view(Eigen::Quaternionf(Eigen::AngleAxisf(0.4f, Eigen::Vector3f::UnitY())),
                        Eigen::Vector3f(0.02f, -0.01f, 0.5f));
  const Eigen::Vector3f c = view.rotation * centre + view.translation;
  // The view's pose moved so that the centre lands `shiftPx` to the right
  // and `depth` times as deep along its ray, turned about the centre.
  const auto moved = [&](float shiftPx, float depth, float turnDegrees) {
    const Eigen::Quaternionf q(Eigen::AngleAxisf(turnDegrees * float(M_PI) / 180.0f,
                                                 Eigen::Vector3f(0.3f, 1.0f, 0.2f).normalized()));
    const Eigen::Vector3f to = depth * c + Eigen::Vector3f(shiftPx * depth * c.z() / focal, 0, 0);
    return SE3<float>(q, to - q * c) * view;
  };
  struct Case {
    const char* name;
    SE3<float> pose;
    bool reaches;
  };
  const Case cases[] = {
      {"the same pose", view, true},
      {"1.5 px across", moved(1.5f, 1.0f, 0.0f), true},
      {"3 px across", moved(3.0f, 1.0f, 0.0f), false},
      {"2 % deeper", moved(0.0f, 1.02f, 0.0f), true},
      {"2 % nearer", moved(0.0f, 0.98f, 0.0f), true},
      {"5 % deeper", moved(0.0f, 1.05f, 0.0f), false},
      {"turned 1.5 degrees", moved(0.0f, 1.0f, 1.5f), true},
      {"turned 3 degrees", moved(0.0f, 1.0f, 3.0f), false},
      {"behind the camera", SE3<float>(view.rotation, -view.translation), false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(viewReaches(view, k.pose, centre, focal), k.reaches) << k.name;
    EXPECT_EQ(viewReaches(k.pose, view, centre, focal), k.reaches) << k.name << ", swapped";
  }
}

}  // namespace
}  // namespace ZEBVision
