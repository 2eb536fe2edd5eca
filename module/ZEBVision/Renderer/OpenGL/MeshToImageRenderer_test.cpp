/*
 * Renders small models with a known camera and compares single pixels with values worked out by
 * hand from the pinhole formula. The tests cover the placement and background of all four images,
 * culling, clipping planes, the source of the colour, the row order of textures, and a camera of
 * size zero. Models are a cube from the assimp model directory or OBJ text written to a directory
 * that is made afresh for each test.
 */
#include "ZEBVision/Renderer/OpenGL/MeshToImageRenderer.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/DisplayTest.h"
#include "tests/support/FileBytes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDirectory.h"

namespace ZEBVision::OpenGL {
namespace {

namespace fs = std::filesystem;
using Vec = Eigen::Vector3f;

// A pose without rotation, so expected depths and columns follow from the translation alone.
SE3<float> at(const Vec& translation) { return {Eigen::Quaternionf::Identity(), translation}; }

class MeshToImageRendererTest : public zebtest::DisplayTest {
 protected:
  void SetUp() override {
    zebtest::DisplayTest::SetUp();
    // A skip in the base SetUp() leaves only that function, so it has to be checked here before a
    // directory is made.
    if (IsSkipped()) return;
    dir = zebtest::freshTestDirectory("zeb_render_");
  }
  void TearDown() override {
    // After a skipped SetUp() the path is still empty and there is nothing to remove.
    if (!dir.empty()) fs::remove_all(dir);
  }
  // Each call overwrites the same m.obj; material and texture files belong next to it in dir,
  // where the OBJ text names them by relative path.
  std::shared_ptr<MeshModel> obj(const std::string& text, float scale = 1.0f) {
    zebtest::writeAll(dir / "m.obj", text);
    return std::make_shared<MeshModel>(dir / "m.obj", "", false, scale);
  }
  // cube_usemtl: a unit cube from 0 to 1 with outward normals, here 0.2 wide.
  static std::shared_ptr<MeshModel> cube() {
    return std::make_shared<MeshModel>(fs::path(ZEB_ASSIMP_MODELS_DIR) / "OBJ" / "cube_usemtl.obj",
                                       "", false, 0.2f);
  }
  fs::path dir;
};

// A cube whose front face (z = 0.9, x and y within +-0.1) covers
// cx +- 50 * 0.1 / 0.9 and cy +- the same: read-back rows are image rows for
// any principal point.
TEST_F(MeshToImageRendererTest, CubeFollowsTheProjection) {
  const float n = 0.1f, f = 30.0f;
  for (const auto& [cx, cy] :
       {std::pair{32.0f, 24.0f}, std::pair{32.0f, 30.0f}, std::pair{20.0f, 10.0f}}) {
    SCOPED_TRACE(::testing::Message() << "cx " << cx << " cy " << cy);
    MeshToImageRenderer renderer(CameraIntrinsics::fromPinhole(64, 48, 50, 50, cx, cy), cube());
    ASSERT_TRUE(renderer.isInitialized());
    renderer.render(at({-0.1f, -0.1f, 0.9f}));
    // About 5.56 pixels.
    const float half = 50.0f * 0.1f / 0.9f;
    int covered = 0;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) {
        const float u = x + 0.5f, v = y + 0.5f;
        const float margin = std::min({std::abs(u - (cx - half)), std::abs(u - (cx + half)),
                                       std::abs(v - (cy - half)), std::abs(v - (cy + half))});
        // The exact edge pixels depend on rasterisation rounding, so centres within half a pixel
        // of an edge are left out on both sides.
        if (margin < 0.5f) continue;  // pixel centre too near an edge to call
        const bool inside = std::abs(u - cx) < half && std::abs(v - cy) < half;
        const auto& colour = renderer.getImage()(x, y);
        const float depth = renderer.depthImage()(x, y)[0];
        const float ndc = renderer.ndcDepthImage()(x, y)[0];
        const auto& normal = renderer.normalImage()(x, y);
        if (inside) {
          ++covered;
          ASSERT_EQ(colour, (RGBAPixel{{255, 255, 255, 255}})) << x << "," << y;
          ASSERT_NEAR(depth, 0.9f, 1e-5f);
          // The normalised depth (n + f) / (f - n) - 2 n f / ((f - n) z) at z = 0.9, about 0.784.
          ASSERT_NEAR(ndc, (n + f) / (f - n) - 2 * n * f / ((f - n) * 0.9f), 1e-5f);
          ASSERT_NEAR(normal[2], -1.0f, 1e-5f);
          ASSERT_EQ(normal[3], 0.0f);
        } else {
          ASSERT_EQ(colour, (RGBAPixel{{0, 0, 0, 255}})) << x << "," << y;
          ASSERT_EQ(depth, 0.0f);
          ASSERT_EQ(ndc, 0.0f);
          ASSERT_EQ(normal, (Pixel<float, 4>{{0, 0, 0, 1}}));
        }
      }
    // Centres from 0.5 to 4.5 pixels on either side of cx and cy count, which makes 10 x 10 = 100.
    // Without this check a cube drawn nowhere near the expected place could leave the inside
    // branch untested.
    EXPECT_GE(covered, 100);
  }
}

TEST_F(MeshToImageRendererTest, CullingClippingAndColours) {
  const CameraIntrinsics camera = CameraIntrinsics::fromPinhole(64, 48, 50, 50, 32, 24);
  // One triangle, wound about a normal towards the camera, then away.
  const std::string toward = "v -0.2 -0.2 1\nv -0.2 0.2 1\nv 0.2 -0.2 1\nf 1 2 3\n";
  const std::string away = "v -0.2 -0.2 1\nv 0.2 -0.2 1\nv -0.2 0.2 1\nf 1 2 3\n";
  // Pixel (27, 19) lies inside the triangle's image.
  for (const auto& [text, drawn] : {std::pair{toward, true}, std::pair{away, false}}) {
    MeshToImageRenderer renderer(camera, obj(text));
    // Pixel (27, 19) has its centre at x = (27.5 - 32) / 50 = -0.09 and likewise y = -0.09 at
    // depth 1, inside the triangle since x + y is below 0.
    renderer.render(SE3<float>{});
    EXPECT_EQ(renderer.depthImage()(27, 19)[0] != 0.0f, drawn);
    // Without normals in the file: a zero normal, not NaN.
    if (drawn) {
      EXPECT_EQ(renderer.normalImage()(27, 19), (Pixel<float, 4>{{0, 0, 0, 0}}));
    }
  }

  MeshToImageRenderer renderer(camera, cube());
  renderer.setClippingPlanes({0.5f, 2.0f});
  // With planes 0.5 and 2 the cube at 0.4 loses its front face to the near plane, and its back
  // face at 0.6 is culled, so the pixel stays empty. At 2.5 the whole cube lies beyond the far
  // plane.
  for (const auto& [z, seen] :
       {std::pair{0.4f, false}, std::pair{1.0f, true}, std::pair{2.5f, false}}) {
    renderer.render(at({-0.1f, -0.1f, z}));
    EXPECT_EQ(renderer.depthImage()(32, 24)[0] != 0.0f, seen) << z;
  }
  renderer.setClippingPlanes({0.1f, 30.0f});
  renderer.setDefaultColor({1.0f, 0.0f, 0.5f, 1.0f});
  renderer.render(at({-0.1f, -0.1f, 1.0f}));
  // 0.5 * 255 = 127.5 is stored as 128.
  EXPECT_EQ(renderer.getImage()(32, 24), (RGBAPixel{{255, 0, 128, 255}}));

  MeshToImageRenderer coloured(
      camera, obj("v -0.2 -0.2 1 0 1 0\nv -0.2 0.2 1 0 1 0\nv 0.2 -0.2 1 0 1 0\nf 1 2 3\n"));
  coloured.render(SE3<float>{});
  EXPECT_EQ(coloured.getImage()(27, 19), (RGBAPixel{{0, 255, 0, 255}}));
}

// A 3 x 2 texture (9-byte rows) on a quad that fills a 9 x 6 image: each
// texel's centre falls on a pixel centre.
TEST_F(MeshToImageRendererTest, TexturesKeepTheirRows) {
  // Each texel gets its own red and green, so swapped, shifted or skewed rows show up as a wrong
  // colour.
  RGBImage texture(3, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      texture(x, y) = {
          {static_cast<unsigned char>(40 * x + 10), static_cast<unsigned char>(100 * y + 20), 200}};
  ASSERT_TRUE(saveImageFile(texture, dir / "t.png", false, 90));
  zebtest::writeAll(dir / "m.mtl", "newmtl t\nmap_Kd t.png\n");
  const float third = 1.0f / 3.0f;
  // With fx = 9 at depth 1 the corners at x = +-0.5 and y = +-1/3 project to columns 0 and 9 and
  // rows 0 and 6. The top corners carry vt 1 because OBJ counts texture height from the bottom.
  const auto mesh =
      obj("mtllib m.mtl\nusemtl t\n"
          "v -0.5 " +
          std::to_string(-third) + " 1\nv 0.5 " + std::to_string(-third) + " 1\nv -0.5 " +
          std::to_string(third) + " 1\nv 0.5 " + std::to_string(third) +
          " 1\n"
          "vt 0 1\nvt 1 1\nvt 0 0\nvt 1 0\n"
          "f 1/1 3/3 2/2\nf 2/2 3/3 4/4\n");
  ASSERT_TRUE(mesh->hasTexture);
  ASSERT_EQ(mesh->meshParts.size(), 1u);
  MeshToImageRenderer renderer(CameraIntrinsics::fromPinhole(9, 6, 9, 9, 4.5f, 3), mesh);
  ASSERT_TRUE(renderer.isInitialized());
  renderer.render(SE3<float>{});
  for (int r = 0; r < 2; ++r)
    for (int k = 0; k < 3; ++k) {
      const RGBPixel& t = texture(k, r);
      // Texel k spans three pixels, and the middle one, 3 k + 1, has its centre at (3 k + 1.5) / 9
      // = (k + 0.5) / 3, the texel's own centre, where linear filtering mixes in no neighbour.
      EXPECT_EQ(renderer.getImage()(3 * k + 1, 3 * r + 1), (RGBAPixel{{t[0], t[1], t[2], 255}}))
          << k << "," << r;
    }
}

// The shader program exists by the time the framebuffer is refused, so this also takes the
// destructor through a partly built renderer.
TEST_F(MeshToImageRendererTest, EmptyCameraIsRefused) {
  std::unique_ptr<MeshToImageRenderer> renderer;
  const std::string log = zebtest::captureLog([&] {
    renderer = std::make_unique<MeshToImageRenderer>(
        CameraIntrinsics::fromPinhole(0, 0, 1, 1, 0, 0), cube());
  });
  EXPECT_FALSE(renderer->isInitialized());
  // The size is logged as an Eigen column vector, which prints one number per line.
  EXPECT_THAT(log, ::testing::HasSubstr(
                       "[error][ZEBVision][Failed to create Framebuffer with size 0\n0.]"));
  EXPECT_TRUE(renderer->getImage().empty());
  renderer->render(SE3<float>{});  // draws nothing
}

}  // namespace
}  // namespace ZEBVision::OpenGL
