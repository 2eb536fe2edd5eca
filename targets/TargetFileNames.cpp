#include "targets/TargetFileNames.h"

#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "config/FileSystem.h"

namespace ZEBSDK {
namespace {

// Keyed by data path and name: the same name under another path is another
// target.
std::unordered_map<std::string, TargetType>& targetTypeCache() {
  static std::unordered_map<std::string, TargetType> cache;
  return cache;
}

std::string cacheKey(const std::filesystem::path& dataPath, const std::string& name) {
  // A NUL cannot occur in either part of a probed key.
  return dataPath.native() + std::string(1, '\0') + name;
}

}  // namespace

bool isSafeTargetName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::filesystem::path targetFolder(const std::filesystem::path& dataPath, const std::string& name) {
  return dataPath / (TARGET_FOLDER_PREFIX + name);
}

bool targetFileExists(const std::filesystem::path& dataPath, const std::string& name,
                      const std::string& fileName) {
  if (!isSafeTargetName(name)) return false;
  try {
    return ZEBVision::isRegularFile(targetFolder(dataPath, name) / fileName);
  } catch (...) {
    return false;
  }
}

bool hasImageTargetFiles(const std::filesystem::path& dataPath, const std::string& name) {
  return targetFileExists(dataPath, name, IMAGE_TARGET_CAMERA_FILE) &&
         targetFileExists(dataPath, name, IMAGE_TARGET_IMAGE_FILE) &&
         targetFileExists(dataPath, name, IMAGE_TARGET_KEYPOINT_FILE) &&
         targetFileExists(dataPath, name, IMAGE_TARGET_CONFIG_FILE);
}

bool hasMapTargetFiles(const std::filesystem::path& dataPath, const std::string& name) {
  return targetFileExists(dataPath, name, MAP_TARGET_DATA_FILE) &&
         targetFileExists(dataPath, name, MAP_TARGET_CONFIG_FILE);
}

TargetType getTargetType(std::filesystem::path dataPath, std::string name) {
  if (!isSafeTargetName(name)) return TARGET_TYPE_NONE;
  auto& cache = targetTypeCache();
  const std::string key = cacheKey(dataPath, name);
  if (const auto it = cache.find(key); it != cache.end() && it->second != TARGET_TYPE_NONE)
    return it->second;

  TargetType found = TARGET_TYPE_NONE;
  if (hasImageTargetFiles(dataPath, name)) {
    found = TARGET_TYPE_IMAGE;
  } else if (targetFileExists(dataPath, name, QRCODE_TARGET_IMAGE_FILE) &&
             targetFileExists(dataPath, name, QRCODE_TARGET_CONFIG_FILE)) {
    found = TARGET_TYPE_QRCODE;
  } else if (targetFileExists(dataPath, name, CAD_MODEL_FILE) &&
             targetFileExists(dataPath, name, CAD_TEMPLATE_FILE)) {
    found = TARGET_TYPE_CAD;
  } else if (hasMapTargetFiles(dataPath, name)) {
    found = TARGET_TYPE_MAP;
  }
  cache.emplace(key, found);  // an existing entry (then 0) stays as it is
  return found;
}

std::string missingTargetFiles(const std::filesystem::path& dataPath, const std::string& name) {
  if (!isSafeTargetName(name)) return {};
  const std::filesystem::path folder = targetFolder(dataPath, name);
  try {
    if (!ZEBVision::isDirectory(folder)) return {};
  } catch (...) {
    return {};
  }
  struct File {
    const std::string& name;
    const char* holds;
  };
  // The files getTargetType looks for, kind by kind.
  const struct {
    const char* kind;
    std::vector<File> files;
  } kinds[] = {
      {"an image target",
       {{IMAGE_TARGET_CONFIG_FILE, "its metadata"},
        {IMAGE_TARGET_KEYPOINT_FILE, "its keypoints"},
        {IMAGE_TARGET_IMAGE_FILE, "its image"},
        {IMAGE_TARGET_CAMERA_FILE, "its camera"}}},
      {"a QR-code target",
       {{QRCODE_TARGET_CONFIG_FILE, "its metadata"}, {QRCODE_TARGET_IMAGE_FILE, "its code"}}},
      {"a CAD target",
       {{CAD_MODEL_FILE, "its mesh"}, {CAD_TEMPLATE_FILE, "its template database"}}},
      {"a map target",
       {{MAP_TARGET_CONFIG_FILE, "its metadata"}, {MAP_TARGET_DATA_FILE, "its map"}}},
  };
  std::vector<std::string> partial;
  for (const auto& kind : kinds) {
    std::vector<std::string> has, lacks;
    for (const File& file : kind.files)
      (targetFileExists(dataPath, name, file.name) ? has : lacks)
          .push_back(fmt::format("{} ({})", file.name, file.holds));
    if (lacks.empty()) return {};
    if (!has.empty())
      partial.push_back(fmt::format("has {} of {} but lacks {}", fmt::join(has, ", "), kind.kind,
                                    fmt::join(lacks, ", ")));
  }
  if (partial.empty())
    return fmt::format(
        "The folder \"{}\" holds no target's files (they begin with {}, {}, {} or {})",
        folder.string(), IMAGE_TARGET_PREFIX, QRCODE_TARGET_PREFIX, CAD_TARGET_PREFIX,
        MAP_TARGET_PREFIX);
  return fmt::format("The folder \"{}\" {}", folder.string(), fmt::join(partial, "; it "));
}

}  // namespace ZEBSDK
