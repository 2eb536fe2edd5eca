/*
 * Puts a public tracking interface on top of one shared settings object and the framework kept in
 * a holder. Facade objects carry no data of their own in the code here, so two of them work on the
 * same state, and destroying one resets it for both. The setters store calibration, target names,
 * folder and map recording; initialize() checks the settings, builds the camera model and starts
 * the framework; process() then feeds it frames, and the getters translate its results into public
 * types. The bodies run inside guarded(), which is handed the value to fall back on and, in
 * places, a record to log. One atomic flag keeps process() calls from overlapping.
 */
#include "ZEBAPI/Public/TrackingFramework.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <utility>

#include "ZEBAPI/Private/FrameworkSettings.h"
#include "ZEBAPI/Private/Guarded.h"
#include "ZEBAPI/Private/ImageConversion.h"
#include "ZEBAPI/Private/Logger.h"
#include "ZEBAPI/Private/ResultConversion.h"
#include "targets/TargetFileNames.h"
#include "ZEBSDK/ObjectTracker/Framework/FrameworkHolder.h"
#include "ZEBSDK/ObjectTracker/Framework/ObjectTrackerFramework.h"
#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "ZEBVision/Renderer/OpenGL/GlGuard.h"
#include "config/FileSystem.h"
#include "config/Profiler.h"
#include "targets/TargetManager.h"

namespace QUORVIX {
namespace {

using ZEBAPI::FrameworkSettings;
using ZEBAPI::guarded;
using ZEBAPI::Logger;

FrameworkSettings& state() { return FrameworkSettings::instance(); }

const ZEBAPI::MessageRecord& warningRecord(ZEBSDK::TargetWarning::Kind kind) {
  // There is no default label, so a compiler can point out an enumerator added later.
  // TrainingCamera leaves the switch by break and shares the final return, which also keeps the
  // function from ending without a value.
  switch (kind) {
    case ZEBSDK::TargetWarning::Kind::StoredName:
      return ZEBAPI::MSG_IMAGE_TARGET_STORED_NAME;
    case ZEBSDK::TargetWarning::Kind::FewKeypoints:
      return ZEBAPI::MSG_IMAGE_TARGET_FEW_KEYPOINTS;
    case ZEBSDK::TargetWarning::Kind::MapStoredName:
      return ZEBAPI::MSG_MAP_TARGET_STORED_NAME;
    case ZEBSDK::TargetWarning::Kind::ExtraBytes:
      return ZEBAPI::MSG_TARGET_FILE_EXTRA_BYTES;
    case ZEBSDK::TargetWarning::Kind::TrainingCamera:
      break;
  }
  return ZEBAPI::MSG_CAD_TRAINING_CAMERA;
}

// The map asked for: the argument, else the first target name; the map being
// recorded replaces either. False when there is no name to fall back on.
bool mapNameFor(const std::string& requested, std::string& name) {
  const auto& s = state();
  if (s.mapTargetGenerationEnabled) {
    name = s.mapTargetName;
    return true;
  }
  if (!requested.empty()) {
    name = requested;
    return true;
  }
  // With no map being recorded and an empty request, target names {"a", "b"} give "a". An empty
  // list leaves name untouched, so callers must look at the return value first.
  if (s.targetNames.empty()) return false;
  name = s.targetNames.front();
  return true;
}

// The registry's record and the exported one carry the same fields.
template <typename To, typename From>
To copyInformation(const From& from) {
  // To is named by the caller and From is deduced, so the same body serves getTargetInformation()
  // on the way out and setTargetInformation() on the way in. A field added to both records has to
  // be added here too, or it is lost in both directions.
  To to;
  to.name = from.name;
  to.targetType = from.targetType;
  for (int i = 0; i < 3; ++i) {
    to.boxMin[i] = from.boxMin[i];
    to.boxMax[i] = from.boxMax[i];
  }
  to.excluded = from.excluded;
  return to;
}

// The pipeline and the state above it serve one frame at a time, unlocked:
// a process() that enters while another runs (on another thread, or from a
// log callback of the running one) is refused instead of running beside it.
std::atomic<bool> gProcessRunning{false};

class ProcessClaim {
 public:
  // exchange() sets the flag and returns what it held before in one step, so of two callers
  // arriving together just one sees false and gets the claim. Acquire pairs with the release in
  // the destructor: the next holder sees what the previous frame wrote.
  ProcessClaim() : mHeld(!gProcessRunning.exchange(true, std::memory_order_acquire)) {
    if (!mHeld) Logger::instance().log(ZEBAPI::MSG_PROCESS_ALREADY_RUNNING);
  }
  ~ProcessClaim() {
    // A refused claim must leave the flag alone. Clearing it here would let a third call in while
    // the first is still running.
    if (mHeld) gProcessRunning.store(false, std::memory_order_release);
  }
  ProcessClaim(const ProcessClaim&) = delete;
  ProcessClaim& operator=(const ProcessClaim&) = delete;
  bool held() const { return mHeld; }

