/*
 * Checks view sampling geometry against hand-computed values: orthogonal vectors, circles, sphere
 * points, random points in a shell and look-at poses. Simple inputs are compared exactly or near
 * double precision, general ones through properties such as their distance from the centre. The
 * shell tests draw inside new threads, because a seed takes effect with a thread's first draw and
 * later draws continue that sequence. The look-at tests read the pose as a map from world to
 * camera coordinates with z pointing forward.
 */
#include "ZEBVision/Geometry/ViewSampling.h"

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ZEBVision {
namespace {

using V3d = Eigen::Vector3d;
using V3f = Eigen::Vector3f;

TEST(ViewSampling, OrthogonalVectorAndCircle) {
  EXPECT_EQ(orthogonalVector<double>(V3d(0, 0, 1)), V3d(-1, 0, 0));
  EXPECT_EQ(orthogonalVector<double>(V3d(0, 1, 0)), V3d(0, 0, -1));
  EXPECT_EQ(orthogonalVector<double>(V3d(1, 0, 0)), V3d(0, 0, 1));
  const V3d v(0.3, -0.7, 0.2);
  EXPECT_NEAR(orthogonalVector<double>(v).dot(v), 0, 1e-15);

  // The normal has length 2 but the radius is 1, so the normal's length must not scale the circle.
  // Points start at -x, the vector expected above for the z axis, and run counter-clockwise seen
  // from +z.
  const auto circle = circlePoints<double>(4, V3d::Zero(), V3d(0, 0, 2), 1.0f);
  const std::vector<V3d> expected = {{-1, 0, 0}, {0, -1, 0}, {1, 0, 0}, {0, 1, 0}};
  ASSERT_EQ(circle.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_LT((circle[i] - expected[i]).norm(), 1e-15) << i;
  for (int n : {0, 1})
    EXPECT_EQ(circlePoints<float>(n, V3f(1, 1, 1), V3f(0, 0, 1), 2.0f).size(), 1u);
}

TEST(ViewSampling, SpherePoints) {
  EXPECT_TRUE(fibonacciSpherePoints<double>(0, V3d::Zero(), 1.0).empty());
  const auto one = fibonacciSpherePoints<double>(1, V3d(1, 2, 3), 2.0);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_LT((one[0] - V3d(3, 2, 3)).norm(), 1e-15);
  for (const auto& p : fibonacciSpherePoints<float>(100, V3f(1, 0, 0), 3.0f))
    EXPECT_NEAR((p - V3f(1, 0, 0)).norm(), 3.0f, 1e-5f);

  struct Case {
    unsigned subdivisions;
    bool onlyFinest;
    std::size_t count;
  };
  // A full icosphere has 10 * 4^n + 2 points: 12, 42, 162, 642. With onlyFinest the count is what
  // the last subdivision added, 42 - 12 = 30 and 162 - 42 = 120, while level 0 keeps its 12.
  for (const Case c : {Case{0, false, 12}, Case{0, true, 12}, Case{1, false, 42}, Case{1, true, 30},
                       Case{2, false, 162}, Case{2, true, 120}, Case{3, false, 642}}) {
    SCOPED_TRACE(testing::Message() << c.subdivisions << " " << c.onlyFinest);
    const auto pts = icospherePoints<double>(c.subdivisions, V3d(0, 0, 1), c.onlyFinest, 2.0);
    EXPECT_EQ(pts.size(), c.count);
    for (const auto& p : pts) EXPECT_NEAR((p - V3d(0, 0, 1)).norm(), 2.0, 1e-14);
  }
  EXPECT_EQ(icospherePoints<float>(2, V3f::Zero(), false, 1.0f).size(), 162u);

  std::vector<V3d> list = {{1, 0, 0}, {0, 1, 0}};
  EXPECT_EQ(pointIndex<double>(list, V3d(0, 1, 0)), 1);
  EXPECT_EQ(list.size(), 2u);
  // A point that is not found is appended and its new index returned.
  EXPECT_EQ(pointIndex<double>(list, V3d(0, 0, 1)), 2);
  EXPECT_EQ(list.size(), 3u);
  // Opposite points have a zero midpoint, which has no direction; zero is expected rather than
  // NaN.
  EXPECT_EQ(normalizedMidpoint<double>(V3d(1, 0, 0), V3d(-1, 0, 0)), V3d::Zero());
}

// Draws two batches of three on a fresh thread, so that no earlier test has seeded its engine. The
// join comes before out is returned, since the thread writes to it by reference.
template <typename T>
std::vector<Eigen::Matrix<T, 3, 1>> drawOnNewThread(std::uint32_t firstSeed,
                                                    std::uint32_t laterSeed) {
  std::vector<Eigen::Matrix<T, 3, 1>> out;
  std::thread([&] {
    const Eigen::Matrix<T, 3, 1> c(T(1), T(2), T(3));
    out = randomPointsInShell<T>(3, c, firstSeed, T(1), T(2));
    const auto more = randomPointsInShell<T>(3, c, laterSeed, T(1), T(2));
    out.insert(out.end(), more.begin(), more.end());
  }).join();
  return out;
}

TEST(ViewSampling, ShellSamplingIsSeededPerThread) {
  // Two threads seeded alike agree; a later seed only continues the sequence.
  const auto a = drawOnNewThread<double>(42, 42);
  const auto b = drawOnNewThread<double>(42, 7);
  const auto c = drawOnNewThread<double>(43, 43);
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a.front(), c.front());
  // Both batches were given seed 42, so a reseeding second call would make a[3] repeat a[0].
  EXPECT_NE(a[0], a[3]);
  for (const auto& p : a) {
    const double r = (p - V3d(1, 2, 3)).norm();
    EXPECT_GE(r, 1.0 - 1e-12);
    EXPECT_LE(r, 2.0 + 1e-12);
  }
  const auto f1 = drawOnNewThread<float>(5, 5), f2 = drawOnNewThread<float>(5, 9);
  EXPECT_EQ(f1, f2);

  std::thread([] {
    // Threads running at the same time keep separate engines.
    for (int i = 0; i < 50; ++i) {
      // Equal radii shrink the shell to a sphere of radius 4.
      const V3d p = randomPointInShell<double>(V3d::Zero(), 1u, 4.0, 4.0);
      EXPECT_NEAR(p.norm(), 4.0, 1e-14);
    }
    EXPECT_TRUE(randomPointsInShell<double>(-3, V3d::Zero(), 1u, 1.0, 2.0).empty());
  }).join();
}

TEST(ViewSampling, LookAt) {
  // The translation is -R * eye: diag(1, -1, -1) applied to (0, 0, 5) gives (0, 0, -5), negated
  // (0, 0, 5). The quaternion coefficients are in x, y, z, w order, a half turn about x.
  const SE3d pose = lookAt<double>(V3d(0, 0, 5), V3d::Zero(), V3d(0, 1, 0));
  EXPECT_EQ(pose.rotationMatrix(), Eigen::Matrix3d(V3d(1, -1, -1).asDiagonal()));
  EXPECT_EQ(pose.rotation.coeffs(), Eigen::Vector4d(1, 0, 0, 0));
  EXPECT_EQ(pose.translation, V3d(0, 0, 5));
  EXPECT_EQ(pose * V3d::Zero(), V3d(0, 0, 5));

  // An oblique view keeps the centre on the optical axis, in front.
  const SE3f oblique = lookAt<float>(V3f(3, -2, 4), V3f(1, 1, 0), V3f(0, 0, 1));
  const V3f c = oblique * V3f(1, 1, 0);
  EXPECT_NEAR(c.x(), 0.0f, 1e-5f);
  EXPECT_NEAR(c.y(), 0.0f, 1e-5f);
  // Eye minus centre is (2, -3, 4), whose squared length is 4 + 9 + 16 = 29.
  EXPECT_NEAR(c.z(), std::sqrt(29.0f), 1e-5f);

  testing::internal::CaptureStdout();
  const SE3d along = lookAt<double>(V3d(0, 5, 0), V3d::Zero(), V3d(0, 1, 0));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Given up vector 0 1 0 aligns with the view ray connecting given eye and "
                     "center. Using 0 0 1 as up vector instead!"),
            std::string::npos)
      << out;
  // With up (0, 0, 1) the camera's y axis points down the world z axis.
  EXPECT_LT((along.rotationMatrix().row(1).transpose() - V3d(0, 0, -1)).norm(), 1e-15);
  EXPECT_LT((along * V3d::Zero() - V3d(0, 0, 5)).norm(), 1e-15);
}

}  // namespace
}  // namespace ZEBVision
