#include "ZEBVision/Renderer/OpenGL/MultiPoseMeshOcclusionTester.h"

#include <gtest/gtest.h>

#include "ZEBVision/Renderer/OpenGL/MeshToImageRenderer.h"
#include "tests/support/DisplayTest.h"

namespace ZEBVision::OpenGL {
namespace {

namespace fs = std::filesystem;
using Vec = Eigen::Vector3f;
using Flags = std::vector<std::vector<bool>>;

const CameraIntrinsics kCamera = CameraIntrinsics::fromPinhole(64, 48, 50, 50, 32, 24);

// A square at z = 1, x and y within +-0.3, wound about +z: turned away from
// a camera at the origin, so that a renderer's front-face culling would
// drop it.
const std::vector<Vec> kPlane = {
    {-0.3f, -0.3f, 1}, {0.3f, -0.3f, 1}, {-0.3f, 0.3f, 1}, {0.3f, 0.3f, 1}};
const std::vector<std::uint32_t> kPlaneIndices = {0, 1, 2, 1, 3, 2};

// Points and where they land from the identity pose:
const std::vector<Vec> kPoints = {
    {0, 0, 0.5f},     // in front of the plane
    {0, 0, 1.5f},     // behind it
    {0.5f, 0, 1.5f},  // behind its depth, beside its image
    {2, 0, 1},        // far outside the image
    {0, 0, -1},       // behind the camera
    {0.6f, 0, 1},     // column 62, by the right edge, uncovered
    {0.665f, 0, 1},   // column 65.25, just outside the right edge
};
const SE3<float> kIdentity{};
// Turned half round y and moved 2 along z: the plane stays at z = 1, and
// what was in front of it is now behind it.
const SE3<float> kFlipped{Eigen::Quaternionf(0, 0, 1, 0), Vec(0, 0, 2)};
const std::vector<bool> kFromIdentity = {true, false, true, false, false, true, false};
const std::vector<bool> kFromFlipped = {false, true, false, false, false, true, false};

class OcclusionTesterTest : public zebtest::DisplayTest {};

TEST_F(OcclusionTesterTest, CommonPoints) {
  MultiPoseMeshOcclusionTester tester(kCamera, kPlane, kPlaneIndices, kPoints);
  ASSERT_TRUE(tester.isInitialized());
  EXPECT_EQ(tester.calculateVisibleSamplePoints({kIdentity, kFlipped}),
            (Flags{kFromIdentity, kFromFlipped}));
  EXPECT_TRUE(tester.calculateVisibleSamplePoints({}).empty());

  // Twenty poses run in two passes.
  std::vector<SE3<float>> many;
  Flags expected;
  for (int k = 0; k < 20; ++k) {
    many.push_back(k % 3 == 0 ? kFlipped : kIdentity);
    expected.push_back(k % 3 == 0 ? kFromFlipped : kFromIdentity);
  }
  EXPECT_EQ(tester.calculateVisibleSamplePoints(many), expected);

  // After a render with front-face culling in the shared context the
  // answers stay.
  auto cube = std::make_shared<MeshModel>(
      fs::path(ZEB_ASSIMP_MODELS_DIR) / "OBJ" / "cube_usemtl.obj", "", false, 0.2f);
  MeshToImageRenderer renderer(kCamera, cube);
  renderer.render(SE3<float>{Eigen::Quaternionf::Identity(), Vec(-0.1f, -0.1f, 1)});
  EXPECT_EQ(tester.calculateVisibleSamplePoints({kIdentity, kFlipped}),
            (Flags{kFromIdentity, kFromFlipped}));

  MultiPoseMeshOcclusionTester empty(kCamera, kPlane, kPlaneIndices, {});
  EXPECT_EQ(empty.calculateVisibleSamplePoints({kIdentity, kFlipped}), (Flags{{}, {}}));
  EXPECT_EQ(tester.vertices(), kPlane);
  EXPECT_EQ(tester.samplePoints(), kPoints);
}

TEST_F(OcclusionTesterTest, PointSetsPerPose) {
  MultiPoseMeshOcclusionTester tester(kCamera, kPlane, kPlaneIndices, {});
  ASSERT_TRUE(tester.isInitialized());
  const std::vector<Vec> front(kPoints.begin(), kPoints.begin() + 3);
  const std::vector<Vec> back(kPoints.begin() + 3, kPoints.end());
  const std::vector<bool> frontFlags(kFromIdentity.begin(), kFromIdentity.begin() + 3);
  const std::vector<bool> backFlags(kFromFlipped.begin() + 3, kFromFlipped.end());
  // Empty sets are skipped when each point looks for its pose.
  EXPECT_EQ(tester.calculateVisibleSamplePoints({kIdentity, kFlipped, kIdentity, kFlipped},
                                                {{}, back, front, {}}),
            (Flags{{}, backFlags, frontFlags, {}}));
  std::vector<SE3<float>> many;
  std::vector<std::vector<Vec>> sets;
  Flags expected;
  for (int k = 0; k < 18; ++k) {
    many.push_back(k % 2 == 0 ? kIdentity : kFlipped);
    sets.push_back(kPoints);
    expected.push_back(k % 2 == 0 ? kFromIdentity : kFromFlipped);
  }
  EXPECT_EQ(tester.calculateVisibleSamplePoints(many, sets), expected);
  EXPECT_TRUE(tester.calculateVisibleSamplePoints({}, {}).empty());
}

// Geometry that must not hide a point from its pose: another pose's mesh
// reaching past its own image, and a triangle that crosses the camera plane.
TEST_F(OcclusionTesterTest, NothingOutsideItsOwnViewHides) {
  struct Case {
    const char* name;
    std::vector<Vec> vertices;
    std::vector<SE3<float>> poses;
    std::vector<std::vector<Vec>> sets;
    Flags visible;
  };
  const SE3<float> behind{Eigen::Quaternionf::Identity(), Vec(0, 0, -2)};
  const Case cases[] = {
      // Pose 0's plane at z = 0.5 runs far past the right edge of its image;
      // pose 1 sees no mesh and its point at depth 1 in the middle.
      {"wide plane of another pose",
       {{-0.3f, -0.3f, 0.5f}, {3, -0.3f, 0.5f}, {-0.3f, 0.3f, 0.5f}, {3, 0.3f, 0.5f}},
       {kIdentity, behind},
       {{Vec(0, 0, 1)}, {Vec(0, 0, 3)}},
       {{false}, {true}}},
      // Two corners at depth 1, one behind the camera: its image lies right
      // of the centre, the point left of it.
      {"triangle through the camera plane",
       {{0, 0, 1}, {0.5f, 0, -0.2f}, {0, 0.3f, 1}, {0, 0, 1}},
       {kIdentity},
       {{Vec(-0.3f, 0.12f, 2)}},
       {{true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultiPoseMeshOcclusionTester tester(kCamera, c.vertices, kPlaneIndices, {});
    ASSERT_TRUE(tester.isInitialized());
    EXPECT_EQ(tester.calculateVisibleSamplePoints(c.poses, c.sets), c.visible);
  }
}

// The colour image: pose k's cell at column k % 4, row k / 4, rows in image
// order; the mesh white, common points red.
TEST_F(OcclusionTesterTest, ImageShowsEachPoseInItsCell) {
  MultiPoseMeshOcclusionTester tester(kCamera, kPlane, kPlaneIndices, {Vec(0.6f, 0.2f, 1)});
  tester.calculateVisibleSamplePoints(
      {kIdentity, kIdentity, kIdentity, kIdentity, kIdentity, kFlipped});
  const RGBAImage& image = tester.getImage();
  ASSERT_EQ(image.size(), (ImageSize{256, 192}));
  EXPECT_EQ(image(64 + 32, 24), (RGBAPixel{{255, 255, 255, 255}}));  // pose 1, image centre
  EXPECT_EQ(image(64 + 62, 34), (RGBAPixel{{255, 0, 0, 255}}));      // its point, row 24 + 10
  EXPECT_EQ(image(64 + 2, 24), (RGBAPixel{{0, 0, 0, 0}}));           // beside the plane
  EXPECT_EQ(image(64 + 2, 48 + 34), (RGBAPixel{{255, 0, 0, 255}}));  // pose 5's point, grid row 1
}

// A pass clears only where its poses can draw and where the last one drew:
// whatever came before, every answer is a fresh tester's, and the image shows
// only the last pass. Poses move the plane across the image, fill it, reach
// behind the camera; point sets hold points off the plane on every side.
TEST_F(OcclusionTesterTest, PassesAnswerAsAFreshTesterWhateverCameBefore) {
  const std::vector<Vec> points = {{0, 0, 0.5f},           {0, 0, 1.5f},        {0.5f, 0, 1.5f},
                                   {-0.9f, 0.7f, 2},       {1.2f, -0.8f, 4},    {0.2f, 0.1f, 1.2f},
                                   {-0.25f, 0.25f, 0.99f}, {0.1f, -0.2f, 1.01f}};
  const auto turned = [](float degrees, const Vec& shift) {
    return SE3<float>(Eigen::Quaternionf(Eigen::AngleAxisf(degrees * 3.14159265f / 180.0f,
                                                           Vec(0.3f, 1, 0.2f).normalized())),
                      shift);
  };
  const std::vector<std::vector<SE3<float>>> passes = {
      std::vector<SE3<float>>(16, turned(10, Vec(0.4f, 0.2f, 0.5f))),
      {turned(0, Vec(-0.5f, -0.3f, 1))},
      {turned(20, Vec(0, 0, -0.7f)), turned(-15, Vec(0.3f, 0, 0.2f)), kFlipped},
      {turned(60, Vec(0, 0, -1.1f))},  // reaching behind the camera
      std::vector<SE3<float>>(5, turned(-30, Vec(-0.2f, 0.3f, 1.5f))),
      {kIdentity}};
  MultiPoseMeshOcclusionTester tester(kCamera, kPlane, kPlaneIndices, {});
  ASSERT_TRUE(tester.isInitialized());
  tester.warmUp();
  int visible = 0;
  for (const auto& poses : passes) {
    const std::vector<std::vector<Vec>> pointSets(poses.size(), points);
    MultiPoseMeshOcclusionTester fresh(kCamera, kPlane, kPlaneIndices, {});
    const Flags expected = fresh.calculateVisibleSamplePoints(poses, pointSets);
    EXPECT_EQ(tester.calculateVisibleSamplePoints(poses, pointSets), expected);
    for (const auto& flags : expected) visible += int(std::count(flags.begin(), flags.end(), true));
  }
  EXPECT_GT(visible, 10);  // not all hidden

  // Only the identity pose's cell shows anything.
  const RGBAImage& image = tester.getImage();
  int lit = 0;
  for (std::int32_t y = 0; y < image.height(); ++y)
    for (std::int32_t x = 0; x < image.width(); ++x)
      if (image(x, y) != RGBAPixel{{0, 0, 0, 0}}) {
        ++lit;
        EXPECT_TRUE(x < kCamera.width && y < kCamera.height) << x << ", " << y;
      }
  EXPECT_GT(lit, 0);
}

}  // namespace
}  // namespace ZEBVision::OpenGL
