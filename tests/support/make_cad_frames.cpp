// Renders the CAD target sequence (CADSequence.h) of a CAD target folder made
// by make_cad_target, for tests that may link only the exported library:
//   make_cad_frames <targetFolder> <calibration.json> <outputFolder> [--seed N]
//                   [--path orbit|fast] [--turn DEGREES] [--background IMAGE...]
// The orbit starts `--turn` degrees (3) from the trained view of the target's
// template database closest to 0.41 m, 40 degrees elevation and -5 degrees
// in-plane, turned about the model's centre. With --path fast: the 90 frames of the fast path
// (cadFastPath) from the same start instead. The background is rocket.jpg of the test data, or the
// given photographs side by side in a grid (two or more make a cluttered wall). Writes
// frame_000.png ... (grey, the model flat shaded over the background, noise 2 grey levels) and
// poses.txt, one line per frame: "index visible qx qy qz qw tx ty tz" (model to camera, metres, the
// library's camera convention). Exit status 0, or 1 with a message on
// standard error. Needs an X display.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "ZEBVision/Detection/LinemodTrainer.h"
#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Image/ObjectModel.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "capture/CalibrationFile.h"
#include "targets/TargetFileNames.h"
#include "tests/support/CADSequence.h"
#include "tests/support/MeshScene.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "make_cad_frames: %s\n", message.c_str());
  return 1;
}

