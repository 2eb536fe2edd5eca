// Makes a CAD target folder from an OBJ mesh for the tests (see
// CADTargetBuilder.h):
//   make_cad_target <mesh.obj> <calibration.json> <targetDataPath> <name>
//                   [--scale F] [--overwrite] [--det.* training options]
// Exit status 0, training's code when training failed, or another non-zero
// code with a message on standard error.

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "capture/CalibrationFile.h"
#include "tests/support/CADTargetBuilder.h"

int main(int argc, char** argv) {
  CLI::App app("Makes a CAD target folder from an OBJ mesh.");
  std::string mesh, calibration, dataPath, name;
  double scale = 1.0;
  bool overwrite = false;
  app.add_option("mesh", mesh, "OBJ mesh")->required();
  app.add_option("calibration", calibration, "Camera calibration file (JSON)")->required();
  app.add_option("targetDataPath", dataPath, "Folder of the target folders")->required();
  app.add_option("name", name, "Target name; the folder is MORVA_<name>")->required();
  app.add_option("--scale", scale, "Factor from mesh units to millimetres")->capture_default_str();
  app.add_flag("--overwrite", overwrite, "Replace an existing target");
  ZEBVision::Linemod::LinemodParameter parameter;
  parameter.init(app, "det");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : zebtest::kCADTargetNotMade;
  }

  QUORVIX::ImageSource::CameraModel camera;
  if (!QUORVIX::TOOLS::loadCameraFromCalibrationFile(calibration, camera)) {
    std::fprintf(stderr, "make_cad_target: cannot read the calibration %s\n", calibration.c_str());
    return zebtest::kCADTargetNotMade;
  }
  const ZEBVision::CameraIntrinsics intrinsics = ZEBVision::CameraIntrinsics::fromPinhole(
      camera.width, camera.height, static_cast<float>(camera.focal.x()),
      static_cast<float>(camera.focal.y()), static_cast<float>(camera.principalPoint.x()),
      static_cast<float>(camera.principalPoint.y()));
  const zebtest::CADTargetResult result =
      zebtest::makeCADTarget(mesh, scale, intrinsics, dataPath, name, parameter, overwrite);
  if (result.code != 0) std::fprintf(stderr, "make_cad_target: %s\n", result.message.c_str());
  return result.code;
}
