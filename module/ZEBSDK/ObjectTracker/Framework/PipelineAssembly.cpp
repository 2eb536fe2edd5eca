/*
 * Turns the configuration into a linked tracking graph and takes it apart again. Targets go into a
 * manager held by the shared frame state, then each node set-up step takes its node from the
 * factory, hands it that frame state and initializes it. linkGraph() comes last because it links
 * nodes the earlier steps made. The nodes are owned here while the graph gets raw pointers, so
 * release empties the graph before the nodes are deleted. Steps that can fail return false, and
 * mFailure keeps the first reason given.
 */
#include "ZEBSDK/ObjectTracker/Framework/PipelineAssembly.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "ZEBSDK/ObjectTracker/Detector/Relocator/Relocator.h"
#include "ZEBSDK/ObjectTracker/Framework/SinkNodes.h"
#include "ZEBSDK/ObjectTracker/Node/CameraNode.h"
#include "ZEBSDK/ObjectTracker/Node/DetectorNode.h"
#include "ZEBSDK/ObjectTracker/Node/SLAMNode.h"
#include "ZEBSDK/ObjectTracker/Node/TrackerNode.h"
#include "ZEBSDK/SLAM/Framework/SLAMFramework.h"
#include "config/FrameworkConfiguration.h"
#include "config/Logger.h"
#include "targets/TargetFileNames.h"
#include "targets/TargetManager.h"

