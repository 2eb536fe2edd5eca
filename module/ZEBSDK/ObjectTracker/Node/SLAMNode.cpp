/*
 * Feeds the camera pyramid of each frame to the shared SLAM framework and turns the map tracker's
 * results into tracker records. initializeSLAMNode() comes first and needs the frame state to be
 * set; it checks the pyramids, prepares the framework and chooses the map name, without which
 * process() does nothing. Loaded maps are copied in and renumbered during set-up, whereas a new
 * map is made by process() in the first frame that tracks the image target. From then on both
 * modes take the same path through process().
 */
#include "ZEBSDK/ObjectTracker/Node/SLAMNode.h"

#include <cmath>
#include <exception>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ZEBSDK/SLAM/Common/MapHelper.h"
#include "ZEBSDK/SLAM/Framework/SLAMFramework.h"
#include "ZEBSDK/SLAM/Mapper/KeyframeCreator.h"
#include "config/FrameworkConfiguration.h"
#include "config/Logger.h"
#include "targets/TargetManager.h"
#include "targets/TrackableData.h"

namespace ZEBSDK {
namespace {

// The sum is formed in unsigned arithmetic, where overflow wraps instead of being undefined. The
// tag stays, so id 3 with offset 5 becomes 8 under the same tag.
TaggedId shifted(const TaggedId& id, std::uint64_t offset) {
  return TaggedId{static_cast<std::int64_t>(static_cast<std::uint64_t>(id.value) + offset), id.tag};
}

// The SLAM tracker works on pyramids of this shape, in frames and keyframes.
bool isSLAMPyramid(const ZEBVision::GrayImagePyramid& pyramid) {
  // The scale is compared exactly, without a tolerance, so a pyramid with a slightly different
  // factor is refused.
  return pyramid.getNumLevels() == SLAM::TrackerNode::kPyramidLevels &&
         pyramid.getDownSamplingFactor() == SLAM::TrackerNode::kPyramidScale;
}

}  // namespace

// Every `stride`-th keypoint from the first, at most kMaxKnownPoints, on the
// target plane z = 0.
std::vector<SLAM::KnownPoint> SLAMNode::knownPointsOf(const ImageTargetDetectableData& target) {
  const std::size_t n = target.mKeypoints.size();
  // The division rounds down: 1200 keypoints give a stride of 2 and the points 0, 2, up to 998,
  // while 999 give a stride of 1 and just the first 500. The size test in the loop enforces the
  // limit in such cases.
  const std::size_t stride = n > kMaxKnownPoints ? n / kMaxKnownPoints : 1;
  std::vector<SLAM::KnownPoint> points;
  for (std::size_t i = 0; i < n && points.size() < kMaxKnownPoints; i += stride) {
    const ImageTargetKeypoint& keypoint = target.mKeypoints[i];
    SLAM::KnownPoint point;
    point.mPosition = Eigen::Vector3d(keypoint.mObjectPoint[0], keypoint.mObjectPoint[1], 0.0);
    SLAM::Descriptor descriptor{};
    // Copies as many elements as the SLAM descriptor holds, so the keypoint's descriptor must be
    // at least that long.
    std::copy_n(std::begin(keypoint.mDescriptor), descriptor.size(), descriptor.begin());
    point.mDescriptors.push_back(descriptor);
    points.push_back(std::move(point));
  }
  return points;
}

SLAMNode::SLAMNode(const std::string& name, bool runOnBackground,
                   FrameworkConfiguration* configuration)
    : ProcessNode<TargetFrameState>(name, runOnBackground), mConfiguration(configuration) {}

// Stops the node while its members still exist; in the base destructor the members process() works
// with would already be gone.
SLAMNode::~SLAMNode() { stop(); }

// Both mConfiguration and mFrameState are used without a check and must be set. True does not yet
// mean that a map is there: when a map is to be created, isMapReady() stays false until process()
// has built it.
bool SLAMNode::initializeSLAMNode(bool followMapTarget) {
  mLastMessage.clear();
  // Options the file does not hold, or a missing or malformed file, keep
  // their values: no reason to stop. Without a file named (the default)
  // there is nothing to warn about.
  const std::string& file = mConfiguration->configExtendedTrackerConfigFile.current;
  bool loaded = false;
  try {
    // The reader itself warns about a missing file, the empty name too.
    if (!file.empty()) loaded = mOptions.loadFromJsonFile(file);
  } catch (const std::exception&) {
  }
  if (!loaded && !file.empty())
    ZEBVision::log(4,
                   "Failed to load an extended tracker configuration file {}. The system will use "
                   "the default configuration.",
                   file);
  // Fewer levels than the map-point tracker searches would leave its
  // coarse levels empty: no frame could be tracked.
  const int levels = mConfiguration->trackerImageTargetPyramidLevel.current & 0xFF;
  // Only the low byte of the setting counts, so 260 is taken as 4 levels.
  if (levels < SLAM::TrackerNode::kPyramidLevels) {
    mLastMessage = fmt::format(
        "SLAM needs camera pyramids of at least {} levels; "
        "\"Tracker.ImageTarget.PyramidLevel\" gives {}",
        int(SLAM::TrackerNode::kPyramidLevels), levels);
    return false;
  }
  // Checked before the framework is requested, so that a misfit ends the set-up without touching
  // it.
  if (followMapTarget && !mapTargetsFitSLAM()) return false;
  // Has to be set before the options are handed to the framework below.
  if (followMapTarget) mOptions.configMapperCreateKeyframeEnabled.current = false;
  SLAM::SLAMFramework* slam = slamFrameworkInstance(mOptions, false);
  if (slam == nullptr) {
    mLastMessage = "The SLAM framework could not be made";
    return false;
  }
  const TargetManager* manager = mFrameState->targetManager.get();
  if (!followMapTarget && manager != nullptr) {
    if (manager->imageTrackableData.size() > 1) {
      mLastMessage = "A map is recorded from one image target, not from several";
      return false;
    }
    // Without an image target both names stay empty, and process() returns at once in every frame
    // although the set-up succeeded.
    if (manager->imageTrackableData.size() == 1) {
      mImageTargetName = manager->imageTrackableData.begin()->first;
      mMapTargetName = mConfiguration->configMapTargetRecorderTargetName.current;
    }
  }
  slam->setCamera(mFrameState->camera);
  const bool initialized = slam->initialize();
  if (!initialized) mLastMessage = slam->lastMessage();
  // A map still to be created leaves here with mMapReady false; only loaded maps continue, and
  // only into an initialized framework.
  if (!followMapTarget || !initialized) return initialized;
  loadMapTargets();
  mMapReady = true;
  return true;
}

// Stops at the first misfit and names it in the message. Empty targets and keyframes without a
// pyramid are passed over, and without a target manager there is nothing to object to.
bool SLAMNode::mapTargetsFitSLAM() {
  const TargetManager* manager = mFrameState->targetManager.get();
  if (manager == nullptr) return true;
  for (const auto& [name, target] : manager->mapTargets) {
    if (!target) continue;
    for (const auto& [id, keyframe] : target->mMap.mKeyframes) {
      if (!keyframe.mImagePyramid || isSLAMPyramid(*keyframe.mImagePyramid)) continue;
      mLastMessage = fmt::format(
          "Map target {}: keyframe {} has a pyramid of {} levels at {}; SLAM tracks "
          "pyramids of {} levels at {}",
          name, id.value, int(keyframe.mImagePyramid->getNumLevels()),
          keyframe.mImagePyramid->getDownSamplingFactor(), int(SLAM::TrackerNode::kPyramidLevels),
          SLAM::TrackerNode::kPyramidScale);
      return false;
    }
  }
  return true;
}

void SLAMNode::loadMapTargets() {
  const TargetManager* manager = mFrameState->targetManager.get();
  if (manager == nullptr) return;
  SLAM::SLAMFramework* slam = slamFrameworkInstance(mOptions, false);
  std::uint64_t offset = 0;
  for (const auto& [name, target] : manager->mapTargets) {
    if (!target) continue;
    auto map = std::make_shared<SLAM::Map>();
    *map = target->mMap;
    // Renumbers the copy, so the target keeps its own ids. With maps of 3, 2 and 4 keyframes the
    // offsets are 0, 3 and 5, which keeps ids counted from 0 in each map apart.
    offsetKeyframeIds(map, offset);
    slam->addIndexedMap(map);
    // The last map loaded leaves its name here. process() needs a name that is not empty and looks
    // up the tracked pose under it.
    mMapTargetName = name;
    offset += map->mKeyframes.size();
  }
}

// Every table that refers to a keyframe must move by the same offset, whether the id is a key or a
// value; one left behind would point to a keyframe of another map or to none.
void SLAMNode::offsetKeyframeIds(const std::shared_ptr<SLAM::Map>& map, std::uint64_t offset) {
  if (!map || offset == 0) return;
  // Built as a new table because keys cannot be changed in place and old and new ids may overlap:
  // with offset 1, id 0 would land on the existing id 1.
  std::unordered_map<TaggedId, SLAM::Keyframe> keyframes;
  keyframes.reserve(map->mKeyframes.size());
  for (auto& [id, keyframe] : map->mKeyframes) {
    const TaggedId newId = shifted(id, offset);
    SLAM::Keyframe moved(newId, keyframe.mPose, std::move(keyframe.mImagePyramid));
    moved.mKeypoints = std::move(keyframe.mKeypoints);
    keyframes.emplace(newId, std::move(moved));
  }
  map->mKeyframes = std::move(keyframes);
  // A point without a reference keyframe must keep the none id, since shifting it would make it
  // look like a real one.
  for (auto& [id, point] : map->mMapPoints)
    if (!point.mReferenceKeyframeId.isNone())
      point.mReferenceKeyframeId = shifted(point.mReferenceKeyframeId, offset);
  for (auto& [id, observation] : map->mObservations)
    observation.mKeyframeId = shifted(observation.mKeyframeId, offset);
  // The inner tables are keyed by keyframe, so only their keys move; point and observation ids
  // stay as they are.
  for (auto& [pointId, inner] : map->mMapPointObservations) {
    std::unordered_map<TaggedId, TaggedId> rekeyed;
    for (const auto& [keyframeId, observationId] : inner)
      rekeyed.emplace(shifted(keyframeId, offset), observationId);
    inner = std::move(rekeyed);
  }
  auto rekey = [offset](auto& table) {
    std::remove_reference_t<decltype(table)> out;
    for (auto& [keyframeId, ids] : table) out.emplace(shifted(keyframeId, offset), std::move(ids));
    table = std::move(out);
  };
  rekey(map->mKeyframeObservations);
  rekey(map->mKeyframeMapPoints);
}

// Returns false both for not yet and for failed. Up to the lookup of the target nothing is
// registered, so process() tries again in the next frame; once the name is held, a failure is
// final.
bool SLAMNode::createMapFromTarget(const CameraNodeData& camera) {
  SLAM::SLAMFramework* slam = slamFrameworkInstance(mOptions, false);
  const TaggedId frameId = mFrameState->currentFrameId.load();
  TrackerNodeData tracked;
  mFrameState->trackerData.copy(frameId, tracked);
  const auto entry = tracked.results.find(mImageTargetName);
  if (entry == tracked.results.end() || entry->second.status != kStatusFound) return false;
  const TargetManager* manager = mFrameState->targetManager.get();
  if (manager == nullptr) return false;
  const auto target = manager->imageTargets.find(mImageTargetName);
  if (target == manager->imageTargets.end() || !target->second) return false;

  SLAM::KeyframeCreator creator(mFrameState->camera, &mMutex);
  // Stays when the creation fails, so that it is not tried again.
  slam->holdMapName(mMapTargetName);
  // Built unregistered, so no other thread can see it yet.
  auto map = std::make_shared<SLAM::Map>();
  map->mName = mMapTargetName;
  SLAM::SLAMFrameData input;
  input.mFrameId = camera.frameId;
  input.mImagePyramid = camera.pyramid;
  const ZEBVision::SE3<double>& pose = entry->second.pose;
  const TaggedId keyframe =
      creator.createAndAddFromKnownPoints(*map, input, pose, knownPointsOf(*target->second));
  if (keyframe.value == TaggedId::none().value) return false;
  // A map that fails the check is still tracked.
  SLAM::verifyMapByReprojection(*map, 1e-4);
  // Registered only after it is filled and checked. The tracker then gets the image target's pose
  // for this frame as the map's pose, so it need not find the map from nothing.
  slam->addMap(map);
  if (SLAM::MapPointTracker* tracker = slam->mapPointTracker())
    tracker->setMapPose(mMapTargetName, frameId, pose);
  return true;
}

void SLAMNode::process() {
  if (mMapTargetName.empty()) return;
  SLAM::SLAMFramework* slam = slamFrameworkInstance(mOptions, false);
  if (slam == nullptr) return;
  TaggedId frameId = mFrameState->currentFrameId.load();
  CameraNodeData camera;
  // Without a pyramid the SLAM framework has nothing to track.
  if (!mFrameState->cameraData.copy(frameId, camera) || !camera.pyramid) return;
  if (!mMapReady) {
    // An earlier failed creation left its empty map: no second attempt.
    // Only this thread registers maps, so the answer holds.
    if (slam->hasMap(mMapTargetName)) return;
    if (!createMapFromTarget(camera)) return;
    mMapReady = true;
  }

  SLAM::SLAMFrameData input;
  {
    // Looks under the map's name, not the image target's. A pose is handed on only if the map was
    // found; otherwise the framework gets the frame without one.
    TrackerNodeData tracked;
    mFrameState->trackerData.copy(frameId, tracked);
    const auto entry = tracked.results.find(mMapTargetName);
    if (entry != tracked.results.end() && entry->second.status == kStatusFound)
      input.mPose = entry->second.pose;
  }
  frameId = mFrameState->currentFrameId.load();
  input.mFrameId = frameId;
  input.mImagePyramid = camera.pyramid;
  slam->pushFrame(std::move(input));
  slam->run();

  TrackerNodeData record;
  if (const SLAM::MapPointTracker* tracker = slam->mapPointTracker()) {
    for (const auto& [mapName, tracking] : tracker->results()) {
      record.id = frameId;
      record.name = mapName;
      TrackerResult& result = record.results[mapName];
      result.targetName = mapName;
      result.targetType = TARGET_TYPE_MAP;
      result.frameId = frameId;
      result.pose = tracking.mPose;
      // A map not followed in this frame keeps an older result: not tracked now.
      const bool current = tracking.mFrameId.value == frameId.value;
      // A success from frame 7 that is still reported in frame 9 counts as not found, although its
      // old pose and inlier count are copied all the same.
      result.status = current && tracking.mSuccess ? kStatusFound : kStatusNotFound;
      result.inliers = tracking.mNumInliers;
      // Root of the mean error per inlier: a sum of 8 over 2 inliers gives 2. Without inliers the
      // value is 0, which avoids a division by zero.
      result.rmse = tracking.mNumInliers > 0
                        ? std::sqrt(tracking.mErrorSum / static_cast<double>(tracking.mNumInliers))
                        : 0.0;
      auto points = std::make_shared<TrackedPointTable>();
      // SLAM points have one measurement each, so only the first level of the tracked point is
      // filled.
      for (const SLAM::MapPointCorrespondence& point : tracking.mCorrespondences) {
        TrackedPoint level;
        level.scores[0] = point.mScore;
        level.errors[0] = point.mError;
        level.positions[0] = {point.mPixel.x(), point.mPixel.y()};
        level.states[0] = point.mInlier ? 4 : 1;
        points->emplace(point.mMapPoint.mId.value, level);
      }
      result.points = std::move(points);
    }
  }
  // Reached also when no map was reported; the record then goes in without results.
  storeTrackerRecord(*mFrameState, frameId, std::move(record));
}

}  // namespace ZEBSDK
