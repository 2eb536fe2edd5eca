#include "targets/TargetManager.h"

#include <fmt/format.h>

#include "config/Format.h"

namespace ZEBSDK {

bool TargetManager::refuse(const char* kind, const std::string& name,
                           const std::filesystem::path& dataPath) {
  if (dataPath.empty())
    mLastMessage = fmt::format("Failed to load the {} target {}. Targetpath is empty.", kind, name);
  else
    mLastMessage = fmt::format("Unable to load the {} target {} from {}: reading {} targets is not "
                               "supported by this build",
                               kind, name, dataPath.string(), kind);
  return false;
}

bool TargetManager::loadImageTarget(const std::string& name, const std::filesystem::path& dataPath) {
  return refuse("image", name, dataPath);
}

bool TargetManager::loadQRCodeTarget(const std::string& name,
                                     const std::filesystem::path& dataPath) {
  return refuse("QRCode", name, dataPath);
}

bool TargetManager::loadCADTarget(const std::string& name, const std::filesystem::path& dataPath) {
  return refuse("CAD", name, dataPath);
}

bool TargetManager::loadMapTarget(const std::string& name, const std::filesystem::path& dataPath) {
  return refuse("Map", name, dataPath);
}

std::unordered_set<std::string> TargetManager::deactivatedSnapshot() const {
  std::lock_guard<std::mutex> lock(deactivatedMutex);
  return {deactivatedTargetNames.begin(), deactivatedTargetNames.end()};
}

void TargetManager::setDeactivatedTargetNames(std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(deactivatedMutex);
  deactivatedTargetNames = std::move(names);
}

}  // namespace ZEBSDK
