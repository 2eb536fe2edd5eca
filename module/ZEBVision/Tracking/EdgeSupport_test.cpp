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

}  // namespace
}  // namespace ZEBVision
