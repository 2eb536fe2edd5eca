/*
 * Moves frames, results and maps in and out of the state that the SLAM threads share. pushFrame
 * sets the current id, which copyCurrentFrame and both store functions then use as their key, so a
 * frame has to be pushed before its results are stored. Keyframe proposals gather under the map
 * mutex until takeKeyframeCandidates empties them in one locked step.
 */
#include "ZEBSDK/SLAM/Common/SLAMFrameState.h"

namespace ZEBSDK::SLAM {

void pushFrame(SLAMFrameState& state, SLAMFrameData frame) {
  // The id is copied first because the frame is moved from in the last step. Pushing 5 and then 4
  // leaves 4 current and 5 previous, although 4 is the smaller id.
  const TaggedId id = frame.mFrameId;
  state.mPreviousFrameId = state.mCurrentFrameId.load();
  state.mCurrentFrameId.store(id);
  state.mInputFrames.store(id, std::move(frame));
}

bool copyCurrentFrame(SLAMFrameState& state, SLAMFrameData& out) {
  return state.mInputFrames.copy(state.mCurrentFrameId.load(), out);
}

bool copyNewestFrame(SLAMFrameState& state, SLAMFrameData& out) {
  return state.mInputFrames.copyNewest(out);
}

bool copyInputFrame(SLAMFrameState& state, const TaggedId& frameId, SLAMFrameData& out) {
  return state.mInputFrames.copy(frameId, out);
}

bool copyTrackResult(SLAMFrameState& state, const TaggedId& frameId, TrackResult& out) {
  return state.mTrackResults.copy(frameId, out);
}

bool copyNewestRelocalizationResult(SLAMFrameState& state, TrackResult& out) {
  return state.mRelocalizationResults.copyNewest(out);
}

bool storeTrackResult(SLAMFrameState& state, const TrackResult& result) {
  // The key is the frame that is current at the time of the call; result.mFrameId is not
  // consulted.
  return state.mTrackResults.store(state.mCurrentFrameId.load(), result);
}

bool storeRelocalizationResult(SLAMFrameState& state, const TrackResult& result) {
  return state.mRelocalizationResults.store(state.mCurrentFrameId.load(), result);
}

void proposeKeyframe(SLAMFrameState& state, const std::string& mapName, const TaggedId& frameId) {
  std::lock_guard<std::mutex> lock(state.mMapMutex);
  state.mKeyframeCandidates.emplace(mapName, frameId);
}

KeyframeCandidates takeKeyframeCandidates(SLAMFrameState& state) {
  KeyframeCandidates taken;
  std::lock_guard<std::mutex> lock(state.mMapMutex);
  if (state.mKeyframeCandidates.empty()) return taken;
  // Walking the registered maps, not the candidates, is what leaves out unknown names. equal_range
  // gives equal keys in the order they were inserted.
  for (const auto& [name, map] : state.mMaps) {
    const auto [first, last] = state.mKeyframeCandidates.equal_range(name);
    for (auto it = first; it != last; ++it) taken.emplace_back(name, it->second);
  }
  state.mKeyframeCandidates.clear();
  return taken;
}

NamedMaps copyMaps(SLAMFrameState& state) {
  std::lock_guard<std::mutex> lock(state.mMapMutex);
  return NamedMaps(state.mMaps.begin(), state.mMaps.end());
}

std::shared_ptr<Map> findMap(SLAMFrameState& state, const std::string& name) {
  std::lock_guard<std::mutex> lock(state.mMapMutex);
  const auto found = state.mMaps.find(name);
  return found == state.mMaps.end() ? nullptr : found->second;
}

void registerMap(SLAMFrameState& state, const std::shared_ptr<Map>& map) {
  if (!map) return;
  std::lock_guard<std::mutex> lock(state.mMapMutex);
  state.mMaps[map->mName] = map;
}

void publishTrackingOutcome(SLAMFrameState& state, const std::string& bestMapName) {
  state.mCurrentMapName = bestMapName;
  state.mTracked.store(!bestMapName.empty());
}

}  // namespace ZEBSDK::SLAM
