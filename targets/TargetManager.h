#pragma once
// Registry of the loaded targets: per kind, detectable data keyed by target
// name, trackable data beside the image, QR-code and CAD targets, and the
// names of deactivated targets.
//
// The framework creates one empty manager per initialisation and calls one
// loader per configured target. Loaders return true when the target was read
// (a name already present keeps its first entry); on false the tables are
// unchanged and lastMessage() says why; no exception leaves a loader. An
// image target without keypoints is refused (it could never be found); one
// that loads under another name than asked for (the name stored in its
// files), with no more keypoints than a detection needs matched
// ("Detect.ImageTarget.MinInlierForGoodDetect"), or with no more on level 0
// than tracking needs ("Tracker.ImageTarget.MinInliersForGoodTrack"),
// adds a warning; so does a file with bytes after its data. A CAD
// target whose template database, edge model or mesh is missing or cannot
// serve is refused.
// Target information (the registry's own record) is read from, and
// deactivation written back through, collect/applyTargetInformation.
// Threads: after loading the tables are only read (caller's and detector
// threads, no lock); the deactivated list may change on the caller's thread
// while the detector reads it, so both hold deactivatedMutex.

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

// What a loader tells the user about a target it loaded: a fact that makes
// the target behave other than the user may expect.
struct TargetWarning {
  enum class Kind {
    StoredName,      // an image target's folder holds a target of another name
    FewKeypoints,    // an image target with too few keypoints to be found or tracked
    TrainingCamera,  // CAD templates trained for another focal length
    MapStoredName,   // a map target's folder holds a map of another name
    ExtraBytes,      // a target file holds bytes after the end of its data
  };
  Kind kind;
  std::string text;
};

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
  // The mesh of the only CAD target, as its loader read it. Null when there
  // is not exactly one CAD target or it has no mesh.
  std::shared_ptr<const ZEBVision::MeshModel> singleCADMesh() const;
  bool applyTargetInformation(const InformationMap& information);

  const std::string& lastMessage() const { return mLastMessage; }
  // The warnings of every target loaded so far, in loading order.
  const std::vector<TargetWarning>& warnings() const { return mWarnings; }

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

  // Runs `load` (one loader's body), keeping the notes its file readers
  // leave as warnings when it succeeds.
  template <typename Load>
  bool collectingNotes(Load&& load);

  std::string mLastMessage;
  std::vector<TargetWarning> mWarnings;
};

}  // namespace ZEBSDK
