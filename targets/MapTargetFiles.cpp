#include "targets/MapTargetFiles.h"

namespace ZEBSDK {

bool saveMapTargetFiles(const MapTargetDetectableData&, const std::filesystem::path&) {
  return false;
}

}  // namespace ZEBSDK
