#pragma once
// Registry of the loaded targets: per kind, detectable data keyed by target
// name, trackable data beside the image, QR-code and CAD targets, and the
// names of deactivated targets.
//
// The framework creates one empty manager per initialisation and calls one
// loader per configured target; afterwards the tables are only read (caller's
// thread and detector thread, no lock). Keys: an image target goes under the
// name stored in its metadata, the other kinds under the configured name;
// trackable data under the target's own name (QR: the stored "Target Name").
// A name already present keeps its first entry; the later load still
// succeeds. Loaders return true when the target was read (and registered,
// unless its name was taken); on false the tables are unchanged and
// lastMessage() says why. No exception leaves a loader: errors of the file
// readers, corrupt files and allocation failures are reported as failures.
// An image target whose first image is smaller than the configured tracker
// pyramid needs (5 * 2^(levels-1) pixels a side) is refused.
// The CAD loader builds the object model and the edge model (empty when its
// file is missing) without reading the model file, and refuses a target
// whose template database is missing or does not read. Every loader refuses
// a name that is not a plain folder name.
//
// Target information: getTargetInformation builds the record of one
// target (its own name, kind, box in target coordinates, deactivation);
// collectTargetInformation walks the image, QR-code, CAD and map tables in
// this order (the first kind wins a key); applyTargetInformation puts the
// key of every record naming a loaded target of the record's kind on the
// deactivated list (once) or takes it off; other records are skipped; true.
// The deactivated list is read by the detector thread while the caller's
// thread may change it: both sides hold deactivatedMutex.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "targets/TargetInformation.h"
#include "targets/Target.h"
#include "targets/TrackableData.h"

class FrameworkConfiguration;

namespace ZEBVision {
class MeshModel;
}

namespace ZEBSDK {

class TargetManager {
 public:
  using InformationMap = std::unordered_map<std::string, TargetInformation>;

  explicit TargetManager(FrameworkConfiguration* configuration) : configuration(configuration) {}

  bool loadImageTarget(const std::string& name, const std::filesystem::path& dataPath);
  bool loadQRCodeTarget(const std::string& name, const std::filesystem::path& dataPath);
  bool loadCADTarget(const std::string& name, const std::filesystem::path& dataPath);
  bool loadMapTarget(const std::string& name, const std::filesystem::path& dataPath);

  void addImageTargetTrackableData(const ImageTargetDetectableData* target);
  void addQRCodeTargetTrackableData(const QRCodeTargetDetectableData* target);
  void addCADTargetTrackableData();

  TargetInformation getTargetInformation(const std::shared_ptr<Target>& target) const;
  InformationMap collectTargetInformation() const;
  // The mesh of the only CAD target: the one its model record holds, else
  // imported now (not kept). Null when there is not exactly one CAD target
  // or it has no model record; a failed import gives an empty mesh.
  std::shared_ptr<const ZEBVision::MeshModel> singleCADMesh() const;
  bool applyTargetInformation(const InformationMap& information);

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

 private:
  std::uint8_t pyramidLevels() const;
  double pyramidScale() const;

  std::string mLastMessage;
};

}  // namespace ZEBSDK
