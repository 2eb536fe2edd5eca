#include "ZEBSDK/ObjectTracker/Node/TrackerNode.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "ZEBSDK/ObjectTracker/Detector/Relocator/Relocator.h"
#include "ZEBSDK/ObjectTracker/Node/QRCodeUnits.h"
#include "ZEBSDK/ObjectTracker/Tracker/CAD/CADTrackerImpl.h"
#include "ZEBSDK/ObjectTracker/Tracker/ImageTarget/ImageTargetTrackerImpl.h"
#include "ZEBSDK/ObjectTracker/Tracker/QRCode/QRCodeTrackerImpl.h"
#include "ZEBVision/Renderer/OpenGL/GlGuard.h"
#include "targets/TrackableData.h"
#include "config/FrameworkConfiguration.h"
#include "config/Profiler.h"
#include "targets/TargetManager.h"
#include "targets/TrackableData.h"

namespace ZEBSDK {
namespace {

// The camera records stored for frames from `first` up to, not including,
// `current`, oldest first, as a tracker's past frames: the id and what
// `part` takes of the record, for records that hold it.
template <typename Part,
          typename Picture = typename std::invoke_result_t<Part, const CameraNodeData&>::value_type>
std::vector<PastFrame<Picture>> storedFramesBetween(TargetFrameState& state, const TaggedId& first,
                                                    const TaggedId& current, Part part) {
  std::vector<PastFrame<Picture>> frames;
  std::lock_guard<std::mutex> lock(state.cameraDataMutex);
  for (const auto& [id, record] : state.cameraData) {
    if (id.value < first.value || id.value >= current.value) continue;
    auto taken = part(record);
    if (taken) frames.push_back({id, std::move(*taken)});
  }
  return frames;
}

std::optional<std::shared_ptr<const ZEBVision::GrayImagePyramid>> pyramidOf(
    const CameraNodeData& record) {
  if (!record.pyramid) return std::nullopt;
  return record.pyramid;
}

std::optional<ZEBVision::GrayImage> grayImageOf(const CameraNodeData& record) {
  if (record.grayImage.empty()) return std::nullopt;
  return record.grayImage;
}

// The first min(n, 5) values go to the slots from level 0 up; the rest keep
// the tracker's defaults.
template <typename Slot, std::size_t N>
void copyLevels(const std::vector<int>& values, std::array<Slot, N>& slots) {
  const std::size_t n = std::min(values.size(), N);
  for (std::size_t i = 0; i < n; ++i) slots[i] = static_cast<Slot>(values[i]);
}

TrackerResult& resultOf(TrackerNodeData& record, const std::string& name) {
  return record.results[name];
}

}  // namespace

TrackerNode::TrackerNode(const std::string& name, bool runOnBackground,
                         FrameworkConfiguration* configuration)
    : ProcessNode<TargetFrameState>(name, runOnBackground), mConfiguration(configuration) {}

TrackerNode::~TrackerNode() { stop(); }

std::unique_ptr<ImageTargetTrackerImpl> TrackerNode::createImageTracker() {
  return std::make_unique<ImageTargetTrackerImpl>(mFrameState->camera);
}

std::unique_ptr<QRCodeTrackerImpl> TrackerNode::createQRCodeTracker() {
  return std::make_unique<QRCodeTrackerImpl>(mFrameState->camera);
}

std::unique_ptr<CADTrackerImpl> TrackerNode::createCADTracker() {
  return std::make_unique<CADTrackerImpl>(mFrameState->camera);
}

bool TrackerNode::initialize() {
  ZEB_PROFILE_BLOCK("initialize");
  const FrameworkConfiguration& c = *mConfiguration;
  const TargetManager* manager = mFrameState->targetManager.get();
  // Target pyramids and the relocator are built at 0.5; another scale would
  // pair level cameras with pyramid levels of another size.
  if (c.trackerImageTargetPyramidDownScale.current != 0.5) {
    mLastMessage = fmt::format("Tracker.ImageTarget.PyramidDownScale must be 0.5 but is {}",
                               c.trackerImageTargetPyramidDownScale.current);
    return false;
  }
  mImageTracker = createImageTracker();
  // Settings first, so that the radii, the lookup tables and the prediction
  // switch reach addTarget and initialize.
  ImageTrackerSettings& s = mImageTracker->settings();
  copyLevels(c.trackerImageTargetNCCSearchRange.current, s.nccSearchRange);
  copyLevels(c.trackerImageTargetMaxPointsToTrack.current, s.maxPointsToTrack);
  copyLevels(c.trackerImageTargetMinInliersForGoodTrack.current, s.minInliersForGoodTrack);
  s.nccMinThreshold = c.trackerImageTargetNCCMinThreshold.current;
  s.maxRmseInPixel = c.trackerImageTargetMaxRMSEInPixel.current;
  s.useLensDistortionLookup = c.trackerImageTargetUseLensDistortionLookup.current;
  s.motionPredictionEnabled = c.trackerImageTargetMotionPredictionEnabled.current;
  if (manager != nullptr)
    for (const auto& [name, trackable] : manager->imageTrackableData)
      mImageTracker->addTarget(trackable);
  mImageTracker->initialize(c.trackerImageTargetPyramidDownScale.current);

  if (c.trackerQRCodeTargetEnabled.current) {
    mQRCodeTracker = createQRCodeTracker();
    mQRCodeTracker->parameter().debugOutputPath = c.configDebugOutputPath.current;
    mQRCodeTracker->initialize(0.5);
    if (manager != nullptr)
      for (const auto& [name, trackable] : manager->qrCodeTrackableData)
        mQRCodeTracker->addTarget(trackable);
  }
  if (c.trackerCADTargetEnabled.current) {
    // The edge trackers build their GPU testers here; the guard gives the
    // caller's GL context back afterwards.
    ZEBVision::OpenGL::GlGuard guard;
    mCADTracker = createCADTracker();
    mCADTracker->initialize();
    if (manager != nullptr)
      for (const auto& [name, trackable] : manager->cadTrackableData)
        if (!mCADTracker->addTarget(trackable)) {
          // A target the tracker refuses would load and never be tracked.
          mLastMessage = fmt::format("The CAD target {} cannot be tracked", name);
          return false;
        }
  }

  // The image tracker reads every level with points to track; a pyramid
  // with fewer levels would be read out of range.
  if (c.trackerImageTargetEnabled.current) {
    int levelsRead = 0;
    while (levelsRead < ImageTrackerSettings::kLevels && s.maxPointsToTrack[levelsRead] > 0)
      ++levelsRead;
    const int levels = c.trackerImageTargetPyramidLevel.current & 0xFF;
    if (levels < levelsRead) {
      mLastMessage = "Tracker.ImageTarget.PyramidLevel gives " + std::to_string(levels) +
                     " pyramid levels but the image tracker reads " + std::to_string(levelsRead);
      return false;
    }
  }
  return true;
}

bool TrackerNode::checkPrecondition() {
  if (mFrameState == nullptr) return false;
  if (mFrameState->currentFrameId.load() == mLastFrameId) return false;
  mOutput.results.clear();
  mLastFrameId = mFrameState->currentFrameId.load();
  mOutput.id = mLastFrameId;
  return true;
}

void TrackerNode::process() {
  ZEB_PROFILE_BLOCK("process");
  const FrameworkConfiguration& c = *mConfiguration;
  if (c.trackerImageTargetEnabled.current) processImageTarget();
  if (c.trackerQRCodeTargetEnabled.current) processQRCodeTracking();
  if (c.trackerCADTargetEnabled.current) processCADTarget();
  // After all kinds, so that the relocator sees every tracked target of the frame.
  if (c.trackerImageTargetEnabled.current && mRelocator)
    mRelocator->buffer(mFrameState->currentFrameId.load(), newestCameraRecord().pyramid,
                       mOutput.results);
  storeTrackerRecord(*mFrameState, mLastFrameId, mOutput);
}

CameraNodeData TrackerNode::newestCameraRecord() {
  CameraNodeData camera;
  mFrameState->cameraData.copyNewest(camera);
  return camera;
}

template <typename Table>
void TrackerNode::markNotFound(const Table& targets, std::int32_t kind) {
  for (const auto& entry : targets) {
    TrackerResult& result = resultOf(mOutput, entry.first);
    result.targetType = kind;
    result.targetName = entry.first;
    result.status = kStatusNotFound;
  }
}

template <typename Names, typename Candidates>
void TrackerNode::collectDetectionCandidates(std::int32_t kind, int staleness, Names& names,
                                             Candidates& candidates) {
  names.clear();
  candidates.clear();
  const TargetManager* manager = mFrameState->targetManager.get();
  const std::unordered_set<std::string> deactivated =
      manager != nullptr ? manager->deactivatedSnapshot() : std::unordered_set<std::string>{};

  TrackerNodeData tracked;
  mFrameState->trackerData.copyNewest(tracked);
  for (const auto& [name, result] : tracked.results) {
    if (deactivated.count(name) != 0) continue;
    if (result.targetType == kind && result.status == kStatusFound) names.emplace(name, false);
  }

  DetectorNodeData detected;
  mFrameState->detectorData.copyNewest(detected);
  // A detection slower than the frame period lands frames after the one it
  // was made on; its age counts from its landing, and the tracker's search,
  // widened by the frames since it was made, verifies it on this frame.
  // Low 32 bits, signed: a detection ahead of the current frame is fresh.
  const auto framesSince = [&](const TaggedId& id) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(mLastFrameId.value) -
                                     static_cast<std::uint32_t>(id.value));
  };
  for (const auto& [name, result] : detected.results) {
    if (deactivated.count(name) != 0 || result.targetType != kind) continue;
    const TaggedId& landed =
        !detected.landed.isNone() && detected.landed.value >= result.frameId.value ? detected.landed
                                                                                   : result.frameId;
    if (framesSince(landed) > staleness) continue;
    if (result.status != kStatusFound) continue;
    names.emplace(name, true);
    candidates.emplace(name, result);
  }
}

