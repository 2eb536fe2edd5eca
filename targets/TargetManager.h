#pragma once
// Registry of the loaded targets, per kind, keyed by target name.
//
// The framework creates one empty manager per initialisation, calls one
// loader per configured target and afterwards only reads the tables (from
// the caller's thread and the detector thread); no lock.
// Loaders return true when the target was registered. The readers of image,
// QR-code and CAD target files are not part of the library yet: those
// loaders register nothing, return false and leave the reason in
// lastMessage(). Map targets likewise until their file reader exists.
// targetEntries: the name, kind, box and points of every registered target,
// which the framework copies into its per-frame results.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "targets/Target.h"

class FrameworkConfiguration;

namespace ZEBSDK {

struct TargetEntry {
  std::string name;
  std::int32_t type = TARGET_TYPE_NONE;
  std::array<float, 3> boxMin{};
  std::array<float, 3> boxMax{};
  std::vector<std::array<float, 3>> points;
};

class TargetManager {
 public:
  explicit TargetManager(FrameworkConfiguration* configuration) : configuration(configuration) {}

  bool loadImageTarget(const std::string& name, const std::filesystem::path& dataPath);
  bool loadQRCodeTarget(const std::string& name, const std::filesystem::path& dataPath);
  bool loadCADTarget(const std::string& name, const std::filesystem::path& dataPath);
  bool loadMapTarget(const std::string& name, const std::filesystem::path& dataPath);

  const std::string& lastMessage() const { return mLastMessage; }

  // The deactivated names change on the caller's thread while the detector
  // thread selects targets: writers hold deactivatedMutex, readers take a
  // copy through deactivatedSnapshot().
  std::unordered_set<std::string> deactivatedSnapshot() const;
  void setDeactivatedTargetNames(std::vector<std::string> names);

  std::unordered_map<std::string, std::shared_ptr<ImageTargetDetectableData>> imageTargets;
  std::unordered_map<std::string, std::shared_ptr<ImageTargetTrackableData>> imageTrackableData;
  std::unordered_map<std::string, std::shared_ptr<QRCodeTargetDetectableData>> qrCodeTargets;
  std::unordered_map<std::string, std::shared_ptr<QRCodeTargetTrackableData>> qrCodeTrackableData;
  std::unordered_map<std::string, std::shared_ptr<MapTargetDetectableData>> mapTargets;
  FrameworkConfiguration* configuration = nullptr;
  std::vector<std::string> deactivatedTargetNames;
  mutable std::mutex deactivatedMutex;
  std::unordered_map<std::string, std::shared_ptr<const CADTargetDetectableData>> cadTargets;
  std::unordered_map<std::string, std::shared_ptr<const CADTargetTrackableData>> cadTrackableData;
  std::unordered_map<std::string, TargetEntry> targetEntries;

 private:
  bool refuse(const char* kind, const std::string& name, const std::filesystem::path& dataPath);

  std::string mLastMessage;
};

}  // namespace ZEBSDK
