#pragma once
// CAD target folders for tests: "MORVA_" + name under a data path with the
// three files the CAD loader reads, made from an OBJ mesh.
//
// The mesh's vertices are multiplied by `toMillimetres` (the loader reads
// the model at scale 0.001); material references are dropped. The edge
// model is built from the written model as the loader imports it (default
// settings, the parameter set's seed) and the template database is trained
// with `camera`. Everything is written into a temporary folder beside the
// target, which replaces the target folder only when complete; an existing
// target is replaced only with `overwrite`, and any failure leaves it as it
// was. The name must be a plain folder name, as for a configured target.
// Result: code 0, or training's code when training failed, or
// kCADTargetNotMade; the message says what failed (for training, the
// trainer's reason). Needs an X display for training (code 3 without one).
// Nothing throws.

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "ZEBVision/Detection/LinemodTrainer.h"
#include "ZEBVision/Image/ObjectModel.h"
#include "ZEBVision/Renderer/EdgeModel.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "targets/TargetFileNames.h"

namespace zebtest {

inline constexpr int kCADTargetNotMade = 20;

struct CADTargetResult {
  int code = 0;
  std::string message;
};

namespace detail {

// The OBJ text with its vertex positions scaled; false for a vertex line
// without three finite numbers.
inline bool scaledObj(std::istream& in, double factor, std::string& out, std::string& error) {
  std::ostringstream obj;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.rfind("mtllib", 0) == 0 || line.rfind("usemtl", 0) == 0) continue;
    if (line.rfind("v ", 0) == 0 || line.rfind("v\t", 0) == 0) {
      std::istringstream fields(line.substr(2));
      double x = 0, y = 0, z = 0;
      if (!(fields >> x >> y >> z) || !std::isfinite(x * factor) || !std::isfinite(y * factor) ||
          !std::isfinite(z * factor)) {
        error = fmt::format("line {} is not a vertex of three numbers", number);
        return false;
      }
      obj << fmt::format("v {} {} {}\n", x * factor, y * factor, z * factor);
    } else {
      obj << line << '\n';
    }
  }
  out = obj.str();
  return true;
}

// Removes the folder when dropped, unless released.
struct FolderRemover {
  std::filesystem::path folder;
  ~FolderRemover() {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
};

// What a model trained too few templates from may be: the views are 0.3 to
// 0.6 m away, so a mesh in metres read as millimetres is a speck in them; a
// flat one has no edges between faces.
inline std::string scaleHint(const ZEBVision::MeshModel& mesh, double toMillimetres) {
  const Eigen::Vector3f box = mesh.maxBound - mesh.minBound;
  if (box.maxCoeff() < 0.01f)
    return fmt::format(
        " (the model is {:.3g} mm across: is the mesh in metres? --scale 1000 reads "
        "it as metres; --scale is {} now)",
        box.maxCoeff() * 1000.0f, toMillimetres);
  if (box.minCoeff() < 0.01f * box.maxCoeff())
    return " (the model is flat: templates show the edges where two faces meet at an angle, "
           "and a flat sheet has none)";
  return {};
}

}  // namespace detail

