#include "ZEBSDK/ObjectTracker/Framework/ObjectTrackerFramework.h"

#include <exception>
#include <utility>

#include "ZEBSDK/ObjectTracker/Detector/Relocator/Relocator.h"
#include "ZEBSDK/ObjectTracker/Framework/FrameworkHolder.h"
#include "ZEBSDK/SLAM/Framework/MapTargetSaving.h"
#include "ZEBSDK/ObjectTracker/Framework/SinkNodes.h"
#include "ZEBSDK/ObjectTracker/Node/CameraNode.h"
#include "ZEBSDK/ObjectTracker/Node/DetectorNode.h"
#include "ZEBSDK/ObjectTracker/Node/SLAMNode.h"
#include "ZEBSDK/ObjectTracker/Node/TrackerNode.h"
#include "ZEBSDK/SLAM/Framework/SLAMFramework.h"
#include "config/FrameworkConfiguration.h"
#include "config/Logger.h"
#include "config/Profiler.h"
#include "targets/TargetFileNames.h"
#include "targets/TargetManager.h"

namespace ZEBSDK {
namespace {

constexpr std::size_t kHistoryCapacity = 5;

// Installs `node` in `slot`; the node it replaces is stopped (its thread
// joined when it is deleted) only after the new one is stored.
template <typename Node>
void install(std::unique_ptr<Node>& slot, std::unique_ptr<Node> node) {
  std::unique_ptr<Node> old = std::exchange(slot, std::move(node));
  if (old) old->stop();
}

template <typename Result>
void fillResult(TargetResult& entry, const std::string& name, const Result& result,
                const TaggedId& frameId) {
  entry.targetName = name;
  entry.targetType = result.targetType;
  entry.frameId = frameId;
  entry.status = result.status;
  entry.pose = result.pose;
  entry.points = result.points;
}

}  // namespace

ObjectTrackerFramework::ObjectTrackerFramework(FrameworkConfiguration* configuration)
    : mFrameState(std::make_shared<TargetFrameState>()), mConfiguration(configuration) {
  mFrameState->currentFrameId.store(TaggedId{-1, TaggedId::kFrameTag});
}

ObjectTrackerFramework::~ObjectTrackerFramework() {
  stopNodes();
  // A sink exists only when its key was on at set-up, so the configuration
  // need not be read here (it may be reset by then).
  if (mPoseSink) mPoseSink->writeCsv();
  if (mDetectorSink) mDetectorSink->writeCsv();
  printRelocatorStatistics();
  frameworkHolder().release(this);
  teardown();
}

bool ObjectTrackerFramework::mapModeEnabled() const {
  return mConfiguration->configMapTargetRecorderEnabled.current ||
         mConfiguration->configMapTargetTrackerEnabled.current;
}

void ObjectTrackerFramework::teardown() {
  // A SLAM node set up (even half-way) has put a SLAM framework with its
  // options into the slot; it goes with the graph so that the next set-up
  // starts afresh.
  const bool hadSLAMNode = mSLAMNode != nullptr;
  mPoseSmoothers.reset();
  mRelocator.reset();
  releaseNodes();
  if (hadSLAMNode) slamFrameworkInstance(SLAMNodeParameters{}, true);
}

void ObjectTrackerFramework::releaseNodes() {
  for (BaseNode* node : std::initializer_list<BaseNode*>{
           mSLAMNode.get(), mTrackerNode.get(), mDetectorSink.get(), mPoseSink.get(),
           mDetectorNode.get(), mCameraNode.get()})
    if (node != nullptr && node->runsOnBackground()) node->stop();
  mExecutionOrder.clear();
  mNodes.clear();
  mLinks.clear();
  mRoot = nullptr;
  mSLAMNode.reset();
  mTrackerNode.reset();
  mDetectorSink.reset();
  mPoseSink.reset();
  mDetectorNode.reset();
  mCameraNode.reset();
}

std::unique_ptr<CameraNode> ObjectTrackerFramework::createCameraNode() {
  return std::make_unique<CameraNode>("CameraNode", false, mConfiguration);
}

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
  mNodesStopped = false;

