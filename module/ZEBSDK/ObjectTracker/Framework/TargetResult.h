#pragma once
// The framework's merged per-target result of one frame, and the table of
// them per frame that the result history keeps.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ZEBSDK/Records/NodeData.h"
#include "ZEBSDK/Records/TaggedId.h"
#include "ZEBVision/Geometry/SE3.h"

namespace ZEBSDK {

struct TargetResult {
  std::string targetName;
  std::int32_t targetType = 0;
  std::int32_t status = 0;
  TaggedId frameId = TaggedId::none();
  ZEBVision::SE3<double> pose;  // identity
  SharedTrackedPoints points;
};

using TargetResultTable = std::unordered_map<std::string, TargetResult>;

}  // namespace ZEBSDK
