#pragma once
// Kind codes of targets; the same values appear in every result record and in
// the public results.

#include <cstdint>

namespace ZEBSDK {

enum TargetType : std::int32_t {
  TARGET_TYPE_NONE = 0,  // no target files found
  TARGET_TYPE_IMAGE = 1,
  TARGET_TYPE_QRCODE = 2,
  TARGET_TYPE_CAD = 3,
  TARGET_TYPE_MAP = 4,
};

}  // namespace ZEBSDK