void TrackerNode::processImageTarget() {
  ZEB_PROFILE_BLOCK("processImageTarget");
  std::unordered_map<std::string, bool> names;
  std::map<std::string, DetectorResult> candidates;
  collectDetectionCandidates(TARGET_TYPE_IMAGE, kImageStaleness, names, candidates);
  const TargetManager* manager = mFrameState->targetManager.get();
  if (names.empty()) {
    if (manager != nullptr) markNotFound(manager->imageTrackableData, TARGET_TYPE_IMAGE);
    return;
  }
  const CameraNodeData camera = newestCameraRecord();
  for (const auto& [name, candidate] : candidates) {
    mImageTracker->setTargetPose(name, candidate.frameId, candidate.pose);
    // A detection that landed frames after the one it was made on is
    // followed over the frames stored since, up to this one.
    if (names.at(name) && candidate.frameId.value < mLastFrameId.value)
      mImageTracker->catchUp(
          name, storedFramesBetween(*mFrameState, candidate.frameId, mLastFrameId, pyramidOf));
  }
  mImageTracker->track(camera.pyramid, mLastFrameId, names);
  if (manager != nullptr) {
    for (const auto& entry : manager->imageTrackableData) {
      const ImageTrackerRuntime* runtime = mImageTracker->findRuntime(entry.first);
      if (runtime == nullptr || runtime->frameId.value != mLastFrameId.value) continue;
      TrackerResult& result = resultOf(mOutput, entry.first);
      result.targetType = TARGET_TYPE_IMAGE;
      result.attempted = true;
      result.pose = runtime->pose;
      result.inliers = runtime->inliers;
      result.rmse = runtime->rmse;
      result.points = runtime->points;
      result.status = runtime->tracked ? kStatusFound : kStatusNotFound;
    }
  }
}