  bool ok = false;
  try {
    ok = setupSteps();
  } catch (const std::exception& e) {
    ZEBVision::log(5, "Framework set-up failed: {}", e.what());
  } catch (...) {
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
  if (!mFrameState->camera || mFrameState->camera->focal.x() == 0.0) return false;
  if (!loadTargets()) return false;
  if (!setupCameraNode()) return false;
  if (!setupDetectorNode()) return false;
  if (!setupTrackerNode()) return false;
  if (mapModeEnabled() && !setupSLAMNode()) return false;
  setupRelocator();
  setupPoseSmoothers();

  addNode(mCameraNode.get());
  addNode(mTrackerNode.get());
  linkNodes(mCameraNode.get(), mDetectorNode.get());
  if (mConfiguration->detectThreadedMode.current)
    linkNodes(mCameraNode.get(), mTrackerNode.get());
  else
    linkNodes(mDetectorNode.get(), mTrackerNode.get());
  if (mapModeEnabled()) {
    addNode(mSLAMNode.get());
    linkNodes(mTrackerNode.get(), mSLAMNode.get());
  }
  if (mConfiguration->trackerSinkNodeEnabled.current)
    linkNodes(mTrackerNode.get(), mPoseSink.get());
  if (mConfiguration->detectSinkNodeEnabled.current)
    linkNodes(mDetectorNode.get(), mDetectorSink.get());
  mRoot = mCameraNode.get();
  mExecutionOrder = buildExecutionOrder();
  return !mExecutionOrder.empty();
}

bool ObjectTrackerFramework::loadTargets() {
  auto manager = std::make_shared<TargetManager>(mConfiguration);
  mFrameState->targetManager = manager;
  const std::vector<std::string>& names = mConfiguration->configTargetNames.current;
  const std::filesystem::path dataPath = mConfiguration->configTargetPath.current;
  std::vector<bool> loaded(names.size(), false);
  struct Pass {
    bool enabled;
    TargetType kind;
    bool (TargetManager::*load)(const std::string&, const std::filesystem::path&);
  };
  const Pass passes[] = {
      {mConfiguration->detectImageTargetEnabled.current, TARGET_TYPE_IMAGE,
       &TargetManager::loadImageTarget},
      {mConfiguration->detectQRCodeEnabled.current, TARGET_TYPE_QRCODE,
       &TargetManager::loadQRCodeTarget},
      {mConfiguration->detectCADTargetEnabled.current, TARGET_TYPE_CAD,
       &TargetManager::loadCADTarget},
      {mConfiguration->configMapTargetTrackerEnabled.current, TARGET_TYPE_MAP,
       &TargetManager::loadMapTarget},
  };
  for (const Pass& pass : passes) {
    if (!pass.enabled) continue;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (loaded[i] || getTargetType(dataPath, names[i]) != pass.kind) continue;
      loaded[i] = ((*manager).*pass.load)(names[i], dataPath);
      if (!loaded[i]) ZEBVision::logMessage(5, manager->lastMessage());
    }
  }
  bool all = true;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (loaded[i]) {
      ZEBVision::log(3, "[Target Manager] : {} target loaded at {}.", names[i], dataPath);
    } else {
      ZEBVision::log(5, "Failed to load target {} at {}", names[i], dataPath);
      all = false;
    }
  }
  return all;
}

bool ObjectTrackerFramework::setupCameraNode() {
  install(mCameraNode, createCameraNode());
  mCameraNode->setFrameState(mFrameState.get());
  const std::string& mode = mConfiguration->configSequencePlayMode.current;
  if (mode == "ImageSeq") {
    const std::string& resolution = mConfiguration->configSequenceImageResolution.current;
    if (resolution == "VGA")
      mCameraNode->setImageSourceType(1, 0);
    else if (resolution == "P360")
      mCameraNode->setImageSourceType(1, 4);
    else
      return false;
  } else {
    mCameraNode->setImageSourceType(0, 4);
  }
  if (mConfiguration->recorderEnabled.current && mConfiguration->recorderStartFromBegin.current)
    mCameraNode->startRecording();
  return mCameraNode->initialize();
}

bool ObjectTrackerFramework::setupDetectorNode() {
  install(mDetectorNode, createDetectorNode(mConfiguration->detectThreadedMode.current));
  mDetectorNode->setFrameState(mFrameState.get());
  if (!mDetectorNode->initalize()) {
    if (!mDetectorNode->lastMessage().empty()) ZEBVision::logMessage(5, mDetectorNode->lastMessage());
    return false;
  }
  addNode(mDetectorNode.get());
  if (mConfiguration->detectSinkNodeEnabled.current) {
    install(mDetectorSink,
            std::make_unique<DetectorSinkNode>("DetectorSinkNode", false, mConfiguration));
    mDetectorSink->setFrameState(mFrameState.get());
    mDetectorSink->setOutputPath(mConfiguration->configDebugOutputPath.current +
                                 "detector_sink_data.csv");
    addNode(mDetectorSink.get());
  }
  return true;
}

