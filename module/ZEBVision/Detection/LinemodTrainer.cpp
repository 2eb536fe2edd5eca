/*
 * Trains templates for one object at a time from its edges, seen from many sampled viewpoints. For
 * each view the edge samples are projected, an OpenGL occlusion test and a depth range decide
 * which are visible, and extractTemplateFeatures thins those to a fixed number of labelled
 * positions per pyramid level. The resulting pyramid is cropped and appended to the class's list,
 * where its index is the template id. trainModel drives this and writes the database; until that
 * file is committed, a snapshot stands ready to put the class's templates and camera back.
 */
#include "ZEBVision/Detection/LinemodTrainer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <random>

#include <Eigen/Geometry>
#include <fmt/format.h>

#include "config/BinaryFiles.h"
#include "config/FileSystem.h"
#include "config/Logger.h"
#include "config/Profiler.h"
#include "config/StagedFiles.h"
#include "ZEBVision/Geometry/Sort.h"
#include "ZEBVision/Image/ColorMap.h"
#include "ZEBVision/Image/Drawing.h"
#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Image/ObjectModel.h"
#include "ZEBVision/Renderer/EdgeModel.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "ZEBVision/Renderer/OpenGL/MultiPoseMeshOcclusionTester.h"

namespace ZEBVision::Linemod {
namespace {

constexpr float kPi = 3.1415927f;

// Logs why training ended and hands it to the caller. Never throws. The log
// line comes first: it is formatted on the stack when short, so it is there
// when memory has run out; a reason that cannot be made then is left out.
template <typename... Args>
TrainingResult trainingFailed(std::string* reason, TrainingResult code,
                              fmt::format_string<const Args&...> format, const Args&... args) {
  log(5, format, args...);
  try {
    if (reason != nullptr) *reason = fmt::format(format, args...);
  } catch (...) {
  }
  return code;
}

// Converting a float outside this range to int32 is undefined. The upper bound is exclusive
// because 2^31 is exact as a float while 2^31 - 1 is not. NaN fails both comparisons.
bool fitsInt32(float v) { return v >= -2147483648.0f && v < 2147483648.0f; }

// The shuffle's seed: the configured one, else one drawn once per process.
std::uint32_t shuffleSeed(const std::optional<unsigned int>& seed) {
  // The optional is tested, not its value, so a configured seed of 0 counts as a seed.
  if (seed) return *seed;
  static const std::uint32_t drawn = [] {
    std::random_device device("default");
    const std::uint32_t value = device();
    log(3, "Random shuffle seed set to {}.", value);
    return value;
  }();
  return drawn;
}

// The comparison is exact: a focal length that differs in its last bit makes another camera, and
// trainModel then drops the class's earlier templates.
bool sameCamera(const CameraIntrinsics& a, const CameraIntrinsics& b) {
  return a.width == b.width && a.height == b.height && a.fx == b.fx && a.fy == b.fy &&
         a.cx == b.cx && a.cy == b.cy;
}

// The model's mesh, imported into its slot on first use.
std::shared_ptr<MeshModel> meshOf(const ObjectModel<float>& model) {
  static std::mutex slotMutex;
  // The lock is held through the import, so two threads asking for the same model cannot both fill
  // its slot. Imports of different models wait for each other too.
  std::lock_guard lock(slotMutex);
  if (!model.mesh) model.mesh = std::make_shared<MeshModel>(model.modelPath, "", true, model.scale);
  return model.mesh;
}

// Every point of an edge takes the edge's one angle. The points keep their order, because
// visibility flags are later matched to samples by index alone.
void appendSamples(const ProjectedSamples& projected, std::vector<EdgeSample>& out) {
  for (const Eigen::Vector2f& p : projected.points) out.push_back({p.x(), p.y(), projected.angle});
}

// The samples whose flag is set, appended to `out`.
void appendVisible(const std::vector<EdgeSample>& samples, const std::vector<bool>& visible,
                   std::vector<EdgeSample>& out) {
  // A sample without a flag counts as hidden.
  for (std::size_t k = 0; k < samples.size() && k < visible.size(); ++k)
    if (visible[k]) out.push_back(samples[k]);
}

// Clears the flags of the points that lie outside kTrainingDepths at `pose`.
void keepTrainingDepths(const std::vector<Eigen::Vector3f>& points, const SE3<float>& pose,
                        std::vector<bool>& visible) {
  // Only the depth is needed, so the third row of the rotation and the z of the translation stand
  // in for the full transform.
  const Eigen::RowVector3f depthRow = rotationMatrixOf(pose.rotation).row(2);
  for (std::size_t k = 0; k < points.size() && k < visible.size(); ++k)
    if (visible[k] && !withinTrainingDepths(depthRow.dot(points[k]) + pose.translation.z()))
      visible[k] = false;
}

// Restores a class's templates and camera unless the run is committed.
class ClassSnapshot {
 public:
  // Copies the whole template list. A class that is absent leaves the optionals empty, which
  // differs from a class with an empty list: the destructor then erases whatever entry the run
  // created.
  ClassSnapshot(LinemodTrainer& trainer, const std::string& classId)
      : mTrainer(trainer), mClassId(classId) {
    if (auto found = trainer.templates.find(classId); found != trainer.templates.end())
      mTemplates = found->second;
    if (auto found = trainer.cameras.find(classId); found != trainer.cameras.end())
      mCamera = found->second;
  }
  // Runs on each way out of trainModel once the snapshot exists, so a run that ends early leaves
  // no half-filled class behind.
  ~ClassSnapshot() {
    if (mCommitted) return;
    if (mTemplates)
      mTrainer.templates[mClassId] = std::move(*mTemplates);
    else
      mTrainer.templates.erase(mClassId);
    if (mCamera)
      mTrainer.cameras[mClassId] = *mCamera;
    else
      mTrainer.cameras.erase(mClassId);
  }
  // A copy would restore the class a second time, possibly over a committed result.
  ClassSnapshot(const ClassSnapshot&) = delete;
  ClassSnapshot& operator=(const ClassSnapshot&) = delete;

