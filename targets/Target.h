#pragma once
// Loaded targets. Each kind's detectable data derives from Target and is held
// by std::shared_ptr in the target manager. The kinds whose file readers are
// not built yet are declared only; the registry holds them by pointer.

#include <array>
#include <cstdint>
#include <string>

#include "ZEBSDK/Records/SLAMMap.h"
#include "targets/TargetType.h"

namespace ZEBSDK {

class Target {
 public:
  Target() = default;
  virtual ~Target() = default;
  virtual TargetType getType() const = 0;

  std::string mName = "unknown";
  std::array<float, 3> mSize{};
};

// A recorded point map saved or loaded as a target.
class MapTargetDetectableData : public Target {
 public:
  TargetType getType() const override { return TARGET_TYPE_MAP; }

  std::string mTargetName = "ZEBMAP_Default";
  SLAM::Map mMap;
  double mAxisSize = 0.1;
  std::int64_t mVersion = 0;
};

class ImageTargetDetectableData;
class ImageTargetTrackableData;
class QRCodeTargetDetectableData;
class QRCodeTargetTrackableData;
class CADTargetDetectableData;
class CADTargetTrackableData;

}  // namespace ZEBSDK
