#pragma once
// The template trainer as the template detector holds it: the option set it
// was made with, the store of trained templates read by the detector's
// matching, and the camera each class was trained with. The store maps class
// id (ascending) to the class's templates, a list by template id of template
// pyramids (one template per level, level 0 first). A new trainer's store
// and camera map are empty.
//
// trainModel makes templates of one CAD model (class id = the model's name)
// from the projected visible sharp and silhouette edges of its edge model,
// over the views of sampleViewpoints (those from outside the model's grown
// box; samples between the kTrainingDepths), and writes the class's
// database (under a temporary name, renamed into place). It never throws;
// its code: 0 trained and saved; 1 the camera would be inside the model at
// every radius; 2 fewer templates than num_templates (or no viewpoints); 3
// the occlusion tester did not start (no display, no GL); 5 nothing to
// train (no edge model, a mesh that did not import or has no vertices, a
// count option below 1, rendering_radii whose farthest view puts part of
// the model beyond kTrainingDepths); 6 the database was not written (an
// earlier file stays); 7 training failed otherwise (an exception such as
// std::bad_alloc, logged).
// `reason`, when given, gets the logged line of a failure (for 2 the views
// tried, their distances, the model's box and its count of edges, and when
// views show some features but fewer than num_features, the largest
// num_features that num_templates of them reach).
// Only code 0 changes the class's templates and camera: new templates are
// appended to those of an equal training camera and replace those of
// another. The model's mesh slot is filled when empty (once, under a lock).
// Template images that cannot be written are logged and skipped.
//
// loadTemplates never throws either: false with a warning for a missing
// file, false with the reader's message (level 5) for a short or corrupt one
// (counts that cannot fit, matrix records of the wrong shape, a box below
// one pixel, a feature outside its box; bytes after the last template that
// start a template record, which a short count left out: other bytes there
// are kept as a ReadNotes note), and false (level 5) for one that
// matching could never use or that would give poses that cannot be: a
// training camera of an empty image, of focal lengths no calibration may
// have (plausibleFocalLengths) or with its principal point outside the
// image; a pyramid of fewer levels than parameter.pyramidLevels; a box
// outside the training image at its level; a template without features or
// with a label above 7 (the stored level is not read: matching takes a
// template's level from its place); a rotation that is not a unit
// quaternion; a translation not finite or not in front of the camera (z >
// 0). With the model's mesh in its slot (the CAD target loader imports it
// first), a template of any level must also lie where its pose shows the
// mesh's box (grown by 1 % of its diagonal) between the kTrainingDepths,
// the depths at which training keeps samples, with the camera outside that
// box: a depth training cannot give (1e30, 1e-30) is refused. `reason`,
// when given, gets the file and the failure. The class's entries are
// replaced only after a complete read, and filed under the caller's class
// id, whatever the file holds.
//
// Not locked: the store is filled on the thread that registers models and
// only read while matching runs. Training runs GL work on its thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "ZEBVision/Detection/Linemod/LinemodParameter.h"
#include "ZEBVision/Detection/Linemod/Template.h"
#include "ZEBVision/Geometry/CameraIntrinsics.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBVision {
class BinaryFileReader;
class BinaryFileWriter;
class EdgeModel;
class MeshModel;
template <typename T>
struct ObjectModel;
}  // namespace ZEBVision

namespace ZEBVision::Linemod {

using TemplateStore = std::map<std::string, std::vector<TemplatePyramid>>;

// The depths (metres, along the camera's axis) at which training keeps edge
// samples: nearer or farther ones never become features, and the loader
// refuses a template whose pose shows the model's box nowhere between them
// or features outside where it shows the box between them. A training whose
// farthest view would put part of the model beyond them is refused at its
// start.
inline constexpr Range<float> kTrainingDepths{0.01f, 1000.0f};
inline bool withinTrainingDepths(float depth) {
  return depth >= kTrainingDepths.min && depth <= kTrainingDepths.max;
}
// The mesh's box (metres, model coordinates) grown by a hundredth of its
// diagonal, as the edge model's check allows; none for a mesh that did not
// load or has no finite box.
std::optional<Eigen::AlignedBox3d> grownModelBox(const MeshModel& mesh);
// Whether the pose (model to camera; the rotation normalised) puts the
// camera inside `box`: a view from within the model, which training skips
// and the loader refuses.
bool cameraInsideBox(const Eigen::Quaterniond& rotation, const Eigen::Vector3d& translation,
                     const Eigen::AlignedBox3d& box);

enum TrainingResult : std::int32_t {
  kTrained = 0,
  kCameraInsideModel = 1,
  kTooFewTemplates = 2,
  kOcclusionTesterFailed = 3,
  kNothingToTrain = 5,
  kDatabaseNotWritten = 6,
  kTrainingFailed = 7,
};

// A projected edge sample: pixel position and the angle of its edge's normal.
struct EdgeSample {
  float x = 0.0f;
  float y = 0.0f;
  float angle = 0.0f;
};

// What one view shows of an edge model before the visibility test: the
// projected samples of the sharp edges (edges [0, sharpEdges)), of the
// silhouette edges, and the silhouette edges' 3D sample points (one per
// silhouette sample, in order).
struct ViewSamples {
  std::vector<EdgeSample> sharp;
  std::vector<EdgeSample> silhouette;
  std::vector<Eigen::Vector3f> silhouettePoints;
};
ViewSamples projectViewSamples(const EdgeModel& edges, std::size_t sharpEdges,
                               const SE3<float>& pose, const CameraIntrinsics& camera);
// The visible samples of a view, sharp ones first; `sharpVisible` and
// `silhouetteVisible` hold one flag per sample.
std::vector<EdgeSample> visibleSamples(const ViewSamples& view,
                                       const std::vector<bool>& sharpVisible,
                                       const std::vector<bool>& silhouetteVisible);

// The orientation label (0..7) of an edge normal's angle: the direction
// modulo 180 degrees in bins of 22.5 degrees, rounded to the nearest.
std::uint8_t orientationLabel(float angle);
// `label` moved towards `other` by 1 / (merged + 1) of their distance on the
// circle of eight labels, rounded towards `label`.
std::uint8_t mergeLabels(std::uint8_t label, std::uint8_t other, std::int32_t merged);

class LinemodTrainer {
 public:
  explicit LinemodTrainer(const LinemodParameter& parameter) : parameter(parameter) {}

