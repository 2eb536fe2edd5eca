#include "ZEBVision/Detection/LinemodTrainer.h"

namespace ZEBVision::Linemod {

const TemplatePyramid& LinemodTrainer::getTemplates(const std::string& classId,
                                                    std::int32_t templateId) const {
  static const TemplatePyramid kNone;
  const auto found = templates.find(classId);
  if (found == templates.end()) return kNone;
  const std::vector<TemplatePyramid>& list = found->second;
  if (static_cast<std::uint32_t>(templateId) >= list.size()) return kNone;
  return list[static_cast<std::size_t>(templateId)];
}

std::size_t LinemodTrainer::getNumTemplates(const std::string& classId) const {
  const auto found = templates.find(classId);
  return found == templates.end() ? 0 : found->second.size();
}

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

std::optional<CameraIntrinsics> LinemodTrainer::getTrainingCamera(const std::string& classId) const {
  const auto found = cameras.find(classId);
  if (found == cameras.end()) return std::nullopt;
  return found->second;
}

}  // namespace ZEBVision::Linemod