// The photographs stretched into the cells of a grid of the frame's size
// (columns: the square root of their number, rounded up; spare cells repeat
// them from the first); empty when one cannot be read.
ZEBVision::GrayImage backgroundGrid(const std::vector<std::string>& files,
                                    ZEBVision::ImageSize size) {
  if (files.empty()) return {};
  std::vector<ZEBVision::GrayImage> photos;
  for (const std::string& file : files) {
    photos.push_back(ZEBVision::readImageFile(file, false));
    if (photos.back().empty()) return {};
  }
  const int n = static_cast<int>(photos.size());
  const int columns = static_cast<int>(std::ceil(std::sqrt(double(n))));
  const int rows = (n + columns - 1) / columns;
  ZEBVision::GrayImage grid(size.width, size.height);
  for (int i = 0; i < columns * rows; ++i) {
    const int c = i % columns, r = i / columns;
    const int x0 = size.width * c / columns, x1 = size.width * (c + 1) / columns;
    const int y0 = size.height * r / rows, y1 = size.height * (r + 1) / rows;
    const ZEBVision::GrayImage cell =
        ZEBVision::test::bilinearReference(photos[std::size_t(i % n)], {x1 - x0, y1 - y0});
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) grid(x, y)[0] = cell(x - x0, y - y0)[0];
  }
  return grid;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  CLI::App app("Renders the CAD target sequence of a CAD target folder.");
  std::string targetFolder, calibration, output;
  unsigned seed = 7;
  float turn = 3.0f;
  std::vector<std::string> backgrounds{std::string(ZEB_TEST_DATA_DIR) + "/images/rocket.jpg"};
  app.add_option("targetFolder", targetFolder, "MORVA_<name> folder")->required();
  app.add_option("calibration", calibration, "Camera calibration file (JSON)")->required();
  app.add_option("outputFolder", output, "Folder for the frames and poses.txt")->required();
  app.add_option("--seed", seed, "Noise seed")->capture_default_str();
  std::string path = "orbit";
  app.add_option("--path", path, "orbit or fast")
      ->check(CLI::IsMember({"orbit", "fast"}))
      ->capture_default_str();
  app.add_option("--turn", turn, "Degrees from the trained view to the start")
      ->capture_default_str();
  app.add_option("--background", backgrounds, "Background photographs (a grid of them)");
  CLI11_PARSE(app, argc, argv);

  QUORVIX::ImageSource::CameraModel camera;
  if (!QUORVIX::TOOLS::loadCameraFromCalibrationFile(calibration, camera))
    return fail("cannot read the calibration " + calibration);
  const ZEBVision::CameraIntrinsics intrinsics = ZEBVision::CameraIntrinsics::fromPinhole(
      camera.width, camera.height, static_cast<float>(camera.focal.x()),
      static_cast<float>(camera.focal.y()), static_cast<float>(camera.principalPoint.x()),
      static_cast<float>(camera.principalPoint.y()));

  ZEBVision::ObjectModel<float> model;
  model.modelPath = fs::path(targetFolder) / ZEBSDK::CAD_MODEL_FILE;
  model.name = "sequence";
  model.scale = 0.001f;
  const ZEBVision::MeshModel mesh(model.modelPath, "", true, model.scale);
  if (!mesh.loaded || mesh.vertices.empty()) return fail("no mesh in " + targetFolder);
  ZEBVision::Linemod::LinemodTrainer trainer{ZEBVision::Linemod::LinemodParameter{}};
  if (!trainer.loadTemplates(model, targetFolder, ZEBSDK::CAD_TEMPLATE_FILE))
    return fail("no template database in " + targetFolder);

  const float degree = 3.14159265f / 180.0f;
  double bestDistance = std::numeric_limits<double>::max();
  ZEBVision::SE3<float> trained;
  for (std::size_t id = 0; id < trainer.getNumTemplates("sequence"); ++id) {
    const auto& pyramid = trainer.getTemplates("sequence", static_cast<std::int32_t>(id));
    if (pyramid.empty()) continue;
    const auto& t = pyramid.front();
    const ZEBVision::SE3<float> view(
        Eigen::Quaternionf(t.rotation[3], t.rotation[0], t.rotation[1], t.rotation[2]).normalized(),
        t.translation);
    const zebtest::OrbitPlace place = zebtest::orbitPlaceOf(view, mesh.centroid);
    const double d = std::pow((place.distance - 0.41f) / 0.05f, 2.0f) +
                     std::pow((place.elevation - 40.0f * degree) / (10.0f * degree), 2.0f) +
                     std::pow((place.roll + 5.0f * degree) / (10.0f * degree), 2.0f);
    if (d < bestDistance) bestDistance = d, trained = view;
  }
  if (bestDistance == std::numeric_limits<double>::max())
    return fail("the template database holds no view");
  // Turned about the model's centre, which stays where the trained view shows
  // it: turned about the camera, 15 degrees would carry the model 160 px off
  // the image centre, to the edge of the detector's centred mask.
  const Eigen::Quaternionf startTurn(
      Eigen::AngleAxisf(turn * degree, Eigen::Vector3f(0.4f, 1.0f, -0.3f).normalized()));
  const Eigen::Vector3f centre = trained * mesh.centroid;
  const ZEBVision::SE3<float> start =
      ZEBVision::SE3<float>(startTurn, centre - startTurn * centre) * trained;

  const ZEBVision::GrayImage background =
      backgroundGrid(backgrounds, {intrinsics.width, intrinsics.height});
  if (background.empty()) return fail("cannot read the background photographs");
  zebtest::MeshScene scene(mesh, intrinsics, background);
  if (!scene.ready()) return fail("the scene renderer did not start (no display?)");
  // Background frames: the same renderer with the model far behind the camera.
  const ZEBVision::SE3<float> away(Eigen::Quaternionf::Identity(), Eigen::Vector3f(0, 0, -100));
  std::error_code error;
  fs::create_directories(output, error);
  std::ofstream poses(fs::path(output) / "poses.txt");
  if (error || !poses) return fail("cannot write into " + output);
  const auto frames = path == "fast" ? zebtest::cadFastPath(start, mesh.centroid,
                                                            static_cast<float>(camera.focal.x()))
                                     : zebtest::cadSequence(start, mesh.centroid);
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const zebtest::CADSequenceFrame& f = frames[k];
    const ZEBVision::GrayImage grey =
        scene.render(f.visible ? f.pose : away, 2.0, seed + static_cast<unsigned>(k));
    if (!ZEBVision::saveImageFile(grey, fs::path(output) / fmt::format("frame_{:03}.png", k), false,
                                  80))
      return fail(fmt::format("cannot write frame {}", k));
    const auto& q = f.pose.rotation;
    const auto& t = f.pose.translation;
    poses << fmt::format("{} {} {} {} {} {} {} {} {}\n", k, f.visible ? 1 : 0, q.x(), q.y(), q.z(),
                         q.w(), t.x(), t.y(), t.z());
  }
  poses.close();
  return poses ? 0 : fail("cannot write poses.txt");
}