  std::int32_t trainModel(const std::filesystem::path& savePath, const ObjectModel<float>& model,
                          const CameraIntrinsics& camera,
                          const std::shared_ptr<const EdgeModel>& edgeModel,
                          std::string* reason = nullptr);

  // Camera poses (model to camera) in a shell of rendering_radii around
  // `centre`, in the elevation band above the plane perpendicular to the
  // model's up vector (seen from the model origin), reduced by the model's
  // symmetries, ordered as drawn (RANDOM) or spread (EVEN), looking at the
  // origin, each repeated for the in-plane rotations [min, max) by stride.
  // At most num_templates x viewpoint_multiplier poses; none, with an error
  // message, for equal elevation limits or a candidate count that is not a
  // positive int32.
  std::vector<SE3<float>> sampleViewpoints(const Eigen::Vector3f& centre,
                                           const ObjectModel<float>& model) const;

  // One view's samples into a template pyramid of `levels` levels, appended
  // to the class's list: its id, or -1 when the samples give fewer than
  // num_features features at a level (nothing stored then; the class's list
  // exists afterwards either way). Samples at positions that are not finite
  // or beyond int32 are left out. `box` receives the level-0 box. When no
  // template is made, `capacity` receives the largest num_features with
  // which these samples would have made one (0 when none would; 0 too when
  // one is made).
  std::int32_t extractTemplateFeatures(const std::vector<EdgeSample>& samples,
                                       const std::string& classId, const SE3<float>& pose,
                                       std::int32_t levels, Eigen::Vector4i* box = nullptr,
                                       std::size_t* capacity = nullptr);
  // Sets the pyramid's boxes to the features' bounds (the left and top edges
  // made even; at least one pixel a side at every level) and the features
  // relative to them; returns the level-0 box
  // (x, y, width, height), zero for a pyramid without features.
  static Eigen::Vector4i cropTemplates(TemplatePyramid& pyramid);
  // A debug image of one template (box, features, camera distance) named
  // after its pose and id, written into `folder`. Throws on a folder that
  // cannot be made.
  void writeTemplateImages(const RGBImage& image, const ObjectModel<float>& model,
                           std::int32_t templateId, const SE3<float>& pose,
                           const std::filesystem::path& folder,
                           const CameraIntrinsics& camera) const;

  // The template's pyramid; an empty one for an unknown class id or an id
  // outside [0, count).
  const TemplatePyramid& getTemplates(const std::string& classId, std::int32_t templateId) const;
  // Templates of one class (0 for an unknown one), and of all classes.
  std::size_t getNumTemplates(const std::string& classId) const;
  std::size_t getNumTemplates() const;
  std::vector<std::string> getClassIds() const;
  // The camera the class was trained with; none for a class without one.
  std::optional<CameraIntrinsics> getTrainingCamera(const std::string& classId) const;

  // Writes the class's database (entries made when absent); throws
  // cereal::Exception when the file takes fewer bytes than written.
  void saveTemplates(BinaryFileWriter& out, const std::string& classId);
  bool loadTemplates(const ObjectModel<float>& model, const std::filesystem::path& folder,
                     const std::string& fileName, std::string* reason = nullptr);
  // The template count and pyramids; throws cereal::Exception on a short or
  // corrupt file.
  static void readTemplates(BinaryFileReader& in, std::vector<TemplatePyramid>& list);

  LinemodParameter parameter;
  TemplateStore templates;
  std::unordered_map<std::string, CameraIntrinsics> cameras;
};

}  // namespace ZEBVision::Linemod