void TrackerNode::processQRCodeTracking() {
  if (!mQRCodeTracker) return;
  std::map<std::string, bool> names;
  std::map<std::string, DetectorResult> candidates;
  collectDetectionCandidates(TARGET_TYPE_QRCODE, kQRCodeStaleness, names, candidates);
  if (names.empty()) {
    const TargetManager* manager = mFrameState->targetManager.get();
    if (manager != nullptr) markNotFound(manager->qrCodeTrackableData, TARGET_TYPE_QRCODE);
    return;
  }
  const CameraNodeData camera = newestCameraRecord();
  if (!camera.pyramid) return;
  const auto printedWidth = [&](const std::string& name) {
    const auto& runtime = mQRCodeTracker->runtimeData();
    const auto it = runtime.find(name);
    return it == runtime.end() || it->second.mTrackableData == nullptr
               ? 0.0
               : it->second.mTrackableData->physicalSize.x();
  };
  for (const auto& [name, candidate] : candidates) {
    // A code tracked on the last frame is further on than any detection.
    ZEBVision::SE3<double> inWidths;
    if (!names.at(name) || !toCodeWidths(candidate.pose, printedWidth(name), inWidths)) continue;
    mQRCodeTracker->setTargetPose(name, candidate.frameId, inWidths);
    // A detection that landed frames after the one it was made on is
    // followed over the frames stored since, up to this one.
    if (candidate.frameId.value < mLastFrameId.value)
      mQRCodeTracker->catchUp(
          name, storedFramesBetween(*mFrameState, candidate.frameId, mLastFrameId, pyramidOf));
  }
  mQRCodeTracker->track(*camera.pyramid, mLastFrameId, names);
  for (const auto& [name, entry] : mQRCodeTracker->runtimeData()) {
    TrackerResult& result = resultOf(mOutput, name);
    result.targetType = TARGET_TYPE_QRCODE;
    result.targetName = name;
    result.status = entry.mStatus == kStatusFound ? kStatusFound : kStatusNotFound;
    result.attempted = names.count(name) != 0;
    result.rmse = entry.mRmse;
    result.pose = toMetres(entry.mPose, printedWidth(name));
  }
}

