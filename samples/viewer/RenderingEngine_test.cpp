// Drawing of the viewer window, read back from the window on an X display:
// the camera image, boxes, axes, meshes and map points where the calibration
// puts them, and the key callback.

#include "RenderingEngine.h"

#include <epoxy/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

// After gtest: Xlib defines macros (None, Bool) that gtest's own names use.
#include "tests/support/WindowPixels.h"

namespace {

using Rgb = std::array<int, 3>;

// Window pixel (column, row from the top) and a tolerance per channel.
void expectNear(const Rgb& actual, const Rgb& expected, int tolerance, const char* what) {
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(actual[c], expected[c], tolerance)
        << what << " channel " << c << ": " << actual[0] << "," << actual[1] << "," << actual[2];
}

QUORVIX::Image<3> uniformImage(int width, int height, std::uint8_t value) {
  QUORVIX::Image<3> image;
  image.width = width;
  image.height = height;
  image.stride = 3 * width;
  image.data.assign(static_cast<std::size_t>(3 * width * height), value);
  return image;
}

QUORVIX::ObjectTrackResult resultAt(const std::string& name, double x, double y, double z,
                                    int status = 1) {
  QUORVIX::ObjectTrackResult r;
  r.targetName = name;
  r.status = status;
  r.translation[0] = x;
  r.translation[1] = y;
  r.translation[2] = z;
  return r;
}

class RenderingEngineTest : public ::testing::Test {
 protected:
  // One window for the whole run, never destroyed: ending GLFW unloads
  // Mesa's driver before the leak check, which then takes the driver's live
  // allocations for leaks.
  static void SetUpTestSuite() {
    if (std::getenv("DISPLAY") != nullptr && engine == nullptr)
      engine = new RenderingEngine(640, 480);
  }
  void SetUp() override {
    if (engine == nullptr) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(engine->hasWindow());
    ASSERT_TRUE(engine->isReady());
    RenderingEngine::gPressedKey = -1;
  }

  // Draws one frame and reads the pixels the X server shows in the window.
  void draw(const QUORVIX::Image<3>& image,
            const std::unordered_map<std::string, QUORVIX::ObjectTrackResult>& results = {}) {
    engine->render(image, results);
    glFinish();
    pixels = zebtest::windowPixels(glfwGetCurrentContext(), 640, 480);
    ASSERT_EQ(pixels.size(), 640u * 480u);
  }
  Rgb at(int column, int row) const {
    const auto& p = pixels[static_cast<std::size_t>(row) * 640 + column];
    return {p[0], p[1], p[2]};
  }

