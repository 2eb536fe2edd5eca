#include "ZEBSDK/SLAM/Framework/SLAMFramework.h"

#include "ZEBSDK/Graph/BaseNode.h"

#include "config/Profiler.h"

namespace ZEBSDK {
namespace SLAM {

SLAMFramework::SLAMFramework(const SLAMNodeParameters& parameters) {
  mParameters.copyValuesFrom(parameters);
}

SLAMFramework::~SLAMFramework() {
  // stop() waits for a step in progress; the resets join the threads.
  stop();
  discardNodes();
}

void SLAMFramework::discardNodes() noexcept {
  clearGraph();
  mMapperNode.reset();
  mRelocalizerNode.reset();
  mTrackerNode.reset();
}

std::unique_ptr<TrackerNode> SLAMFramework::createTrackerNode() {
  return std::make_unique<TrackerNode>(mParameters);
}

std::unique_ptr<MapperNode> SLAMFramework::createMapperNode(bool runOnBackground) {
  return std::make_unique<MapperNode>(MapperNode::kName, runOnBackground, mParameters, &mapMutex());
}

std::unique_ptr<RelocalizerNode> SLAMFramework::createRelocalizerNode(bool runOnBackground) {
  return std::make_unique<RelocalizerNode>("SLAM Relocalizer Node", runOnBackground, mParameters);
}

bool SLAMFramework::initialize() {
  ZEB_PROFILE_BLOCK("initialize");
  if (!mParameters.trackEnabled.current) {
    mLastMessage = "SLAM Track node is not enabled.";
    return false;
  }
  // The registry would keep the first nodes under their names while the
  // new ones replaced them: one set of nodes per framework.
  if (mTrackerNode) {
    mLastMessage = "SLAM framework is initialized already.";
    return false;
  }
  // Nodes made before a failure (no memory) would refuse a second attempt
  // as "initialized already": they go again, background ones stopped and
  // joined by their destructors.
  try {
    mTrackerNode = createTrackerNode();
    mTrackerNode->setFrameState(mFrameState.get());
    mTrackerNode->initialize();

    const bool mapperInBackground = mParameters.configMapperRunOnBackground.current;
    mMapperNode = createMapperNode(mapperInBackground);
    if (mapperInBackground) mLastMessage = "SLAM Mapping node runs on the background thread.";
    mMapperNode->setFrameState(mFrameState.get());
    mMapperNode->initialize();

    const bool relocalizerInBackground = mParameters.configRelocalizerRunOnBackground.current;
    mRelocalizerNode = createRelocalizerNode(relocalizerInBackground);
    if (relocalizerInBackground)
      mLastMessage = "SLAM Relocalizer node runs on the background thread.";
    mRelocalizerNode->setFrameState(mFrameState.get());
    mRelocalizerNode->initialize();

    addNode(mMapperNode.get());
    addNode(mTrackerNode.get());
    addNode(mRelocalizerNode.get());
    linkNodes(mTrackerNode.get(), mMapperNode.get());
    linkNodes(mTrackerNode.get(), mRelocalizerNode.get());
    mRoot = mTrackerNode.get();
    mExecutionOrder = buildExecutionOrder();
  } catch (...) {
    discardNodes();
    throw;
  }
  return true;
}

void SLAMFramework::run() {
  ZEB_PROFILE_BLOCK("run");
  for (BaseNode* node : mExecutionOrder) visit(*node);
}

void SLAMFramework::stop() {
  ZEB_PROFILE_BLOCK("stop");
  for (BaseNode* node : mExecutionOrder)
    if (node->runsOnBackground()) node->stop();
}

void SLAMFramework::addMap(const std::shared_ptr<Map>& map) {
  if (!map) return;
  registerMap(*mFrameState, map);
  if (MapPointTracker* tracker = mapPointTracker()) tracker->addMap(map);
}

void SLAMFramework::addIndexedMap(const std::shared_ptr<Map>& map) {
  if (!map) return;
  {
    // Maps are loaded before any frame, so the SLAM threads are idle; the
    // lock costs nothing and keeps the rule simple.
    std::lock_guard<std::mutex> lock(mFrameState->mMapMutex);
    for (const auto& [id, keyframe] : map->mKeyframes)
      mFrameState->mKeyframeIndex.addKeyframeToIndex(keyframe);
  }
  addMap(map);
}

void SLAMFramework::holdMapName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mFrameState->mMapMutex);
  if (mFrameState->mMaps.count(name) != 0) return;
  auto placeholder = std::make_shared<Map>();
  placeholder->mName = name;
  mFrameState->mMaps.emplace(name, std::move(placeholder));
}

