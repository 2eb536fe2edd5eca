// The detection display in debug windows on the test display: it waits for
// a key pressed through the X server, then closes its windows.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZEBVision/Detection/LinemodDetector.h"
#include "ZEBVision/Image/ObjectModel.h"
#include "ZEBVision/Renderer/OpenGL/GlContext.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DisplayTest.h"
#include "tests/support/FileBytes.h"
#include "tests/support/TestDirectory.h"

namespace ZEBVision::Linemod {
namespace {

namespace fs = std::filesystem;

class DetectionDisplay : public zebtest::DisplayTest {
 protected:
  // Names of the X windows whose title starts with `prefix`.
  std::string windowsNamed(const std::string& prefix) {
    const fs::path out = dir / "search.txt";
    zebtest::Process search =
        zebtest::startProcess({"xdotool", "search", "--onlyvisible", "--name", prefix}, out);
    search.wait(std::chrono::seconds(10));
    return zebtest::readAll(out);
  }
  // True once a window of exactly that title shows (rendering under a
  // sanitizer on a busy machine takes a while).
  bool windowShows(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!windowsNamed("^" + name + "$").empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  fs::path dir = zebtest::freshTestDirectory("zeb_detection_display_");
};

TEST_F(DetectionDisplay, ShowsEveryDetectionAndClosesOnAKey) {
  const CameraIntrinsics camera = CameraIntrinsics::fromPinhole(320, 240, 300, 300, 160, 120);
  LinemodDetector detector{LinemodParameter{}};
  // One template of a box: a few features along two edges.
  Template templ;
  templ.boxSize = {60, 60};
  for (int i = 0; i < 60; i += 6) {
    templ.features.push_back({i, 0, 0});
    templ.features.push_back({0, i, 7});
  }
  detector.trainer->templates["box"] = {{templ, templ}};
  auto model = std::make_shared<ObjectModel<float>>();
  model->name = "box";
  model->modelPath = fs::path(ZEB_TEST_DATA_DIR) / "meshes" / "box.obj";
  const std::vector<std::shared_ptr<const ObjectModel<float>>> models = {model};

  GrayImage image(camera.width, camera.height);
  const std::vector<GrayImage> levels = {GrayImage(camera.width, camera.height)};
  const Eigen::Quaternionf tilt(Eigen::AngleAxisf(0.4f, Eigen::Vector3f(1, 1, 0).normalized()));
  // The second box reaches past the image; the third match has no
  // hypothesis and is not shown.
  const std::vector<Match> matches = {
      {{100, 80}, 87.5f, "box", 0}, {{280, 200}, 72.25f, "box", 0}, {{0, 0}, 65.0f, "box", 0}};
  const std::vector<DetectionHypothesis<float>> hypotheses = {
      {model, SE3<float>(tilt, Eigen::Vector3f(0, 0, 0.5f)), 87.5f, {100, 80, 60, 60}},
      {model, SE3<float>(tilt, Eigen::Vector3f(0.15f, 0.1f, 0.5f)), 72.25f, {280, 200, 60, 60}}};

  auto shown = std::async(std::launch::async, [&] {
    detector.drawDetections(image, camera, models, matches, levels, hypotheses);
  });
  ASSERT_EQ(shown.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  for (const std::string name : {"image and orientation", "CAD_detection_rendered_img 1",
                                 "CAD_detection_rendered_img 2", "CAD_detection_all detections"})
    EXPECT_TRUE(windowShows(name)) << name;
  EXPECT_TRUE(windowsNamed("^CAD_detection_rendered_img 3$").empty());

  {
    const fs::path presserLog = dir / "presser.txt";
    zebtest::Process presser = zebtest::startProcess(
        {"sh", "-c", "while :; do xdotool key a; sleep 0.1; done"}, presserLog);
    const bool ended = shown.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (presser.pid > 0) kill(presser.pid, SIGTERM);
    presser.wait(std::chrono::seconds(5));
    ASSERT_TRUE(ended);
  }
  shown.get();
  EXPECT_TRUE(windowsNamed("CAD_detection").empty());
  EXPECT_TRUE(windowsNamed("image and orientation").empty());
}

}  // namespace
}  // namespace ZEBVision::Linemod