void TrackerNode::processCADTarget() {
  ZEB_PROFILE_BLOCK("processCADTarget");
  if (!mCADTracker) return;
  std::unordered_map<std::string, bool> names;
  std::unordered_map<std::string, DetectorResult> candidates;
  collectDetectionCandidates(TARGET_TYPE_CAD, kCADStaleness, names, candidates);
  // Targets not reported on the last frame that the tracker still follows:
  // a pose to confirm, one tracked but not reported (partly outside the
  // picture, or loosely pinned), or one lost a few frames ago.
  if (const TargetManager* manager = mFrameState->targetManager.get()) {
    const std::unordered_set<std::string> deactivated = manager->deactivatedSnapshot();
    for (const auto& entry : manager->cadTargets)
      if (deactivated.count(entry.first) == 0 &&
          mCADTracker->followsOnItsOwn(entry.first, mLastFrameId))
        names.emplace(entry.first, false);
  }
  if (names.empty()) return;
  for (const auto& [name, candidate] : candidates) {
    mCADTracker->setTargetPose(name, candidate.frameId, candidate.candidates);
    // A detection that landed frames after the one it was made on is
    // followed over the frames stored since, up to this one.
    if (names.at(name) && candidate.frameId.value < mLastFrameId.value)
      mCADTracker->catchUp(
          name, storedFramesBetween(*mFrameState, candidate.frameId, mLastFrameId, grayImageOf));
  }
  for (const auto& [name, fresh] : names)
    if (candidates.find(name) == candidates.end())
      mCADTracker->setTargetPose(name, mLastFrameId, {});
  const CameraNodeData camera = newestCameraRecord();
  mCADTracker->track(camera.grayImage, mLastFrameId, names);
  const TargetManager* manager = mFrameState->targetManager.get();
  if (manager == nullptr) return;
  for (const auto& entry : manager->cadTargets) {
    const TargetTrackingState* state = mCADTracker->findState(entry.first);
    if (state == nullptr || state->frameId.value != mLastFrameId.value) continue;
    TrackerResult& result = resultOf(mOutput, entry.first);
    result.targetType = TARGET_TYPE_CAD;
    result.attempted = true;
    result.inliers = 0;
    result.rmse = 0.0;
    result.followed = state->tracked && !state->reported();
    if (state->reported()) {
      result.status = kStatusFound;
      // The tracker's single-precision quaternion is off unit length by its
      // rounding; the record carries the nearest rotation, in double.
      result.pose = state->pose.cast<double>();
      result.pose.rotation.normalize();
    } else {
      result.status = kStatusNotFound;
    }
  }
}

}  // namespace ZEBSDK