void SLAMFramework::pushFrame(SLAMFrameData frame) {
  SLAM::pushFrame(*mFrameState, std::move(frame));
}

template <typename Use>
auto SLAMFramework::withMap(const std::string& name, Use&& use) {
  std::lock_guard<std::mutex> lock(mFrameState->mMapMutex);
  const auto found = mFrameState->mMaps.find(name);
  return use(found == mFrameState->mMaps.end() ? std::shared_ptr<Map>() : found->second);
}

bool SLAMFramework::hasMap(const std::string& name) {
  return withMap(name, [](const std::shared_ptr<Map>& map) { return map != nullptr; });
}

std::int64_t SLAMFramework::mapVersion(const std::string& name) {
  // The table changes only under the lock; the version itself is atomic.
  const std::shared_ptr<Map> map =
      withMap(name, [](const std::shared_ptr<Map>& found) { return found; });
  return map ? map->mMapVersion.load() : 0;
}

std::vector<MapPointElement> SLAMFramework::mapPoints(const std::string& name, std::int64_t step) {
  if (step < 1) step = 1;
  return withMap(name, [step](const std::shared_ptr<Map>& map) {
    std::vector<MapPointElement> points;
    if (!map) return points;
    for (const auto& [id, point] : map->mMapPoints)
      if (id.value % step == 0)
        points.push_back({id.value, point.mPosition.x(), point.mPosition.y(), point.mPosition.z()});
    return points;
  });
}

bool SLAMFramework::readMap(const std::string& name, const std::function<void(const Map&)>& read) {
  return withMap(name, [&read](const std::shared_ptr<Map>& map) {
    if (!map) return false;
    read(*map);
    return true;
  });
}

// A missing map goes in as null: the outcome then says NoMap and still
// names the folder.
MapSaveOutcome SLAMFramework::saveMap(const std::string& name, const std::string& targetName,
                                      const std::string& outputPath, const MapTargetWriter& write) {
  return withMap(name, [&](const std::shared_ptr<Map>& map) {
    return saveMapIfChanged(map, targetName, outputPath, write);
  });
}

MapSaveOutcome SLAMFramework::saveMap(const std::string& name, const std::string& targetName,
                                      const std::string& outputPath) {
  return withMap(name, [&](const std::shared_ptr<Map>& map) {
    return saveMapIfChanged(map, targetName, outputPath);
  });
}

}  // namespace SLAM

SLAMFrameworkSlot::~SLAMFrameworkSlot() {
  // At exit from a node's own thread the nodes can be neither stopped nor
  // joined (see BaseNode::onNodeThread): the framework is left to the end
  // of the process.
  if (BaseNode::onNodeThread()) {
    (void)framework.release();
    return;
  }
  if (framework) framework->stop();
}

SLAMFrameworkSlot& slamFrameworkSlot() {
  static SLAMFrameworkSlot slot;
  return slot;
}

void resetSLAMFramework() noexcept {
  SLAMFrameworkSlot& slot = slamFrameworkSlot();
  // Destroyed rather than leaked: its threads are joined here.
  if (slot.framework) slot.framework->stop();
  slot.framework.reset();
}

SLAM::SLAMFramework* slamFrameworkInstance(const SLAMNodeParameters& parameters, bool reset) {
  SLAMFrameworkSlot& slot = slamFrameworkSlot();
  if (reset) {
    resetSLAMFramework();
    return nullptr;
  }
  if (!slot.framework) slot.framework = std::make_unique<SLAM::SLAMFramework>(parameters);
  return slot.framework.get();
}

}  // namespace ZEBSDK
