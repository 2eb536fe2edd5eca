#pragma once
// CAD targets of the assimp test meshes and frames of them for the CAD
// detection tests: the target written by makeCADTarget (a few hundred
// seeded templates, trained for the test camera) and poses a few degrees
// off its trained views, shifted sideways, that keep the model inside the
// detector's central ellipse. Frames come from MeshScene over a photograph.
// Needs an X display (training and rendering); one thread at a time.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ZEBVision/Detection/LinemodTrainer.h"
#include "ZEBVision/Geometry/CameraIntrinsics.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/ObjectModel.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "targets/TargetFileNames.h"
#include "tests/support/CADTargetBuilder.h"

namespace zebtest {

struct CADTestMesh {
  const char* name;
  const char* file;      // under the assimp models' OBJ folder
  double longestSideMm;  // scaled to this, 0: taken as millimetres
};

inline constexpr CADTestMesh kSpiderMesh{"spider", "spider.obj", 0.0};
inline constexpr CADTestMesh kWusonMesh{"wuson", "WusonOBJ.obj", 150.0};

inline ZEBVision::CameraIntrinsics cadTestCamera() {
  return ZEBVision::CameraIntrinsics::fromPinhole(640, 480, 600.0f, 600.0f, 320.0f, 240.0f);
}

inline std::filesystem::path cadTestMeshPath(const CADTestMesh& mesh) {
  return std::filesystem::path(ZEB_ASSIMP_MODELS_DIR) / "OBJ" / mesh.file;
}

// Views 0.45 to 0.6 m away keep the models inside the central ellipse.
inline ZEBVision::Linemod::LinemodParameter cadTestTraining(int templates, unsigned seed) {
  ZEBVision::Linemod::LinemodParameter parameter;
  parameter.num_templates = templates;
  parameter.seed = seed;
  parameter.rendering_radii = {0.45f, 0.6f};
  return parameter;
}

// Writes MORVA_<name> under `dataPath`; the builder's result.
inline CADTargetResult makeCADTestTarget(const CADTestMesh& mesh,
                                         const std::filesystem::path& dataPath, int templates,
                                         unsigned seed) {
  double factor = 1.0;
  if (mesh.longestSideMm > 0.0) {
    const ZEBVision::MeshModel raw(cadTestMeshPath(mesh), "", false, 1.0f);
    if (!raw.loaded) return {kCADTargetNotMade, "the mesh does not import"};
    factor = mesh.longestSideMm / double((raw.maxBound - raw.minBound).maxCoeff());
  }
  return makeCADTarget(cadTestMeshPath(mesh), factor, cadTestCamera(), dataPath, mesh.name,
                       cadTestTraining(templates, seed), false);
}

// The trained view poses (model to camera) of a target's templates.
inline std::vector<ZEBVision::SE3<float>> trainedViews(const std::filesystem::path& dataPath,
                                                       const std::string& name) {
  ZEBVision::ObjectModel<float> model;
  model.name = name;
  ZEBVision::Linemod::LinemodTrainer trainer{ZEBVision::Linemod::LinemodParameter{}};
  std::vector<ZEBVision::SE3<float>> views;
  if (!trainer.loadTemplates(model, ZEBSDK::targetFolder(dataPath, name),
                             ZEBSDK::CAD_TEMPLATE_FILE))
    return views;
  for (std::size_t id = 0; id < trainer.getNumTemplates(name); ++id) {
    const auto& levels = trainer.getTemplates(name, std::int32_t(id));
    if (levels.empty()) continue;
    const auto& q = levels.front().rotation;
    views.emplace_back(Eigen::Quaternionf(q.w(), q.x(), q.y(), q.z()).normalized(),
                       levels.front().translation);
  }
  return views;
}

// `count` poses near the trained views (drawn with `seed`): turned by
// `degrees` about a random axis through the model origin and moved sideways
// by up to `shiftPixels` at the view's distance.
inline std::vector<ZEBVision::SE3<float>> nearTrainedPoses(
    const std::vector<ZEBVision::SE3<float>>& views, int count, float degrees, float shiftPixels,
    float focal, unsigned seed) {
  std::vector<ZEBVision::SE3<float>> poses;
  if (views.empty()) return poses;
  std::mt19937 engine(seed);
  std::uniform_int_distribution<std::size_t> pick(0, views.size() - 1);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::uniform_real_distribution<float> shift(-shiftPixels, shiftPixels);
  for (int k = 0; k < count; ++k) {
    const ZEBVision::SE3<float>& view = views[pick(engine)];
    const Eigen::Vector3f axis =
        Eigen::Vector3f(gauss(engine), gauss(engine), gauss(engine)).normalized();
    const Eigen::Quaternionf turn(Eigen::AngleAxisf(degrees * float(M_PI) / 180.0f, axis));
    const float z = view.translation.z();
    const Eigen::Vector3f sideways(shift(engine) * z / focal, shift(engine) * z / focal, 0.0f);
    poses.emplace_back((view.rotation * turn).normalized(), view.translation + sideways);
  }
  return poses;
}

// Rotation error in degrees and translation error as a share of the distance.
inline std::pair<double, double> cadPoseError(const ZEBVision::SE3<float>& estimate,
                                              const ZEBVision::SE3<float>& truth) {
  return {estimate.rotation.angularDistance(truth.rotation) * 180.0 / M_PI,
          (estimate.translation - truth.translation).norm() / truth.translation.norm()};
}

inline double cadPercentile(std::vector<double> values, double p) {
  if (values.empty()) return 1e300;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(std::ceil(p * double(values.size()))) - 1;
  return values[std::min(index, values.size() - 1)];
}

}  // namespace zebtest
