#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "ZEBVision/Detection/LinemodTrainer.h"
#include "ZEBVision/Renderer/EdgeModel.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "ZEBVision/Image/ObjectModel.h"
#include "config/FileSystem.h"
#include "targets/Target.h"
#include "targets/TargetFileNames.h"

namespace ZEBSDK {
namespace {

[[noreturn]] void refuse(const std::filesystem::path& file, const std::string& reason) {
  throw std::runtime_error(fmt::format("{} {}", file.string(), reason));
}

}  // namespace

CADTargetDetectableData::CADTargetDetectableData(const std::filesystem::path& dataPath,
                                                 const std::string& name,
                                                 const std::filesystem::path& textureFolder) {
  const std::filesystem::path folder = targetFolder(dataPath, name);
  auto model = std::make_shared<ZEBVision::ObjectModel<float>>();
  model->modelPath = folder / CAD_MODEL_FILE;
  model->name = name;
  model->textureFolder = textureFolder.string();
  model->scale = 0.001f;
  // Said before the mesh is imported: without templates it could never be
  // detected, whatever the mesh.
  const std::filesystem::path templateFile = folder / CAD_TEMPLATE_FILE;
  if (!ZEBVision::isRegularFile(templateFile))
    throw std::runtime_error(
        fmt::format("the template database {} does not exist", templateFile.string()));
  // Read once: the getters and the tracker share this mesh, and the
  // templates' poses are checked against its size.
  model->mesh = std::make_shared<ZEBVision::MeshModel>(model->modelPath, model->textureFolder, true,
                                                       model->scale);
  if (const std::string defect = ZEBVision::meshDefect(*model->mesh); !defect.empty())
    refuse(model->modelPath, defect);

  const std::filesystem::path edgeFile = folder / CAD_EDGE_MODEL_FILE;
  if (!ZEBVision::isRegularFile(edgeFile)) refuse(edgeFile, "does not exist");
  try {
    mEdgeModel = ZEBVision::EdgeModel::load(edgeFile);
  } catch (const std::exception& e) {
    refuse(edgeFile, fmt::format("does not read: {}", e.what()));
  }
  if (!mEdgeModel) refuse(edgeFile, "does not read");

  // Edges are compared with the mesh they outline, before the templates:
  // a mesh of another unit shows first as a size the edges disagree with.
  if (const std::string defect =
          ZEBVision::edgeModelDefect(*mEdgeModel, model->mesh->minBound, model->mesh->maxBound);
      !defect.empty())
    refuse(edgeFile, defect);

  // The detector reads the templates only when the pipeline starts; a
  // target that could never be detected is refused now.
  ZEBVision::Linemod::LinemodTrainer trainer{ZEBVision::Linemod::LinemodParameter{}};
  std::string reason;
  if (!trainer.loadTemplates(*model, folder, CAD_TEMPLATE_FILE, &reason))
    throw std::runtime_error(reason);
  if (trainer.getNumTemplates(name) == 0) refuse(templateFile, "holds no templates");
  // The loader refused a training camera no calibration could match.
  const ZEBVision::CameraIntrinsics& training = trainer.cameras.at(name);
  mTrainingFocal = {training.fx, training.fy};
  mObjectModel = std::move(model);
}

}  // namespace ZEBSDK
