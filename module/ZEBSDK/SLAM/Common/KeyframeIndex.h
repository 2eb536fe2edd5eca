#pragma once
// Descriptor index over the keyframes of every map of one SLAM frame state,
// for regaining a lost pose.
//
// addKeyframeToIndex turns each descriptor of each keypoint of a keyframe
// into one matchable of the binary tree: identifier = the keyframe's id
// value, object = the keyframe's running descriptor number n. The keyframe's
// entry of mKeypointLookup maps n to the keypoint index. A keyframe whose id
// is in the lookup already (the same keyframe, or one of another map with
// the same id value) is refused and nothing changes. All descriptors of one
// keyframe go in as one batch and one even-split training pass.
//
// Matchables come from pooled chunks (16384 slots, then 32768 per chunk),
// handed out in address order and never returned: the index only grows.
// The tree exists from the first addition on and does not own the
// matchables.
//
// No lock of its own: the frame state's map mutex guards every call and
// every query of mTree. std::bad_alloc propagates; a keyframe interrupted
// that way keeps its lookup entry and stays out of the tree.

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "ZEBSDK/Records/SLAMMap.h"
#include "ZEBSDK/Records/TaggedId.h"
#include "ZEBVision/Feature/BinarySearchTree/types/binary_tree.h"

namespace ZEBSDK::SLAM {

class KeyframeIndex {
 public:
  using Matchable = srrg_hbst::Matchable256;
  static constexpr std::uint64_t kFirstChunkSlots = 16384;
  static constexpr std::uint64_t kChunkSlots = 32768;

  KeyframeIndex();
  KeyframeIndex(const KeyframeIndex&) = delete;
  KeyframeIndex& operator=(const KeyframeIndex&) = delete;
  ~KeyframeIndex();

  void addKeyframeToIndex(const Keyframe& keyframe);

  // No tree yet: the mapper then adds a map's first keyframe.
  bool hasTree() const { return mTree != nullptr; }
  // Nothing to query: no tree, or no keyframe contributed a descriptor.
  bool isEmpty() const { return !mTree || mTree->identifierAdditions == 0; }

  std::unique_ptr<srrg_hbst::BinaryTree> mTree;
  std::unordered_map<TaggedId, std::unordered_map<std::uint64_t, std::uint64_t>> mKeypointLookup;
  std::vector<std::unique_ptr<Matchable[]>> mPoolChunks;
  std::deque<Matchable*> mFreeMatchables;
  std::uint64_t mMatchablesInUse = 0;
  std::uint64_t mPoolCapacity = 0;

 private:
  void addChunk(std::uint64_t slots);
};

}  // namespace ZEBSDK::SLAM
