#pragma once
// The template trainer as the template detector holds it: the option set it
// was made with, the store of trained templates read by the detector's
// matching, and the camera each class was trained with. The store maps class
// id (ascending) to the class's templates, a list by template id of template
// pyramids (one template per level, level 0 first). A new trainer's store
// and camera map are empty.
//
// Not locked: the store is filled on the thread that registers models and
// only read while matching runs.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ZEBVision/Detection/Linemod/LinemodParameter.h"
#include "ZEBVision/Detection/Linemod/Template.h"
#include "ZEBVision/Geometry/CameraIntrinsics.h"

namespace ZEBVision::Linemod {

using TemplateStore = std::map<std::string, std::vector<TemplatePyramid>>;

class LinemodTrainer {
 public:
  explicit LinemodTrainer(const LinemodParameter& parameter) : parameter(parameter) {}

  // The template's pyramid; an empty one for an unknown class id or an id
  // outside [0, count).
  const TemplatePyramid& getTemplates(const std::string& classId, std::int32_t templateId) const;
  // Templates of one class (0 for an unknown one), and of all classes.
  std::size_t getNumTemplates(const std::string& classId) const;
  std::size_t getNumTemplates() const;
  std::vector<std::string> getClassIds() const;
  // The camera the class was trained with; none for a class without one.
  std::optional<CameraIntrinsics> getTrainingCamera(const std::string& classId) const;

  LinemodParameter parameter;
  TemplateStore templates;
  std::unordered_map<std::string, CameraIntrinsics> cameras;
};

}  // namespace ZEBVision::Linemod
