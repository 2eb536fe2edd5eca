#include <stdexcept>

#include <fmt/format.h>

#include "ZEBVision/Detection/LinemodTrainer.h"
#include "ZEBVision/Renderer/EdgeModel.h"
#include "ZEBVision/Image/ObjectModel.h"
#include "targets/Target.h"
#include "targets/TargetFileNames.h"

namespace ZEBSDK {

CADTargetDetectableData::CADTargetDetectableData(const std::filesystem::path& dataPath,
                                                 const std::string& name,
                                                 const std::filesystem::path& textureFolder) {
  const std::filesystem::path folder = targetFolder(dataPath, name);
  auto model = std::make_shared<ZEBVision::ObjectModel<float>>();
  model->modelPath = folder / CAD_MODEL_FILE;
  model->name = name;
  model->textureFolder = textureFolder.string();
  model->scale = 0.001f;
  // The detector reads the templates only when the pipeline starts; a
  // target that could never be detected is refused now.
  ZEBVision::Linemod::LinemodTrainer trainer{ZEBVision::Linemod::LinemodParameter{}};
  if (!trainer.loadTemplates(*model, folder, CAD_TEMPLATE_FILE))
    throw std::runtime_error(fmt::format("the template database {} does not read",
                                         (folder / CAD_TEMPLATE_FILE).string()));
  mObjectModel = std::move(model);
  mEdgeModel = ZEBVision::EdgeModel::load(folder / CAD_EDGE_MODEL_FILE);
}

}  // namespace ZEBSDK