bool ObjectTrackerFramework::setupTrackerNode() {
  install(mTrackerNode, createTrackerNode());
  mTrackerNode->setFrameState(mFrameState.get());
  if (!mTrackerNode->initialize()) {
    if (!mTrackerNode->lastMessage().empty()) ZEBVision::logMessage(5, mTrackerNode->lastMessage());
    return false;
  }
  if (mConfiguration->trackerSinkNodeEnabled.current) {
    install(mPoseSink, std::make_unique<PoseSinkNode>("PoseSinkNode", false, mConfiguration));
    mPoseSink->setFrameState(mFrameState.get());
    mPoseSink->setOutputFileName(mConfiguration->configDebugOutputPath.current +
                                 "pose_sink_data.csv");
    addNode(mPoseSink.get());
  }
  if (!mConfiguration->trackerImageTargetEnabled.current &&
      !mConfiguration->trackerQRCodeTargetEnabled.current &&
      !mConfiguration->trackerCADTargetEnabled.current)
    mTrackerNode->setActive(false);
  return true;
}

bool ObjectTrackerFramework::setupSLAMNode() {
  install(mSLAMNode, createSLAMNode());
  mSLAMNode->setFrameState(mFrameState.get());
  const bool follow = !mConfiguration->configMapTargetRecorderEnabled.current;
  return mSLAMNode->initializeSLAMNode(follow);
}

void ObjectTrackerFramework::setupRelocator() {
  // Read now: the configuration may be gone when the framework is.
  mLogRelocatorStatistics = mConfiguration->detectRelocatorLogStats.current;
  if (!mConfiguration->detectRelocatorEnabled.current) return;
  mRelocator = std::make_shared<Relocator>();
  mRelocator->initialize(mFrameState->targetManager->imageTrackableData, mFrameState->camera, 0.5);
  mTrackerNode->setRelocator(mRelocator);
  mDetectorNode->setRelocator(mRelocator);
}

void ObjectTrackerFramework::printRelocatorStatistics() {
  // Composed for the SDK log, which writes nothing.
  if (mRelocator && mLogRelocatorStatistics) mRelocatorStatistics = mRelocator->statisticsReport();
}

void ObjectTrackerFramework::setupPoseSmoothers() {
  const FrameworkConfiguration& c = *mConfiguration;
  if (!c.trackerPoseSmootherEnabled.current) return;
  const SmootherParameters parameters = smootherParameters(c);

  auto table = std::make_unique<PoseSmootherTable>();
  auto add = [&](const std::string& name) {
    // An unknown method name gives no filter: those targets are not smoothed.
    auto filter = makeSmoothingMethod(c.trackerPoseSmootherMethod.current);
    if (!filter) return;
    filter->setParameters(parameters);
    (*table)[name] = std::move(filter);
  };
  const TargetManager& manager = *mFrameState->targetManager;
  for (const auto& entry : manager.imageTrackableData) add(entry.first);
  for (const auto& entry : manager.qrCodeTrackableData) add(entry.first);
  for (const auto& entry : manager.cadTrackableData) add(entry.first);
  mPoseSmoothers = std::move(table);
}

std::int64_t ObjectTrackerFramework::pushFrame(FrameData& frame) {
  TaggedId id = mFrameState->currentFrameId.load();
  ++id.value;
  mFrameState->currentFrameId.store(id);
  id = mFrameState->currentFrameId.load();
  frame.id = id;
  storeFrameRecord(mFrameState->frames, mFrameState->framesMutex, id, frame);
  return id.value;
}

void ObjectTrackerFramework::run() {
  ZEB_PROFILE_BLOCK("run");
  for (BaseNode* node : mExecutionOrder) visit(*node);
  collectResults();
  if (mapModeEnabled() && mSLAMNode && mSLAMNode->isMapReady()) {
    if (mTrackerNode) mTrackerNode->setActive(false);
    if (mDetectorNode) mDetectorNode->setActive(false);
  }
}

