/*
 * Gets models into the trainer's store and turns template matches into pose hypotheses. Loading or
 * training fills the store under the model's name; detection later looks up templates and training
 * camera by that same name, so a model has to be added before it can be found. A match becomes a
 * hypothesis by comparing its box in the image with the box of the trained view, which gives the
 * translation, while the rotation is taken from the template. Matches that lack one of these parts
 * are dropped silently.
 */
#include <algorithm>
#include <sstream>

#include "ZEBVision/Detection/LinemodDetector.h"
#include "ZEBVision/Detection/Verification/DetectionUtilities.h"
#include "ZEBVision/Image/ObjectModel.h"
#include "ZEBVision/Renderer/EdgeModel.h"
#include "config/Logger.h"
#include "config/Profiler.h"

namespace ZEBVision::Linemod {

std::int32_t LinemodDetector::addModel(const ObjectModel<float>& model,
                                       const CameraIntrinsics& camera,
                                       const std::shared_ptr<const EdgeModel>& edgeModel,
                                       const std::filesystem::path& folder,
                                       const std::string& fileName, int mode) {
  ZEB_PROFILE_BLOCK("addModel");
  log(3, "Loading model \"{}\" from \"{}\"", model.name, model.modelPath.string());
  // Mode 0 ends in this block either way, whereas mode 2 leaves it only on success and otherwise
  // falls through to training. Every other mode skips loading.
  if (mode == 0 || mode == 2) {
    const bool loaded = trainer->loadTemplates(model, folder, fileName);
    if (mode == 0) return loaded ? 0 : 4;
    if (loaded) return 0;
  }
  // The trainer refuses a missing edge model with its own status.
  return trainer->trainModel(folder / fileName, model, camera, edgeModel);
}

bool LinemodDetector::checkTrainingCamera(const CameraIntrinsics& camera,
                                          const ObjectModel<float>& model, float precision) const {
  const std::optional<CameraIntrinsics> training = trainer->getTrainingCamera(model.name);
  if (!training) {
    log(4, "Did not find camera used for training for model \"{}\"", model.name);
    return false;
  }
  const Eigen::Matrix3f& kTrain = training->K;
  const Eigen::Matrix3f& kTest = camera.K;
  // The tolerance is relative to the smaller of the two norms, so swapping the cameras gives the
  // same answer. It is wide at precision 1: with a centre of (320, 240), a training focal length
  // of 600 still accepts 1200, as 720000 is below 880001.
  const float difference = (kTest - kTrain).squaredNorm();
  if (difference <= precision * precision * std::min(kTrain.squaredNorm(), kTest.squaredNorm()))
    return true;
  std::ostringstream text;
  text << "Used different camera intrinsics for training than now for testing!\n"
       << "training intrinsics: \n"
       << kTrain << "\n\nvs testing intrinsics:\n"
       << kTest;
  logMessage(4, text.str());
  return false;
}

std::vector<DetectionHypothesis<float>> LinemodDetector::detect(
    const GrayImage& image, const CameraIntrinsics& camera,
    const std::vector<std::shared_ptr<const ObjectModel<float>>>& models,
    const std::optional<GrayImage>& mask) const {
  ZEB_PROFILE_BLOCK("detect");
  ZEB_PROFILE_VALUE("models", static_cast<std::uint64_t>(models.size()));
  ZEB_PROFILE_VALUE("image width", image.width());
  ZEB_PROFILE_VALUE("image height", image.height());
  std::string searched = "Trying to find: \n";
  std::vector<std::string> classIds;
  for (const auto& model : models) {
    // Null entries are allowed and skipped, here and in the search by name below.
    if (!model) continue;
    searched += " *** \"" + model->name + "\"\n";
    classIds.push_back(model->name);
    // A mismatch is only logged and the model is still searched, since the translation below
    // accounts for differing focal lengths and principal points.
    if (!checkTrainingCamera(camera, *model, 1.0f)) log(4, "Camera mismatch!");
  }
  logMessage(3, searched);

  // An empty id list means every class of the store, so with no usable model the matching still
  // runs in full; its matches are then dropped because no model bears their name. The level images
  // are requested only when they will be displayed.
  const auto [matches, levelImages] =
      match(image, parameter.matching_threshold, classIds, parameter.display_results, mask);
  log(3, "Found {} matches.", matches.size());

  std::vector<DetectionHypothesis<float>> hypotheses;
  // The matches that gave the hypotheses, at the same index, for the display.
  std::vector<Match> shown;
  const float fTest = (camera.fx + camera.fy) / 2.0f;
  for (const Match& m : matches) {
    log(1, "{}: 2D position: {}, template id: {}, similarity: {}", m.class_id,
        m.position.transpose(), m.template_id, m.similarity);
    const TemplatePyramid& pyramid = trainer->getTemplates(m.class_id, m.template_id);
    // Guards front(), which must not be called on an empty pyramid. The first entry is level 0,
    // the level in whose pixels match positions are given.
    if (pyramid.empty()) continue;
    const Template& templ = pyramid.front();
    const std::optional<CameraIntrinsics> training = trainer->getTrainingCamera(m.class_id);
    if (!training) continue;
    // A view placed at another size stands for the same view nearer or
    // farther: its box, scaled about the centre, gives the distance.
    const std::array<int, 4> box = placedBox(m.position, templ.boxSize, m.scale);
    // Both boxes are x, y, width, height, and each goes with the principal point and mean focal
    // length of its own camera. For example, a 100 x 60 box at (50, 40) with scale 1.2 arrives
    // here as 120 x 72 at (40, 34).
    const Eigen::Vector3f translation = translationFromBoundingBox<float>(
        {templ.boxOffset.x(), templ.boxOffset.y(), templ.boxSize.x(), templ.boxSize.y()},
        {box[0], box[1], box[2], box[3]}, Eigen::Vector2f(training->cx, training->cy),
        Eigen::Vector2f(camera.cx, camera.cy), templ.translation.z(),
        (training->fx + training->fy) / 2.0f, fTest);
    // Through the matrix, so that a stored quaternion comes back normalised.
    const Eigen::Quaternionf stored(templ.rotation.w(), templ.rotation.x(), templ.rotation.y(),
                                    templ.rotation.z());
    const Eigen::Quaternionf rotation =
        quaternionFromRotationMatrix<float>(stored.toRotationMatrix());
    // The first model of that name wins, so names should be unique within `models`.
    const auto model = std::find_if(models.begin(), models.end(), [&](const auto& candidate) {
      return candidate && candidate->name == m.class_id;
    });
    if (model == models.end()) continue;
    // Both lists grow together, after the last `continue`; an append placed earlier would shift
    // the indices that the display pairs up.
    hypotheses.emplace_back(*model, SE3<float>(rotation, translation), m.similarity, box);
    shown.push_back(m);
  }
  if (parameter.display_results)
    drawDetections(image, camera, models, shown, levelImages, hypotheses);
  return hypotheses;
}

}  // namespace ZEBVision::Linemod
