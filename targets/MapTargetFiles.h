#pragma once
// Writing a map target's files: the target's own folder under `outputFolder`
// with its metadata and map data. True when every file was written.
// The map-data format is not built yet, so this writes nothing and returns
// false; callers treat it as any failed write.

#include <filesystem>

#include "targets/Target.h"

namespace ZEBSDK {

bool saveMapTargetFiles(const MapTargetDetectableData& target,
                        const std::filesystem::path& outputFolder);

}  // namespace ZEBSDK
