// Debug output of the gradient processing: the Sobel files and the
// orientation filter's window on the shared test display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "ZEBVision/Detection/Linemod/ColorGradientPyramid.h"
#include "ZEBVision/Detection/Linemod/OrientationHysteresis.h"
#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Renderer/OpenGL/GlContext.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DisplayTest.h"
#include "tests/support/KeyPresser.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDirectory.h"
#include "tests/support/WindowPixels.h"

namespace ZEBVision::Linemod {
namespace {

namespace fs = std::filesystem;

// Adds nothing to the display fixture but a name for this suite.
class GradientDebugOutput : public zebtest::DisplayTest {};

using zebtest::KeyPresser;

// The filter runs in a task of its own because it blocks until a key is pressed. The test first
// sees it wait, then lets it finish, and at last compares the window's pixels with a view built
// from the same images.
TEST_F(GradientDebugOutput, WindowShowsTheFilterAndWaitsForAKey) {
  FloatImage magnitude(ImageSize{40, 20}), phase(ImageSize{40, 20});
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) {
      // Strong on the left half and zero on the right, so the view has an edge at x = 20 to show.
      magnitude(x, y)[0] = x < 20 ? 400.0f : 0.0f;
      phase(x, y)[0] = 1.0f;
    }
  ColorGradientPyramid pyramid;
  pyramid.parameter.display_gradient_image = true;

  // Nothing pressed yet: the filter waits.
  auto filtered =
      std::async(std::launch::async, [&] { pyramid.hysteresisGradient(magnitude, phase); });
  EXPECT_EQ(filtered.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  {
    // Lives for this block, so key presses start after the waiting has been checked and stop
    // before the window is read.
    const KeyPresser presser;
    ASSERT_EQ(filtered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  // Passes on an exception from the filter. The task is over by now, so quantizedAngle can be read
  // below.
  filtered.get();

  // The window shows the three panels of the filter's images.
  GrayImage labels;
  // Builds the labels again from the same input, since the view needs them besides the magnitude
  // and the filter's result.
  quantizePhase(phase, magnitude, labels);
  const RGBImage view = hysteresisDebugView(magnitude, labels, pyramid.quantizedAngle);
  OpenGL::GlContext& context = OpenGL::GlContext::instance();
  // Asks for the window by the filter's title and the view's size. The test draws nothing itself,
  // so the pixels must come from the filter.
  GLFWwindow* window = context.createWindow(
      view.width(), view.height(), "ColorGradientPyramid - hysteresisGradient", nullptr, true, {});
  ASSERT_NE(window, nullptr);
  const auto pixels = zebtest::windowPixels(window, view.width(), view.height());
  // Checked before the loop, which indexes pixels by the size of the view.
  ASSERT_EQ(pixels.size(), std::size_t(view.width() * view.height()));
  for (int y = 0; y < view.height(); ++y)
    for (int x = 0; x < view.width(); ++x) {
      const RGBPixel& p = view(x, y);
      ASSERT_EQ(pixels[std::size_t(y * view.width() + x)],
                (std::array<std::uint8_t, 3>{p[0], p[1], p[2]}))
          << x << "," << y;
    }
  context.destroyWindow("ColorGradientPyramid - hysteresisGradient");
}

// The debug images go to the temporary directory; the test points it at a
// folder of its own (removed when the test ends) and restores it.
class TemporaryDirectoryOverride {
 public:
  TemporaryDirectoryOverride() : mDir(zebtest::freshTestDirectory("gradient_debug_")) {
    // The text is copied before setenv runs, as that call may invalidate the pointer. An empty
    // mPrevious means the variable did not exist, and the destructor then removes it.
    if (const char* previous = std::getenv("TMPDIR")) mPrevious = previous;
    ::setenv("TMPDIR", mDir.c_str(), 1);
  }
  ~TemporaryDirectoryOverride() {
    if (mPrevious)
      ::setenv("TMPDIR", mPrevious->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  const std::filesystem::path& dir() const { return mDir; }

 private:
  std::filesystem::path mDir;
  std::optional<std::string> mPrevious;
};

TEST_F(GradientDebugOutput, FilesReplaceWhatIsUnderTheirNames) {
  const TemporaryDirectoryOverride temporary;
  const std::filesystem::path& dir = temporary.dir();
  // The temporary stream closes at the end of the statement, so the content is written before the
  // filter runs.
  std::ofstream(dir / "victim") << "keep";
  // If the writer followed this link, it would overwrite victim. The link itself has to be
  // replaced instead.
  std::filesystem::create_symlink(dir / "victim", dir / "CAD_zebvision_sobel_dx.png");
  std::ofstream(dir / "CAD_zebvision_sobel_dy.png") << "old";
  ColorGradientPyramidParameter p;
  p.gaussian_kernel_size = 0;
  p.display_gradient_image = true;
  ColorGradientPyramid pyramid(p);
  GrayImage ramp(ImageSize{9, 5});
  // Rises by 2 per pixel with an extra step of 60 between x = 4 and x = 5. Rows are identical, so
  // the vertical derivative is 0.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 9; ++x)
      ramp(x, y)[0] = static_cast<unsigned char>(x * 2 + (x > 4 ? 60 : 0));
  // The display option makes the filter wait for a key, so without this the call below would
  // block.
  const KeyPresser presser;
  EXPECT_EQ(zebtest::captureLog([&] { pyramid.quantizedOrientations(ramp); }), "");
  std::string content;
  std::ifstream(dir / "victim") >> content;
  EXPECT_EQ(content, "keep");
  // symlink_status does not follow links, so a link left under either name fails the check.
  for (const char* name : {"CAD_zebvision_sobel_dx.png", "CAD_zebvision_sobel_dy.png"})
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / name)))
        << name;
  // |dx| clipped at 255: 16 on the gentle slope, 256 across the jump.
  const GrayImage dx = readImageFile(dir / "CAD_zebvision_sobel_dx.png", false);
  ASSERT_EQ(dx.size(), ramp.size());
  // The Sobel weights add up to 4 on each side: 4 * (6 - 2) = 16.
  EXPECT_EQ(dx(2, 2)[0], 16);
  // Across the step it is 4 * (72 - 8) = 256, one more than a byte can hold.
  EXPECT_EQ(dx(5, 2)[0], 255);
  // Repeating the edge pixel would give 4 * (2 - 0) = 8 here.
  EXPECT_EQ(dx(0, 2)[0], 0);
  const GrayImage dy = readImageFile(dir / "CAD_zebvision_sobel_dy.png", false);
  ASSERT_EQ(dy.size(), ramp.size());
  EXPECT_EQ(dy(2, 2)[0], 0);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    files += entry.is_regular_file() ? 1 : 0;
  // victim and the two images.
  EXPECT_EQ(files, 3u);  // no staged leftovers
}

}  // namespace
}  // namespace ZEBVision::Linemod