  static inline RenderingEngine* engine = nullptr;
  std::vector<std::array<std::uint8_t, 3>> pixels;
};

TEST_F(RenderingEngineTest, CameraImageFillsTheWindowTopRowFirst) {
  QUORVIX::Image<3> image = uniformImage(640, 480, 0);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) {
      std::uint8_t* p = &image.data[(static_cast<std::size_t>(y) * 640 + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / 639);
      p[1] = y < 240 ? 255 : 0;
      p[2] = 7;
    }
  draw(image);
  expectNear(at(0, 0), {0, 255, 7}, 1, "top left");
  expectNear(at(639, 0), {255, 255, 7}, 1, "top right");
  expectNear(at(320, 479), {128, 0, 7}, 1, "bottom middle");

  // Another size is uploaded at its own size and stretched; an odd width
  // needs byte-aligned rows.
  QUORVIX::Image<3> odd = uniformImage(333, 101, 0);
  for (int y = 0; y < 101; ++y) odd.data[(static_cast<std::size_t>(y) * 333 + 332) * 3] = 255;
  draw(odd);
  EXPECT_GT(at(639, 240)[0], 150);
  EXPECT_LT(at(320, 240)[0], 5);

  // A buffer shorter than its size says is not read: the clear colour shows.
  QUORVIX::Image<3> shortImage = uniformImage(640, 480, 200);
  shortImage.data.resize(shortImage.data.size() - 1);
  draw(shortImage);
  expectNear(at(320, 240), {0, 0, 0}, 0, "short image");
  draw(QUORVIX::Image<3>{});
  expectNear(at(320, 240), {0, 0, 0}, 0, "empty image");
}

// The box of a flat target with extent (0.1, 0.05) one metre in front of
// the camera spans columns 260..380 and rows 210..270, blended at alpha 0.5
// over the image; its axes are opaque, x red, y green.
TEST_F(RenderingEngineTest, FlatTargetBoxAndAxesAtThePose) {
  QUORVIX::TargetInformation info;
  info.name = "poster";
  info.targetType = 1;
  info.boxMin[0] = -0.1, info.boxMin[1] = -0.05;
  info.boxMax[0] = 0.1, info.boxMax[1] = 0.05;
  engine->addTarget("poster", info);
  const auto background = uniformImage(640, 480, 100);

  draw(background, {{"poster", resultAt("poster", 0, 0, -1)}});
  const Rgb blended = {static_cast<int>(0.5 * 0.78 * 255 + 50),
                       static_cast<int>(0.5 * 0.08 * 255 + 50),
                       static_cast<int>(0.5 * 0.52 * 255 + 50)};
  expectNear(at(300, 260), blended, 2, "inside the box");
  expectNear(at(255, 240), {100, 100, 100}, 0, "left of the box");
  expectNear(at(320, 275), {100, 100, 100}, 0, "below the box");
  expectNear(at(350, 240), {255, 0, 0}, 1, "x axis");
  expectNear(at(320, 220), {0, 255, 0}, 1, "y axis");
  expectNear(at(390, 240), {100, 100, 100}, 0, "beyond the x axis");

  // Shifted right by 0.1 m: the box moves 60 columns.
  draw(background, {{"poster", resultAt("poster", 0.1, 0, -1)}});
  expectNear(at(430, 260), blended, 2, "shifted box");
  expectNear(at(300, 260), {100, 100, 100}, 0, "old place");

  // Untracked, or unknown to the engine: nothing drawn.
  draw(background,
       {{"poster", resultAt("poster", 0, 0, -1, 0)}, {"other", resultAt("other", 0, 0, -1)}});
  expectNear(at(300, 260), {100, 100, 100}, 0, "untracked");
  expectNear(at(350, 240), {100, 100, 100}, 0, "untracked axes");
}

TEST_F(RenderingEngineTest, CadMeshInBodyColour) {
  QUORVIX::CADModel model;
  // One counter-clockwise triangle seen from the camera.
  const double corners[3][2] = {{-0.1, -0.1}, {0.1, -0.1}, {0.0, 0.1}};
  for (const auto& c : corners) {
    QUORVIX::Vertex<double> v;
    v.x = c[0], v.y = c[1], v.r = 0, v.g = 1, v.b = 0, v.a = 1;  // vertex colours are not used
    model.vertices.push_back(v);
  }
  model.indices = {0, 1, 2};
  engine->addTarget("box", model);
  draw(uniformImage(640, 480, 0), {{"box", resultAt("box", 0, 0, -1)}});
  expectNear(at(320, 270),
             {static_cast<int>(0.5 * 0.78 * 255), static_cast<int>(0.5 * 0.08 * 255),
              static_cast<int>(0.5 * 0.52 * 255)},
             2, "mesh");
  expectNear(at(340, 240), {255, 0, 0}, 1, "x axis, 0.05 long");
  EXPECT_LT(at(355, 236)[0], 200);  // 0.05 m ends at column 350
}

// Map points are red, 3 pixels wide; (0.1, 0.1) one metre ahead lands at
// column 380, row 180. Versions below the uploaded one are refused.
TEST_F(RenderingEngineTest, MapPointsAndTheirVersions) {
  const std::vector<QUORVIX::Vec3<double>> points = {{0.1, 0.1, 0.0}};
  EXPECT_TRUE(engine->updateMapPointsIfNeeded(5, points, "room"));
  EXPECT_FALSE(engine->updateMapPointsIfNeeded(4, {{-0.1, -0.1, 0.0}}, "room"));
  EXPECT_TRUE(engine->updateMapPointsIfNeeded(5, points, "room"));
  EXPECT_EQ(engine->mapVersions.at("room"), 5u);
  draw(uniformImage(640, 480, 0), {{"room", resultAt("room", 0, 0, -1)}});
  int red = 0;
  for (int row = 174; row <= 186; ++row)
    for (int column = 374; column <= 386; ++column) red += at(column, row) == Rgb{255, 0, 0};
  EXPECT_EQ(red, 9) << "one point of 3 x 3 pixels";
  expectNear(at(260, 300), {0, 0, 0}, 0, "refused points");
  expectNear(at(370, 240), {255, 0, 0}, 1, "x axis");
  expectNear(at(390, 240), {0, 0, 0}, 0, "x axis 0.1 long");
}

TEST_F(RenderingEngineTest, KeysSetTheLastKeyAndEscapeCloses) {
  GLFWwindow* window = glfwGetCurrentContext();
  ASSERT_NE(window, nullptr);
  key_callback(window, GLFW_KEY_S, 0, GLFW_PRESS, 0);
  EXPECT_EQ(RenderingEngine::gPressedKey, 83);
  key_callback(window, GLFW_KEY_S, 0, GLFW_REPEAT, 0);
  EXPECT_EQ(RenderingEngine::gPressedKey, -1);
  key_callback(window, GLFW_KEY_S, 0, GLFW_PRESS, 0);
  key_callback(window, GLFW_KEY_S, 0, GLFW_RELEASE, 0);
  EXPECT_EQ(RenderingEngine::gPressedKey, -1);
  EXPECT_FALSE(engine->shouldClose());
  key_callback(window, GLFW_KEY_ESCAPE, 0, GLFW_RELEASE, 0);
  EXPECT_FALSE(engine->shouldClose());
  key_callback(window, GLFW_KEY_ESCAPE, 0, GLFW_PRESS, 0);
  EXPECT_TRUE(engine->shouldClose());
  glfwSetWindowShouldClose(window, GLFW_FALSE);
}

// Camera-frame points (x right, y up, ahead at negative z) to window pixels.
TEST(Perspective, MapsCameraPointsToWindowPixels) {
  QUORVIX::CameraCalibration c;
  float m[16];
  perspectiveMatrix(c, m);
  auto project = [&](double x, double y, double z, double& column, double& row, double& depth) {
    const double clip[4] = {
        m[0] * x + m[4] * y + m[8] * z + m[12], m[1] * x + m[5] * y + m[9] * z + m[13],
        m[2] * x + m[6] * y + m[10] * z + m[14], m[3] * x + m[7] * y + m[11] * z + m[15]};
    column = (clip[0] / clip[3] + 1) / 2 * c.width;
    row = (1 - clip[1] / clip[3]) / 2 * c.height;
    depth = clip[2] / clip[3];
  };
  double column = 0, row = 0, depth = 0;
  project(0, 0, -1, column, row, depth);
  EXPECT_NEAR(column, 320, 1e-4);
  EXPECT_NEAR(row, 240, 1e-4);
  EXPECT_NEAR(depth, 1 - 0.0002, 1e-6);
  project(0.1, 0.1, -1, column, row, depth);
  EXPECT_NEAR(column, 380, 1e-3);
  EXPECT_NEAR(row, 180, 1e-3);
  c.width = 1280, c.height = 720, c.fx = c.fy = 900, c.cx = 600, c.cy = 400;
  perspectiveMatrix(c, m);
  project(0.2, -0.1, -2, column, row, depth);
  EXPECT_NEAR(column, 600 + 900 * 0.1, 1e-2);
  EXPECT_NEAR(row, 400 + 900 * 0.05, 1e-2);
}

}  // namespace
