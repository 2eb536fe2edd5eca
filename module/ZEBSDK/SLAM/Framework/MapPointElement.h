#pragma once
// One map point as the SLAM framework's point query gives it: the id's
// value and the position. A plain value.

#include <cstdint>

namespace ZEBSDK {

struct MapPointElement {
  std::int64_t id = 0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

}  // namespace ZEBSDK
