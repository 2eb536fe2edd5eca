/*
 * Takes camera frames in, has the nodes work on them and hands out one result table per frame.
 * pushFrame files the frame under a new id in the shared frame state, run visits the nodes in
 * execution order and merges what they left there, and getTrackingResults looks the table up by
 * the current id. Map questions go to the active SLAM framework and target questions to the target
 * manager; without one they get an empty, zero, false or null answer. The camera must be in the
 * frame state before initialize.
 */
#include "ZEBSDK/ObjectTracker/Framework/ObjectTrackerFramework.h"

#include <exception>

#include "ZEBSDK/ObjectTracker/Framework/FrameworkHolder.h"
#include "ZEBSDK/ObjectTracker/Node/CameraNode.h"
#include "ZEBSDK/ObjectTracker/Node/DetectorNode.h"
#include "ZEBSDK/ObjectTracker/Node/SLAMNode.h"
#include "ZEBSDK/ObjectTracker/Node/TrackerNode.h"
#include "ZEBSDK/SLAM/Framework/SLAMFramework.h"
#include "config/FrameworkConfiguration.h"
#include "config/Logger.h"
#include "config/Profiler.h"
#include "targets/TargetFileNames.h"

namespace ZEBSDK {

// Members are built in the order the class declares them, so mFrameState must stay declared before
// mAssembly, which is given a reference to its content.
ObjectTrackerFramework::ObjectTrackerFramework(FrameworkConfiguration* configuration)
    : mFrameState(std::make_shared<TargetFrameState>()),
      mConfiguration(configuration),
      mAssembly(configuration, *mFrameState, *this, *this) {
  // Starts one below the first id: pushFrame adds 1 before use, so -1 becomes 0. It changes only
  // the value, so the tag set here stays on every frame id.
  mFrameState->currentFrameId.store(TaggedId{-1, TaggedId::kFrameTag});
}

// The order matters: nodes stop before their sink files are written, and teardown comes last
// because the files and the relocator's report still need the parts it removes.
ObjectTrackerFramework::~ObjectTrackerFramework() {
  stopNodes();
  mAssembly.writeSinkFiles();
  printRelocatorStatistics();
  frameworkHolder().release(this);
  teardown();
}

// Runs before each build, after a failed one and at destruction, so it has to cope with a graph
// that is empty or half built.
void ObjectTrackerFramework::teardown() {
  mResults.dropSmoothers();
  mAssembly.teardown();
}

std::unique_ptr<CameraNode> ObjectTrackerFramework::createCameraNode() {
  return std::make_unique<CameraNode>("CameraNode", false, mConfiguration);
}

// The only one of the four factories that leaves the second argument to the caller; the others
// pass false.
std::unique_ptr<DetectorNode> ObjectTrackerFramework::createDetectorNode(bool runOnBackground) {
  return std::make_unique<DetectorNode>("DetectorNode", runOnBackground, mConfiguration);
}

std::unique_ptr<TrackerNode> ObjectTrackerFramework::createTrackerNode() {
  return std::make_unique<TrackerNode>("TrackerNode", false, mConfiguration);
}

std::unique_ptr<SLAMNode> ObjectTrackerFramework::createSLAMNode() {
  return std::make_unique<SLAMNode>("SLAMNode", false, mConfiguration);
}

bool ObjectTrackerFramework::initialize() {
  ZEB_PROFILE_THREAD("Main");
  ZEB_PROFILE_BLOCK("initialize");
  // A second set-up replaces the graph; nothing of the previous one may
  // outlive it or serve the new one.
  mInitialized = false;
  teardown();
  // The flag speaks of the graph about to be built, not of the one just taken down.
  mNodesStopped = false;
  mFailureReason.clear();

  bool ok = false;
  try {
    ok = setupSteps();
    // A step that returns false leaves its reason in the assembly. A throw skips this line, so the
    // handler below takes the text from the exception.
    if (!ok) mFailureReason = mAssembly.failure();
  } catch (const std::exception& e) {
    ZEBVision::log(5, "Framework set-up failed: {}", e.what());
    mFailureReason = e.what();
  } catch (...) {
    // There is no text to keep here, so mFailureReason stays empty as cleared above.
    ZEBVision::log(5, "Framework set-up failed: unknown exception");
  }
  if (!ok) {
    teardown();
    return false;
  }
  mInitialized = true;
  return true;
}

bool ObjectTrackerFramework::setupSteps() {
  // The null test must come first, as the second half dereferences the camera. A horizontal focal
  // length of exactly 0 counts as no camera.
  if (!mFrameState->camera || mFrameState->camera->focal.x() == 0.0) return false;
  // Targets come before everything else: setupPoseSmoothers dereferences the target manager
  // without a check.
  if (!loadTargets()) return false;
  if (!setupCameraNode()) return false;
  if (!setupDetectorNode()) return false;
  if (!setupTrackerNode()) return false;
  // Outside map mode the set-up is not called at all, and its absence is no failure.
  if (mAssembly.mapModeEnabled() && !setupSLAMNode()) return false;
  setupRelocator();
  setupPoseSmoothers();
  return mAssembly.linkGraph();
}

void ObjectTrackerFramework::setupPoseSmoothers() {
  mResults.setupSmoothers(*mConfiguration, *mFrameState->targetManager);
  mResults.setCADTracking(mConfiguration->trackerCADTargetEnabled.current);
}

// Load, add and store are separate steps, so only one thread may push. The id is also written into
// the caller's frame, before the store, so that the kept frame carries it. The first call turns -1
// into 0 and returns 0.
std::int64_t ObjectTrackerFramework::pushFrame(FrameData& frame) {
  TaggedId id = mFrameState->currentFrameId.load();
  ++id.value;
  mFrameState->currentFrameId.store(id);
  id = mFrameState->currentFrameId.load();
  frame.id = id;
  mFrameState->frames.store(id, frame);
  return id.value;
}

void ObjectTrackerFramework::run() {
  ZEB_PROFILE_BLOCK("run");
  for (BaseNode* node : mExecutionOrder) visit(*node);
  collectResults();
  // Comes after the results are collected, so a change of mode first shows in the next frame's
  // walk.
  mAssembly.switchModes();
}

TargetResultTable ObjectTrackerFramework::getTrackingResults() {
  return mResults.results(mFrameState->currentFrameId.load());
}

// The destructor calls this again after an explicit stop, so stopping twice must do no harm.
void ObjectTrackerFramework::stopNodes() {
  mAssembly.stopNodes();
  mNodesStopped = true;
  mState = 3;
}

bool ObjectTrackerFramework::toggleRecording() { return mAssembly.toggleRecording(); }

bool ObjectTrackerFramework::isRecording() const { return mAssembly.isRecording(); }

bool ObjectTrackerFramework::startRecording(const RecorderSettings& settings) {
  return mAssembly.startRecording(settings);
}

RecordingOutcome ObjectTrackerFramework::lastRecordingOutcome() const {
  return mAssembly.lastRecordingOutcome();
}

std::int64_t ObjectTrackerFramework::queryMapVersion(const std::string& name) {
  SLAM::SLAMFramework* slam = mAssembly.activeSLAMFramework();
  return slam != nullptr ? slam->mapVersion(name) : 0;
}

std::vector<MapPointElement> ObjectTrackerFramework::getMapPoints(const std::string& name,
                                                                  std::int64_t step) {
  ZEB_PROFILE_BLOCK("getMapPoints");
  SLAM::SLAMFramework* slam = mAssembly.activeSLAMFramework();
  return slam != nullptr ? slam->mapPoints(name, step) : std::vector<MapPointElement>{};
}

MapSaveOutcome ObjectTrackerFramework::runMapTargetCreator() {
  ZEB_PROFILE_BLOCK("runMapTargetCreator");
  const std::string& targetName = mConfiguration->configMapTargetRecorderTargetName.current;
  const std::string& outputPath = mConfiguration->configMapTargetRecorderOutputPath.current;
  SLAM::SLAMFramework* slam = mAssembly.activeSLAMFramework();
  // Either is enough: the recorder switched on in the configuration, or the assembly's maps being
  // ready.
  const bool recording =
      mConfiguration->configMapTargetRecorderEnabled.current || mAssembly.mapReady();
  if (slam == nullptr || !recording) {
    MapSaveOutcome noMap;
    // The folder is filled in even though nothing is saved, so the caller can still name the
    // place.
    noMap.folder = targetFolder(outputPath, targetName);
    return noMap;
  }
  return slam->saveMap(mAssembly.activeMapName(), targetName, outputPath);
}

void ObjectTrackerFramework::setCameraModel(const std::shared_ptr<CameraModel>& camera) {
  mFrameState->camera = camera;
}

TargetManager::InformationMap ObjectTrackerFramework::targetInformation() const {
  const TargetManager* manager = mFrameState->targetManager.get();
  return manager != nullptr ? manager->collectTargetInformation() : TargetManager::InformationMap{};
}

bool ObjectTrackerFramework::applyTargetInformation(
    const TargetManager::InformationMap& information) {
  TargetManager* manager = mFrameState->targetManager.get();
  return manager != nullptr && manager->applyTargetInformation(information);
}

std::shared_ptr<const ZEBVision::MeshModel> ObjectTrackerFramework::singleCADMesh() const {
  const TargetManager* manager = mFrameState->targetManager.get();
  return manager != nullptr ? manager->singleCADMesh() : nullptr;
}

}  // namespace ZEBSDK