 private:
  bool mHeld;
};

// Must not throw, since it runs from the destructor and is also handed over as a deferred call.
// The history is cleared after the state so that lines logged by the reset go with it.
void resetSharedState() noexcept {
  guarded([] {
    state().reset();
    Logger::instance().clearHistory();
    // A facade destroyed by a callback of the reset's own lines is met by it.
    ZEBAPI::LibraryCall::dropDeferred();
  });
}

}  // namespace

TrackingFramework::TrackingFramework() {
  // Made here at the latest; the state and the logger are never destroyed
  // and the holder's framework is destroyed by an exit handler, so a facade
  // destroyed during the exit finds everything it reads.
  try {
    // Both calls are made only for their side effect of creating the objects. A failure is
    // swallowed, so the constructor does not throw and leaves it to later calls to meet the
    // problem.
    state();
    ZEBSDK::frameworkHolder();
  } catch (...) {
  }
}

TrackingFramework::~TrackingFramework() {
  // Destroyed from a log callback, the call that logged still runs on the
  // state: it is reset when that call returns.
  if (ZEBAPI::LibraryCall::running())
    ZEBAPI::LibraryCall::deferToOutermost(resetSharedState);
  else
    resetSharedState();
}

std::string TrackingFramework::getVersion() const { return "1.3.0"; }

std::string TrackingFramework::getSupportedTargetVersion() const { return "0.0"; }

bool TrackingFramework::setCameraCalibration(const CameraCalibration& calibration) {
  return guarded(
      false,
      [&] {
        if (!ZEBAPI::validateCameraCalibration(calibration)) {
          Logger::instance().log(ZEBAPI::MSG_CALIBRATION_NOT_SET);
          return false;
        }
        // Only stored here. initialize() turns it into the camera model, so it has to be set
        // before that call to take effect there.
        state().calibration = calibration;
        return true;
      },
      ZEBAPI::MSG_CALIBRATION_NOT_SET);
}

CameraCalibration TrackingFramework::getCameraCalibration() {
  return guarded(CameraCalibration{}, [] {
    auto& s = state();
    // Read from the model that initialize() built, not from the stored calibration, so the two can
    // differ once a new calibration is stored afterwards. Without a ready framework or a model the
    // result is a default-constructed calibration.
    if (!s.checkReady() || !s.cameraModel) return CameraCalibration{};
    return ZEBAPI::calibrationOf(*s.cameraModel);
  });
}

bool TrackingFramework::setTargetNames(const std::vector<std::string>& names) {
  return guarded(false, [&] {
    // Replaces the whole list without checking the names. The order matters: the first entry is
    // the map name used when a map query gives none.
    state().targetNames = names;
    return true;
  });
}

bool TrackingFramework::setTargetDataPath(const std::string& path) {
  return guarded(
      false,
      [&] {
        bool directory = false;
        try {
          directory = ZEBVision::isDirectory(path);
        } catch (...) {
          directory = false;  // a folder that may not be searched is no target folder
        }
        if (!directory) {
          // A refused path returns before the assignment below, so the folder set earlier stays in
          // force.
          Logger::instance().log(ZEBAPI::MSG_INVALID_TARGET_DATA_PATH, path);
          return false;
        }
        state().targetDataPath = path;
        return true;
      },
      ZEBAPI::MSG_INVALID_TARGET_DATA_PATH, path);
}

bool TrackingFramework::enableMapTargetGeneration(bool enable, const std::string& name,
                                                  const std::string& folder) {
  return guarded(
      false,
      [&] {
        // State 0 also covers having no framework yet, so recording can be chosen before
        // initialize() and is refused once the framework has left state 0.
        if (getFrameworkState() != 0) {
          Logger::instance().log(ZEBAPI::MSG_PROPERTY_AFTER_INITIALIZATION);
          return false;
        }
        auto& s = state();
        s.mapTargetGenerationEnabled = enable;
        s.mapTargetName = name;
        s.mapTargetPath = folder;
        return true;
      },
      ZEBAPI::MSG_PROPERTY_AFTER_INITIALIZATION);
}

bool TrackingFramework::initialize() {
  return guarded(
      false,
      [] {
        auto& s = state();
        auto& logger = Logger::instance();
        if (s.readyFramework() != nullptr) {
          logger.log(ZEBAPI::MSG_ALREADY_INITIALIZED);
          return false;
        }
        logger.log(ZEBAPI::MSG_INITIALIZING);
        // Runs before anything is built, so rejected settings leave the holder and the camera
        // model as they were.
        if (!ZEBAPI::validateAndApplySettings(s, s.configuration)) {
          logger.log(ZEBAPI::MSG_CONFIGURATION_NOT_LOADED);
          return false;
        }
        // The CAD tracker renders its model; without a GL context (no
        // display) the target would load but never be found.
        if (s.configuration.trackerCADTargetEnabled.current &&
            !ZEBVision::OpenGL::GlGuard(ZEBVision::OpenGL::GlGuard::Mode::WindowsOnly).active()) {
          // The guard in the condition is a temporary that is gone again by this point: it only
          // probes for a context. It is not created at all when the CAD tracker is off, because &&
          // stops at the first false operand.
          logger.log(ZEBAPI::MSG_CAD_NEEDS_OPENGL);
          return false;
        }
        auto& holder = ZEBSDK::frameworkHolder();
        // A framework already in the holder is reused. That happens after an initialize() that
        // failed further down, as no failure path here empties the holder.
        if (holder.get() == nullptr)
          holder.reset(new ZEBSDK::ObjectTrackerFramework(&s.configuration));
        s.frameworkAdopted = true;

        const auto& c = s.calibration;
        // A new model is made from the stored calibration: size, focal lengths, principal point,
        // then five distortion coefficients in that order. Holding it in a shared pointer lets the
        // state keep it for getCameraCalibration() while the framework is given the same object.
        s.cameraModel = std::make_shared<FrameworkSettings::CameraModel>(
            c.width, c.height, c.fx, c.fy, c.cx, c.cy, c.distortion[0], c.distortion[1],
            c.distortion[2], c.distortion[3], c.distortion[4]);
        s.framework()->setCameraModel(s.cameraModel);
        // Drops a source left from an earlier run before the framework sets itself up. process()
        // without an image refuses to run while none is set.
        s.imageSource.reset();

        if (!s.framework()->initialize()) {
          // The specific reason, when there is one, is logged ahead of the general failure line,
          // so the general record is the last one on this path.
          if (const std::string& reason = s.framework()->failureReason(); !reason.empty())
            logger.log(ZEBAPI::MSG_INITIALIZATION_FAILED_BECAUSE, reason);
          logger.log(ZEBAPI::MSG_INITIALIZATION_FAILED);
          return false;
        }
        // Warnings do not fail the call; they are logged before the success line and true is still
        // returned.
        for (const ZEBSDK::TargetWarning& warning : s.framework()->setupWarnings())
          logger.log(warningRecord(warning.kind), warning.text);
        logger.log(ZEBAPI::MSG_INITIALIZED);
        return true;
      },
      ZEBAPI::MSG_INITIALIZATION_FAILED);
}

bool TrackingFramework::process() {
  return guarded(false, [] {
    // The claim is a named local taken before the state is read, so it covers the whole body and
    // is given up on each return path. An unnamed temporary would release it at the end of its own
    // statement.
    const ProcessClaim claim;
    if (!claim.held()) return false;
    auto& s = state();
    if (!s.checkReady() || !s.acceptsFrames()) return false;
    if (!s.imageSource) {
      Logger::instance().log(ZEBAPI::MSG_NO_IMAGE_SOURCE);
      return false;
    }
    const ZEBVision::RGBImage image = s.imageSource->getNextImage();
    // An empty image means the source has run out. A caller looping on the return value therefore
    // stops there, though false also stands for refusals.
    if (!image.empty()) return s.processImage(image);
    Logger::instance().log(ZEBAPI::MSG_IMAGE_SOURCE_FINISHED);
    // getTrackingResult() reads tracker results only in state 1, so from here on it lists the
    // targets with status 0 instead of their last poses.
    s.framework()->setState(3);
    // getLastProcessedImage() may be reading the pointer on another thread, and it takes the same
    // mutex. After the reset it reports that there is no last image.
    std::lock_guard<std::mutex> lock(s.lastImageMutex);
    s.lastImage.reset();
    return false;
  });
}

namespace {

// A caller's image that declares no pixels, or holds fewer than it declares,
// is refused with the empty-image record, after a line saying what is wrong.
template <unsigned char Channels>
bool describesPixels(const Image<Channels>& input) {
  const std::string reason =
      ZEBAPI::refusedPixels(input.data.size(), input.width, input.height, Channels, input.stride);
  if (reason.empty()) return true;
  Logger::instance().log(ZEBAPI::MSG_REFUSAL_REASON, reason);
  Logger::instance().log(ZEBAPI::MSG_EMPTY_IMAGE_GIVEN);
  return false;
}

}  // namespace

bool TrackingFramework::process(const Image<3>& input) {
  return guarded(false, [&] {
    const ProcessClaim claim;
    if (!claim.held()) return false;
    auto& s = state();
    // The order counts: || stops at the first refusal, so a call made too early is not blamed on
    // its image, and the bytes are reached only after their size has been checked against the
    // declared dimensions.
    if (!s.checkReady() || !s.acceptsFrames() || !describesPixels(input)) return false;
    return s.processBytes<ZEBVision::RGBPixel>(input.data, input.width, input.height, input.stride);
  });
}

bool TrackingFramework::process(const Image<4>& input) {
  return guarded(false, [&] {
    const ProcessClaim claim;
    if (!claim.held()) return false;
    auto& s = state();
    if (!s.checkReady() || !s.acceptsFrames() || !describesPixels(input)) return false;
    // The pixel type has to match the channel count of the overload, four here and three above,
    // since describesPixels() checked the buffer with that count.
    return s.processBytes<ZEBVision::RGBAPixel>(input.data, input.width, input.height,
                                                input.stride);
  });
}

std::unordered_map<std::string, ObjectTrackResult> TrackingFramework::getTrackingResult() const {
  using ResultMap = std::unordered_map<std::string, ObjectTrackResult>;
  return guarded(ResultMap{}, [] {
    auto& s = state();
    ResultMap results;
    if (!s.checkReady()) return results;
    if (s.framework()->getState() == 1) {
      for (const auto& [name, result] : s.framework()->getTrackingResults())
        results[name] = ZEBAPI::toPublicResult(name, result);
    }
    // Completed by name, not by count: while a map is recorded the results
    // hold the map, which is no configured target, and a count would let
    // the image target drop out.
    for (const auto& [name, info] : s.framework()->targetInformation()) {
      // Say the only target is "box" and the map being recorded is "hall": the results hold one
      // entry and there is one target, so counts would agree, yet "box" is absent. Looking up the
      // name finds the gap and adds it with status 0 and the last frame id.
      if (results.count(name) != 0) continue;
      ObjectTrackResult missing;
      missing.targetName = name;
      missing.targetType = info.targetType;
      missing.status = 0;
      missing.frameId = s.lastFrameId;
      results.emplace(name, missing);
    }
    return results;
  });
}

std::vector<ObjectTrackResult> TrackingFramework::getConcurrentTrackingResult(
    unsigned char maxCount) const {
  return guarded(std::vector<ObjectTrackResult>{}, [&] {
    std::vector<ObjectTrackResult> tracked;
    for (const auto& [name, result] : getTrackingResult()) {
      // Tested before adding, so a maxCount of 0 gives an empty list. The results come from an
      // unordered map, so when more targets are tracked than fit, which of them are kept is
      // unspecified.
      if (tracked.size() >= maxCount) break;
      if (result.status != 0) tracked.push_back(result);
    }
    return tracked;
  });
}

std::unordered_map<std::string, TargetInformation> TrackingFramework::getTargetInformation() const {
  using InformationMap = std::unordered_map<std::string, TargetInformation>;
  return guarded(InformationMap{}, [] {
    auto& s = state();
    InformationMap out;
    if (!s.checkReady()) return out;
    // Named by its key, as setTargetInformation expects it back: the
    // target's own files name CAD and map targets "unknown", and a QR code
    // by the text of its configuration, whatever folder holds it.
    for (const auto& [key, info] : s.framework()->targetInformation()) {
      TargetInformation record = copyInformation<TargetInformation>(info);
      record.name = key;
      out.emplace(key, std::move(record));
    }
    return out;
  });
}

bool TrackingFramework::setTargetInformation(
    const std::unordered_map<std::string, TargetInformation>& information) {
  return guarded(false, [&] {
    auto& s = state();
    if (!s.checkReady()) return false;
    // Entries are gathered here first and applied in one call at the end, so a bad entry halfway
    // through leaves the framework's information unchanged.
    ZEBSDK::TargetManager::InformationMap checked;
    for (const auto& [key, info] : information) {
      if (key != info.name) {
        Logger::instance().log(ZEBAPI::MSG_TARGET_NAME_MISMATCH, key, info.name);
        return false;
      }
      for (int i = 0; i < 3; ++i) {
        // Equal bounds are accepted, which allows a flat box: 0 to 0 passes on an axis, while 0.5
        // to 0.2 is refused. One bad axis rejects the whole call.
        if (info.boxMin[i] > info.boxMax[i]) {
          Logger::instance().log(ZEBAPI::MSG_NEGATIVE_TARGET_DIMENSION, key);
          return false;
        }
      }
      checked.emplace(key, copyInformation<ZEBSDK::TargetInformation>(info));
    }
    return s.framework()->applyTargetInformation(checked);
  });
}

CADModel TrackingFramework::getCADModel() const {
  return guarded(
      CADModel{},
      [] {
        ZEB_PROFILE_BLOCK("getCADModel");
        auto& s = state();
        if (!s.checkReady()) return CADModel{};
        if (!s.configuration.detectCADTargetEnabled.current) {
          Logger::instance().log(ZEBAPI::MSG_CAD_NOT_ENABLED);
          return CADModel{};
        }
        const auto mesh = s.framework()->singleCADMesh();
        if (!mesh || mesh->indices.empty() || mesh->vertices.empty()) {
          Logger::instance().log(ZEBAPI::MSG_INVALID_CAD_MODEL);
          return CADModel{};
        }
        CADModel model;
        // Indices refer to positions in the vertex list, so the vertices below must be copied in
        // the same order with none left out. The returned model is a copy and does not depend on
        // the framework's mesh.
        model.indices.assign(mesh->indices.begin(), mesh->indices.end());
        model.vertices.reserve(mesh->vertices.size());
        for (const ZEBVision::MeshModel::Vertex& v : mesh->vertices)
          model.vertices.push_back(Vertex<double>{v.position.x(), v.position.y(), v.position.z(),
                                                  v.color[0], v.color[1], v.color[2], v.color[3],
                                                  v.texCoord.x(), v.texCoord.y(), v.normal.x(),
                                                  v.normal.y(), v.normal.z()});
        return model;
      },
      ZEBAPI::MSG_INVALID_CAD_MODEL);
}

std::vector<Vec3<double>> TrackingFramework::getMapPoints(const std::string& name) const {
  return guarded(std::vector<Vec3<double>>{}, [&] {
    auto& s = state();
    std::vector<Vec3<double>> points;
    std::string mapName;
    if (!s.checkReady() || !mapNameFor(name, mapName)) return points;
    const auto elements = s.framework()->getMapPoints(mapName, s.mapPointStep);
    points.reserve(elements.size());
    // Negating y and z is a half turn about the x axis, so (1, 2, 3) becomes (1, -2, -3).
    // Handedness is kept, and applying the same change again restores the original point.
    for (const auto& p : elements) points.push_back(Vec3<double>{p.x, -p.y, -p.z});
    return points;
  });
}

std::uint64_t TrackingFramework::getMapVersion(const std::string& name) const {
  return guarded(std::uint64_t{0}, [&] {
    auto& s = state();
    std::string mapName;
    // A framework that is not ready and a query with no name to fall back on both give 0, so the
    // return value alone does not tell them apart.
    if (!s.checkReady() || !mapNameFor(name, mapName)) return std::uint64_t{0};
    return static_cast<std::uint64_t>(s.framework()->queryMapVersion(mapName));
  });
}

Image<3> TrackingFramework::getLastProcessedImage() const {
  return guarded(
      Image<3>{},
      [] {
        auto& s = state();
        Image<3> out;
        if (!s.checkReady()) return out;
        // Published frames are never written again: the pixels are copied
        // outside the lock, so that a reader does not hold up process().
        ZEBVision::RGBImage image;
        {
          std::lock_guard<std::mutex> lock(s.lastImageMutex);
          if (s.lastImage) image = *s.lastImage;
        }
        // Covers both having no published frame and one dropped at the end of the image source.
        if (image.empty()) {
          Logger::instance().log(ZEBAPI::MSG_NO_LAST_IMAGE);
          return out;
        }
        // Rows are packed without padding: a 640 by 480 image gives 1920 bytes per row and 921600
        // in all. Widening before multiplying keeps the products out of 32-bit arithmetic.
        const std::size_t rowBytes = static_cast<std::size_t>(image.width()) * 3;
        out.data.resize(rowBytes * static_cast<std::size_t>(image.height()));
        // Copied row by row because only the output is known to be packed; a single copy would
        // rely on the source rows lying directly one after another.
        for (std::int32_t y = 0; y < image.height(); ++y)
          std::memcpy(out.data.data() + rowBytes * y, image.row(y), rowBytes);
        out.width = image.width();
        out.height = image.height();
        out.stride = static_cast<std::int32_t>(rowBytes);
        return out;
      },
      ZEBAPI::MSG_NO_LAST_IMAGE);
}

bool TrackingFramework::saveMapTarget() {
  return guarded(false, [] {
    auto& s = state();
    auto& logger = Logger::instance();
    // The recorded map stays saveable after stop() and after the end of
    // the image source, until the framework is destroyed.
    ZEBSDK::ObjectTrackerFramework* framework = s.readyFramework();
    if (framework == nullptr || framework->getState() == 0) {
      logger.log(ZEBAPI::MSG_MAP_SAVE_NOT_RUNNING);
      return false;
    }
    if (!s.mapTargetGenerationEnabled) {
      logger.log(ZEBAPI::MSG_MAP_SAVE_NOT_RECORDING);
      return false;
    }
    const ZEBSDK::MapSaveOutcome outcome = framework->runMapTargetCreator();
    using Status = ZEBSDK::MapSaveOutcome::Status;
    // Only Saved returns true. Unchanged gives false as well, so a caller cannot take false alone
    // to mean that writing failed; the logged record tells the cases apart. The return after the
    // switch serves values outside the listed ones.
    switch (outcome.status) {
      case Status::Saved:
        logger.log(ZEBAPI::MSG_MAP_SAVED, outcome.folder);
        return true;
      case Status::NoMap:
        logger.log(ZEBAPI::MSG_MAP_SAVE_NO_MAP);
        return false;
      case Status::Unchanged:
        logger.log(ZEBAPI::MSG_MAP_SAVE_UNCHANGED, outcome.folder);
        return false;
      case Status::WriteFailed:
        logger.log(ZEBAPI::MSG_MAP_SAVE_FAILED, outcome.folder, outcome.failure);
        return false;
    }
    return false;
  });
}

std::int32_t TrackingFramework::getFrameworkState() const {
  return guarded(std::int32_t{0}, [] {
    const auto* framework = state().readyFramework();
    // 0 is returned both without a ready framework and for one that is itself in state 0.
    // enableMapTargetGeneration() relies on this to accept calls before initialize().
    return framework != nullptr ? framework->getState() : 0;
  });
}

void TrackingFramework::stop() {
  guarded([] {
    auto& s = state();
    if (!s.checkReady()) return;
    // Stops the nodes but leaves the framework and the settings in place, which is what lets
    // saveMapTarget() still work afterwards.
    s.framework()->stopNodes();
    Logger::instance().log(ZEBAPI::MSG_FRAMEWORK_STOPPED);
  });
}

}  // namespace QUORVIX
