/*
 * Loads image, QR-code, CAD and map targets from their folders and keeps them in one table per
 * kind, with further tables of pyramids, cameras and models for tracking the first three. A load
 * reads the files into a new object and then fills the tables; a failure leaves its text in
 * mLastMessage, and oddities that do not stop a load go to mWarnings. The same tables supply the
 * information records. A list of deactivated names marks targets as excluded; the mutex covers
 * that list, not the tables.
 */
#include "targets/TargetManager.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Renderer/EdgeModel.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "ZEBVision/Image/ObjectModel.h"
#include "config/BinaryFiles.h"
#include "config/Format.h"
#include "config/FrameworkConfiguration.h"
#include "targets/ImageTargetFiles.h"
#include "targets/MapTargetFiles.h"
#include "targets/QRCodeTargetFiles.h"
#include "targets/TargetFileNames.h"

namespace ZEBSDK {
namespace {

// The smallest side a pyramid of `levels` halvings can be built from.
std::int64_t smallestPyramidSide(std::uint8_t levels) {
  // Each level halves the side and the last must keep 5 pixels: 4 levels need 5 * 2^3 = 40, which
  // halves to 20, 10 and 5.
  return levels <= 1 ? 5 : (std::int64_t{5} << (levels - 1));
}

}  // namespace

// Level 0 has scale 1. A factor of 0.5 and 3 levels give the scales 1, 0.5, 0.25, the inverses 1,
// 2, 4 and the squares 1, 0.25, 0.0625. The factor must not be 0, or the inverses from level 1 on
// are infinite.
LevelFactors LevelFactors::make(std::uint8_t levels, double factor) {
  LevelFactors f;
  for (int i = 0; i < levels; ++i) {
    const double p = std::pow(factor, static_cast<double>(i));
    f.scales.push_back(p);
    f.inverseScales.push_back(1.0 / p);
    f.squaredScales.push_back(p * p);
  }
  return f;
}

// The caller sets levelCount and levelFactors first, since the pyramid and the keypoint positions
// are built from them, and passes a target with at least one image. An earlier pyramid and earlier
// keypoints are cleared, so a second call starts afresh.
void ImageTargetTrackableData::initialize(const ImageTargetDetectableData& target) {
  type = TARGET_TYPE_IMAGE;
  name = target.mTargetName;
  pyramid.clear();
  ZEBVision::BuildImagePyramid(target.mImages.front(), pyramid, levelCount, 0.5);
  keypoints.clear();
  // Numbers only the keypoints that are kept: levels 0, 1, 0 give the ids 0 and 1, with no gap for
  // the skipped one.
  std::int64_t next = 0;
  for (const ImageTargetKeypoint& keypoint : target.mKeypoints) {
    if (keypoint.mLevel != 0) continue;
    TrackableKeypoint tracked;
    tracked.id = TaggedId{next++, 255};
    tracked.objectPoint = keypoint.mObjectPoint;
    // One position per level: an image point (100, 60) with the scales 1 and 0.5 gives (100, 60)
    // and (50, 30). The second bound keeps the index inside the list of scales.
    for (std::size_t i = 0; i < levelCount && i < levelFactors.scales.size(); ++i)
      tracked.levelPoints.push_back(keypoint.mImagePoint * levelFactors.scales[i]);
    tracked.score = keypoint.mScore;
    keypoints.emplace(tracked.id, std::move(tracked));
  }
  physicalSize = Eigen::Vector2d(target.mTargetPhysicalSize[0], target.mTargetPhysicalSize[1]);
  leftTopObjPoint = target.mTargetLeftTopObjPoint;
  rightBottomObjPoint = target.mTargetRightBottomObjPoint;
  center = target.mTargetCenter;
  factorFromImageToPhysics = target.mFactorFromImageToPhysics;
  const ZEBVision::CameraRadTan& source = target.mCamera;
  camera = ZEBVision::CameraRadTan{};
  camera.width = source.width;
  camera.height = source.height;
  camera.focal = source.focal;
  camera.inverseFocal = source.inverseFocal;
  camera.principalPoint = source.principalPoint;
  camera.K = source.K;
  camera.distortion.coefficients = source.distortion.coefficients;
  // Computed from the coefficients just copied, so it must come after them.
  camera.distortion.updateInverseSeries();
  // The mapping the loader found to agree with the box and the keypoints.
  const ImageTargetPlaneMapping mapping(camera, factorFromImageToPhysics, leftTopObjPoint);
  planeScale = mapping.scale;
  planeOffset = mapping.offset;
  planeRect = Eigen::Vector4d(leftTopObjPoint.x(), leftTopObjPoint.y(), rightBottomObjPoint.x(),
                              rightBottomObjPoint.y());
}

std::uint8_t TargetManager::pyramidLevels() const {
  // Without a configuration there are 4 levels. The low eight bits are kept, so 4 stays 4 and 257
  // would become 1.
  const int value = configuration ? configuration->trackerImageTargetPyramidLevel.current : 4;
  return static_cast<std::uint8_t>(value & 0xFF);
}

double TargetManager::pyramidScale() const {
  return configuration ? configuration->trackerImageTargetPyramidDownScale.current : 0.5;
}

// Runs one load and turns the notes of the file readers into warnings. The notes object is made
// before the load because its list is read right after it. A failed load drops its notes, leaving
// mLastMessage to tell what went wrong; after a success they follow the warnings the load itself
// added.
template <typename Load>
bool TargetManager::collectingNotes(Load&& load) {
  ZEBVision::ReadNotes notes;
  if (!load()) return false;
  for (const std::string& note : notes.notes())
    mWarnings.push_back({TargetWarning::Kind::ExtraBytes, note});
  return true;
}

void TargetManager::addImageTargetTrackableData(const ImageTargetDetectableData* target) {
  if (target == nullptr || target->mImages.empty()) return;
  auto data = std::shared_ptr<ImageTargetTrackableData>(new ImageTargetTrackableData);
  data->levelCount = pyramidLevels();
  data->scaleFactor = pyramidScale();
  data->levelFactors = LevelFactors::make(data->levelCount, data->scaleFactor);
  data->name = target->mTargetName;
  data->initialize(*target);
  // An existing entry is left alone by emplace: the first target loaded under a name stays.
  imageTrackableData.emplace(data->name, std::move(data));
}

void TargetManager::addQRCodeTargetTrackableData(const QRCodeTargetDetectableData* target) {
  if (target == nullptr) return;
  auto data = std::shared_ptr<QRCodeTargetTrackableData>(new QRCodeTargetTrackableData);
  data->levelCount = pyramidLevels();
  data->scaleFactor = pyramidScale();
  data->levelFactors = LevelFactors::make(data->levelCount, data->scaleFactor);
  data->name = target->mTargetName;
  ZEBVision::BuildImagePyramid(target->mModuleImage, data->pyramid, data->levelCount, 0.5);
  const double w = target->mModuleImage.width(), h = target->mModuleImage.height();
  data->camera.width = target->mModuleImage.width();
  data->camera.height = target->mModuleImage.height();
  // Focal length 1 and the principal point at the image centre: in a 200 x 200 image, pixel (100,
  // 100) maps to (0, 0) and (150, 100) to (50, 0).
  data->camera.setIntrinsics(Eigen::Vector2d(1.0, 1.0), Eigen::Vector2d(w / 2.0, h / 2.0));
  data->targetPhysicalSize =
      Eigen::Vector2d(target->mTargetPhysicalSize[0], target->mTargetPhysicalSize[1]);
  data->physicalSize = target->mPhysicalSize;
  if (target->mQRCodeTarget) data->modelUnitSize = target->mQRCodeTarget->mNormalizedSize;
  data->model = target->mQRCodeTarget;
  qrCodeTrackableData.emplace(data->name, std::move(data));
}

void TargetManager::addCADTargetTrackableData() {
  // Goes over the whole table but skips keys already done, so calling it after each load adds the
  // new target alone.
  for (const auto& [key, target] : cadTargets) {
    if (cadTrackableData.count(key) != 0) continue;
    auto data = std::make_shared<const CADTargetTrackableData>(
        CADTargetTrackableData{key, target->mObjectModel, target->mEdgeModel});
    cadTrackableData.emplace(key, std::move(data));
  }
}

// Keys: an image target goes under the name stored in its metadata, the
// other kinds under the configured name; trackable data under the target's
// own name (QR: the stored "Target Name"). Errors of the file readers,
// corrupt files and allocation failures are reported as failures. An image
// target whose first image is smaller than the configured tracker pyramid
// needs (5 * 2^(levels-1) pixels a side) is refused. The CAD loader reads
// the template database, the edge model and the mesh once (see
// CADTargetDetectableData) and refuses a folder any of them fails. Every
// loader refuses a name that is not a plain folder name.
bool TargetManager::loadImageTarget(const std::string& name,
                                    const std::filesystem::path& dataPath) {
  return collectingNotes([&] {
    if (dataPath.empty()) {
      mLastMessage = fmt::format("Failed to load the target {}. Targetpath is empty.", name);
      return false;
    }
    try {
      auto target = std::shared_ptr<ImageTargetDetectableData>(new ImageTargetDetectableData);
      if (!loadImageTargetFiles(dataPath, name, *target)) {
        mLastMessage = fmt::format("Failed to load the target {}: no image target files at {}",
                                   name, dataPath);
        return false;
      }
      // The detector matches keypoints: a target without any loads but is never found.
      if (target->mKeypoints.empty()) {
        mLastMessage = fmt::format(
            "Failed to load the target {}: {} holds no features: a picture without corners cannot "
            "be found",
            name, (targetFolder(dataPath, name) / IMAGE_TARGET_KEYPOINT_FILE).string());
        return false;
      }
      const ZEBVision::GrayImage& image = target->mImages.front();
      // With 4 levels the side is 40, so a 39 x 200 image is refused: both sides must reach it.
      const std::int64_t side = smallestPyramidSide(pyramidLevels());
      if (image.width() < side || image.height() < side) {
        mLastMessage = fmt::format(
            "Failed to load the target {}: its {} x {} image is too small for {} pyramid levels",
            name, image.width(), image.height(), pyramidLevels());
        return false;
      }
      const std::string folder = targetFolder(dataPath, name).filename().string();
      // The tables use the stored name, so a different one is a warning and not a failure; the
      // caller must look for the results under it.
      if (target->mTargetName != name)
        mWarnings.push_back(
            {TargetWarning::Kind::StoredName,
             fmt::format("Image target \"{}\": the folder {} holds the target \"{}\" (the name "
                         "stored in its {}); its results and information come under \"{}\", not "
                         "\"{}\"",
                         name, folder, target->mTargetName, IMAGE_TARGET_CONFIG_FILE,
                         target->mTargetName, name)});
      // Filled only when no configuration is set; declared on its own so that the defaults live as
      // long as the reference to them.
      std::optional<FrameworkConfiguration> defaults;
      const FrameworkConfiguration& settings = configuration ? *configuration : defaults.emplace();
      const int needed = settings.detectImageTargetMinInlierForGoodDetect.current;
      const std::vector<int>& trackNeeds =
          settings.trackerImageTargetMinInliersForGoodTrack.current;
      // An empty list gives 0, so the tracking warning below then comes only for a target with no
      // keypoint on level 0.
      const int trackNeeded = trackNeeds.empty() ? 0 : trackNeeds.front();
      // Detection matches every keypoint, tracking only those on level 0.
      const auto tracked = static_cast<std::size_t>(
          std::count_if(target->mKeypoints.begin(), target->mKeypoints.end(),
                        [](const ImageTargetKeypoint& k) { return k.mLevel == 0; }));
      // A detection needs more than the setting, hence the <=: with 10 needed, 10 keypoints warn
      // and 11 do not. The max keeps a negative setting at 0; cast to an unsigned type it would
      // become huge and bring the warning for ordinary targets too.
      if (target->mKeypoints.size() <= static_cast<std::size_t>(std::max(needed, 0)))
        mWarnings.push_back(
            {TargetWarning::Kind::FewKeypoints,
             fmt::format("Image target \"{}\" ({}) has {} keypoints, and a detection needs more "
                         "than {} matched (\"Detect.ImageTarget.MinInlierForGoodDetect\"): it can "
                         "never be found. Make it from a picture with more distinct corners",
                         target->mTargetName, folder, target->mKeypoints.size(), needed)});
      else if (tracked <= static_cast<std::size_t>(std::max(trackNeeded, 0)))
        mWarnings.push_back(
            {TargetWarning::Kind::FewKeypoints,
             fmt::format(
                 "Image target \"{}\" ({}) has {} keypoints on level 0 (of {} in all), the "
                 "only ones tracking follows, and tracking needs more than {} matched there "
                 "(\"Tracker.ImageTarget.MinInliersForGoodTrack\"): it can be found but "
                 "never tracked. Make it with more keypoints on level 0",
                 target->mTargetName, folder, tracked, target->mKeypoints.size(), trackNeeded)});
      // Must come before the emplace, which moves target away. A name already in the table keeps
      // its first target, and the load still returns true.
      addImageTargetTrackableData(target.get());
      imageTargets.emplace(target->mTargetName, std::move(target));
      return true;
    } catch (const std::exception& e) {
      mLastMessage = fmt::format("Failed to load the target {}: {}", name, e.what());
      return false;
    }
  });
}

bool TargetManager::loadQRCodeTarget(const std::string& name,
                                     const std::filesystem::path& dataPath) {
  return collectingNotes([&] {
    if (dataPath.empty()) {
      mLastMessage = fmt::format("Failed to load the QRCode target {}. Targetpath is empty.", name);
      return false;
    }
    try {
      auto target = std::shared_ptr<QRCodeTargetDetectableData>(new QRCodeTargetDetectableData);
      std::string reason;
      if (!QRCodeTargetVer2::loadQRCodeTargetFiles(dataPath, name, *target, &reason)) {
        mLastMessage =
            fmt::format("Failed to load the QRCode target {} from {}: {}", name, dataPath, reason);
        return false;
      }
      // Done while target still holds the data: the next line moves it into the table.
      addQRCodeTargetTrackableData(target.get());
      qrCodeTargets.emplace(name, std::move(target));
      return true;
    } catch (const std::exception& e) {
      mLastMessage = fmt::format("Failed to load the QRCode target {}: {}", name, e.what());
      return false;
    }
  });
}

bool TargetManager::loadCADTarget(const std::string& name, const std::filesystem::path& dataPath) {
  return collectingNotes([&] {
    if (!isSafeTargetName(name)) {  // the name becomes a folder name
      mLastMessage = fmt::format("Failed to load the CAD target {}: not a folder name", name);
      return false;
    }
    try {
      auto target = std::make_shared<const CADTargetDetectableData>(dataPath, name);
      // Entered first, since addCADTargetTrackableData takes its work from this table. The key is
      // the object model's name.
      cadTargets.emplace(target->mObjectModel->name, std::move(target));
      addCADTargetTrackableData();
      return true;
    } catch (const std::exception& e) {
      mLastMessage = fmt::format("Failed to load the CAD target {}: {}", name, e.what());
      return false;
    }
  });
}

bool TargetManager::loadMapTarget(const std::string& name, const std::filesystem::path& dataPath) {
  return collectingNotes([&] {
    if (dataPath.empty()) {
      mLastMessage = fmt::format("Failed to load the Map target {}. Targetpath is empty.", name);
      return false;
    }
    try {
      auto target = std::shared_ptr<MapTargetDetectableData>(new MapTargetDetectableData);
      if (!loadMapTargetFiles(dataPath, name, *target)) {
        mLastMessage = fmt::format("Unable to load the {} map target from {}", name, dataPath);
        return false;
      }
      // The tracker reports a map under the name stored in its data.
      const std::string& stored = target->mMap.mName;
      // The map is still entered under the configured name; the warning tells that its results
      // come under the stored one. The reference stored points into target, so it is used before
      // the move below.
      if (stored != name)
        mWarnings.push_back(
            {TargetWarning::Kind::MapStoredName,
             fmt::format("Map target \"{}\": the folder {} holds the map \"{}\" (the name "
                         "stored in its {}); its results come under \"{}\", not \"{}\"",
                         name, targetFolder(dataPath, name).filename().string(), stored,
                         MAP_TARGET_DATA_FILE, stored, name)});
      mapTargets.emplace(name, std::move(target));
      return true;
    } catch (const std::exception& e) {
      mLastMessage =
          fmt::format("Unable to load the {} map target from {}: {}", name, dataPath, e.what());
      return false;
    }
  });
}

std::shared_ptr<const ZEBVision::MeshModel> TargetManager::singleCADMesh() const {
  // With no CAD target or with several there is no single mesh to give, so the answer is null.
  if (cadTargets.size() != 1) return nullptr;
  const auto& target = cadTargets.begin()->second;
  if (!target || !target->mObjectModel) return nullptr;
  return target->mObjectModel->mesh;
}

TargetInformation TargetManager::getTargetInformation(const std::shared_ptr<Target>& target) const {
  TargetInformation info;
  // A null target gives the default record: empty name, type 0, a box of zeros, not excluded.
  if (!target) return info;
  info.name = target->mTargetName;
  info.targetType = target->getType();
  auto setBox = [&](const Eigen::Vector3d& low, const Eigen::Vector3d& high) {
    for (int i = 0; i < 3; ++i) {
      info.boxMin[i] = low[i];
      info.boxMax[i] = high[i];
    }
  };
  switch (info.targetType) {
    case TARGET_TYPE_IMAGE: {
      const auto& image = dynamic_cast<const ImageTargetDetectableData&>(*target);
      // An image lies in the plane z = 0, so its box has no depth.
      setBox({image.mTargetLeftTopObjPoint.x(), image.mTargetLeftTopObjPoint.y(), 0.0},
             {image.mTargetRightBottomObjPoint.x(), image.mTargetRightBottomObjPoint.y(), 0.0});
      break;
    }
    case TARGET_TYPE_QRCODE: {
      const auto& qr = dynamic_cast<const QRCodeTargetDetectableData&>(*target);
      const double w = qr.mPhysicalSize.x(), h = qr.mPhysicalSize.y();
      // The box is centred on the origin: a code of 30 x 20 spans (-15, -10, 0) to (15, 10, 0).
      setBox({-0.5 * w, -0.5 * h, 0.0}, {0.5 * w, 0.5 * h, 0.0});
      break;
    }
    case TARGET_TYPE_CAD: {
      const auto& cad = dynamic_cast<const CADTargetDetectableData&>(*target);
      // The mesh the loader read; the file is not opened again.
      if (!cad.mObjectModel || !cad.mObjectModel->mesh) break;
      const ZEBVision::MeshModel& mesh = *cad.mObjectModel->mesh;
      setBox(mesh.minBound.cast<double>(), mesh.maxBound.cast<double>());
      break;
    }
    case TARGET_TYPE_MAP: {
      const auto& box = dynamic_cast<const MapTargetDetectableData&>(*target).mBoundingBox;
      // The bounding box holds a pair per axis: min x, max x, min y, max y, min z, max z.
      setBox({box[0], box[2], box[4]}, {box[1], box[3], box[5]});
      break;
    }
    default:
      break;
  }
  // Taken only now, for the search of the list. A caller must not hold deactivatedMutex, as one
  // thread cannot lock a std::mutex twice.
  std::lock_guard<std::mutex> lock(deactivatedMutex);
  info.excluded = std::find(deactivatedTargetNames.begin(), deactivatedTargetNames.end(),
                            info.name) != deactivatedTargetNames.end();
  return info;
}

// The image, QR-code, CAD and map tables in this order: the first kind wins a
// key. A record holds the target's own name, kind, box in target coordinates
// and deactivation.
TargetManager::InformationMap TargetManager::collectTargetInformation() const {
  InformationMap out;
  auto walk = [&](const auto& table) {
    for (const auto& [key, target] : table) {
      if (out.count(key) != 0) continue;
      // The tables hold pointers to const CAD targets; the record only reads.
      std::shared_ptr<Target> base =
          std::const_pointer_cast<Target>(std::static_pointer_cast<const Target>(target));
      // Runs before the lock below because it locks the same mutex itself. The lock is taken anew
      // for each record, so a change of the list can fall between two records.
      TargetInformation info = getTargetInformation(base);
      // By key: CAD and map targets report the name "unknown".
      std::lock_guard<std::mutex> lock(deactivatedMutex);
      info.excluded = std::find(deactivatedTargetNames.begin(), deactivatedTargetNames.end(),
                                key) != deactivatedTargetNames.end();
      out.emplace(key, std::move(info));
    }
  };
  walk(imageTargets);
  walk(qrCodeTargets);
  walk(cadTargets);
  walk(mapTargets);
  return out;
}

// Puts the key of every record naming a loaded target of the record's kind
// on the deactivated list (once) or takes it off; other records are skipped.
bool TargetManager::applyTargetInformation(const InformationMap& information) {
  // Held for the whole pass, so another thread that takes the lock sees the list before or after
  // all records, not in between.
  std::lock_guard<std::mutex> lock(deactivatedMutex);
  for (const auto& [key, record] : information) {
    // Looked up in the table of the record's own kind: an image key sent with the QR type is
    // skipped unless a QR target has that key too. The record's name and box are not read.
    bool loaded = false;
    switch (record.targetType) {
      case TARGET_TYPE_IMAGE:
        loaded = imageTargets.count(key) != 0;
        break;
      case TARGET_TYPE_QRCODE:
        loaded = qrCodeTargets.count(key) != 0;
        break;
      case TARGET_TYPE_CAD:
        loaded = cadTargets.count(key) != 0;
        break;
      case TARGET_TYPE_MAP:
        loaded = mapTargets.count(key) != 0;
        break;
      default:
        continue;
    }
    if (!loaded) continue;
    const auto it = std::find(deactivatedTargetNames.begin(), deactivatedTargetNames.end(), key);
    // An excluded key already on the list is not added again, so repeated calls do not lengthen
    // it.
    if (record.excluded && it == deactivatedTargetNames.end())
      deactivatedTargetNames.push_back(key);
    if (!record.excluded && it != deactivatedTargetNames.end()) deactivatedTargetNames.erase(it);
  }
  return true;
}

std::unordered_set<std::string> TargetManager::deactivatedSnapshot() const {
  std::lock_guard<std::mutex> lock(deactivatedMutex);
  // A copy, so the caller can search it without the lock; later changes to the list do not reach
  // it, and repeated names merge in the set.
  return {deactivatedTargetNames.begin(), deactivatedTargetNames.end()};
}

// Replaces the whole list. The names are not compared with the tables, so a name may be set before
// its target is loaded.
void TargetManager::setDeactivatedTargetNames(std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(deactivatedMutex);
  deactivatedTargetNames = std::move(names);
}

}  // namespace ZEBSDK