  // The camera as it was before the run, whatever the trainer's map holds by now.
  const std::optional<CameraIntrinsics>& camera() const { return mCamera; }
  void commit() { mCommitted = true; }

 private:
  LinemodTrainer& mTrainer;
  std::string mClassId;
  std::optional<std::vector<TemplatePyramid>> mTemplates;
  std::optional<CameraIntrinsics> mCamera;
  bool mCommitted = false;
};

// The largest feature count below `below` with which extraction would make
// a template of `levels` levels from `candidates` walked in `order` (a
// farthest-point order, whose every prefix is the order of a shorter run):
// a count n needs n distinct positions at every level among the first
// 1.5 n. 0 when no count would.
std::size_t largestFeatureCount(const std::vector<Feature>& candidates,
                                const std::vector<int>& order, std::int32_t levels,
                                std::size_t below) {
  // fewest[k]: distinct positions among the first k, at the level of fewest.
  std::vector<std::size_t> fewest(order.size() + 1, std::numeric_limits<std::size_t>::max());
  for (std::int32_t level = 0; level < levels; ++level) {
    const std::int32_t divisor = std::int32_t{1} << std::min(level, 30);
    std::vector<std::pair<std::int32_t, std::int32_t>> seen;
    for (std::size_t k = 0; k < order.size(); ++k) {
      const Feature& c = candidates[static_cast<std::size_t>(order[k])];
      // This division has to match the one in extractTemplateFeatures, or the predicted count
      // would not be the one extraction reaches. At level 1, x = 4 and x = 5 both become 2.
      const std::pair<std::int32_t, std::int32_t> position{c.x / divisor, c.y / divisor};
      // `seen` stays sorted and free of duplicates, so its size is the number of distinct
      // positions so far.
      const auto at = std::lower_bound(seen.begin(), seen.end(), position);
      if (at == seen.end() || *at != position) seen.insert(at, position);
      // A template needs its features at every level, so the poorest level sets the limit for each
      // prefix.
      fewest[k + 1] = std::min(fewest[k + 1], seen.size());
    }
  }
  fewest[0] = 0;
  // The test comes before the decrement, so the body sees counts under both `below` and the list's
  // size plus one, down to 1. With 40 ordered candidates, `below` 64 and 30 distinct positions at
  // the poorest level, n starts at 40; each n from 40 to 31 looks at all 40 candidates and finds
  // too few, and 30 is returned.
  for (std::size_t n = std::min(below, order.size() + 1); n-- > 1;) {
    const auto k = std::min(order.size(), static_cast<std::size_t>(static_cast<float>(n) * 1.5f));
    if (fewest[k] >= n) return n;
  }
  return 0;
}

// What a training short of templates could do instead: with `capacities`
// (the largest num_features each tried view would have given a template
// with), the largest num_features that a quarter more views than needed
// reach (another run draws other views); empty when too few views were
// tried or they reach too few features. `spacing` is the edge model's
// sample spacing (metres).
std::string fewerFeaturesHint(std::vector<std::size_t> capacities, const LinemodParameter& p,
                              float spacing) {
  const auto needed = static_cast<std::size_t>(p.num_templates);
  // With 100 templates needed, 125 views have to reach the count, or all the tried ones if they
  // are fewer.
  const std::size_t views = std::min(capacities.size(), needed + needed / 4);
  if (views < needed || views == 0) return {};
  // Sorting just far enough in descending order puts the views-th largest capacity at views - 1,
  // so that many views offer at least `reach`. With 4 needed, 5 views count: capacities 20, 50,
  // 30, 40, 60, 10 give 20.
  std::nth_element(capacities.begin(), capacities.begin() + std::ptrdiff_t(views - 1),
                   capacities.end(), std::greater<>());
  const std::size_t reach = capacities[views - 1];
  // A template of a handful of features would match almost anything: a
  // model that shows no more is a speck in its views (a mesh of the wrong
  // unit, or views far too far away), not one to train with fewer.
  constexpr std::size_t kFewestFeatures = 16;
  if (reach < kFewestFeatures || reach >= p.num_features) return {};
  return fmt::format(
      " A view shows one feature per edge sample, and the edges are sampled every {:.3g} mm: a "
      "model of few or short edges shows few. {} of the {} views show {} or more at both levels, "
      "{} must: num_features {} would train it.",
      spacing * 1000.0f, views, capacities.size(), reach, needed, reach);
}

}  // namespace

// The first `sharpEdges` face pairs are projected from every pose; silhouette edges are chosen
// anew for each pose. The sharp samples come out in face-pair order, the same order in which
// trainModel lists the sharp 3D points for the tester.
ViewSamples projectViewSamples(const EdgeModel& edges, std::size_t sharpEdges,
                               const SE3<float>& pose, const CameraIntrinsics& camera) {
  ViewSamples view;
  const std::vector<EdgeModel::SampledFacePair>& pairs = edges.facePairs;
  for (std::size_t i = 0; i < sharpEdges && i < pairs.size(); ++i)
    appendSamples(projectPoints(pairs[i], pose, camera), view.sharp);
  const std::vector<bool> silhouette = edges.getSilhouetteEdges(pose);
  for (std::size_t i = 0; i < silhouette.size(); ++i) {
    if (!silhouette[i]) continue;
    // The 3D points and their projections grow in step, because the tester judges the 3D points
    // and its flags are then applied to the 2D samples by index.
    view.silhouettePoints.insert(view.silhouettePoints.end(), pairs[i].samplePoints.begin(),
                                 pairs[i].samplePoints.end());
    appendSamples(projectPoints(pairs[i], pose, camera), view.silhouette);
  }
  return view;
}

// Expects the flags in the order in which projectViewSamples produced the samples. Sharp samples
// come first in the result, then silhouette samples.
std::vector<EdgeSample> visibleSamples(const ViewSamples& view,
                                       const std::vector<bool>& sharpVisible,
                                       const std::vector<bool>& silhouetteVisible) {
  std::vector<EdgeSample> visible;
  visible.reserve(view.sharp.size() + view.silhouette.size());
  appendVisible(view.sharp, sharpVisible, visible);
  appendVisible(view.silhouette, silhouetteVisible, visible);
  return visible;
}

// The factor is 8 / kPi, so eight labels span half a turn and an edge has the same label in either
// direction. Adding 0.5 rounds to the nearest label and the mask wraps 8 to 0. Angle 0 gives 8.5,
// cut to 8, label 0; plus and minus a quarter turn give 12 and 4, both label 4. The angle must be
// finite.
std::uint8_t orientationLabel(float angle) {
  return static_cast<std::uint8_t>(static_cast<std::int32_t>((kPi + angle) * 2.546479f + 0.5f) & 7);
}

// A running mean on a circle of eight labels. `merged` is how many candidates `label` already
// stands for, so each further one pulls less.
std::uint8_t mergeLabels(std::uint8_t label, std::uint8_t other, std::int32_t merged) {
  // The shorter way round: labels 0 and 7 are neighbours, not opposites.
  std::int32_t d = std::int32_t{other} - std::int32_t{label};
  if (d > 4)
    d -= 8;
  else if (d <= -4)
    d += 8;
  // Label 7 meeting label 1 for the first time: d = -6 becomes 2, half of it is 1, and 8 wraps to
  // 0. The division truncates, so with `merged` at 2 a difference of 2 changes nothing. The mask
  // also turns -1 into 7.
  return static_cast<std::uint8_t>((std::int32_t{label} + d / (merged + 1)) & 7);
}

// Adds num_templates new templates to the class and saves the database. With any result but
// kTrained, the class's templates and camera are left as they were. The trainer's maps are changed
// without a lock, so no other thread may use the trainer meanwhile.
std::int32_t LinemodTrainer::trainModel(const std::filesystem::path& savePath,
                                        const ObjectModel<float>& model,
                                        const CameraIntrinsics& camera,
                                        const std::shared_ptr<const EdgeModel>& edgeModel,
                                        std::string* reason) {
  const std::string& classId = model.name;
  auto failed = [reason]<typename... Args>(
                    TrainingResult code, fmt::format_string<const Args&...> format,
                    const Args&... args) { return trainingFailed(reason, code, format, args...); };
  if (!edgeModel) return failed(kNothingToTrain, "No edge model to train {} from.", classId);
  if (parameter.num_templates < 1 || parameter.num_features < 1 ||
      parameter.viewpoint_multiplier < 1)
    return failed(kNothingToTrain,
                  "Nothing to train: {} templates of {} features from {} viewpoints each.",
                  parameter.num_templates, parameter.num_features, parameter.viewpoint_multiplier);
  // Declared outside the try block, so that it also covers a run ended by an exception. The checks
  // above return before anything has changed.
  ClassSnapshot snapshot(*this, classId);
  try {
    const std::shared_ptr<MeshModel> mesh = meshOf(model);
    if (!mesh->loaded || mesh->vertices.empty())
      return failed(kNothingToTrain, "The mesh {} has no vertices to train from.", model.modelPath);
    if (mesh->maxDistanceToCentroid > parameter.rendering_radii.max)
      return failed(kCameraInsideModel,
                    "Camera is at least partially inside the object with all given "
                    "radii: the model reaches {:.3g} m from its centre, the farthest "
                    "view is {:.3g} m away.",
                    mesh->maxDistanceToCentroid, parameter.rendering_radii.max);
    // A view sees the model at most its radius plus the model's reach away;
    // templates of a model cut at the far depth would not load.
    const float reach = mesh->maxDistanceToCentroid;
    // Written as a negated comparison so that a NaN radius or reach is refused as well.
    if (!(parameter.rendering_radii.max + reach <= kTrainingDepths.max))
      return failed(kNothingToTrain,
                    "rendering_radii {} to {} m cannot be trained: the model reaches {:.4g} m from "
                    "its centre, and training draws it between {} and {} m from the camera, so "
                    "rendering_radii can reach at most {:.4g} m.",
                    parameter.rendering_radii.min, parameter.rendering_radii.max, reach,
                    kTrainingDepths.min, kTrainingDepths.max, kTrainingDepths.max - reach);
    // Templates of another camera would be saved under this one.
    if (!snapshot.camera() || !sameCamera(*snapshot.camera(), camera)) templates[classId].clear();

    std::vector<Eigen::Vector3f> vertices;
    vertices.reserve(mesh->vertices.size());
    for (const MeshModel::Vertex& v : mesh->vertices) vertices.push_back(v.position);
    const std::vector<EdgeModel::SampledFacePair>& edges = edgeModel->facePairs;
    // The count is used as an index bound into the face pairs, so a negative or too large value is
    // brought into range first.
    const std::size_t sharpEdges = static_cast<std::size_t>(
        std::clamp<std::int64_t>(edgeModel->numSharpEdges, 0, std::int64_t(edges.size())));
    // Same edges and same order as the sharp samples of projectViewSamples; a change to one needs
    // the same change to the other.
    std::vector<Eigen::Vector3f> sharpPoints;
    for (std::size_t i = 0; i < sharpEdges; ++i)
      sharpPoints.insert(sharpPoints.end(), edges[i].samplePoints.begin(),
                         edges[i].samplePoints.end());

    auto tester = std::make_unique<OpenGL::MultiPoseMeshOcclusionTester>(
        camera, std::move(vertices), mesh->indices, sharpPoints);
    // The tester draws from 0.4 of its near plane outwards, without a far
    // limit (its cells scale depth by a quarter). Its near plane of 0.1 m is
    // lowered for views that come nearer, so that no part of the mesh in
    // front of a sample is cut away; the depths kept are cut below, sample
    // by sample.
    const float nearest = std::max(kTrainingDepths.min, parameter.rendering_radii.min - reach);
    tester->setClippingPlanes({std::min(tester->nearPlane(), nearest), tester->farPlane()});
    if (!tester->isInitialized())
      return failed(kOcclusionTesterFailed,
                    "The occlusion tester did not start: training renders the model in OpenGL and "
                    "needs an X display.");

    const std::vector<SE3<float>> poses = sampleViewpoints(mesh->centroid, model);
    // A view from inside the model's box shows the mesh from within.
    const std::optional<Eigen::AlignedBox3d> box = grownModelBox(*mesh);
    const std::filesystem::path folder = savePath.parent_path();
    // Counts the templates of this run, which may be fewer than the class holds when earlier ones
    // were kept.
    std::int32_t count = 0;
    // Per view tried, the most features it could give (for the hint when
    // training falls short).
    std::vector<std::size_t> capacities;
    // Views go to the GPU in batches of the tester's poses per pass; each
    // view's result is the same as alone.
    const std::size_t batchSize = OpenGL::MultiPoseMeshOcclusionTester::kMaxPoses;
    for (std::size_t first = 0; first < poses.size() && count < parameter.num_templates;
         first += batchSize) {
      const std::vector<SE3<float>> batch(
          poses.begin() + std::ptrdiff_t(first),
          poses.begin() + std::ptrdiff_t(std::min(poses.size(), first + batchSize)));
      std::vector<ViewSamples> views;
      std::vector<std::vector<Eigen::Vector3f>> silhouettePoints;
      // From here on, index k means the same view in the batch, the projected samples, the point
      // lists and the flags.
      for (const SE3<float>& pose : batch) {
        views.push_back(projectViewSamples(*edgeModel, sharpEdges, pose, camera));
        // The 3D points move out into one list per pose, as the tester takes them; `views` keeps
        // the 2D samples.
        silhouettePoints.push_back(std::move(views.back().silhouettePoints));
      }
      auto sharpVisible = tester->calculateVisibleSamplePoints(batch);
      auto silhouetteVisible = tester->calculateVisibleSamplePoints(batch, silhouettePoints);
      // The tester applies no far limit, so samples beyond the training depths are cleared here,
      // before any become features.
      for (std::size_t k = 0; k < batch.size(); ++k) {
        keepTrainingDepths(sharpPoints, batch[k], sharpVisible[k]);
        keepTrainingDepths(silhouettePoints[k], batch[k], silhouetteVisible[k]);
      }
      const RGBAImage* drawn =
          parameter.write_template_images_to_disk ? &tester->getImage() : nullptr;

      // The count is checked here as well, so training stops in the middle of a batch once it has
      // enough.
      for (std::size_t k = 0; k < batch.size() && count < parameter.num_templates; ++k) {
        if (box && cameraInsideBox(batch[k].rotation.cast<double>(),
                                   batch[k].translation.cast<double>(), *box)) {
          // The view counts as tried but able to show nothing, which keeps the hint from promising
          // too much.
          capacities.push_back(0);
          continue;
        }
        const std::vector<EdgeSample> visible =
            visibleSamples(views[k], sharpVisible[k], silhouetteVisible[k]);
        std::size_t capacity = 0;
        // The failure message and the hint both speak of two levels, so they have to change
        // together with this 2.
        const std::int32_t id =
            extractTemplateFeatures(visible, classId, batch[k], 2, nullptr, &capacity);
        // A successful view is entered with the configured count, even if it could show more; the
        // hint looks for smaller counts.
        capacities.push_back(id < 0 ? capacity : parameter.num_features);
        if (id < 0) continue;
        if (drawn != nullptr) {
          const auto grid =
              static_cast<std::int32_t>(OpenGL::MultiPoseMeshOcclusionTester::kGridSize);
          // Views fill the tester's image row by row, each in a cell of camera size. With a grid 4
          // wide, view 5 would be in column 1 of row 1.
          const std::int32_t column = std::int32_t(k) % grid, row = std::int32_t(k) / grid;
          const RGBAImage cell = drawn->subImage(column * camera.width, row * camera.height,
                                                 camera.width, camera.height);
          RGBImage view(cell.width(), cell.height());
          for (std::int32_t y = 0; y < cell.height(); ++y)
            for (std::int32_t x = 0; x < cell.width(); ++x)
              for (int c = 0; c < 3; ++c) view(x, y)[c] = cell(x, y)[c];
          // A failed picture costs a log line, not the template, which is already stored and is
          // still counted.
          try {
            writeTemplateImages(view, model, id, batch[k], folder, camera);
          } catch (const std::exception& e) {
            log(4, "Cannot write the image of template {}: {}", id, e.what());
          }
        }
        ++count;
        if (count % 100 == 0)
          log(3, "Added template id: {} ({:5.2f}%) of {}.", count,
              static_cast<float>(count) * 100.0f / static_cast<float>(parameter.num_templates),
              parameter.num_templates);
      }
    }
    // Frees the tester before the database is written; nothing below needs it.
    tester.reset();
    if (count < parameter.num_templates) {
      const Eigen::Vector3f box = (mesh->maxBound - mesh->minBound) * 1000.0f;
      return failed(kTooFewTemplates,
                    "Too few templates: {} of {} views, {} to {} m away, showed {} edge features "
                    "at each of two pyramid levels; {} templates are needed. The model's box is "
                    "{:.3g} x {:.3g} x {:.3g} mm; face pairs on its edges: {} ({} sharp).{}",
                    count, poses.size(), parameter.rendering_radii.min,
                    parameter.rendering_radii.max, parameter.num_features, parameter.num_templates,
                    box.x(), box.y(), box.z(), edges.size(), sharpEdges,
                    fewerFeaturesHint(std::move(capacities), parameter, edgeModel->sampleSpacing));
    }

    // Set before saving so that templates and camera agree while saveTemplates runs. If writing
    // fails, the snapshot takes it back.
    cameras[classId] = camera;
    // A bare file name has an empty parent path, and then there is no directory to create.
    if (!folder.empty() && !isDirectory(folder)) {
      try {
        createDirectories(folder);
      } catch (const std::exception&) {
        return failed(kDatabaseNotWritten, "Failed to create directory {} to save trained data!",
                      folder);
      }
    }
    StagedFiles staged;
    try {
      BinaryFileWriter out(staged.stage(savePath));
      saveTemplates(out, classId);
      // Closed inside the try block, so that an exception from closing is reported as a failed
      // write, and before the commit below.
      out.close();
    } catch (const std::exception& e) {
      return failed(kDatabaseNotWritten, "Cannot write the template database {}: {}", savePath,
                    e.what());
    }
    std::string failure;
    if (!staged.commit(&failure))
      return failed(kDatabaseNotWritten, "Cannot write the template database {}: {}", savePath,
                    failure);
    // Comes after the file's commit: from here on the new templates stay in memory as well. Moved
    // earlier, a failed write would leave templates that are in no file.
    snapshot.commit();
    return kTrained;
  } catch (const std::exception& e) {
    return failed(kTrainingFailed, "Training of {} failed: {}", classId, e.what());
  }
}

// Returns the new template's index in the class's list, or -1 with no template added. `box` is
// written on success alone. `capacity`, when given, is 0 unless the view falls short of features;
// then it is the largest count the view could have met.
std::int32_t LinemodTrainer::extractTemplateFeatures(const std::vector<EdgeSample>& samples,
                                                     const std::string& classId,
                                                     const SE3<float>& pose, std::int32_t levels,
                                                     Eigen::Vector4i* box, std::size_t* capacity) {
  const std::size_t numFeatures = parameter.num_features;
  if (capacity != nullptr) *capacity = 0;
  const bool enough = samples.size() >= numFeatures;
  if (!enough) {
    log(2, "Not enough features were extracted {}/{}.", samples.size(), numFeatures);
    // A caller that wants the capacity goes on with too few samples, just to have them ordered and
    // measured.
    if (capacity == nullptr) return -1;
  }
  std::vector<TemplatePyramid>& list = templates[classId];

  std::vector<Feature> candidates;
  candidates.reserve(samples.size());
  for (const EdgeSample& s : samples) {
    // Samples dropped here can leave fewer candidates than `enough` promised; the check on
    // `complete` catches that for each level.
    if (!fitsInt32(s.x) || !fitsInt32(s.y) || !std::isfinite(s.angle)) continue;
    candidates.push_back({static_cast<std::int32_t>(s.x), static_cast<std::int32_t>(s.y),
                          orientationLabel(s.angle)});
  }
  // The engine is built anew for each call, so the same samples and seed give the same shuffle.
  // Without a configured seed this holds within one process.
  std::mt19937 engine(shuffleSeed(parameter.seed));
  std::shuffle(candidates.begin(), candidates.end(), engine);
  std::vector<Eigen::Vector2i> positions;
  positions.reserve(candidates.size());
  for (const Feature& c : candidates) positions.emplace_back(c.x, c.y);
  // Short of samples, all are ordered for the capacity: it is below their count.
  const float wanted = static_cast<float>(enough ? numFeatures : samples.size()) * 1.5f;
  // Converting a float of 2^31 or more to int is undefined, so the count stops at the largest int.
  const int maxOrdered =
      wanted >= 2147483648.0f ? std::numeric_limits<int>::max() : static_cast<int>(wanted);
  const std::vector<int> order = sortByPairDistance(positions, 0, maxOrdered, parameter.seed);
  const auto failed = [&] {
    if (capacity != nullptr)
      *capacity = largestFeatureCount(candidates, order, levels, numFeatures);
    return -1;
  };
  if (!enough) return failed();

  TemplatePyramid pyramid;
  // Each level walks the same order from its start and divides the full-size coordinates, so no
  // rounding is carried from one level to the next.
  for (std::int32_t level = 0; level < levels; ++level) {
    const std::int32_t divisor = std::int32_t{1} << std::min(level, 30);
    std::vector<Feature> features;
    std::vector<std::int32_t> merged;
    features.reserve(std::min(numFeatures, order.size()));
    // The size is compared after a feature has been added and so cannot equal 0 there; a request
    // for no features has to count as complete from the start.
    bool complete = numFeatures == 0;
    for (const int index : order) {
      const Feature& c = candidates[static_cast<std::size_t>(index)];
      const std::int32_t x = c.x / divisor, y = c.y / divisor;
      // Candidates that fall on one position become one feature with a blended label. At level 1,
      // (10, 7) and (11, 6) both land on (5, 3).
      const auto same = std::find_if(features.begin(), features.end(),
                                     [&](const Feature& f) { return f.x == x && f.y == y; });
      if (same != features.end()) {
        // `merged` runs parallel to `features`: entry i is the number of candidates blended into
        // feature i.
        std::int32_t& n = merged[std::size_t(same - features.begin())];
        same->label = mergeLabels(same->label, c.label, n);
        ++n;
      } else {
        features.push_back({x, y, c.label});
        merged.push_back(1);
      }
      if (features.size() == numFeatures) {
        complete = true;
        break;
      }
    }
    // One short level rejects the whole view. The pyramid is still local, so the class's list has
    // not been touched.
    if (!complete) return failed();
    Template t;
    t.pyramidLevel = level;
    // Eigen stores these coefficients in the order x, y, z, w.
    t.rotation = pose.rotation.coeffs();
    t.translation = pose.translation;
    t.features = std::move(features);
    pyramid.push_back(std::move(t));
  }
  // Reached when `levels` is zero or negative.
  if (pyramid.empty()) return -1;
  const Eigen::Vector4i bounds = cropTemplates(pyramid);
  if (box != nullptr) *box = bounds;
  list.push_back(std::move(pyramid));
  return static_cast<std::int32_t>(list.size() - 1);
}

// Fits one box around the features of all levels, measured in level-0 pixels, and gives each level
// its scaled share. Feature positions become relative to that box, so a pyramid must be cropped
// just once. Without features the pyramid stays as it is and the result is zero.
Eigen::Vector4i LinemodTrainer::cropTemplates(TemplatePyramid& pyramid) {
  ZEB_PROFILE_BLOCK("cropTemplates");
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t minX = kMax, minY = kMax, maxX = -kMax, maxY = -kMax;
  // Keeps the shifts below valid for any stored level.
  auto levelOf = [](const Template& t) { return std::clamp(t.pyramidLevel, 0, 30); };
  for (const Template& t : pyramid) {
    for (const Feature& f : t.features) {
      // Scaled in 64 bits, because a 32-bit coordinate times up to 2^30 would overflow 32 bits.
      const std::int64_t X = std::int64_t{f.x} * (std::int64_t{1} << levelOf(t));
      const std::int64_t Y = std::int64_t{f.y} * (std::int64_t{1} << levelOf(t));
      minX = std::min(minX, X), maxX = std::max(maxX, X);
      minY = std::min(minY, Y), maxY = std::max(maxY, Y);
    }
  }
  // The minimum still holds its start value, so there was no feature to measure.
  if (minX == kMax) return Eigen::Vector4i::Zero();
  // Even corners halve exactly into the level-1 box.
  if (minX % 2 == 1) --minX;
  if (minY % 2 == 1) --minY;
  // With x from 11 to 51 at level 0 and from 5 to 25 at level 1, the scaled range is 10 to 51 and
  // the width 41. Level 1 then gets offset 5 and width 20, and its feature at 25 moves to 20.
  const std::int64_t width = maxX - minX, height = maxY - minY;
  for (Template& t : pyramid) {
    const int level = levelOf(t);
    // The reader refuses empty boxes; a one-pixel box matches the same.
    t.boxSize = {static_cast<std::int32_t>(std::max<std::int64_t>(width >> level, 1)),
                 static_cast<std::int32_t>(std::max<std::int64_t>(height >> level, 1))};
    t.boxOffset = {static_cast<std::int32_t>(minX >> level),
                   static_cast<std::int32_t>(minY >> level)};
    for (Feature& f : t.features) {
      f.x -= t.boxOffset.x();
      f.y -= t.boxOffset.y();
    }
  }
  // Unlike the stored box sizes, the returned width and height may be 0, as for a single position.
  return {static_cast<std::int32_t>(minX), static_cast<std::int32_t>(minY),
          static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

// Draws the template's box and features over the rendered view and saves it under a name made from
// the pose and id. An unknown id gives the picture without marks. Creating the folder can throw,
// which trainModel catches.
void LinemodTrainer::writeTemplateImages(const RGBImage& image, const ObjectModel<float>& model,
                                         std::int32_t templateId, const SE3<float>& pose,
                                         const std::filesystem::path& folder,
                                         const CameraIntrinsics& camera) const {
  const TemplatePyramid& pyramid = getTemplates(model.name, templateId);
  // Drawing goes to a clone, so the caller's image stays as it was. A view of another size is
  // first cut to the camera's.
  RGBImage canvas = image.width() == camera.width && image.height() == camera.height
                        ? image.clone()
                        : image.subImage(0, 0, camera.width, camera.height).clone();
  const float radius = pose.translation.norm();
  drawText(canvas, {10, 50}, Colors::Red, fmt::format("rendering radius: {:03.4f}", radius));
  // Angles about x, y and z in radians, used for the file name.
  const Eigen::Vector3f euler = pose.rotationMatrix().eulerAngles(0, 1, 2);
  const std::filesystem::path path =
      folder /
      fmt::format(
          "template_radius_{:.6f}_rotx_{:.6f}_roty_{:.6f}_rotz_{:.6f}_id_{:06d}_features.png",
          radius, euler.x(), euler.y(), euler.z(), templateId);
  std::filesystem::create_directories(folder);
  if (canvas.empty()) {
    log(4, "image is empty.");
    return;
  }
  if (!pyramid.empty()) {
    // Level 0 is pushed first, and its coordinates are pixels of the camera image.
    const Template& t = pyramid.front();
    const std::int32_t x = t.boxOffset.x(), y = t.boxOffset.y(), w = t.boxSize.x(),
                       h = t.boxSize.y();
    const ImagePoint corners[4] = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
    for (int i = 0; i < 4; ++i)
      drawLine(canvas, corners[i], corners[(i + 1) % 4], Colors::Green, 2, false);
    // The marker is a ring of offsets around the feature's position.
    static constexpr ImagePoint kMarker[12] = {{1, 2}, {-1, 2}, {1, -2}, {-1, -2},
                                               {2, 1}, {-2, 1}, {2, -1}, {-2, -1},
                                               {2, 0}, {-2, 0}, {0, 2},  {0, -2}};
    for (const Feature& f : t.features) {
      // Dividing by 7 spreads labels 0 to 7 over the map's range from 0 to 1.
      const RGBPixel color = colorMapPixel(ColorMapType::Jet, f.label / 7.0);
      for (const ImagePoint& m : kMarker) {
        // Cropping made the positions relative to the box, so its corner is added back: offset 10
        // and feature 40 mark pixel 50.
        const ImagePoint p{x + f.x + m.x, y + f.y + m.y};
        // Markers of features near the border can reach outside the canvas; those points are
        // skipped.
        if (p.x >= 0 && p.y >= 0 && p.x < canvas.width() && p.y < canvas.height())
          drawPoint(canvas, p, color, 2);
      }
    }
  }
  writeImageByExtension(canvas, path, false, 80);
}

// The reference points into the store, so adding templates to the class can invalidate it. A miss
// returns a shared empty pyramid, which makes an empty result the sign of an unknown class or id.
const TemplatePyramid& LinemodTrainer::getTemplates(const std::string& classId,
                                                    std::int32_t templateId) const {
  static const TemplatePyramid kNone;
  const auto found = templates.find(classId);
  if (found == templates.end()) return kNone;
  const std::vector<TemplatePyramid>& list = found->second;
  // As an unsigned value -1 becomes 4294967295, so one comparison refuses negative ids along with
  // those past the end.
  if (static_cast<std::uint32_t>(templateId) >= list.size()) return kNone;
  return list[static_cast<std::size_t>(templateId)];
}

std::size_t LinemodTrainer::getNumTemplates(const std::string& classId) const {
  const auto found = templates.find(classId);
  return found == templates.end() ? 0 : found->second.size();
}

// Counts pyramids over all classes; the levels inside one do not add to the total.
std::size_t LinemodTrainer::getNumTemplates() const {
  std::size_t total = 0;
  for (const auto& [classId, list] : templates) total += list.size();
  return total;
}

std::vector<std::string> LinemodTrainer::getClassIds() const {
  std::vector<std::string> ids;
  ids.reserve(templates.size());
  for (const auto& [classId, list] : templates) ids.push_back(classId);
  return ids;
}

// Empty for a class without a recorded camera, even if it has templates. The camera is returned as
// a copy, so later training does not change it.
std::optional<CameraIntrinsics> LinemodTrainer::getTrainingCamera(
    const std::string& classId) const {
  const auto found = cameras.find(classId);
  if (found == cameras.end()) return std::nullopt;
  return found->second;
}

}  // namespace ZEBVision::Linemod