namespace ZEBSDK {
namespace {

// Installs `node` in `slot`; the node it replaces is stopped (its thread
// joined when it is deleted) only after the new one is stored.
template <typename Node>
void install(std::unique_ptr<Node>& slot, std::unique_ptr<Node> node) {
  std::unique_ptr<Node> old = std::exchange(slot, std::move(node));
  if (old) old->stop();
}

// Logs a node's set-up failure reason, when it gave one, and keeps it.
template <typename Node>
bool initialized(Node& node, bool ok, std::string& failure) {
  // A node that fails without a message still fails its step but leaves `failure` as it was.
  if (!ok && !node.lastMessage().empty()) {
    ZEBVision::logMessage(5, node.lastMessage());
    if (failure.empty()) failure = node.lastMessage();
  }
  return ok;
}

// A focal length this far from the templates' misplaces every detection.
constexpr double kFocalTolerance = 0.05;

}  // namespace

PipelineAssembly::PipelineAssembly(FrameworkConfiguration* configuration,
                                   TargetFrameState& frameState, PipelineNodeFactory& factory,
                                   Framework& graph)
    : mConfiguration(configuration), mFrameState(frameState), mFactory(factory), mGraph(graph) {}

PipelineAssembly::~PipelineAssembly() { teardown(); }

// Either key is enough. linkGraph() adds the SLAM node on this answer, so setupSLAMNode() must
// have run whenever it is true.
bool PipelineAssembly::mapModeEnabled() const {
  return mConfiguration->configMapTargetRecorderEnabled.current ||
         mConfiguration->configMapTargetTrackerEnabled.current;
}

// Makes one pass per target kind over the names, so image targets load before QR code, CAD and map
// targets whatever order the names have. One bad target does not stop the others, and an empty
// name list returns true.
bool PipelineAssembly::loadTargets() {
  mFailure.clear();
  mWarnings.clear();
  auto manager = std::make_shared<TargetManager>(mConfiguration);
  mFrameState.targetManager = manager;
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
      // A target whose kind is disabled never matches an enabled pass: a listed CAD target with
      // CAD detection off stays unloaded, so the function returns false with no reason added to
      // mFailure.
      if (loaded[i] || getTargetType(dataPath, names[i]) != pass.kind) continue;
      loaded[i] = ((*manager).*pass.load)(names[i], dataPath);
      if (!loaded[i]) {
        ZEBVision::logMessage(5, manager->lastMessage());
        if (mFailure.empty()) mFailure = manager->lastMessage();
      }
    }
  }
  // Assigned, not appended, so this has to come before the focal length check adds its own
  // warnings.
  mWarnings = manager->warnings();
  // Templates trained for another camera still load: the user may track
  // at another resolution on purpose, but must hear that poses will be off.
  if (const CameraModel* camera = mFrameState.camera.get())
    for (const auto& [name, target] : manager->cadTargets) {
      const Eigen::Vector2d trained = target->mTrainingFocal.cast<double>();
      const Eigen::Vector2d calibrated = camera->focal;
      // The larger axis difference is held against 5 percent of the larger calibrated focal
      // length. For a calibration of 600 x 580 the limit is 30: templates trained at 620 x 600
      // pass (20), those at 640 x 580 warn (40).
      if ((trained.array() - calibrated.array()).abs().maxCoeff() >
          kFocalTolerance * calibrated.maxCoeff())
        mWarnings.push_back(
            {TargetWarning::Kind::TrainingCamera,
             fmt::format("CAD target \"{}\": its templates ({}) were trained for a focal length of "
                         "{} x {}, the calibration has {} x {}; its poses will be off. Train it "
                         "for this camera",
                         name, (targetFolder(dataPath, name) / CAD_TEMPLATE_FILE).string(),
                         trained.x(), trained.y(), calibrated.x(), calibrated.y())});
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

// In "ImageSeq" mode a resolution other than "VGA" or "P360" returns false, with the new node
// installed but not initialized and no reason in mFailure.
bool PipelineAssembly::setupCameraNode() {
  install(mCameraNode, mFactory.createCameraNode());
  mCameraNode->setFrameState(&mFrameState);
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

bool PipelineAssembly::setupDetectorNode() {
  install(mDetectorNode, mFactory.createDetectorNode(mConfiguration->detectThreadedMode.current));
  mDetectorNode->setFrameState(&mFrameState);
  // Leaving before addNode() keeps a node that failed to initialize out of the graph; the slot
  // still owns it until teardown or the next set-up.
  if (!initialized(*mDetectorNode, mDetectorNode->initalize(), mFailure)) return false;
  mGraph.addNode(mDetectorNode.get());
  if (mConfiguration->detectSinkNodeEnabled.current) {
    install(mDetectorSink,
            std::make_unique<DetectorSinkNode>("DetectorSinkNode", false, mConfiguration));
    mDetectorSink->setFrameState(&mFrameState);
    mDetectorSink->setOutputPath(mConfiguration->configDebugOutputPath.current +
                                 "detector_sink_data.csv");
    mGraph.addNode(mDetectorSink.get());
  }
  return true;
}

bool PipelineAssembly::setupTrackerNode() {
  install(mTrackerNode, mFactory.createTrackerNode());
  mTrackerNode->setFrameState(&mFrameState);
  if (!initialized(*mTrackerNode, mTrackerNode->initialize(), mFailure)) return false;
  if (mConfiguration->trackerSinkNodeEnabled.current) {
    install(mPoseSink, std::make_unique<PoseSinkNode>("PoseSinkNode", false, mConfiguration));
    mPoseSink->setFrameState(&mFrameState);
    mPoseSink->setOutputFileName(mConfiguration->configDebugOutputPath.current +
                                 "pose_sink_data.csv");
    mGraph.addNode(mPoseSink.get());
  }
  // With none of the three kinds enabled the node stays in the graph, since linkGraph() hangs
  // other nodes on it, but it is set inactive.
  if (!mConfiguration->trackerImageTargetEnabled.current &&
      !mConfiguration->trackerQRCodeTargetEnabled.current &&
      !mConfiguration->trackerCADTargetEnabled.current)
    mTrackerNode->setActive(false);
  return true;
}

bool PipelineAssembly::setupSLAMNode() {
  install(mSLAMNode, mFactory.createSLAMNode());
  mSLAMNode->setFrameState(&mFrameState);
  // Recording wins when both map keys are on: follow is then false.
  const bool follow = !mConfiguration->configMapTargetRecorderEnabled.current;
  return initialized(*mSLAMNode, mSLAMNode->initializeSLAMNode(follow), mFailure);
}

// When its key is on, this needs the target manager from loadTargets() and both the tracker and
// detector nodes, so it runs after their steps.
void PipelineAssembly::setupRelocator() {
  // Read now: the configuration may be gone when the framework is.
  mLogRelocatorStatistics = mConfiguration->detectRelocatorLogStats.current;
  if (!mConfiguration->detectRelocatorEnabled.current) return;
  mRelocator = std::make_shared<Relocator>();
  mRelocator->initialize(mFrameState.targetManager->imageTrackableData, mFrameState.camera, 0.5);
  mTrackerNode->setRelocator(mRelocator);
  mDetectorNode->setRelocator(mRelocator);
}

// The detector and the sinks joined the graph in their own set-up steps; the camera, tracker and
// SLAM nodes join here. The sink keys must still have their set-up values, or a link would get a
// null sink.
bool PipelineAssembly::linkGraph() {
  mGraph.addNode(mCameraNode.get());
  mGraph.addNode(mTrackerNode.get());
  mGraph.linkNodes(mCameraNode.get(), mDetectorNode.get());
  // In threaded mode the tracker hangs directly on the camera, beside the background detector.
  // Otherwise the links form a chain from camera to detector to tracker.
  if (mConfiguration->detectThreadedMode.current)
    mGraph.linkNodes(mCameraNode.get(), mTrackerNode.get());
  else
    mGraph.linkNodes(mDetectorNode.get(), mTrackerNode.get());
  if (mapModeEnabled()) {
    mGraph.addNode(mSLAMNode.get());
    mGraph.linkNodes(mTrackerNode.get(), mSLAMNode.get());
  }
  if (mConfiguration->trackerSinkNodeEnabled.current)
    mGraph.linkNodes(mTrackerNode.get(), mPoseSink.get());
  if (mConfiguration->detectSinkNodeEnabled.current)
    mGraph.linkNodes(mDetectorNode.get(), mDetectorSink.get());
  mGraph.setRoot(mCameraNode.get());
  mGraph.setExecutionOrder(mGraph.buildExecutionOrder());
  return !mGraph.executionOrder().empty();
}

// Does nothing until the map is ready, then sets both nodes inactive on each call. Nothing in this
// class turns them back on; a new set-up installs new nodes.
void PipelineAssembly::switchModes() {
  if (!mapModeEnabled() || !mapReady()) return;
  if (mTrackerNode) mTrackerNode->setActive(false);
  if (mDetectorNode) mDetectorNode->setActive(false);
}

void PipelineAssembly::stopNodes() {
  if (mSLAMNode) {
    if (SLAM::SLAMFramework* slam = slamFrameworkSlot().framework.get()) slam->stop();
  }
  // Nodes without a thread of their own are skipped. Stopped nodes are kept, so the sink files can
  // still be written before teardown() deletes them.
  for (BaseNode* node :
       std::initializer_list<BaseNode*>{mCameraNode.get(), mDetectorNode.get(), mTrackerNode.get(),
                                        mSLAMNode.get(), mDetectorSink.get(), mPoseSink.get()})
    if (node != nullptr && node->runsOnBackground()) node->stop();
}

void PipelineAssembly::writeSinkFiles() {
  // A sink exists only when its key was on at set-up, so the configuration
  // need not be read here (it may be reset by then).
  if (mPoseSink) mPoseSink->writeCsv();
  if (mDetectorSink) mDetectorSink->writeCsv();
}

void PipelineAssembly::composeRelocatorStatistics() {
  // Composed for the SDK log, which writes nothing.
  if (mRelocator && mLogRelocatorStatistics) mRelocatorStatistics = mRelocator->statisticsReport();
}

void PipelineAssembly::teardown() {
  // A SLAM node set up (even half-way) has put a SLAM framework with its
  // options into the slot; it goes with the graph so that the next set-up
  // starts afresh.
  const bool hadSLAMNode = mSLAMNode != nullptr;
  mFailure.clear();
  mWarnings.clear();
  mRelocator.reset();
  releaseNodes();
  // releaseNodes() has nulled mSLAMNode by now, which is why its presence was noted at the top.
  if (hadSLAMNode) resetSLAMFramework();
}

// Threads end first, while the nodes and the graph still exist; then the graph is emptied, and
// only then are the nodes deleted, the camera last. Another order could leave a thread or the
// graph using a deleted node.
void PipelineAssembly::releaseNodes() {
  for (BaseNode* node :
       std::initializer_list<BaseNode*>{mSLAMNode.get(), mTrackerNode.get(), mDetectorSink.get(),
                                        mPoseSink.get(), mDetectorNode.get(), mCameraNode.get()})
    if (node != nullptr && node->runsOnBackground()) node->stop();
  mGraph.clearGraph();
  mSLAMNode.reset();
  mTrackerNode.reset();
  mDetectorSink.reset();
  mPoseSink.reset();
  mDetectorNode.reset();
  mCameraNode.reset();
}

bool PipelineAssembly::isRecording() const { return mCameraNode && mCameraNode->isRecording(); }

bool PipelineAssembly::startRecording(const RecorderSettings& settings) {
  return mCameraNode && mCameraNode->startRecording(settings);
}

// A stop reports true; false means there is no camera node or that it did not start recording.
bool PipelineAssembly::toggleRecording() {
  if (!mCameraNode) return false;
  if (!mCameraNode->isRecording()) return mCameraNode->startRecording();
  mCameraNode->stopRecording();
  return true;
}

RecordingOutcome PipelineAssembly::lastRecordingOutcome() const {
  return mCameraNode ? mCameraNode->lastRecordingOutcome() : RecordingOutcome{};
}

// The name is checked first, so the shared instance is asked for only while this assembly's node
// has a map.
SLAM::SLAMFramework* PipelineAssembly::activeSLAMFramework() const {
  if (!mSLAMNode || mSLAMNode->activeMapName().empty()) return nullptr;
  return slamFrameworkInstance(mSLAMNode->parameters(), false);
}

std::string PipelineAssembly::activeMapName() const {
  return mSLAMNode ? mSLAMNode->activeMapName() : std::string();
}

bool PipelineAssembly::mapReady() const { return mSLAMNode && mSLAMNode->isMapReady(); }

}  // namespace ZEBSDK
