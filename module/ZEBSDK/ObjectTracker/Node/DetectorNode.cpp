/*
 * Works out which targets still need finding in a camera frame, runs the enabled detectors on them
 * and publishes the outcome as one detector record. initalize() has to run first, as it builds the
 * detectors and registers the targets. After that, checkPrecondition() claims a frame and
 * process() handles it, with the image, QR-code and CAD steps adding their entries to the shared
 * mOutput. The tracker's newest record steers the choice: targets it reports as found are left out
 * of the search, and the poses of found QR codes go to their detector as known positions.
 */
#include "ZEBSDK/ObjectTracker/Node/DetectorNode.h"

#include <algorithm>
#include <vector>

#include "ZEBSDK/ObjectTracker/Detector/CAD/CADTargetDetector.h"
#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/DetectorBinaryImpl.h"
#include "ZEBSDK/ObjectTracker/Detector/QRCode/QRCodeDetectorImpl.h"
#include "ZEBSDK/ObjectTracker/Detector/Relocator/Relocator.h"
#include "ZEBSDK/ObjectTracker/Node/QRCodeUnits.h"
#include "config/FrameworkConfiguration.h"
#include "config/Profiler.h"
#include "targets/TargetManager.h"

namespace ZEBSDK {
namespace {

// The hypothesis's offset pose applied after its pose, in single precision.
ZEBVision::SE3<double> composedPose(const ZEBVision::DetectionHypothesis<float>& h) {
  return h.composedPose().cast<double>();
}

// Sorts the table's targets by what the tracker says of them. A name goes into the returned set
// when the tracker has no entry for it, or reports it not found and does not follow it. A target
// reported as found puts its pose into poses instead. Deactivated targets, and those not found but
// still followed, go into neither. With A absent, B found and C not found but followed, the set
// holds A, poses holds B, and C is passed over.
template <typename Table>
std::set<std::string> selectUntracked(const Table& table,
                                      const std::unordered_set<std::string>& deactivated,
                                      const TrackerNodeData& tracked,
                                      std::map<std::string, ZEBVision::SE3<double>>& poses) {
  std::set<std::string> names;
  for (const auto& entry : table) {
    const std::string& name = entry.first;
    if (deactivated.count(name) != 0) continue;
    const auto found = tracked.results.find(name);
    // A target the tracker follows on its own (a CAD pose not firm enough to
    // report) would not use a detection; detecting it would only take cores
    // from the tracker's refinement (a loosely pinned Wuson's frames over
    // clutter took a median of 40 ms instead of 31).
    if (found == tracked.results.end() ||
        (found->second.status == kStatusNotFound && !found->second.followed))
      names.insert(name);
    else if (found->second.status == kStatusFound)
      poses[name] = found->second.pose;
  }
  return names;
}

}  // namespace

DetectorNode::DetectorNode(const std::string& name, bool runOnBackground,
                           FrameworkConfiguration* configuration)
    : ProcessNode<TargetFrameState>(name, runOnBackground), mConfiguration(configuration) {}

// The thread must be gone before the members it reads are.
DetectorNode::~DetectorNode() { stop(); }

std::unique_ptr<DetectorBinaryImpl> DetectorNode::createImageDetector() {
  return std::make_unique<DetectorBinaryImpl>();
}

std::unique_ptr<QRCodeDetectorImpl> DetectorNode::createQRCodeDetector() {
  return std::make_unique<QRCodeDetectorImpl>();
}

std::unique_ptr<CADTargetDetector> DetectorNode::createCADDetector(const CameraModel& camera) {
  return std::make_unique<CADTargetDetector>(camera);
}

bool DetectorNode::initalize() {
  const FrameworkConfiguration& c = *mConfiguration;
  const std::shared_ptr<CameraModel> camera =
      mFrameState != nullptr ? mFrameState->camera : std::shared_ptr<CameraModel>{};
  // Made even when image targets are switched off, because applyDetectorSettings() writes through
  // this pointer without testing it. It is kept when this method runs again, whereas the QR-code
  // and CAD detectors are made anew.
  if (!mImageDetector) mImageDetector = createImageDetector();
  if (c.detectQRCodeEnabled.current) {
    mQRCodeDetector = createQRCodeDetector();
    mQRCodeDetector->setCamera(camera);
  }
  if (c.detectCADTargetEnabled.current) {
    // The CAD detector takes its camera by reference, so a missing one is replaced by a
    // default-constructed model rather than a null pointer.
    mCADDetector = createCADDetector(camera ? *camera : CameraModel{});
    mCADDetector->initialize(*mConfiguration);
  }
  mImageDetector->setCamera(camera);
  if (!applyDetectorSettings()) return false;
  if (c.detectQRCodeEnabled.current) mQRCodeDetector->setCamera(camera);

  const TargetManager* manager =
      mFrameState != nullptr ? mFrameState->targetManager.get() : nullptr;
  // Without a manager there are no targets to register. The settings have been applied by then,
  // and the map-target switch alone decides the outcome.
  if (manager == nullptr) return c.configMapTargetTrackerEnabled.current;
  bool imageOutcome = false;
  if (c.detectImageTargetEnabled.current) {
    for (const auto& [name, target] : manager->imageTargets)
      mImageDetector->addTarget(target, false);
    // Runs once, after the loop has added the targets. Its result, not that of the single
    // additions, decides whether image targets count as registered.
    imageOutcome = mImageDetector->trainIndex(1);
  }
  bool qrOutcome = false;
  if (c.detectQRCodeEnabled.current)
    for (const auto& [name, target] : manager->qrCodeTargets)
      qrOutcome = mQRCodeDetector->addTarget(name, target.get());
  bool cadOutcome = false;
  if (c.detectCADTargetEnabled.current)
    for (const auto& [name, target] : manager->cadTargets)
      cadOutcome = mCADDetector->addTarget(target);
  return imageOutcome || qrOutcome || cadOutcome || c.configMapTargetTrackerEnabled.current;
}

bool DetectorNode::applyDetectorSettings() {
  const FrameworkConfiguration& c = *mConfiguration;
  const std::vector<int>& bins = c.detectImageTargetFASTGridBinSize.current;
  // Tested before any setting is written, since bins[0] and bins[1] are read below; a refusal
  // leaves the detector's settings as they were. Values after the second are ignored, so {8, 6, 3}
  // gives a grid entry of 8 and 6.
  if (bins.size() < 2) {
    mLastMessage =
        "Detect.ImageTarget.FASTGridBinSize needs two values (columns and rows) but "
        "holds " +
        std::to_string(bins.size());
    return false;
  }
  // Starts from the detector's present settings, so that fields without a configuration key keep
  // their values.
  DetectorBinarySettings s = mImageDetector->getSettings();
  s.writeImageEnabled = c.detectImageTargetWriteImageEnabled.current;
  s.guidedMatchingEnabled = c.detectImageTargetGuidedMatchingEnabled.current;
  s.descriptorMinDist = c.detectImageTargetDescriptorMinDist.current;
  s.homographyErrThreshold = c.detectImageTargetHomographyErrThreshold.current;
  s.homographyMinIter = c.detectImageTargetHomographyMinIter.current;
  s.fastThresholdSetting = c.detectImageTargetFASTThreshold.current;
  s.minInlierForGoodDetect =
      static_cast<std::uint64_t>(c.detectImageTargetMinInlierForGoodDetect.current);
  s.homographyMethod = c.detectImageTargetHomographyMethod.current;
  s.homographyNormalizationEnabled = c.detectImageTargetHomographyNormalizationEnabled.current;
  s.fastExpectedRawCorners =
      static_cast<std::uint64_t>(c.detectImageTargetFASTExpectedRawCorners.current);
  s.fastGridBinSize = {bins[0], bins[1]};
  s.minDistanceBetweenCorners = c.detectImageTargetMinDistanceBetweenCorners.current;
  s.debugOutputPath = c.configDebugOutputPath.current;
  // On its own thread the detector already runs beside the caller's work.
  s.threads = runsOnBackground() ? 1 : 4;
  mImageDetector->setSettings(s);
  mImageDetector->applySettings();

  if (!c.detectQRCodeEnabled.current) return true;
  QRCodeDetectorParameter q = mQRCodeDetector->getParameter();
  for (const int value : c.detectQRCodeBinaryThresholdVal.current)
    q.binaryThresholdValues.push_back(static_cast<std::uint8_t>(value & 0xFF));
  q.rectThetaThresh = c.detectQRCodeRectThetaThresh.current;
  q.physicalLength = c.detectQRCodePhysicalLength.current;
  q.scanLineStrideInterval = c.detectQRCodeScanLineStrideInterval.current;
  q.minContourVertexDist = c.detectQRCodeMinContourVertexDist.current;
  q.minApproxContourDist = c.detectQRCodeMinApproxContourDist.current;
  q.minNumContourPoint = c.detectQRCodeMinNumContourPoint.current;
  q.lineSlopeThresholdRad = static_cast<float>(c.detectQRCodeLineSlopeThresholdRad.current);
  q.minRectDiagonalLength = c.detectQRCodeMinRectDiagonalLength.current;
  q.numSlopeChangeThreshold = c.detectQRCodeNumSlopeChangeThreshold.current;
  q.debugOutputPath = c.configDebugOutputPath.current;
  // An interval below 1 would scan without end.
  if (!mQRCodeDetector->setParameter(q)) {
    mLastMessage = "Detect.QRCode.ScanLineStrideInterval must be at least 1 but is " +
                   std::to_string(q.scanLineStrideInterval);
    return false;
  }
  return true;
}

// The first load turns away a busy node without touching the flag. The id is compared before the
// exchange, so a frame already done returns without leaving the claim set. The exchange is the
// step that claims: it lets a single caller through even if two get this far together. mFrameId
// and mOutput are changed only after it, because they belong to process() while the flag is set.
bool DetectorNode::checkPrecondition() {
  if (mFrameState == nullptr) return false;
  if (mBusy.load()) return false;
  if (mFrameState->currentFrameId.load() == mFrameId) return false;
  if (mBusy.exchange(true)) return false;
  mFrameId = mFrameState->currentFrameId.load();
  mOutput.results.clear();
  return true;
}

void DetectorNode::process() {
  ZEB_PROFILE_BLOCK("process");
  // Without a camera record nothing is stored, yet mFrameId keeps the claimed id, so
  // checkPrecondition() does not offer that frame again while it stays current.
  if (!mFrameState->cameraData.copy(mFrameId, mCameraNodeData)) return;
  do {
    // One copy of the newest tracker record (with its point tables) serves
    // every kind of this frame.
    const TrackerNodeData tracked = newestTrackerRecord();
    const FrameworkConfiguration& c = *mConfiguration;
    if (c.detectImageTargetEnabled.current) processImageTarget(tracked);
    if (c.detectQRCodeEnabled.current) processQRCode(tracked);
    if (c.detectCADTargetEnabled.current) processCADTarget(tracked);
    // Read after the detectors have finished, so it can be later than the frame examined. If frame
    // 12 was claimed and 15 is current by now, the record is stored under 12 with landed 15, which
    // tells a reader that the detection is three frames old.
    mOutput.landed = mFrameState->currentFrameId.load();
    mFrameState->detectorData.store(mFrameId, mOutput);
  } while (takeNewerFrame());
}

bool DetectorNode::takeNewerFrame() {
  // Frames that came while this detection ran were skipped; waiting for the
  // next hand-over would leave the detector idle for up to a frame period
  // and every detection a frame older when it lands.
  if (!runsOnBackground() || !isRunning()) return false;
  CameraNodeData newest;
  // Only a higher id carries on the loop. After frame 12, a newest record of 12 ends it, while 15
  // is taken up and 13 and 14 are passed over.
  if (!mFrameState->cameraData.copyNewest(newest) || newest.frameId.value <= mFrameId.value)
    return false;
  // Moves on together with the camera record, so that results are stored under the right id and
  // checkPrecondition() does not claim this frame a second time.
  mFrameId = newest.frameId;
  mCameraNodeData = std::move(newest);
  // Entries of the frame just stored would otherwise be published again under the new id.
  mOutput.results.clear();
  return true;
}

// Returns a copy, so that no frame-state lock is held while the detectors run. The result of
// copyNewest() is not tested: a default record has no entries and so means that nothing is
// tracked.
TrackerNodeData DetectorNode::newestTrackerRecord() {
  TrackerNodeData tracked;
  mFrameState->trackerData.copyNewest(tracked);
  return tracked;
}

DetectorResult& DetectorNode::outputEntry(const std::string& name, std::int32_t kind,
                                          const TaggedId& frameId) {
  // Creates the entry on first use. If the name already has one in this frame, that entry is
  // reused, and fields the caller does not set keep their earlier values.
  DetectorResult& entry = mOutput.results[name];
  entry.targetType = kind;
  entry.targetName = name;
  entry.frameId = frameId;
  return entry;
}

// Stricter than selectUntracked(): a status other than not found rules an image target out, and
// the followed flag plays no part. The deactivated names are taken as one snapshot, so the whole
// loop judges by the same list.
std::unordered_set<std::string> DetectorNode::findDetectableImageTargets(
    const TrackerNodeData& tracked) {
  std::unordered_set<std::string> names;
  const TargetManager* manager = mFrameState->targetManager.get();
  if (manager == nullptr) return names;
  const std::unordered_set<std::string> deactivated = manager->deactivatedSnapshot();
  for (const auto& entry : manager->imageTargets) {
    const std::string& name = entry.first;
    if (deactivated.count(name) != 0) continue;
    const auto found = tracked.results.find(name);
    if (found != tracked.results.end() && found->second.status != kStatusNotFound) continue;
    names.insert(name);
  }
  return names;
}

// Works in two stages. The relocator, if one is set, first tries to restore the wanted targets,
// and those it returns are entered as found and struck off the list. The image detector then
// searches for the rest: with A and B wanted and A restored, it is asked for B alone. When nothing
// is left, it is not run.
void DetectorNode::processImageTarget(const TrackerNodeData& tracked) {
  ZEB_PROFILE_BLOCK("processImageTarget");
  if (!mImageDetector) return;
  std::unordered_set<std::string> names = findDetectableImageTargets(tracked);
  if (names.empty()) return;
  if (mRelocator) {
    CameraNodeData newest;
    mFrameState->cameraData.copyNewest(newest);
    const RestoreResult restored = mRelocator->restorePosition(newest, names);
    for (const auto& [name, result] : restored.results) {
      names.erase(name);
      DetectorResult& entry = outputEntry(name, TARGET_TYPE_IMAGE, mFrameId);
      entry.inliers = result.inliers;
      entry.rmse = result.rmse;
      entry.pose = result.pose;
      entry.status = kStatusFound;
    }
    if (names.empty()) return;
  }
  mImageDetector->detect(names, mCameraNodeData.pyramid, tracked);
  mOutput.id = mFrameId;
  const auto minInliers =
      static_cast<std::uint64_t>(mConfiguration->detectImageTargetMinInlierForGoodDetect.current);
  for (const auto& [name, detection] : mImageDetector->getResults()) {
    DetectorResult& entry = outputEntry(name, TARGET_TYPE_IMAGE, mFrameId);
    entry.homography = detection.homography;
    entry.inliers = detection.inlierCount;
    entry.rmse = detection.rmse;
    entry.pose = detection.pose;
    // The count must exceed the minimum: with a minimum of 15, 15 inliers give not found and 16
    // give found. Homography, error and pose are filled in either way, so a reader has to check
    // the status before using them.
    if (detection.inlierCount > minInliers) {
      entry.status = kStatusFound;
      // Counts successes of the image detector only; targets the relocator restored above do not
      // add to it.
      if (mRelocator) ++mRelocator->goodDetectionCount;
    } else {
      entry.status = kStatusNotFound;
    }
  }
}

std::set<std::string> DetectorNode::findDetectableQRCodeTargets(
    const TrackerNodeData& tracked, std::map<std::string, ZEBVision::SE3<double>>& trackedPoses) {
  const TargetManager* manager = mFrameState->targetManager.get();
  if (manager == nullptr) return {};
  return selectUntracked(manager->qrCodeTargets, manager->deactivatedSnapshot(), tracked,
                         trackedPoses);
}

std::set<std::string> DetectorNode::findDetectableCADTargets(
    const TrackerNodeData& tracked, std::map<std::string, ZEBVision::SE3<double>>& trackedPoses) {
  const TargetManager* manager = mFrameState->targetManager.get();
  if (manager == nullptr) return {};
  // Goes through the trackable data rather than cadTargets, so a CAD target is not searched for
  // until it has an entry there.
  return selectUntracked(manager->cadTrackableData, manager->deactivatedSnapshot(), tracked,
                         trackedPoses);
}

// The detector measures poses in widths of the printed code, while the tracker and the output use
// metres. Known poses are therefore converted on the way in and detections on the way out, each
// with the width of its own code. If no code needs finding, the detector is not run, even when
// others are being tracked.
void DetectorNode::processQRCode(const TrackerNodeData& tracked) {
  ZEB_PROFILE_BLOCK("processQRCode");
  if (!mQRCodeDetector) return;
  std::map<std::string, ZEBVision::SE3<double>> trackedPoses;
  const std::set<std::string> names = findDetectableQRCodeTargets(tracked, trackedPoses);
  if (names.empty()) return;
  // Needs no null test: without a manager the set of names would have been empty and the method
  // would have returned above.
  const TargetManager* manager = mFrameState->targetManager.get();
  const auto printedWidth = [&](const std::string& name) {
    const auto it = manager->qrCodeTargets.find(name);
    return it == manager->qrCodeTargets.end() ? 0.0 : it->second->mPhysicalSize.x();
  };
  std::map<std::string, ZEBVision::SE3<double>> trackedInWidths;
  for (const auto& [name, pose] : trackedPoses) {
    ZEBVision::SE3<double> inWidths;
    // A pose that cannot be expressed in code widths is left out, so the detector simply does not
    // learn of that code.
    if (toCodeWidths(pose, printedWidth(name), inWidths)) trackedInWidths.emplace(name, inWidths);
  }
  mQRCodeDetector->detect(mCameraNodeData.grayImage, trackedInWidths, names, mFrameId);
  mOutput.id = mFrameId;
  for (const auto& [name, detection] : mQRCodeDetector->getResults()) {
    // The entry takes the frame id the detection itself carries, not the one claimed by this node.
    DetectorResult& entry = outputEntry(name, TARGET_TYPE_QRCODE, detection.mFrameId);
    entry.homography = detection.mHomography;
    entry.rmse = detection.mRmse;
    entry.pose = toMetres(detection.mPose, printedWidth(name));
    entry.status = detection.mDetected ? kStatusFound : kStatusNotFound;
  }
}

void DetectorNode::processCADTarget(const TrackerNodeData& tracked) {
  if (!mCADDetector) return;
  std::map<std::string, ZEBVision::SE3<double>> trackedPoses;
  const std::set<std::string> names = findDetectableCADTargets(tracked, trackedPoses);
  if (names.empty()) return;
  // The template detector reads rows back to back.
  const ZEBVision::GrayImage packed = mCameraNodeData.grayImage.clone();
  DetectionHypothesisTable hypotheses = mCADDetector->detect(packed, names);
  mOutput.id = mFrameId;
  for (const auto& target : mFrameState->targetManager->cadTargets) {
    const std::string& name = target.first;
    // The hypotheses are keyed with a leading colon, so target "box" is looked up as ":box". A
    // missing key leaves the target without an entry, whereas a key with an empty list gives an
    // entry marked not found.
    const auto found = hypotheses.find(":" + name);
    if (found == hypotheses.end()) continue;
    std::vector<ZEBVision::DetectionHypothesis<float>>& list = found->second;
    DetectorResult& entry = outputEntry(name, TARGET_TYPE_CAD, mFrameId);
    if (list.empty()) {
      entry.status = kStatusNotFound;
      continue;
    }
    // Highest score first, which both the pose and the candidate list below rely on: scores 0.6,
    // 0.9 and 0.7 become 0.9, 0.7 and 0.6, and the pose comes from 0.9. Hypotheses with equal
    // scores may end up in either order.
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.score > b.score; });
    entry.status = kStatusFound;
    entry.pose = composedPose(list.front());
    // Several kept hypotheses of one target may add up to more than a
    // tracker's restart starts from: the best of them are handed over.
    entry.candidates.resize(std::min(list.size(), kMaxCADCandidates));
    // Candidate 0 has the same pose as the entry itself, so a reader of the candidates need not
    // add the entry's pose to them.
    for (std::size_t i = 0; i < entry.candidates.size(); ++i) {
      entry.candidates[i].pose = composedPose(list[i]);
      entry.candidates[i].score = static_cast<double>(list[i].score);
      entry.candidates[i].box = list[i].box;
    }
  }
}

}  // namespace ZEBSDK
