/*
 * Tells what kind of target a folder holds by testing which files exist in it. One ordered table
 * lists the files of each kind; the kind probe, the image and map checks and the report on
 * incomplete folders read that table, so a kind is changed in one place. A target name is checked
 * before it becomes part of a path. The kind probe looks in a process-wide map before it tests
 * files.
 */
#include "targets/TargetFileNames.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "config/FileSystem.h"

namespace ZEBSDK {
namespace {

// Keyed by data path and name: the same name under another path is another
// target.
std::unordered_map<std::string, TargetType>& targetTypeCache() {
  // Built on the first call and kept until the process ends; the caller gets a reference and
  // writes to the same map.
  static std::unordered_map<std::string, TargetType> cache;
  return cache;
}

// Without the separator the pairs ("/a", "bc") and ("/ab", "c") would share the key "/abc", and
// one target would get the other's kind.
std::string cacheKey(const std::filesystem::path& dataPath, const std::string& name) {
  // A NUL cannot occur in either part of a probed key.
  return dataPath.native() + std::string(1, '\0') + name;
}

struct KindFile {
  const std::string* name;
  const char* holds;
};
struct KindFiles {
  TargetType type;
  const char* kind;
  std::vector<KindFile> files;
};

// The files that make each kind of target, in the order kinds are probed:
// a folder holding all files of two kinds is the first of them.
const std::vector<KindFiles>& kindFiles() {
  // The CAD edge model has no entry here, so a CAD folder is complete without it.
  static const std::vector<KindFiles> kinds{
      {TARGET_TYPE_IMAGE,
       "an image target",
       {{&IMAGE_TARGET_CONFIG_FILE, "its metadata"},
        {&IMAGE_TARGET_KEYPOINT_FILE, "its keypoints"},
        {&IMAGE_TARGET_IMAGE_FILE, "its image"},
        {&IMAGE_TARGET_CAMERA_FILE, "its camera"}}},
      {TARGET_TYPE_QRCODE,
       "a QR-code target",
       {{&QRCODE_TARGET_CONFIG_FILE, "its metadata"}, {&QRCODE_TARGET_IMAGE_FILE, "its code"}}},
      {TARGET_TYPE_CAD,
       "a CAD target",
       {{&CAD_MODEL_FILE, "its mesh"}, {&CAD_TEMPLATE_FILE, "its template database"}}},
      {TARGET_TYPE_MAP,
       "a map target",
       {{&MAP_TARGET_CONFIG_FILE, "its metadata"}, {&MAP_TARGET_DATA_FILE, "its map"}}},
  };
  return kinds;
}

const KindFiles& filesOf(TargetType type) {
  for (const KindFiles& kind : kindFiles())
    if (kind.type == type) return kind;
  throw std::logic_error("no files for this target type");
}

bool hasAllFiles(const std::filesystem::path& dataPath, const std::string& name,
                 const KindFiles& kind) {
  // Stops at the first absent file; an empty list would count as complete, so a row needs at least
  // one file.
  return std::all_of(kind.files.begin(), kind.files.end(), [&](const KindFile& file) {
    return targetFileExists(dataPath, name, *file.name);
  });
}

}  // namespace

bool isSafeTargetName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 is needed: a plain C string would end at the NUL and leave it out of the
  // forbidden set.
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
  return hasAllFiles(dataPath, name, filesOf(TARGET_TYPE_IMAGE));
}

// A folder with complete CAD and map sets is CAD for getTargetType, yet gives true here.
bool hasMapTargetFiles(const std::filesystem::path& dataPath, const std::string& name) {
  return hasAllFiles(dataPath, name, filesOf(TARGET_TYPE_MAP));
}

TargetType getTargetType(std::filesystem::path dataPath, std::string name) {
  if (!isSafeTargetName(name)) return TARGET_TYPE_NONE;
  auto& cache = targetTypeCache();
  const std::string key = cacheKey(dataPath, name);
  // A remembered 0 is passed over and the files are tested again, since they may have been written
  // after the last call.
  if (const auto it = cache.find(key); it != cache.end() && it->second != TARGET_TYPE_NONE)
    return it->second;

  TargetType found = TARGET_TYPE_NONE;
  for (const KindFiles& kind : kindFiles()) {
    if (hasAllFiles(dataPath, name, kind)) {
      found = kind.type;
      break;
    }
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
  std::vector<std::string> partial;
  for (const KindFiles& kind : kindFiles()) {
    std::vector<std::string> has, lacks;
    // With the QR image alone, has gets the .png and lacks gets the metadata .json, which yields
    // "has ... (its code) of a QR-code target but lacks ... (its metadata)".
    for (const KindFile& file : kind.files)
      (targetFileExists(dataPath, name, *file.name) ? has : lacks)
          .push_back(fmt::format("{} ({})", *file.name, file.holds));
    // One complete kind makes the folder a target, so partial sets noted for earlier kinds are
    // dropped.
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
