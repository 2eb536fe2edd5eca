/*
 * Tests the shared GL context against a real X display: its registry of named debug windows, its
 * shader builder, its image queue and key waiting, and the renderers built on it. The in-process
 * tests keep a second, host-owned GLFW context current, so a library call that fails to give it
 * back shows up. Runs that end GLFW, exit mid-wait or lose the display cannot share a process with
 * other tests. For those, a parent test starts this same binary again, filtered to one test that
 * picks its scenario from an environment variable, and judges the child by exit status and output.
 */
#include "ZEBVision/Renderer/OpenGL/GlContext.h"

#include <epoxy/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ZEBVision/Renderer/OpenGL/GlGuard.h"
#include "ZEBVision/Renderer/OpenGL/MeshToImageRenderer.h"
#include "ZEBVision/Renderer/OpenGL/MultiPoseMeshOcclusionTester.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DisplayTest.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDirectory.h"
// After gtest: Xlib's macros.
#include "tests/support/WindowPixels.h"

namespace ZEBVision::OpenGL {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr GlVersion kCore33{3, 3, GLFW_OPENGL_CORE_PROFILE};

// Hits may overlap, because the search resumes one character after the last hit: "aa" is found
// twice in "aaa". The log checks pass whole message prefixes, which cannot overlap themselves.
int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Fills an image with a repeatable pattern that varies with column, row, channel and seed, so
// swapped axes, channels or images change the bytes. The modulus keeps values in 0 to 250: pixel
// (6,4), channel 2, seed 2 gives 222 + 44 + 140 + 26 = 432, stored as 181.
template <typename Img>
Img pattern(std::int32_t width, std::int32_t height, int seed) {
  Img image(width, height);
  for (std::int32_t y = 0; y < height; ++y)
    for (std::int32_t x = 0; x < width; ++x)
      for (int c = 0; c < Img::kChannels; ++c)
        image(x, y)[c] = static_cast<unsigned char>((x * 37 + y * 11 + c * 70 + seed * 13) % 251);
  return image;
}

// The on-screen pixels of a debug window, rows from the top, RGB.
std::vector<std::array<std::uint8_t, 3>> shown(const std::string& name, int width, int height) {
  // Asking for a name already in the registry returns the window that is there, so this fetches
  // the window drawn earlier. It also sets the size, which is why callers pass the image's own
  // width and height.
  GLFWwindow* window =
      GlContext::instance().createWindow(width, height, name, nullptr, true, kCore33);
  return zebtest::windowPixels(window, width, height);
}

// Grey is expected as three equal channels, and the alpha of an RGBA image is dropped, since the
// screen is read back as RGB. The branch is chosen at compile time, so a one-channel image never
// reaches p[1].
template <typename Img>
std::array<std::uint8_t, 3> expectedPixel(const Img& image, int x, int y) {
  const auto& p = image(x, y);
  if constexpr (Img::kChannels == 1)
    return {p[0], p[0], p[0]};
  else
    return {p[0], p[1], p[2]};
}

// The host's own window and context, current while a test runs, as a
// viewer drawing on the test's thread would have it.
class GlContextTest : public zebtest::DisplayTest {
 protected:
  void SetUp() override {
    zebtest::DisplayTest::SetUp();
    // A skip inside the base SetUp only returns from that function, so it has to be asked for here
    // before any GLFW call.
    if (IsSkipped()) return;
    // Creating the host window needs a running GLFW, so the library's context must be up first.
    ASSERT_TRUE(GlContext::instance().isInitialized());
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    host = glfwCreateWindow(8, 8, "host", nullptr, nullptr);
    // Window hints are global to GLFW; without the reset, the invisible setting would carry over
    // to windows created later.
    glfwDefaultWindowHints();
    ASSERT_NE(host, nullptr);
    glfwMakeContextCurrent(host);
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, and then there is no host window to
    // destroy.
    if (host != nullptr) {
      // A test may end with a debug window's context current instead of the host's; releasing
      // whichever it is leaves the next test a clean start.
      glfwMakeContextCurrent(nullptr);
      glfwDestroyWindow(host);
    }
  }
  GLFWwindow* host = nullptr;
};

TEST_F(GlContextTest, WindowRegistry) {
  GlContext& context = GlContext::instance();
  std::string log = zebtest::captureLog([&] {
    GLFWwindow* a = context.createWindow(40, 30, "registry", nullptr, false, kCore33);
    ASSERT_NE(a, nullptr);
    // A newly created window becomes the current context of the calling thread.
    EXPECT_EQ(glfwGetCurrentContext(), a);
    // A lower version of the same profile is met by the window there.
    GLFWwindow* b = context.createWindow(50, 20, "registry", nullptr, true,
                                         GlVersion{3, 2, GLFW_OPENGL_CORE_PROFILE});
    // The same pointer shows the window was reused, yet the new size and visibility below must
    // still have been applied to it.
    EXPECT_EQ(b, a);
    int w = 0, h = 0;
    glfwGetWindowSize(b, &w, &h);
    EXPECT_EQ(w, 50);
    EXPECT_EQ(h, 20);
    EXPECT_TRUE(glfwGetWindowAttrib(b, GLFW_VISIBLE));
    EXPECT_TRUE(context.isAnyWindowVisible());
    // A different profile cannot be met by the existing core window, so the name has to lead to a
    // window with a compatibility context.
    GLFWwindow* c = context.createWindow(50, 20, "registry", nullptr, false,
                                         GlVersion{3, 3, GLFW_OPENGL_COMPAT_PROFILE});
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(glfwGetWindowAttrib(c, GLFW_OPENGL_PROFILE), GLFW_OPENGL_COMPAT_PROFILE);
    EXPECT_EQ(context.windowName(c), "registry");
    context.destroyWindow("registry");
    // The destroyed pointer serves only as a lookup key here; a window the registry does not know
    // has an empty name.
    EXPECT_EQ(context.windowName(c), "");
  });
  EXPECT_THAT(log, Not(HasSubstr("Requested OpenGL Version")));  // Mesa gives 4.5 for 3.3

  GLFWwindow* first = context.createWindow(10, 10, "", nullptr, false, kCore33);
  GLFWwindow* second = context.createWindow(10, 10, "", nullptr, false, kCore33);
  const std::string firstName = context.windowName(first);
  // This must hold before the number is parsed: the prefix is 15 characters long, so substr(15)
  // leaves just the digits. If the first name is unknown_window_7, the second must be
  // unknown_window_8.
  ASSERT_THAT(firstName, ::testing::StartsWith("unknown_window_"));
  const auto number = std::stoull(firstName.substr(15));
  EXPECT_EQ(context.windowName(second), "unknown_window_" + std::to_string(number + 1));

  log = zebtest::captureLog([&] {
    context.destroyWindow("never made");
    EXPECT_FALSE(context.makeCurrent("never made"));
    // The cast selects the overload that takes a window rather than the one that takes a name.
    context.makeCurrent(static_cast<GLFWwindow*>(nullptr));
    EXPECT_TRUE(context.makeCurrent(firstName));
    EXPECT_EQ(glfwGetCurrentContext(), first);
  });
  // Two warnings: one from destroying the unknown name, one from trying to make it current.
  EXPECT_EQ(countOf(log, "[warning][ZEBVision][No reference exists to the window never made.]"), 2);
  EXPECT_THAT(log, HasSubstr("[warning][ZEBVision][Nullpointer is not a valid context.]"));

  // A close request leaves the registry after the next event processing.
  GLFWwindow* shown = context.createWindow(10, 10, "closing", nullptr, true, kCore33);
  // The close callback only marks the window, so its name is still found on the next line.
  // Displaying an image in another window processes events, and that is what removes it.
  GlContext::onWindowClose(shown);
  EXPECT_EQ(context.windowName(shown), "closing");
  EXPECT_TRUE(context.displayImage(pattern<GrayImage>(4, 4, 0), "poller"));
  EXPECT_EQ(context.windowName(shown), "");
  context.destroyWindow("poller");
  context.destroyWindow(first);
  context.destroyWindow(second);
  EXPECT_FALSE(context.isAnyWindowVisible());

  // The library's hints are gone: a window of the host's is visible by default.
  GLFWwindow* plain = glfwCreateWindow(10, 10, "plain", nullptr, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(glfwGetWindowAttrib(plain, GLFW_VISIBLE));
  glfwDestroyWindow(plain);
}

TEST_F(GlContextTest, ShaderBuilder) {
  GlContext& context = GlContext::instance();
  const std::string vertex =
      "#version 320 es\nprecision highp float;\nout vec3 shade;\n"
      "void main() { shade = vec3(1.0); gl_Position = vec4(0.0); }\n";
  const std::string fragment =
      "#version 320 es\nprecision highp float;\nin vec3 shade;\nout vec4 c;\n"
      "void main() { c = vec4(shade, 1.0); }\n";
  const std::string badFragment =
      "#version 320 es\nprecision highp float;\nout vec4 c;\nvoid main() { c = ; }\n";
  // Valid GLSL on its own, but it reads shade as vec2 while the vertex shader writes vec3, so the
  // mismatch can only surface at link time.
  const std::string mismatched =
      "#version 320 es\nprecision highp float;\nin vec2 shade;\nout vec4 c;\n"
      "void main() { c = vec4(shade, 0.0, 1.0); }\n";
  // One builder run with its expected outcome: the return value, the number of compile warnings,
  // and whether a link error is logged.
  struct Case {
    const char* name;
    std::string vertex, fragment;
    bool built;
    int compileWarnings;
    bool linkError;
  };
  const Case cases[] = {
      {"valid", vertex, fragment, true, 0, false},
      // The fragment shader is not compiled after the vertex shader failed.
      {"vertex syntax error", "#version 320 es\nvoid main() { gl_Position = ; }\n", badFragment,
       false, 1, false},
      {"fragment syntax error", vertex, badFragment, false, 1, false},
      {"interfaces differ", vertex, mismatched, false, 0, true},
  };
  // Makes the hidden context current for the builder and for the glDeleteProgram calls below; the
  // host's context comes back when the guard goes out of scope.
  GlGuard guard;
  ASSERT_TRUE(guard.active());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint32_t program = 0;
    bool built = false;
    const std::string log = zebtest::captureLog(
        [&] { built = context.createShaderProgram(program, c.vertex, c.fragment); });
    EXPECT_EQ(built, c.built);
    EXPECT_EQ(countOf(log, "[warning][ZEBVision][Failed to compile shader: "), c.compileWarnings);
    EXPECT_EQ(countOf(log, "[error][ZEBVision][Shader Linking error: \n"), c.linkError ? 1 : 0);
    // Even a failed build hands back a program id, so the caller has to delete it in the failing
    // cases as well.
    EXPECT_NE(program, 0u);
    glDeleteProgram(program);
  }
}

TEST_F(GlContextTest, WithoutCurrentContextNoProgramIsBuilt) {
  glfwMakeContextCurrent(nullptr);
  // Unlike a failed compile or link, a missing context leaves the id at 0, so there is nothing to
  // delete. The sources are not GLSL, but the expected message concerns the context.
  std::uint32_t program = 0;
  const std::string log = zebtest::captureLog(
      [&] { EXPECT_FALSE(GlContext::instance().createShaderProgram(program, "x", "y")); });
  EXPECT_EQ(program, 0u);
  EXPECT_THAT(log, HasSubstr("No OpenGL context is current"));
}

// Every library GL call leaves the host's context current and its state
// untouched; the library's own state lives in the hidden context.
TEST_F(GlContextTest, HostContextStaysCurrent) {
  // Values a fresh 8 by 8 window would not have for clear colour and viewport, so library state
  // leaking into this context is noticed. 0.75 is exact in binary, which allows the plain equality
  // check below.
  glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
  glViewport(1, 2, 3, 4);
  glEnable(GL_CULL_FACE);
  glCullFace(GL_BACK);
  auto hostUnchanged = [&](const char* step) {
    SCOPED_TRACE(step);
    // Checked first and fatally, because the queries below read whichever context is current and
    // would say nothing about the host if it were another. The assertion leaves only this lambda,
    // not the test.
    ASSERT_EQ(glfwGetCurrentContext(), host);
    GLfloat clear[4];
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    EXPECT_EQ(clear[2], 0.75f);
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_EQ(viewport[2], 3);
    GLint cull = 0;
    glGetIntegerv(GL_CULL_FACE_MODE, &cull);
    EXPECT_EQ(cull, GL_BACK);
  };
  const auto mesh = std::make_shared<MeshModel>(
      fs::path(ZEB_ASSIMP_MODELS_DIR) / "OBJ" / "cube_usemtl.obj", "", false, 0.2f);
  const CameraIntrinsics camera = CameraIntrinsics::fromPinhole(64, 48, 50, 50, 32, 24);
  const SE3<float> pose{Eigen::Quaternionf::Identity(), Eigen::Vector3f(-0.1f, -0.1f, 1.0f)};
  {
    // The inner scope makes the renderer release its GL objects before the next check, so
    // destruction is covered as well as drawing.
    MeshToImageRenderer renderer(camera, mesh);
    ASSERT_TRUE(renderer.isInitialized());
    hostUnchanged("renderer made");
    renderer.render(pose);
    renderer.setClippingPlanes({0.2f, 5.0f});
    renderer.setDefaultColor({1, 0, 0, 1});
    hostUnchanged("rendered");
  }
  hostUnchanged("renderer released");
  {
    std::vector<Eigen::Vector3f> positions;
    for (const auto& v : mesh->vertices) positions.push_back(v.position);
    MultiPoseMeshOcclusionTester tester(camera, positions, mesh->indices,
                                        {Eigen::Vector3f(0.1f, 0.1f, 0.0f)});
    ASSERT_TRUE(tester.isInitialized());
    tester.calculateVisibleSamplePoints({pose});
    tester.getImage();
    hostUnchanged("tester");
  }
  GlContext& context = GlContext::instance();
  context.imshow("host check", pattern<RGBImage>(5, 3, 1));
  // A zero timeout still draws the queued image, and -2 is the result when no key arrives. Drawing
  // goes through the debug window's own context, which must be given back too.
  EXPECT_EQ(context.waitKey(std::chrono::milliseconds(0)), -2);
  hostUnchanged("display");
  context.destroyWindow("host check");
}

TEST_F(GlContextTest, ImagesAndKeys) {
  GlContext& context = GlContext::instance();
  // Rows of 33, 21 and 36 bytes: packed, not 4-byte aligned.
  const GrayImage grey = pattern<GrayImage>(33, 17, 1);
  const RGBImage rgb = pattern<RGBImage>(7, 5, 2);
  const RGBAImage rgba = pattern<RGBAImage>(9, 4, 3);
  // Compares screen and image pixel by pixel from fromRow down; a later start skips rows that
  // other windows cover. The size check comes first so that the index y * width + x stays inside
  // the vector.
  auto expectShown = [&](const auto& image, const std::string& name, int fromRow) {
    SCOPED_TRACE(name);
    const auto pixels = shown(name, image.width(), image.height());
    ASSERT_EQ(pixels.size(), std::size_t(image.width() * image.height()));
    for (int y = fromRow; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        ASSERT_EQ(pixels[std::size_t(y * image.width() + x)], expectedPixel(image, x, y))
            << x << "," << y;
  };
  ASSERT_TRUE(context.displayImage(grey, "grey"));
  expectShown(grey, "grey", 0);
  ASSERT_TRUE(context.displayImage(rgb, "rgb"));
  expectShown(rgb, "rgb", 0);
  ASSERT_TRUE(context.displayImage(rgba, "rgba"));
  expectShown(rgba, "rgba", 0);
  // Fetching windows in shown() can leave a debug window current, so the host's context is
  // restored before the queue is exercised.
  glfwMakeContextCurrent(host);

  // Queued: grey first, then RGB, then RGBA; two images under one name
  // leave the second on screen.
  const GrayImage secondGrey = pattern<GrayImage>(33, 17, 4);
  context.imshow("grey", grey);
  context.imshow("grey", secondGrey);
  context.imshow("rgba", rgba);
  context.imshow("rgb", rgb);
  // Waiting on a window that was never added returns at once and draws nothing, so the queued grey
  // image must still be there afterwards.
  std::string log = zebtest::captureLog([&] { EXPECT_EQ(context.waitKey(-1, "never shown"), -2); });
  EXPECT_THAT(
      log,
      HasSubstr("[warning][ZEBVision][No window never shown was added yet. Skipping waitKey.]"));
  EXPECT_TRUE(context.hasQueuedImage("grey"));
  // Drawing follows image type, not call order: rgba was queued before rgb, yet it ends up on top.
  EXPECT_EQ(context.waitKey(std::chrono::seconds(0)), -2);
  EXPECT_FALSE(context.hasQueuedImage(""));
  expectShown(rgba, "rgba", 0);        // drawn last: on top
  // The RGB image is 5 rows high and the RGBA image 4, so from row 5 down the grey window is not
  // covered.
  expectShown(secondGrey, "grey", 5);  // below the rows the others cover
  glfwMakeContextCurrent(host);

  // Keys pressed through the X server into the focused debug window.
  const fs::path dir = zebtest::freshTestDirectory("zeb_keys_");
  // Presses repeat because the window does not exist yet and gains focus at an unknown moment; a
  // single press could be lost. Sending b before a means the wait for A has to pass over a wrong
  // key.
  zebtest::Process presser = zebtest::startProcess(
      {"sh", "-c", "while :; do xdotool key b; xdotool key a; sleep 0.1; done"},
      dir / "presser.txt");
  ASSERT_GT(presser.pid, 0);
  context.imshow("keys", rgb);
  EXPECT_EQ(context.waitKey(std::chrono::seconds(20), GLFW_KEY_A), GLFW_KEY_A);  // b is ignored
  context.imshow("keys", rgb);
  // With -1 any key ends the wait, and which of the two arrives first depends on timing.
  EXPECT_THAT(context.waitKey(std::chrono::seconds(20), -1),
              ::testing::AnyOf(GLFW_KEY_A, GLFW_KEY_B));
  kill(presser.pid, SIGTERM);
  // The helper writes into the test directory, so it is given time to end before the directory is
  // removed.
  presser.wait(std::chrono::seconds(5));
  fs::remove_all(dir);
  EXPECT_EQ(glfwGetCurrentContext(), host);

  // Unnamed images get consecutive names.
  context.imshow("", grey);
  context.imshow("", grey);
  // The counter behind generated names runs on across tests in one process, so the first number is
  // searched for rather than assumed. Finding k means the second image must be k + 1.
  int named = 0;
  for (int k = 0; k < 1000; ++k)
    if (context.hasQueuedImage("unknown_window_" + std::to_string(k))) {
      EXPECT_TRUE(context.hasQueuedImage("unknown_window_" + std::to_string(k + 1)));
      named = k;
      break;
    }
  EXPECT_EQ(
      context.waitKey(std::chrono::milliseconds(1), -1, "unknown_window_" + std::to_string(named)),
      -2);
  for (const std::string name : {"grey", "rgb", "rgba", "keys"}) context.destroyWindow(name);
  context.destroyWindow("unknown_window_" + std::to_string(named));
  context.destroyWindow("unknown_window_" + std::to_string(named + 1));
  EXPECT_FALSE(context.isAnyWindowVisible());
}

// ---- In a process of its own ----------------------------------------------------

// What one child run checks; the parent test picks the mode.
void childWithoutDisplay() {
  // With no display the context cannot start, and the calls below must fail softly: false, null or
  // -2 instead of a crash or a hang.
  GlContext& context = GlContext::instance();
  EXPECT_FALSE(context.isInitialized());
  EXPECT_FALSE(context.makeCurrent(""));
  EXPECT_FALSE(GlGuard().active());
  EXPECT_EQ(context.createWindow(10, 10, "w", nullptr, true, kCore33), nullptr);
  std::uint32_t program = 0;
  EXPECT_FALSE(context.createShaderProgram(program, "v", "f"));
  const CameraIntrinsics camera = CameraIntrinsics::fromPinhole(16, 12, 10, 10, 8, 6);
  auto mesh = std::make_shared<MeshModel>(fs::path(ZEB_ASSIMP_MODELS_DIR) / "OBJ" / "box.obj", "",
                                          false, 1.0f);
  MeshToImageRenderer renderer(camera, mesh);
  EXPECT_FALSE(renderer.isInitialized());
  renderer.render(SE3<float>{});
  MultiPoseMeshOcclusionTester tester(camera, {}, {},
                                      {Eigen::Vector3f::Zero(), Eigen::Vector3f::Ones()});
  EXPECT_FALSE(tester.isInitialized());
  // The result keeps its shape without GL: three poses and two sample points give three rows of
  // two false values.
  const auto common = tester.calculateVisibleSamplePoints(std::vector<SE3<float>>(3));
  EXPECT_EQ(common, std::vector<std::vector<bool>>(3, std::vector<bool>(2, false)));
  // With points given per pose, rows follow their own lists: one point, then none, gives {false}
  // and {}.
  const auto perPose = tester.calculateVisibleSamplePoints(std::vector<SE3<float>>(2),
                                                           {{Eigen::Vector3f::Zero()}, {}});
  EXPECT_EQ(perPose, (std::vector<std::vector<bool>>{{false}, {}}));
  context.imshow("image", pattern<GrayImage>(4, 4, 0));
  // No timeout is passed, so this would block forever if the wait did not notice the unusable
  // context.
  EXPECT_EQ(context.waitKey(), -2);
}

void childHostEndsGlfw() {
  const CameraIntrinsics camera = CameraIntrinsics::fromPinhole(16, 12, 10, 10, 8, 6);
  auto mesh = std::make_shared<MeshModel>(fs::path(ZEB_ASSIMP_MODELS_DIR) / "OBJ" / "box.obj", "",
                                          false, 1.0f);
  auto renderer = std::make_unique<MeshToImageRenderer>(camera, mesh);
  ASSERT_TRUE(renderer->isInitialized());
  // Drawing once ensures the renderer has really used GL before GLFW is ended under it.
  renderer->render(SE3<float>{Eigen::Quaternionf::Identity(), Eigen::Vector3f(0, 0, 3)});
  glfwTerminate();  // as the viewer does before it drops the framework
  // glfwTerminate has destroyed the contexts, so the release must make no GL calls. A renderer
  // made afterwards stays uninitialized, as the context is not started a second time.
  renderer.reset();
  MeshToImageRenderer again(camera, mesh);
  EXPECT_FALSE(again.isInitialized());
  GlContext::instance().imshow("image", pattern<GrayImage>(4, 4, 0));
  EXPECT_EQ(GlContext::instance().waitKey(), -2);
}

void childExitTearDown() {
  // Made before the context, so destroyed after its exit tear-down.
  static std::unique_ptr<MultiPoseMeshOcclusionTester> kept;
  static std::unique_ptr<MeshToImageRenderer> renderer;
  const CameraIntrinsics camera = CameraIntrinsics::fromPinhole(16, 12, 10, 10, 8, 6);
  auto mesh = std::make_shared<MeshModel>(fs::path(ZEB_ASSIMP_MODELS_DIR) / "OBJ" / "box.obj", "",
                                          false, 1.0f);
  // Building the first renderer starts the context, after both static pointers exist. Statics are
  // destroyed in reverse order, so these two objects are released when the context is already
  // gone. The checks below only confirm the setup; the parent's look at the exit status is the
  // real test.
  renderer = std::make_unique<MeshToImageRenderer>(camera, mesh);
  kept = std::make_unique<MultiPoseMeshOcclusionTester>(camera, std::vector<Eigen::Vector3f>{},
                                                        std::vector<std::uint32_t>{},
                                                        std::vector<Eigen::Vector3f>{});
  EXPECT_TRUE(renderer->isInitialized());
  EXPECT_TRUE(kept->isInitialized());
}

// Exit while another thread waits for a key in a debug window: the exit
// tear-down and the wait take the GL lock and the queue mutex in one order,
// and the wait ends.
void childExitWhileWaitingForAKey() {
  // Drawn here first: the driver's programs are built before exit begins.
  ASSERT_TRUE(GlContext::instance().displayImage(pattern<GrayImage>(4, 4, 0), "waiting"));
  // Gives the waiting thread a window to wait in.
  GlContext::instance().imshow("waiting", pattern<GrayImage>(4, 4, 0));
  // Detached because the wait has no timeout and no key will come: a join would never return, and
  // the thread must still be waiting when exit begins.
  std::thread([] { GlContext::instance().waitKey(); }).detach();
  // Time for the thread to get into its wait before this function returns and the process starts
  // to exit.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
}

// The X server goes away (the parent kills it) while the context lives.
void childDisplayLost() {
  ASSERT_TRUE(GlContext::instance().isInitialized());
  ASSERT_NE(GlContext::instance().createWindow(8, 8, "lost", nullptr, false, kCore33), nullptr);
  const fs::path socket = std::getenv("ZEB_GL_SOCKET");
  // Written only once context and window are alive, since the parent kills the server as soon as
  // this file appears.
  zebtest::writeAll(std::getenv("ZEB_GL_READY"), "ready");
  // Polls for up to 600 × 50 ms = 30 s until the server's socket is gone, then returns normally so
  // that the exit runs with a dead display.
  for (int i = 0; i < 600 && fs::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(socket));
}

TEST(GlChild, Run) {
  const char* mode = std::getenv("ZEB_GL_CHILD");
  // In an ordinary run of the whole binary the variable is unset and this test steps aside; an
  // unknown mode fails instead of passing silently.
  if (mode == nullptr) GTEST_SKIP() << "run by the GlProcess tests in a child process";
  const std::string m = mode;
  if (m == "no display")
    childWithoutDisplay();
  else if (m == "host ends GLFW")
    childHostEndsGlfw();
  else if (m == "exit")
    childExitTearDown();
  else if (m == "exit while waiting for a key")
    childExitWhileWaitingForAKey();
  else if (m == "display lost")
    childDisplayLost();
  else
    FAIL() << m;
}

class GlProcess : public ::testing::TestWithParam<const char*> {};

// The child must end cleanly: exit status 0, no sanitizer report, no abort
// by the GL loader.
TEST_P(GlProcess, EndsCleanly) {
  const std::string mode = GetParam();
  const bool display = mode != "no display";
  if (display && std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
  const fs::path dir = zebtest::freshTestDirectory("zeb_gl_child_");
  // /proc/self/exe is this test binary, run again with a filter that leaves only the child test.
  zebtest::Process child =
      zebtest::startProcess({"/proc/self/exe", "--gtest_filter=GlChild.Run"}, dir / "out.txt",
                            display, {"ZEB_GL_CHILD=" + mode});
  ASSERT_GT(child.pid, 0);
  const int status = child.wait(std::chrono::seconds(60));
  const std::string out = child.text(), err = child.errorText();
  fs::remove_all(dir);
  EXPECT_EQ(status, 0) << out << err;
  // A skipped child would also exit with 0, but it would report 0 passed tests, so the status
  // alone is not enough.
  EXPECT_THAT(out, HasSubstr("[  PASSED  ] 1 test"));
  if (mode == "no display") {
    // The child touches the context many times; a single message shows that a failed start is not
    // tried again.
    EXPECT_EQ(countOf(out, "[error][ZEBVision][GLFW failed to initialize.]"), 1) << out;
    EXPECT_THAT(out, HasSubstr("[error][ZEBVision][No context creator]"));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, GlProcess,
                         ::testing::Values("no display", "host ends GLFW", "exit",
                                           "exit while waiting for a key"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // GoogleTest allows only letters, digits and underscores in parameter
                           // names, so "host ends GLFW" becomes host_ends_GLFW.
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// An X server that goes away while the host runs does not change the host's
// exit status: the child, on a server of its own that is killed under it,
// returns 0 from main and must exit with 0.
TEST(GlProcessDisplayLost, HostExitStatusIsKept) {
  const fs::path dir = zebtest::freshTestDirectory("zeb_gl_lost_");
  // Starts between 300 and 899 depending on the process id, so parallel runs rarely collide: id
  // 12345 gives 300 + 345 = 645. The loop then steps past numbers whose socket or lock file
  // exists.
  int number = 300 + static_cast<int>(::getpid() % 600);
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number)) ||
         fs::exists("/tmp/.X" + std::to_string(number) + "-lock"))
    ++number;
  const std::string display = ":" + std::to_string(number);
  const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(number);
  zebtest::Process server = zebtest::startProcess(
      {"Xvfb", display, "-screen", "0", "64x64x24", "-nolisten", "tcp"}, dir / "xvfb.txt", false);
  if (server.pid <= 0) GTEST_SKIP() << "no Xvfb";
  // Waits up to 200 × 50 ms = 10 s for the socket, and stops early if the server has already
  // ended.
  for (int i = 0; i < 200 && !fs::exists(socket) && server.running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!fs::exists(socket)) GTEST_SKIP() << "Xvfb did not start: " << server.errorText();
  zebtest::Process child = zebtest::startProcess(
      {"/proc/self/exe", "--gtest_filter=GlChild.Run"}, dir / "out.txt", false,
      {"DISPLAY=" + display, "ZEB_GL_CHILD=display lost", "ZEB_GL_SOCKET=" + socket.string(),
       "ZEB_GL_READY=" + (dir / "ready").string()});
  ASSERT_GT(child.pid, 0);
  // Up to 60 s for the child to report a live context; killing the server sooner would test a
  // failed start instead of a lost display.
  for (int i = 0; i < 1200 && !fs::exists(dir / "ready") && child.running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(dir / "ready")) << child.text() << child.errorText();
  ::kill(server.pid, SIGTERM);
  server.wait(std::chrono::seconds(20));
  const int status = child.wait(std::chrono::seconds(60));
  // Output is read before the directory holding it is removed.
  const std::string out = child.text(), err = child.errorText();
  fs::remove_all(dir);
  EXPECT_EQ(status, 0) << out << err;
  EXPECT_THAT(out, HasSubstr("[  PASSED  ] 1 test"));
  // Xlib's default handler for a lost connection prints a message starting with XIO and ends the
  // process with status 1, so its absence shows that this path was not taken.
  EXPECT_THAT(err, Not(HasSubstr("XIO")));
}

}  // namespace
}  // namespace ZEBVision::OpenGL
