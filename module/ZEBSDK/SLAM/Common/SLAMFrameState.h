#pragma once
// The state that the SLAM tracker, mapper and relocaliser nodes and the
// pipeline's SLAM node share, and the protocol for touching it.
//
// Locks: each frame-keyed table (FrameTable) has its own mutex and holds at
// most 5 entries, keyed by frame value alone (the tag takes no part). mMapMutex
// guards the keyframe candidates, the keyframe index, the table of maps and
// every change of a map's contents, and every read of a map off the thread
// that changes it. A thread holding mMapMutex may take a table mutex, never
// the other way round; nobody holds two table mutexes at once. The helpers
// below take the lock they need themselves; copyMaps gives a snapshot of
// the map table to walk without the lock.
//
// mCurrentFrameId is one atomic 16-byte value, so a background relocaliser
// never reads a torn id; the caller's thread is its only writer, and the
// only reader and writer of mPreviousFrameId and mCurrentMapName. mTracked
// is atomic because the relocaliser thread reads it.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ZEBSDK/Records/FrameTable.h"
#include "ZEBSDK/Records/NodeData.h"
#include "ZEBSDK/Records/SLAMMap.h"
#include "ZEBSDK/Records/TaggedId.h"
#include "ZEBSDK/SLAM/Common/KeyframeIndex.h"
#include "ZEBSDK/SLAM/Common/TrackResult.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBSDK::SLAM {

struct alignas(32) SLAMFrameData {
  TaggedId mFrameId = TaggedId::none();
  std::shared_ptr<ZEBVision::GrayImagePyramid> mImagePyramid;  // shared with the pipeline
  ZEBVision::SE3<double> mPose;  // the source target's pose when it was tracked, else identity
};

struct SLAMFrameState {
  std::atomic<TaggedId> mCurrentFrameId{TaggedId::none()};
  TaggedId mPreviousFrameId = TaggedId::none();
  std::shared_ptr<CameraModel> mCamera;
  FrameTable<SLAMFrameData> mInputFrames{mInputFramesMutex};
  std::mutex mInputFramesMutex;
  FrameTable<TrackResult> mTrackResults{mTrackResultsMutex};
  std::mutex mTrackResultsMutex;
  FrameTable<TrackResult> mRelocalizationResults{mRelocalizationResultsMutex};
  std::mutex mRelocalizationResultsMutex;
  std::map<std::string, std::shared_ptr<Map>> mMaps;
  KeyframeIndex mKeyframeIndex;
  std::multimap<std::string, TaggedId> mKeyframeCandidates;  // map name -> frame id
  std::mutex mMapMutex;
  std::atomic<bool> mTracked{false};
  std::string mCurrentMapName;
};

using NamedMaps = std::vector<std::pair<std::string, std::shared_ptr<Map>>>;
using KeyframeCandidates = std::vector<std::pair<std::string, TaggedId>>;

// Makes `frame` the current frame and stores it (the smallest id goes when
// 5 are stored; a frame whose id value is stored already is dropped).
// Caller's thread.
void pushFrame(SLAMFrameState& state, SLAMFrameData frame);

// Copies of stored entries; false when there is none.
bool copyCurrentFrame(SLAMFrameState& state, SLAMFrameData& out);
bool copyNewestFrame(SLAMFrameState& state, SLAMFrameData& out);
bool copyInputFrame(SLAMFrameState& state, const TaggedId& frameId, SLAMFrameData& out);
bool copyTrackResult(SLAMFrameState& state, const TaggedId& frameId, TrackResult& out);
bool copyNewestRelocalizationResult(SLAMFrameState& state, TrackResult& out);

// Store under the current frame id; false when an entry is there already
// (it stays).
bool storeTrackResult(SLAMFrameState& state, const TrackResult& result);
bool storeRelocalizationResult(SLAMFrameState& state, const TrackResult& result);

// Proposes frame `frameId` as a new keyframe of map `mapName`; duplicates
// are kept, in insertion order.
void proposeKeyframe(SLAMFrameState& state, const std::string& mapName, const TaggedId& frameId);
// Removes every candidate and returns those of registered maps: by map name,
// then in insertion order. Candidates of unknown maps are dropped.
KeyframeCandidates takeKeyframeCandidates(SLAMFrameState& state);

// Snapshot of the map table, in name order.
NamedMaps copyMaps(SLAMFrameState& state);
std::shared_ptr<Map> findMap(SLAMFrameState& state, const std::string& name);
// Registers `map` under its name, replacing one of that name; takes mMapMutex.
void registerMap(SLAMFrameState& state, const std::shared_ptr<Map>& map);

// The outcome of one tracking step: the best map's name, or empty and not
// tracked.
void publishTrackingOutcome(SLAMFrameState& state, const std::string& bestMapName);

}  // namespace ZEBSDK::SLAM
