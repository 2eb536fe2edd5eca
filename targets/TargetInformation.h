#pragma once
// What the target registry tells of one loaded target: its name, kind, box in
// target coordinates and whether detection skips it. The facade copies it
// into the exported record field by field, so the registry does not depend
// on the exported interface.

#include <cstdint>
#include <string>

namespace ZEBSDK {

struct TargetInformation {
  std::string name;
  std::int32_t targetType = 0;
  double boxMin[3] = {0.0, 0.0, 0.0};
  double boxMax[3] = {0.0, 0.0, 0.0};
  bool excluded = false;
};

}  // namespace ZEBSDK