void ObjectTrackerFramework::collectResults() {
  const TaggedId id = mFrameState->currentFrameId.load();
  TargetResultTable table;

  DetectorNodeData detected;
  if (copyFrameRecord(mFrameState->detectorData, mFrameState->detectorDataMutex, id, detected))
    for (const auto& [name, result] : detected.results)
      fillResult(table[name], name, result, id);

  TrackerNodeData tracked;
  if (copyFrameRecord(mFrameState->trackerData, mFrameState->trackerDataMutex, id, tracked)) {
    if (mPoseSmoothers) {
      for (auto& [name, result] : tracked.results) {
        const auto filter = mPoseSmoothers->find(name);
        if (filter == mPoseSmoothers->end() || !filter->second) continue;
        if (result.status == 0) {
          if (filter->second->resetDue()) filter->second->reset();
        } else {
          result.pose = filter->second->smooth(result.pose);
        }
      }
    }
    for (const auto& [name, result] : tracked.results) {
      // A detection of this frame stands unless the tracker ran on it: a
      // tracker that never saw it has nothing to say about it.
      const auto found = table.find(name);
      if (!result.attempted && result.status == kStatusNotFound && found != table.end() &&
          found->second.status == kStatusFound)
        continue;
      fillResult(table[name], name, result, id);
    }
  }

  const TaggedId historyId = mFrameState->currentFrameId.load();
  std::lock_guard<std::mutex> lock(mResultHistoryMutex);
  if (mResultHistory.find(historyId) != mResultHistory.end()) return;
  if (mResultHistory.size() >= kHistoryCapacity) mResultHistory.erase(mResultHistory.begin());
  mResultHistory.emplace(historyId, std::move(table));
}

TargetResultTable ObjectTrackerFramework::getTrackingResults() {
  const TaggedId id = mFrameState->currentFrameId.load();
  std::lock_guard<std::mutex> lock(mResultHistoryMutex);
  auto found = mResultHistory.find(id);
  if (found == mResultHistory.end()) found = mResultHistory.find(TaggedId{id.value - 1, id.tag});
  if (found == mResultHistory.end()) return {};
  return found->second;
}

void ObjectTrackerFramework::stopNodes() {
  if (mSLAMNode) {
    if (SLAM::SLAMFramework* slam = slamFrameworkSlot().framework.get()) slam->stop();
  }
  for (BaseNode* node : std::initializer_list<BaseNode*>{
           mCameraNode.get(), mDetectorNode.get(), mTrackerNode.get(), mSLAMNode.get(),
           mDetectorSink.get(), mPoseSink.get()})
    if (node != nullptr && node->runsOnBackground()) node->stop();
  mNodesStopped = true;
  mState = 3;
}

bool ObjectTrackerFramework::toggleRecording() {
  if (!mCameraNode) return false;
  if (!mCameraNode->isRecording()) return mCameraNode->startRecording();
  mCameraNode->stopRecording();
  return true;
}

SLAM::SLAMFramework* ObjectTrackerFramework::activeSLAMFramework() const {
  if (!mSLAMNode || mSLAMNode->activeMapName().empty()) return nullptr;
  return slamFrameworkInstance(mSLAMNode->parameters(), false);
}

std::int64_t ObjectTrackerFramework::queryMapVersion(const std::string& name) {
  SLAM::SLAMFramework* slam = activeSLAMFramework();
  return slam != nullptr ? slam->mapVersion(name) : 0;
}

std::vector<MapPointElement> ObjectTrackerFramework::getMapPoints(const std::string& name,
                                                                  std::int64_t step) {
  ZEB_PROFILE_BLOCK("getMapPoints");
  SLAM::SLAMFramework* slam = activeSLAMFramework();
  return slam != nullptr ? slam->mapPoints(name, step) : std::vector<MapPointElement>{};
}

MapSaveOutcome ObjectTrackerFramework::runMapTargetCreator() {
  ZEB_PROFILE_BLOCK("runMapTargetCreator");
  const std::string& targetName = mConfiguration->configMapTargetRecorderTargetName.current;
  const std::string& outputPath = mConfiguration->configMapTargetRecorderOutputPath.current;
  SLAM::SLAMFramework* slam = activeSLAMFramework();
  const bool recording = mConfiguration->configMapTargetRecorderEnabled.current ||
                         (mSLAMNode && mSLAMNode->isMapReady());
  if (slam == nullptr || !recording) {
    MapSaveOutcome noMap;
    noMap.folder = targetFolder(outputPath, targetName);
    return noMap;
  }
  return slam->saveMap(mSLAMNode->activeMapName(), targetName, outputPath);
}

}  // namespace ZEBSDK