inline CADTargetResult makeCADTarget(const std::filesystem::path& meshPath, double toMillimetres,
                                     const ZEBVision::CameraIntrinsics& camera,
                                     const std::filesystem::path& dataPath, const std::string& name,
                                     const ZEBVision::Linemod::LinemodParameter& parameter,
                                     bool overwrite) {
  namespace fs = std::filesystem;
  auto failed = [](int code, std::string message) {
    return CADTargetResult{code, std::move(message)};
  };
  if (!ZEBSDK::isSafeTargetName(name))
    return failed(kCADTargetNotMade, fmt::format("\"{}\" is no target name", name));
  if (!(toMillimetres > 0.0) || !std::isfinite(toMillimetres))
    return failed(kCADTargetNotMade,
                  fmt::format("the scale {} is not a positive number", toMillimetres));
  const fs::path target = ZEBSDK::targetFolder(dataPath, name);
  std::error_code error;
  if (fs::exists(fs::symlink_status(target, error)) && !overwrite)
    return failed(kCADTargetNotMade,
                  fmt::format("{} exists; --overwrite replaces it", target.string()));
  std::ifstream meshFile(meshPath);
  if (!fs::is_regular_file(meshPath, error) || !meshFile)
    return failed(kCADTargetNotMade, fmt::format("cannot read the mesh {}", meshPath.string()));
  std::string obj, objError;
  if (!detail::scaledObj(meshFile, toMillimetres, obj, objError))
    return failed(kCADTargetNotMade, fmt::format("{}: {}", meshPath.string(), objError));

  try {
    fs::create_directories(dataPath.empty() ? fs::path(".") : dataPath);
    detail::FolderRemover staging{target.parent_path() / fmt::format(".{}.making.{}",
                                                                     target.filename().string(),
                                                                     ::getpid())};
    fs::remove_all(staging.folder);
    fs::create_directories(staging.folder);
    const fs::path modelPath = staging.folder / ZEBSDK::CAD_MODEL_FILE;
    {
      std::ofstream out(modelPath, std::ios::binary | std::ios::trunc);
      out << obj;
      out.close();
      if (!out)
        return failed(kCADTargetNotMade, fmt::format("cannot write {}", modelPath.string()));
    }
    auto model = std::make_shared<ZEBVision::ObjectModel<float>>();
    model->modelPath = modelPath;
    model->name = name;
    model->scale = 0.001f;
    model->mesh = std::make_shared<ZEBVision::MeshModel>(modelPath, "", true, model->scale);
    if (!model->mesh->loaded || model->mesh->vertices.empty())
      return failed(ZEBVision::Linemod::kNothingToTrain,
                    fmt::format("{} has no mesh", meshPath.string()));
    // The loader would refuse it; its edges could not be sampled in bounds.
    if (const std::string defect = ZEBVision::meshDefect(*model->mesh); !defect.empty())
      return failed(ZEBVision::Linemod::kNothingToTrain,
                    fmt::format("{} {}", meshPath.string(), defect));
    auto edges = std::make_shared<ZEBVision::EdgeModel>(
        *model->mesh, ZEBVision::EdgeModel::Settings{}, parameter.seed);
    if (!edges->save(staging.folder / ZEBSDK::CAD_EDGE_MODEL_FILE))
      return failed(kCADTargetNotMade, "cannot write the edge model");
    ZEBVision::Linemod::LinemodTrainer trainer(parameter);
    std::string why;
    const int code =
        trainer.trainModel(staging.folder / ZEBSDK::CAD_TEMPLATE_FILE, *model, camera, edges, &why);
    if (code != ZEBVision::Linemod::kTrained)
      return failed(code, fmt::format("training ended with code {}: {}{}", code, why,
                                      code == ZEBVision::Linemod::kTooFewTemplates
                                          ? detail::scaleHint(*model->mesh, toMillimetres)
                                          : ""));

    // The old target moves aside first, and back when the new one cannot
    // take its place.
    detail::FolderRemover old;
    if (fs::exists(fs::symlink_status(target))) {
      const fs::path aside =
          target.parent_path() / fmt::format(".{}.old.{}", target.filename().string(), ::getpid());
      fs::remove_all(aside);
      fs::rename(target, aside);
      old.folder = aside;
    }
    fs::rename(staging.folder, target, error);
    if (error) {
      if (!old.folder.empty()) fs::rename(old.folder, target), old.folder.clear();
      return failed(kCADTargetNotMade,
                    fmt::format("cannot move the target into place: {}", error.message()));
    }
    staging.folder.clear();
    return {};
  } catch (const std::exception& e) {
    return failed(kCADTargetNotMade, e.what());
  }
}

}  // namespace zebtest
