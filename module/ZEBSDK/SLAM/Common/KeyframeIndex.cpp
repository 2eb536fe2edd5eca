/*
 * Fills a binary search tree with keyframe descriptors held in chunks the index owns. Adding a
 * keyframe takes free slots from the front of a queue, numbers its descriptors and notes which
 * keypoint each came from. The tree then gets the finished batch and is trained once.
 */
#include "ZEBSDK/SLAM/Common/KeyframeIndex.h"

namespace ZEBSDK::SLAM {

KeyframeIndex::KeyframeIndex() {
  mKeypointLookup.max_load_factor(1.0f);
  addChunk(kFirstChunkSlots);
}

KeyframeIndex::~KeyframeIndex() {
  // The tree only points at pooled matchables; let go of it before the chunks.
  if (mTree) mTree->clear();
}

void KeyframeIndex::addChunk(std::uint64_t slots) {
  mPoolChunks.push_back(std::make_unique<Matchable[]>(slots));
  Matchable* chunk = mPoolChunks.back().get();
  for (std::uint64_t i = 0; i < slots; ++i) mFreeMatchables.push_back(chunk + i);
  mPoolCapacity += slots;
}

void KeyframeIndex::addKeyframeToIndex(const Keyframe& keyframe) {
  if (mKeypointLookup.find(keyframe.mId) != mKeypointLookup.end()) return;
  std::vector<Matchable*> batch;
  if (keyframe.mImagePyramid)
    batch.reserve(keyframe.mKeypoints.size() * keyframe.mImagePyramid->getNumLevels());
  // Made before any descriptor is read, so a keyframe without descriptors is remembered too and
  // refused the next time.
  auto& keypointOfDescriptor = mKeypointLookup[keyframe.mId];
  const auto identifier = static_cast<unsigned long>(keyframe.mId.value);
  std::uint64_t n = 0;
  for (std::uint64_t k = 0; k < keyframe.mKeypoints.size(); ++k) {
    for (const Descriptor& descriptor : keyframe.mKeypoints[k].mDescriptors) {
      if (mFreeMatchables.empty()) addChunk(kChunkSlots);
      Matchable* m = mFreeMatchables.front();
      mFreeMatchables.pop_front();
      m->descriptor = descriptor;
      m->objects.clear();
      m->objects.emplace(identifier, n);
      m->objectCount = 1;
      m->imageIdentifier = identifier;
      m->objectIndex = n;
      ++mMatchablesInUse;
      batch.push_back(m);
      // With 1, 0 and 2 descriptors on three keypoints the entries are 0 to 0, 1 to 2 and 2 to 2.
      keypointOfDescriptor[n] = k;
      ++n;
    }
  }
  if (!mTree) mTree = std::make_unique<srrg_hbst::BinaryTree>();
  if (!batch.empty()) mTree->add(batch, identifier);
  mTree->train(1);
}

}  // namespace ZEBSDK::SLAM
